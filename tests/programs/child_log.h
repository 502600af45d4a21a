#pragma once
// The launcher tests' stand-in children write what happens to them, one line per event, to
// "children.log" in the folder they were started from, each line beginning with the name they were
// started under (the tests start them through links named "hub", "receiver", ...).

#include <fcntl.h>
#include <unistd.h>

#include <string>

class ChildLog {
public:
    explicit ChildLog(const std::string& argv0) {
        size_t slash = argv0.rfind('/');
        name_ = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
        std::string folder = slash == std::string::npos ? "." : argv0.substr(0, slash);
        fd_ = ::open((folder + "/children.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }

    // "<name> <event>\n" in one write, so lines of several children never mix.
    std::string line_for(const std::string& event) const { return name_ + " " + event + "\n"; }
    void write(const std::string& event) const { write_raw(line_for(event)); }
    // Safe in a signal handler when `line` was made beforehand.
    void write_raw(const std::string& line) const {
        if (fd_ >= 0) (void)::write(fd_, line.data(), line.size());
    }

    // "start" and the arguments after the program name.
    void write_start(int argc, char** argv) const {
        std::string event = "start";
        for (int i = 1; i < argc; ++i) event += std::string(" ") + argv[i];
        write(event);
    }

private:
    std::string name_;
    int fd_ = -1;
};
