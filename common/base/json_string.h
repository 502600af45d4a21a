#pragma once
// A text as a quoted JSON string, appended byte for byte as the JSON library writes it: raw UTF-8
// with invalid bytes replaced by U+FFFD, quotes, backslashes and control characters escaped. For
// texts written without a document tree: large answers written often, and the answers of a
// server that has no JSON library of its own.
//
//   std::string out = "{\"error\":";
//   append_json_string(out, text);
//   out += '}';

#include <string>
#include <string_view>

namespace ks {

// `text` as a quoted JSON string. A byte that cannot start a UTF-8 sequence becomes one U+FFFD; a
// sequence broken off by a byte that cannot continue it becomes one U+FFFD, and that byte is then
// read on its own.
void append_json_string(std::string& out, std::string_view text);

}  // namespace ks
