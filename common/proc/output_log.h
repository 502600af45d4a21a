#pragma once
// A file that a child's output is copied to, for a reader who comes later (the launcher's children
// write there what they say of their state, on standard output and standard error alike). Each
// stream's lines go in whole, so that the lines of two streams copied at once never mix. Kept
// short: once it passes `limit` bytes it becomes "<file>.1", replacing the one before, and a new
// file begins, so the last `limit` to twice `limit` bytes are kept. Opened for appending, made
// when missing; where it can not be opened or written, nothing is kept and nothing else changes.
// Safe to write from several threads.

#include <cstddef>
#include <mutex>
#include <string>

namespace ks {

// A line longer than this is written in pieces of this size.
inline constexpr size_t kOutputLogLongestLine = 4096;

class OutputLog {
public:
    OutputLog(std::string path, size_t limit);
    ~OutputLog();
    OutputLog(const OutputLog&) = delete;
    OutputLog& operator=(const OutputLog&) = delete;

    // Appends `size` bytes as they are.
    void write(const char* data, size_t size);
    // Appends what one stream read next: the lines it completes, whole; the rest waits in
    // `partial`, that stream's own, for the end of its line.
    void write_lines(std::string& partial, const char* data, size_t size);
    // The end of that stream: a last line without its line feed is written with one.
    void finish_lines(std::string& partial);
    // A line saying when and as which process `program` started, at the start of its output.
    void note_start(const std::string& program, long pid);

private:
    void open_file();
    void append(const char* data, size_t size);  // under mu_

    std::mutex mu_;
    std::string path_;
    size_t limit_;
    int fd_ = -1;
    size_t size_ = 0;
};

}  // namespace ks
