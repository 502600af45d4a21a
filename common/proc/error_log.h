#pragma once
// A file that a child's standard error is copied to, for a reader who comes later (the launcher's
// children write there what they say of their state). Kept short: once it passes `limit` bytes it
// becomes "<file>.1", replacing the one before, and a new file begins, so the last `limit` to
// twice `limit` bytes are kept. Opened for appending, made when missing; where it can not be
// opened or written, nothing is kept and nothing else changes.

#include <cstddef>
#include <string>

namespace ks {

class ErrorLog {
public:
    ErrorLog(std::string path, size_t limit);
    ~ErrorLog();
    ErrorLog(const ErrorLog&) = delete;
    ErrorLog& operator=(const ErrorLog&) = delete;

    void write(const char* data, size_t size);
    // A line saying when and as which process `program` started, at the start of its output.
    void note_start(const std::string& program, long pid);

private:
    void open_file();

    std::string path_;
    size_t limit_;
    int fd_ = -1;
    size_t size_ = 0;
};

}  // namespace ks
