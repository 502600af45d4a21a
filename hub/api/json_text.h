#pragma once
// JSON values appended to a text directly, byte for byte as compact_json writes them (see
// api_conventions.h): raw UTF-8 with invalid bytes replaced by U+FFFD, control characters escaped,
// integers in decimal, floating-point numbers in their shortest round-trip form with a fraction or
// exponent always present (1.0), non-finite ones as null. For large answers that are written
// often, where building a document tree first would cost more than the text itself.
//
//   std::string out = "{\"name\":";
//   append_json_string(out, name);
//   out += ",\"peak\":";
//   append_json_double(out, peak);
//   out += '}';

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/json_string.h"

namespace ks {

// append_json_string: see common/base/json_string.h.
void append_json_int(std::string& out, int64_t value);
void append_json_uint(std::string& out, uint64_t value);
void append_json_double(std::string& out, double value);
inline void append_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace ks
