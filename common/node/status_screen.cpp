/*
 * Builds and writes status frames. StatusScreen switches a terminal to the alternate screen with
 * the cursor hidden and undoes it on destruction, and each draw reads the terminal's size and
 * writes one frame from status_frame. status_frame splits the banner and lines at '\n' and hands
 * each line to append_rows. append_rows breaks a line into rows, counting one column per UTF-8
 * lead byte and passing escape sequences through uncounted. text_columns counts the same way, and
 * fit_text pads or cuts plain text to a fixed width.
 */
#include "common/node/status_screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "common/base/colour.h"

namespace ks {

namespace {

void write_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the escape sequence at `at` (ESC [ parameters final byte, or ESC and one byte).
size_t escape_length(std::string_view text, size_t at) {
    // A lone ESC at the end of the text takes only what is left.
    if (at + 1 >= text.size()) return text.size() - at;
    if (text[at + 1] != '[') return 2;
    size_t end = at + 2;
    while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) ++end;
    return end < text.size() ? end + 1 - at : text.size() - at;
}

// Appends one line (without its '\n') as rows of at most `width` columns (0: one row), each row
// begun with clearing what was left on it; returns how many rows.
int append_rows(std::string& frame, std::string_view line, size_t width, int rows_left) {
    int rows = 1;
    frame += "\33[K";
    size_t columns = 0;
    for (size_t at = 0; at < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[at]);
        if (c == 0x1B) {
            const size_t n = escape_length(line, at);
            frame.append(line, at, n);
            at += n;
            continue;
        }
        // Continuation bytes add no column and never start a new row, so a multi-byte character is
        // not split across rows.
        if (!utf8_continuation(c)) {
            // The row breaks before the character that would exceed `width`: with width 79, a line
            // of 100 columns takes two rows.
            if (width != 0 && columns == width) {
                // A bound of -1 never equals `rows`, which starts at 1, so an unbounded frame
                // never stops a line early.
                if (rows == rows_left) break;
                frame += "\n\33[K";
                ++rows;
                columns = 0;
            }
            ++columns;
        }
        frame += static_cast<char>(c);
        ++at;
    }
    return rows;
}

}  // namespace

TerminalSize terminal_size() {
    winsize size{};
    // Where standard output is no terminal, the ioctl fails and both sizes stay 0.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return {};
    return {size.ws_col, size.ws_row};
}

StatusScreen::StatusScreen(std::string banner)
    : banner_(std::move(banner)), on_terminal_(::isatty(STDOUT_FILENO) == 1) {
    if (on_terminal_) write_out("\33[?1049h\33[?25l");
}

StatusScreen::~StatusScreen() {
    if (on_terminal_) write_out("\33[?1049l\33[?25h\n");
}

int StatusScreen::columns() const {
    const int columns = terminal_size().columns;
    return columns > 0 ? columns : kDefaultColumns;
}

void StatusScreen::draw(const std::string& lines) const {
    if (!on_terminal_) return;
    const TerminalSize size = terminal_size();
    write_out(styled(status_frame(banner_, lines, size.columns > 0 ? size.columns : kDefaultColumns, size.rows)));
}

std::string status_frame(const std::string& banner, const std::string& lines, int columns, int rows) {
    std::string frame = "\33[H";
    const std::string text = banner + lines;
    // One column is left free so the terminal never wraps on its own; `columns` 0 or 1 gives width
    // 0, meaning no breaking.
    const size_t width = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
    // The last row is left alone: a line feed there would scroll the screen.
    int rows_left = rows > 1 ? rows - 1 : -1;
    for (size_t at = 0; at < text.size() && rows_left != 0;) {
        const size_t end = text.find('\n', at);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
        const int used = append_rows(frame, line, width, rows_left);
        // Rows are subtracted only from a bound; -1 stays -1.
        if (rows_left > 0) rows_left -= used;
        // The line feed after a line is skipped once the bound is used up, since it would scroll
        // the screen.
        if (end != std::string::npos && rows_left != 0) frame += '\n';
        at = next;
    }
    // Clears below the last row written, removing leftovers of a longer earlier frame.
    frame += "\33[J";
    return frame;
}

size_t text_columns(std::string_view text) {
    size_t columns = 0;
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == 0x1B) {
            at += escape_length(text, at);
            continue;
        }
        if (!utf8_continuation(c)) ++columns;
        ++at;
    }
    return columns;
}

std::string fit_text(std::string_view text, size_t width) {
    std::string out;
    size_t columns = 0;
    size_t wanted = 0;  // every character one column, a control character too (as '?')
    // Every lead byte counts one column, a control byte too, matching the one '?' it is shown as.
    for (char c : text) wanted += utf8_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
    const bool cut = wanted > width;
    // One column is kept for the ellipsis when cutting: "recording" in width 5 gives "reco…".
    const size_t keep = cut ? (width > 0 ? width - 1 : 0) : width;
    for (size_t at = 0; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (!utf8_continuation(c)) {
            if (columns == keep) break;
            ++columns;
        }
        // Bytes below 0x20 and DEL are shown as '?' so they cannot move the cursor or start
        // escapes.
        out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    if (cut && width > 0) {
        out += "\xE2\x80\xA6";
        ++columns;
    }
    // `columns` never exceeds `width` here, so the padding count cannot wrap around.
    out.append(width - columns, ' ');
    return out;
}

}  // namespace ks
