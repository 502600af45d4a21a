#include "common/proc/output_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

namespace ks {

OutputLog::OutputLog(std::string path, size_t limit) : path_(std::move(path)), limit_(limit) { open_file(); }

OutputLog::~OutputLog() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputLog::open_file() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    struct stat st{};
    // Starting from the existing size means a reopened file that is already over the limit is
    // moved aside on the next append.
    size_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

void OutputLog::append(const char* data, size_t size) {
    if (fd_ < 0) return;
    // Size is checked before writing, so one write may pass the limit. With limit 100 and size 90,
    // a 50-byte write leaves 140, and the next append moves the file aside.
    if (size_ >= limit_) {
        ::close(fd_);
        ::rename(path_.c_str(), (path_ + ".1").c_str());
        open_file();
        if (fd_ < 0) return;
    }
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
        size_ += static_cast<size_t>(n);
    }
}

void OutputLog::write(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    append(data, size);
}

void OutputLog::write_lines(std::string& partial, const char* data, size_t size) {
    partial.append(data, size);
    size_t whole = partial.rfind('\n');
    // For example, partial "ab\ncd" gives whole 3: "ab\n" is written and "cd" is kept.
    whole = whole == std::string::npos ? 0 : whole + 1;
    // A line that never ends is not held without bound.
    if (partial.size() - whole >= kOutputLogLongestLine) whole = partial.size();
    if (whole == 0) return;
    write(partial.data(), whole);
    partial.erase(0, whole);
}

void OutputLog::finish_lines(std::string& partial) {
    if (partial.empty()) return;
    partial += '\n';
    write(partial.data(), partial.size());
    partial.clear();
}

void OutputLog::note_start(const std::string& program, long pid) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char when[32] = "";
    if (::localtime_r(&now, &local) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    const std::string line = "--- " + std::string(when) + ": " + program + " started (process " + std::to_string(pid) + ")\n";
    write(line.data(), line.size());
}

}  // namespace ks
