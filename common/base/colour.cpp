/*
 * Decides once whether standard output gets colour, and when it does not, strips ESC [
 * digits-and-semicolons m sequences from text; print_styled formats printf-style, then passes the
 * result through styled.
 */
#include "common/base/colour.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace ks {

bool colour_wanted(bool is_terminal, const char* no_color) {
    // An empty NO_COLOR counts as unset.
    return is_terminal && (no_color == nullptr || no_color[0] == '\0');
}

bool stdout_in_colour() {
    static const bool on = colour_wanted(::isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"));
    return on;
}

std::string without_colour(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a complete escape ending in 'm' is dropped; ESC [ followed by anything else, such
        // as "\33[2J", is copied byte by byte.
        if (text[i] == '\33' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = i + 2;
            while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
            if (end < text.size() && text[end] == 'm') {
                i = end;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string styled(std::string text) { return stdout_in_colour() ? text : without_colour(text); }

void print_styled(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // This first pass only measures and consumes args, hence the copy for the second; a negative n
    // prints nothing.
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    std::fputs(styled(std::move(text)).c_str(), stdout);
}

}  // namespace ks
