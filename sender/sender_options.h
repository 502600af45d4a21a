#pragma once
// The sender's command line, environment and the rules that turn them and the device list into
// the inputs to run.

#include <cstdint>
#include <string>
#include <vector>

namespace ks {

constexpr const char* kSenderVersion = "1.4.4+412";
constexpr const char* kDefaultHub = "127.0.0.1:4465";

struct SenderOptions {
    std::string hub;        // meaningful when hub_set
    bool hub_set = false;   // --hub or KS_HUB given, even empty: no browse
    std::string name;       // --name
    bool name_set = false;
    std::string id_tag;     // --id / --instance
    bool id_set = false;
    std::string device;     // --device, empty = all
    std::string http_bind;  // --http-bind
    std::string ffmpeg_libs;
    uint16_t port = 4464;
    uint32_t sample_rate = 48000;
    bool sample_rate_given = false;
    bool channels_given = false;
    uint8_t channels = 2;
    uint32_t buffer_ms = 20;
    std::vector<std::string> record_roots;  // --record-root, in order

    // "sender", or "sender." followed by the --id tag.
    std::string role() const;
};

enum class ParseOutcome { run, version, help, unknown_option, missing_value, bad_value };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::run;
    SenderOptions options;
    std::string bad_argument;  // for unknown_option; for missing_value the option
    std::string message;       // for bad_value: which value is wrong and why
    std::vector<std::string> notes;  // for run: each number used otherwise than given, and what is used
};

// Parses the arguments after the program name. `ks_hub` and `ffmpeg_libs_env` are the values of
// KS_HUB and KS_FFMPEG_LIBS, null when unset. Positional numbers must be whole decimal numbers in
// their range (port 1..65535, rate 1..768000, channels 1..32; a buffer is clamped to 2..200, and
// a note says so), a hub address must be "IPv4[:port]" and --http-bind an IPv4 address of this
// machine: anything else is a bad value. An
// option that takes a value and stands last has its value missing. An empty positional keeps
// its default.
ParseResult parse_sender_args(const std::vector<std::string>& args, const char* ks_hub, const char* ffmpeg_libs_env);

// What --help prints: the command line's form, then the usage lines.
std::string sender_help_text();

enum class DeviceSpecKind { all, pick, list };
DeviceSpecKind device_spec_kind(const std::string& spec);

// Indices selected by a comma-separated list of device numbers and name parts, in list order
// without duplicates. Each piece that matches nothing is appended to `unmatched` as written.
std::vector<size_t> match_device_list(const std::vector<std::string>& names, const std::string& spec,
                                      std::vector<std::string>& unmatched);

// Identity role of one input: the program's role when exactly one input runs under --id,
// otherwise the role followed by ".dev." and the device name sanitised.
std::string instance_identity(const SenderOptions& options, size_t selected_count, const std::string& device_name);

// Display name of the k-th input.
std::string instance_display_name(const SenderOptions& options, size_t k, const std::string& hostname,
                                  const std::string& device_name);

// Channel count and rate an input runs with, from the arguments and what the device reports.
uint8_t instance_channels(const SenderOptions& options, uint32_t device_channels);
uint32_t instance_sample_rate(const SenderOptions& options, uint32_t device_rate);

// One line for each of the command line's channel count and rate that an input runs otherwise
// (a device with fewer channels, a device's own rate), naming the input and what it sends.
std::vector<std::string> instance_format_notes(const SenderOptions& options, const std::string& device_name,
                                               uint8_t channels, uint32_t sample_rate);

}  // namespace ks
