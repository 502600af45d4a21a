#pragma once
// The status screen a sender or receiver draws on a terminal, as a test reads it from the
// program's output.

#include <string>

namespace ks::test {

// The text of the last whole frame in `output` (from its cursor-home to the clearing of the rest
// of the screen), without colour or line-clearing escapes and with plain line feeds (a terminal sends
// "\r\n"); empty while there is none.
std::string last_screen_frame(const std::string& output);

}  // namespace ks::test
