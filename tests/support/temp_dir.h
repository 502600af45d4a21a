#pragma once
// A temporary folder removed with everything in it when the object goes.

#include <string>

namespace ks::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder's path, without trailing '/'.
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole-file helpers for fixtures.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Makes one folder (mode 0755); the test fails when it cannot (tests only: make_dir.cpp).
void make_dir(const std::string& path);

}  // namespace ks::test
