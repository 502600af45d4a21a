#pragma once
// Text that arrives from the network or the file system may hold any bytes; it is cleaned where it
// enters, so everything after (JSON answers, console lines) only ever sees valid UTF-8.

#include <string>
#include <string_view>

namespace ks {

// The text with every byte that does not start or continue a valid UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF count as invalid) replaced by U+FFFD. Valid text comes
// back unchanged.
std::string clean_utf8(std::string_view text);

// At most `max_bytes` of `text`, cut before any UTF-8 sequence that would not fit whole, so a
// valid text stays valid.
std::string utf8_prefix(std::string_view text, size_t max_bytes);

// True for the bytes of the C0 control range (below 0x20) and DEL (0x7F).
constexpr bool is_control_char(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// The text with every control character (see above) replaced by `replacement`: for names and
// descriptions that end up in files, where a line feed or an escape would start something new.
std::string replace_control_chars(std::string_view text, char replacement);

}  // namespace ks
