#pragma once
// A virtual X display (Xvfb) for tests of the desktop tray, on a display number Xvfb picks itself.

#include <sys/types.h>

#include <string>

namespace ks::test {

class VirtualDisplay {
public:
    enum class Start { started, not_installed, failed };

    // Starts Xvfb and waits (60 s at most) for its display number; `detail` says what went wrong.
    Start start(std::string& detail);
    // ":N" once started.
    const std::string& display() const { return display_; }
    ~VirtualDisplay();  // ends the server

private:
    pid_t pid_ = 0;
    std::string display_;
};

}  // namespace ks::test
