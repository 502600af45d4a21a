#pragma once
// A JSON text the hub takes in (a request body, the configuration file) is read only when it
// nests at most kMaxJsonNesting levels deep. The JSON library copies and writes a value by
// recursion: a text of little but brackets, a few kilobytes of them, would exhaust the stack of
// the thread that copies it. The deepest document the hub writes nests some twenty levels.
//
//   nlohmann::json doc = ks::parse_json_within_nesting(text);  // throws nlohmann::json::parse_error

#include <string>

#include <nlohmann/json.hpp>

namespace ks {

inline constexpr int kMaxJsonNesting = 64;

// json::parse(text): strict (no comments), and throwing json::parse_error also for a text that
// nests deeper than kMaxJsonNesting.
nlohmann::json parse_json_within_nesting(const std::string& text);

}  // namespace ks
