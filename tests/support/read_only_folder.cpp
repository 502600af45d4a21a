/*
 * Makes a folder unwritable for a test and undoes it again. use_private_mounts moves the calling
 * thread into its own mount namespace with every mount made private. A ReadOnlyFolder then
 * bind-mounts its path over itself and remounts that read-only, or clears the write bits when no
 * private namespace was set up. Either way a probe file decides ok(), and release reverses
 * whichever step was taken.
 */
#include "tests/support/read_only_folder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace ks::test {

namespace {

// Set once by use_private_mounts and read by every ReadOnlyFolder to choose a bind mount over
// chmod.
std::atomic<bool> g_private_mounts{false};

bool can_create_file_in(const std::string& folder) {
    const std::string probe = folder + "/.write_probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

}  // namespace

bool use_private_mounts() {
    if (g_private_mounts) return true;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Without making every mount below / private, the bind mounts would propagate to the rest of
    // the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    g_private_mounts = true;
    return true;
}

ReadOnlyFolder::ReadOnlyFolder(std::string path) : path_(std::move(path)) {
    if (g_private_mounts && ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0) {
        mounted_ = true;
        if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            why_ = std::string("read-only remount failed: ") + std::strerror(errno);
    } else {
        chmodded_ = ::chmod(path_.c_str(), 0555) == 0;
    }
    ok_ = !can_create_file_in(path_);
    if (!ok_ && why_.empty()) why_ = "the folder stays writable (no private mounts, and permission bits do not bind)";
}

ReadOnlyFolder::~ReadOnlyFolder() { release(); }

void ReadOnlyFolder::release() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (chmodded_) ::chmod(path_.c_str(), 0755);
    mounted_ = chmodded_ = false;
}

}  // namespace ks::test
