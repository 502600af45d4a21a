#pragma once
// The status screen a sender or receiver draws on a terminal: the terminal's alternate screen,
// redrawn from its top at every frame under the program's banner (what it runs with, where it can
// be reached, the ports it bound), which would otherwise be hidden while it runs. The normal
// screen, with the banner as it was printed, comes back when the screen goes.
//
//   const ks::StatusScreen screen(banner);  // the banner as printed, colour escapes and all
//   while (running) screen.draw(lines);     // the live lines under it

#include <string>

namespace ks {

class StatusScreen {
public:
    // On a terminal (standard output): the alternate screen, the cursor hidden. Elsewhere nothing.
    explicit StatusScreen(std::string banner);
    // The normal screen and the cursor back.
    ~StatusScreen();
    StatusScreen(const StatusScreen&) = delete;
    StatusScreen& operator=(const StatusScreen&) = delete;

    bool on_terminal() const { return on_terminal_; }

    // One frame of the banner and `lines`, written whole at once; nothing without a terminal.
    void draw(const std::string& lines) const;

private:
    std::string banner_;
    bool on_terminal_;
};

// One frame: the cursor to the top, the banner's lines and then `lines` (each ending in '\n'),
// each clearing what the frame before left on its line, then the rest of the screen cleared.
std::string status_frame(const std::string& banner, const std::string& lines);

}  // namespace ks
