#pragma once
// The status screen a sender or receiver draws on a terminal: the terminal's alternate screen,
// redrawn from its top at every frame under the program's banner (what it runs with, where it can
// be reached, the ports it bound), which would otherwise be hidden while it runs. The normal
// screen, with the banner as it was printed, comes back when the screen goes.
//
// Each frame follows the terminal's size as it is then: a line wider than the terminal is broken
// into rows that each stop short of its last column (where the terminal would wrap on its own and
// leave the rest of the next row as the frame before left it), and rows beyond the screen's
// height are left out; every row clears what the frame before left on it. So a frame looks the
// same however the window was resized before it.
//
//   const ks::StatusScreen screen(banner);  // the banner as printed, colour escapes and all
//   while (running) screen.draw(lines(screen.columns()));  // the live lines under it

#include <string>
#include <string_view>

namespace ks {

// The size of the terminal standard output goes to; 0 where it is not known.
struct TerminalSize {
    int columns = 0;
    int rows = 0;
};
TerminalSize terminal_size();

class StatusScreen {
public:
    // The width lines are laid out for where the terminal does not say its own.
    static constexpr int kDefaultColumns = 80;

    // On a terminal (standard output): the alternate screen, the cursor hidden. Elsewhere nothing.
    explicit StatusScreen(std::string banner);
    // The normal screen and the cursor back.
    ~StatusScreen();
    StatusScreen(const StatusScreen&) = delete;
    StatusScreen& operator=(const StatusScreen&) = delete;

    bool on_terminal() const { return on_terminal_; }
    // The terminal's width now (kDefaultColumns where it says none).
    int columns() const;

    // One frame of the banner and `lines`, written whole at once; nothing without a terminal.
    void draw(const std::string& lines) const;

private:
    std::string banner_;
    bool on_terminal_;
};

// One frame: the cursor to the top, the banner's lines and then `lines` (each ending in '\n'),
// each clearing what the frame before left on its row, then the rest of the screen cleared. With
// `columns`, a line is broken into rows of at most `columns` - 1 columns; with `rows`, at most
// `rows` - 1 rows are written (0: no bound either way).
std::string status_frame(const std::string& banner, const std::string& lines, int columns = 0, int rows = 0);

// The columns `text` takes on a terminal: an escape sequence none, a UTF-8 character one.
size_t text_columns(std::string_view text);
// `text` (plain, no escapes) in exactly `width` columns: cut with "…" as its last column when
// longer, padded with spaces when shorter; control characters are shown as '?'.
std::string fit_text(std::string_view text, size_t width);

}  // namespace ks
