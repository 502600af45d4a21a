/*
 * Appends numbers to a caller's text without building a document first. Integers go through
 * std::to_chars into a stack buffer. Doubles go through the JSON library's shortest round-trip
 * writer, with NaN and both infinities written as null.
 */
#include "hub/api/json_text.h"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace ks {

namespace {

template <typename T>
void append_integer(std::string& out, T value) {
    // 24 bytes hold any 64-bit integer with its sign (at most 20 characters), so to_chars never
    // runs out of room here.
    std::array<char, 24> buf;
    const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    out.append(buf.data(), static_cast<size_t>(result.ptr - buf.data()));
}

}  // namespace

void append_json_int(std::string& out, int64_t value) { append_integer(out, value); }

void append_json_uint(std::string& out, uint64_t value) { append_integer(out, value); }

void append_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    std::array<char, 64> buf;
    // The JSON library's own shortest form, so these numbers read exactly as its documents do.
    char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), value);
    out.append(buf.data(), static_cast<size_t>(end - buf.data()));
}

}  // namespace ks
