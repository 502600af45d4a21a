#pragma once
// A folder on a disk that is full, also when the tests run as root: a small file system of its own
// (tmpfs) mounted over the folder inside the test's private mount namespace, filled to its last
// block. What the folder held before is hidden under the mount while it lasts.
//
//   ASSERT_TRUE(ks::test::use_private_mounts());   // first (read_only_folder.h)
//   ks::test::FullFolder disk(dir.file("bin"));
//   if (!disk.ok()) GTEST_SKIP() << disk.why();
//   ... write what the folder holds ...
//   ASSERT_TRUE(disk.fill());                        // no byte more fits
//   disk.release();                                  // the folder as it was (also on destruction)

#include <string>

namespace ks::test {

class FullFolder {
public:
    explicit FullFolder(std::string path);
    ~FullFolder();
    FullFolder(const FullFolder&) = delete;
    FullFolder& operator=(const FullFolder&) = delete;

    // True when the file system is mounted over the folder.
    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Writes a file until the file system takes no more; true once a write has failed for want
    // of room.
    bool fill();
    void release();

private:
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace ks::test
