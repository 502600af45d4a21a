#pragma once
// Numbers typed on a command line: the whole text must be a decimal number within the range the
// value allows, so a slip ("abc", "70000" for a port, "12ms") is refused instead of read as 0 or
// cut to fit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks {

// The whole of `text` as a decimal number from `min` to `max` (digits only: no sign, no blanks,
// nothing after them); nothing otherwise.
std::optional<int64_t> parse_decimal(std::string_view text, int64_t min, int64_t max);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// "<what> '<text>' is not a number from <min> to <max>", for refusing a value parse_decimal
// did not take.
std::string not_a_number_message(const std::string& what, std::string_view text, int64_t min, int64_t max);

// "missing value for <option>", for an option that ends the command line without its value.
std::string missing_value_message(const std::string& option);

// "unknown option '<argument>'", for an argument the program does not take.
std::string unknown_option_message(const std::string& argument);

// "<program>: <problem> (try --help)\n": the line a program ends with on a mistake in its command
// line (an unknown option, a value missing), naming itself.
std::string usage_error_line(const std::string& program, const std::string& problem);

// `n` brought into min..max. A number that had to be moved adds "<what> <n> is outside <min> to
// <max>: using <result>" to `notes`, so that the program can say what it runs with.
int64_t clamp_noted(const std::string& what, int64_t n, int64_t min, int64_t max, std::vector<std::string>& notes);

}  // namespace ks
