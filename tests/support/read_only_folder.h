#pragma once
// A folder this process cannot write to, also when the tests run as root (who ignores permission
// bits): the folder is bind-mounted read-only over itself inside a mount namespace private to the
// test. Where mounts are not allowed, the folder's permission bits are cleared instead.
//
//   ASSERT_TRUE(ks::test::use_private_mounts());   // first: before the threads that must see it
//   ks::test::ApiHub hub;                           // its threads share this thread's mounts
//   ks::test::ReadOnlyFolder locked(hub.dir.path());
//   if (!locked.ok()) GTEST_SKIP() << locked.why();
//   ... every write into the folder now fails ...
//   locked.release();                               // writable again (also on destruction)

#include <string>

namespace ks::test {

// Gives the calling thread a mount namespace of its own in which mounts do not propagate to the
// rest of the machine; threads it starts afterwards share it. False when that is not allowed.
bool use_private_mounts();

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string path);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // True when a file could not be created in the folder (checked with a probe).
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    void release();

private:
    std::string path_;
    bool mounted_ = false;
    bool chmodded_ = false;
    bool ok_ = false;
    std::string why_;
};

}  // namespace ks::test
