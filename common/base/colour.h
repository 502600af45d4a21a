#pragma once
// Colour in what the programs print: only when standard output is a terminal and NO_COLOR is not
// set to something (no-color.org). Messages are written with their colour escapes (ESC [ ... m);
// `styled` takes those out when colour is off, so a file or a pipe gets plain text. Escapes that
// move the cursor are left alone: only the status screens use them, and only on a terminal.
//
//   ks::print_styled("  Hub : \33[1;36m%s\33[0m\n", hub.c_str());

#include <string>
#include <string_view>

namespace ks {

// Whether output to a stream that is (or is not) a terminal gets colour, given NO_COLOR's value
// (null when unset).
bool colour_wanted(bool is_terminal, const char* no_color);

// The same for this process's standard output, decided once.
bool stdout_in_colour();

// `text` without its colour escapes.
std::string without_colour(std::string_view text);

// `text` as standard output may carry it.
std::string styled(std::string text);

// printf to standard output, through `styled`.
void print_styled(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ks
