/*
 * Runs sox on an input with one channel remixed out into its stat effect, then pulls numbers out
 * of the report by key.
 */
#include "tests/support/sox_stat.h"

#include <chrono>
#include <cstdlib>

#include "tests/support/process.h"

namespace ks::test {

std::string sox_channel_stat(const std::vector<std::string>& input, int channel) {
    std::vector<std::string> argv{"/usr/bin/sox"};
    argv.insert(argv.end(), input.begin(), input.end());
    // -n discards the output, so sox only measures; remix keeps just the chosen channel.
    argv.insert(argv.end(), {"-n", "remix", std::to_string(channel), "stat"});
    Process sox(argv);
    sox.wait(std::chrono::seconds(60));
    return sox.err();  // sox writes the report on standard error
}

double sox_stat_value(const std::string& stat, const std::string& key) {
    size_t at = stat.find(key);
    if (at == std::string::npos) return -1.0;
    at = stat.find(':', at);
    // strtod reads from just after the colon that follows the key and skips the spaces before the
    // number.
    return at == std::string::npos ? -1.0 : std::strtod(stat.c_str() + at + 1, nullptr);
}

}  // namespace ks::test
