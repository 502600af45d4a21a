/*
 * Parses command-line numbers strictly and builds the messages a program prints for usage mistakes
 * and for values moved into range.
 */
#include "common/base/number_text.h"

#include <algorithm>
#include <charconv>

namespace ks {

std::optional<int64_t> parse_decimal(std::string_view text, int64_t min, int64_t max) {
    // from_chars would accept a leading minus, so the first character must be a digit; a sign or
    // blank is refused here.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow of int64_t sets ec, and trailing text leaves end short: "12ms" fails here, while
    // "70000" with max 65535 fails on the range test below.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < min || value > max) return std::nullopt;
    return value;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string not_a_number_message(const std::string& what, std::string_view text, int64_t min, int64_t max) {
    return what + " '" + std::string(text) + "' is not a number from " + std::to_string(min) + " to " +
           std::to_string(max);
}

std::string missing_value_message(const std::string& option) { return "missing value for " + option; }

std::string unknown_option_message(const std::string& argument) { return "unknown option '" + argument + "'"; }

std::string usage_error_line(const std::string& program, const std::string& problem) {
    return program + ": " + problem + " (try --help)\n";
}

int64_t clamp_noted(const std::string& what, int64_t n, int64_t min, int64_t max, std::vector<std::string>& notes) {
    const int64_t used = std::clamp(n, min, max);
    // For example, what "port", n 70000 and range 1 to 65535 return 65535 and note "port 70000 is
    // outside 1 to 65535: using 65535".
    if (used != n)
        notes.push_back(what + " " + std::to_string(n) + " is outside " + std::to_string(min) + " to " +
                        std::to_string(max) + ": using " + std::to_string(used));
    return used;
}

}  // namespace ks
