#include "common/node/status_screen.h"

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

}  // namespace

StatusScreen::StatusScreen(std::string banner)
    : banner_(std::move(banner)), on_terminal_(::isatty(STDOUT_FILENO) == 1) {
    if (on_terminal_) write_out("\33[?1049h\33[?25l");
}

StatusScreen::~StatusScreen() {
    if (on_terminal_) write_out("\33[?1049l\33[?25h\n");
}

void StatusScreen::draw(const std::string& lines) const {
    if (on_terminal_) write_out(styled(status_frame(banner_, lines)));
}

std::string status_frame(const std::string& banner, const std::string& lines) {
    std::string frame = "\33[H";
    const std::string text = banner + lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        frame += "\33[K";
        frame.append(text, at, next - at);
        at = next;
    }
    frame += "\33[J";
    return frame;
}

}  // namespace ks
