/*
 * Mounts a 256 KiB tmpfs over a folder in the test's private mount namespace. fill() then writes
 * until no room is left, and release() detaches it.
 */
#include "tests/support/full_folder.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/support/read_only_folder.h"

namespace ks::test {

FullFolder::FullFolder(std::string path) : path_(std::move(path)) {
    // Without a private namespace, the mount would land on the real system's view of the folder.
    if (!use_private_mounts()) {
        why_ = "no private mounts";
        return;
    }
    // Small, so that filling it takes a moment.
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") != 0) {
        why_ = std::string("cannot mount a file system over ") + path_ + ": " + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

FullFolder::~FullFolder() { release(); }

bool FullFolder::fill() {
    if (!mounted_) return false;
    const std::string filler = path_ + "/.filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // When even creating the filler fails for want of room, the disk already counts as full.
    if (fd < 0) return errno == ENOSPC;
    const std::vector<char> block(4096, 'x');
    int err = 0;
    while (err == 0) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        // EINTR retries the write. Short writes simply loop on.
        if (n < 0 && errno != EINTR) err = errno;
        if (n == 0) err = ENOSPC;
    }
    ::close(fd);
    // Any failure other than lack of room returns false. The filler stays until release().
    return err == ENOSPC;
}

void FullFolder::release() {
    // MNT_DETACH unmounts even while files are open. Repeated calls do nothing.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    mounted_ = false;
}

}  // namespace ks::test
