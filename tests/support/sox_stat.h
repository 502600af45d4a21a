#pragma once
// sox as an independent check of what the programs play and record.

#include <string>
#include <vector>

namespace ks::test {

// sox's "stat" report of one channel (from 1) of an input; `input` holds sox's arguments for it
// (format options, then the file).
std::string sox_channel_stat(const std::vector<std::string>& input, int channel);

// A value of that report ("Maximum amplitude", "Rough   frequency"); -1 when it is absent.
double sox_stat_value(const std::string& stat, const std::string& key);

}  // namespace ks::test
