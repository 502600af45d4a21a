#include "hub/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace ks::config_file {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, const std::string& text, int& err) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            return false;
        }
        if (n == 0) {
            err = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Why writing beside `path` failed at `step` with `err`. A folder that takes nothing (read-only,
// not this user's, full) is named as what failed, not the file that was to be made in it.
std::string write_failure(const std::string& path, const std::string& step, int err) {
    const bool folder = err == EROFS || err == EACCES || err == EPERM || err == ENOSPC || err == EDQUOT;
    if (!folder) return step + " (" + errno_text(err) + ")";
    std::string shown = folder_of(path);
    if (shown.back() != '/') shown += '/';
    return "the folder " + shown + " can not be written (" + errno_text(err) + ")";
}

// Renames without replacing an existing target; EEXIST when the name is taken.
int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // File systems without the flag: a hard link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        err = errno;
        ::unlink(to.c_str());
        return err;
    }
    return 0;
}

}  // namespace

ReadResult read_whole(const std::string& path) {
    ReadResult out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            out.status = ReadStatus::missing;
        } else {
            out.status = ReadStatus::unreadable;
            out.error = errno_text(errno);
        }
        return out;
    }
    // Its size ahead, so that the text grows no larger than the file (a served copy is counted by
    // its size).
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.text.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.status = ReadStatus::unreadable;
            out.error = errno_text(errno);
            out.text.clear();
            ::close(fd);
            return out;
        }
        if (n == 0) break;
        out.text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    out.status = ReadStatus::ok;
    return out;
}

bool replace_atomically(const std::string& path, const std::string& text, std::string& error) {
    const std::string tmp = path + ".tmp";
    // A temporary file left by an interrupted save is stale; a link planted there is not followed.
    // Only one that is there is removed: on a read-only file system even a missing name fails to go.
    struct stat st{};
    if (::lstat(tmp.c_str(), &st) == 0 && ::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove stale " + tmp + " (" + errno_text(errno) + ")";
        return false;
    }
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = write_failure(path, "cannot create " + tmp, errno);
        return false;
    }
    int err = 0;
    bool ok = write_all(fd, text, err);
    if (ok && ::fsync(fd) != 0) {
        err = errno;
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        error = write_failure(path, "cannot write " + tmp, err);
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        ::unlink(tmp.c_str());
        error = "cannot rename " + tmp + " to " + path + " (" + errno_text(err) + ")";
        return false;
    }
    // The rename itself must reach the disk, or a power cut could bring the old file back.
    int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        if (::fsync(dir) != 0)
            std::fprintf(stderr, "hub_config: warning: cannot sync the folder of %s (%s)\n", path.c_str(),
                         errno_text(errno).c_str());
        ::close(dir);
    }
    return true;
}

namespace {

// Tries the names "<path>.<kind>-<seconds>[-n]" in turn with `place` (0 or an errno value; EEXIST
// moves on to the next name).
template <typename Place>
std::string first_free_name(const std::string& path, const std::string& kind, long long seconds, std::string& error,
                            Place place) {
    const std::string base = path + "." + kind + "-" + std::to_string(seconds);
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        int err = place(target);
        if (err == 0) return target;
        if (err != EEXIST) {
            error = errno_text(err);
            return {};
        }
    }
    error = "every name for the moved file is taken";
    return {};
}

int write_new_file(const std::string& target, const std::string& text) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = 0;
    bool ok = write_all(fd, text, err);
    if (ok && ::fsync(fd) != 0) {
        err = errno;
        ok = false;
    }
    ::close(fd);
    if (!ok) ::unlink(target.c_str());
    return ok ? 0 : (err == EEXIST ? EIO : err);
}

}  // namespace

std::string move_aside(const std::string& path, long long seconds, std::string& error) {
    return first_free_name(path, "broken", seconds, error,
                           [&](const std::string& target) { return rename_no_replace(path, target); });
}

std::string keep_copy(const std::string& path, const std::string& text, long long seconds, std::string& error,
                      const std::string& kind) {
    return first_free_name(path, kind, seconds, error,
                           [&](const std::string& target) { return write_new_file(target, text); });
}

std::string find_copy(const std::string& path, const std::string& text, const std::string& kind) {
    namespace fs = std::filesystem;
    const std::string prefix = fs::path(path).filename().string() + "." + kind + "-";
    std::error_code error;
    for (fs::directory_iterator it(folder_of(path), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        std::error_code size_error;
        // Only a file this store wrote: never a link, whose target could change under it.
        if (it->symlink_status(size_error).type() != fs::file_type::regular) continue;
        if (it->file_size(size_error) != text.size() || size_error) continue;
        const ReadResult copy = read_whole(it->path().string());
        if (copy.status == ReadStatus::ok && copy.text == text) return it->path().string();
    }
    return {};
}

}  // namespace ks::config_file
