#pragma once
// A JSON text the hub takes in (a request body, a leader's configuration, the configuration file)
// is first measured in one pass over its bytes, and read only when it nests at most
// kMaxJsonNesting levels deep. The JSON library copies and writes a value by recursion: a text of
// little but brackets, a few kilobytes of them, would exhaust the stack of the thread that copies
// it. The deepest document the hub writes nests some twenty levels. The measure also says how much
// memory the parsed form will take, before any of it is built: a few bytes of text can become a
// hundred bytes of parsed values, so what a client sends is held to a budget by that figure.
//
//   const ks::JsonTextMeasure m = ks::measure_json_text(text);
//   if (m.parsed_bytes > room) refuse();
//   nlohmann::json doc = ks::parse_json_within_nesting(text, &m);  // throws nlohmann::json::parse_error
//
// Both take time in proportion to the text's length, whatever its shape.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ks {

inline constexpr int kMaxJsonNesting = 64;

struct JsonTextMeasure {
    size_t depth = 0;           // of the deepest object or array
    uint64_t parsed_bytes = 0;  // memory parsing takes at most, the parsed values and the reader's
                                // own (nlohmann::json or ordered_json, on this platform's heap)
};

// One pass over the text: strings are skipped by their quotes and escapes, the rest counted by
// its brackets, colons and tokens. For a text that is no JSON the figures mean nothing, but the
// parse of it stops at its first fault and takes no more than its part before that would.
JsonTextMeasure measure_json_text(std::string_view text);

// json::parse(text): strict (no comments), and throwing json::parse_error also for a text that
// nests deeper than kMaxJsonNesting. `measured`: the text's measure, when the caller has taken it.
nlohmann::json parse_json_within_nesting(const std::string& text, const JsonTextMeasure* measured = nullptr);

}  // namespace ks
