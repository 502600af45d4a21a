/*
 * Turns the sender's arguments and environment into SenderOptions, then works out each selected
 * input's identity, display name, channel count, rate and notes from those options and what the
 * device reports. parse_sender_args makes one full pass for --version and another for --help. It
 * then walks the arguments in order: value options go through value_option, any other text
 * starting with '-' is an error, and the rest fill the four positionals of kPositionals. The hub
 * text is checked only after the walk, under the name of whichever source set it last. The
 * instance_* helpers run once per input after parsing and read the *_set and *_given flags it
 * leaves.
 */
#include "sender/sender_options.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "audio/device_selection.h"
#include "common/base/number_text.h"
#include "common/net/net_addresses.h"
#include "common/net/udp_socket.h"
#include "common/node/hub_reporter.h"

namespace ks {

namespace {

// A device number as the sender reads it: digits only, at most nine of them.
std::optional<size_t> sender_device_number(const std::string& piece, size_t device_count) {
    // At most nine digits keeps std::stoul from overflowing or throwing; an empty piece, a sign or
    // a space is not a device number here.
    const bool digits = !piece.empty() && piece.size() <= 9 &&
                        std::all_of(piece.begin(), piece.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (!digits) return std::nullopt;
    const size_t n = std::stoul(piece);
    // Numbers are zero-based: with three devices "2" is the last, and "3" is no device.
    if (n >= device_count) return std::nullopt;
    return n;
}

// The buffer is the only clamped rule, so a buffer of "500" runs as 200 with a note, while a port
// of 70000 is an error.
struct PositionalRule {
    const char* what;
    int64_t min, max;
    bool clamped;  // any number is taken and brought into the range
};
// Port, sample rate, channels, buffer in ms, in command-line order.
constexpr PositionalRule kPositionals[] = {
    {"port", 1, 65535, false}, {"sample rate", 1, 768000, false}, {"channels", 1, 32, false}, {"buffer_ms", 2, 200, true}};

// Why the hub text of `source` cannot be used; empty when it can (an empty text means no hub).
std::string hub_problem(const char* source, const std::string& hub) {
    // An empty text means no hub, so it is never passed to given_hubs_problem.
    if (hub.empty()) return {};
    std::string why = given_hubs_problem(hub);
    // The source says where the text came from, e.g. "--hub 'x': <reason>", or the same with
    // KS_HUB.
    return why.empty() ? why : std::string(source) + " '" + hub + "': " + why;
}

// The options that take a value, "--name value" or "--name=value".
constexpr const char* kValueOptions[] = {"--http-bind", "--name",   "--hub",    "--ffmpeg-libs",
                                         "--id",        "--instance", "--device", "--record-root"};

// Matches `arg` (and maybe the next argument) against an option taking a value.
std::optional<std::string> value_option(const std::vector<std::string>& args, size_t& i, const char* name) {
    const std::string& arg = args[i];
    std::string eq = std::string(name) + "=";
    // The "=" form matches by prefix and may give an empty value ("--hub=" gives ""); the spaced
    // form takes the next argument and advances i, so the caller's loop skips it.
    if (arg.compare(0, eq.size(), eq) == 0) return arg.substr(eq.size());
    // When the option stands last this fails, and the argument later reaches the '-' branch as a
    // missing value.
    if (arg == name && i + 1 < args.size()) return args[++i];
    return std::nullopt;
}

bool takes_a_value(const std::string& arg) {
    return std::any_of(std::begin(kValueOptions), std::end(kValueOptions), [&](const char* o) { return arg == o; });
}

}  // namespace

// An --id given as empty still sets id_set, so the role becomes "sender.".
std::string SenderOptions::role() const { return id_set ? "sender." + id_tag : "sender"; }

ParseResult parse_sender_args(const std::vector<std::string>& args, const char* ks_hub, const char* ffmpeg_libs_env) {
    ParseResult r;
    // Version is looked for in a full pass before help, so both together give version, and either
    // wins over any bad argument.
    for (const auto& a : args) {
        if (a == "--version" || a == "-v") {
            r.outcome = ParseOutcome::version;
            return r;
        }
    }
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            r.outcome = ParseOutcome::help;
            return r;
        }
    }
    SenderOptions& o = r.options;
    // The environment hub is taken first so that a later --hub overrides it; an empty KS_HUB still
    // sets hub_set, which means no hub.
    if (ks_hub != nullptr) {
        o.hub = ks_hub;
        o.hub_set = true;
    }
    if (ffmpeg_libs_env != nullptr) o.ffmpeg_libs = ffmpeg_libs_env;

    // The final hub error names this source; it follows the last --hub given.
    const char* hub_source = "KS_HUB";
    int positional = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (auto v = value_option(args, i, "--http-bind")) {
            o.http_bind = *v;
            if (std::string why = listen_address_problem(*v); !why.empty()) {
                r.outcome = ParseOutcome::bad_value;
                r.message = "--http-bind " + why;
                return r;
            }
        } else if (auto v = value_option(args, i, "--name")) {
            o.name = *v;
            o.name_set = true;
        } else if (auto v = value_option(args, i, "--hub")) {
            o.hub = *v;
            o.hub_set = true;
            hub_source = "--hub";
        } else if (auto v = value_option(args, i, "--ffmpeg-libs")) {
            o.ffmpeg_libs = *v;
        } else if (auto v = value_option(args, i, "--id")) {
            o.id_tag = *v;
            o.id_set = true;
        } else if (auto v = value_option(args, i, "--instance")) {
            o.id_tag = *v;
            o.id_set = true;
        } else if (auto v = value_option(args, i, "--device")) {
            o.device = *v;
        } else if (auto v = value_option(args, i, "--record-root")) {
            // An empty folder is rejected at once; repeated --record-root values are kept in
            // order.
            if (v->empty()) {
                r.outcome = ParseOutcome::bad_value;
                r.message = "--record-root needs a folder";
                return r;
            }
            o.record_roots.push_back(*v);
        } else if (!args[i].empty() && args[i][0] == '-') {
            // Only an option that takes a value, standing last, gets here by its own name.
            r.outcome = takes_a_value(args[i]) ? ParseOutcome::missing_value : ParseOutcome::unknown_option;
            // A negative number such as "-5" also lands here, so it is reported as an unknown
            // option rather than as a bad positional.
            r.bad_argument = args[i];
            return r;
        } else if (positional < static_cast<int>(std::size(kPositionals))) {
            const PositionalRule& rule = kPositionals[positional];
            if (args[i].empty()) {  // keeps the default, so a later value can be given
                // The empty argument still uses up its position: "" then "44100" leaves the port
                // at its default and sets only the rate.
                ++positional;
                continue;
            }
            // The clamped buffer accepts any non-negative decimal; clamp_noted below turns "1"
            // into 2 and "500" into 200 and records a note. The other rules reject out-of-range
            // text here.
            std::optional<int64_t> n = rule.clamped ? parse_decimal(args[i], 0, INT64_MAX) : parse_decimal(args[i], rule.min, rule.max);
            if (!n) {
                r.outcome = ParseOutcome::bad_value;
                r.message = not_a_number_message(rule.what, args[i], rule.min, rule.max);
                return r;
            }
            // The position advances only after a number is accepted; the ranges above keep each
            // value within its field's type.
            switch (positional++) {
            case 0: o.port = static_cast<uint16_t>(*n); break;
            case 1:
                o.sample_rate = static_cast<uint32_t>(*n);
                // The *_given flags let instance_channels and instance_format_notes tell a value
                // that was asked for from a default.
                o.sample_rate_given = true;
                break;
            case 2:
                o.channels = static_cast<uint8_t>(*n);
                o.channels_given = true;
                break;
            default: o.buffer_ms = static_cast<uint32_t>(clamp_noted(rule.what, *n, rule.min, rule.max, r.notes)); break;
            }
        }
    }
    // Checked once after the walk, so only the final hub text counts; a failure keeps the parsed
    // options but marks the result bad_value.
    if (std::string why = hub_problem(hub_source, o.hub); !why.empty()) {
        r.outcome = ParseOutcome::bad_value;
        r.message = why;
    }
    return r;
}

namespace {

std::string sender_options_text() {
    return "Valid options:\n"
           "  --hub <ip[:port]>      Use this hub. Default: $KS_HUB, else a hub\n"
           "                         found by mDNS, else 127.0.0.1:4465.\n"
           "                         Empty (--hub=): no hub. Several, comma-\n"
           "                         separated: the show's hubs, all reported to\n"
           "  --name <name>          Display name reported to the hub\n"
           "  --id <tag>             Run a second/third instance on one\n"
           "                         machine; each gets its own identity\n"
           "  --device <spec>        Inputs to capture. Default: all.\n"
           "                         all | pick | <idx|name>[,<idx|name>...]\n"
           "  --http-bind <ip>       Bind AAC HTTP stream to this address\n"
           "  --ffmpeg-libs <dir>    Override FFmpeg library search dir\n"
           "  --record-root <dir>    Also allow recordings below this folder\n"
           "                         (repeatable; default: config/recordings)\n"
           "Positional args: [port] [sample_rate] [channels] [buffer_ms]\n"
           "  port 4464 (the first input; the next ones 4564, 4664, ...),\n"
           "  sample_rate 48000 (when the device names none), channels: the\n"
           "  device's, buffer_ms 20 (2 to 200). An empty one keeps the default.\n";
}

}  // namespace

std::string sender_help_text() {
    return "Usage: ks_sender [options] [port] [sample_rate] [channels] [buffer_ms]\n" + sender_options_text();
}

DeviceSpecKind device_spec_kind(const std::string& spec) {
    // Compared case-insensitively; an empty spec, which is what an absent --device leaves, selects
    // all.
    std::string s = ascii_lower(spec);
    if (s.empty() || s == "all") return DeviceSpecKind::all;
    // "menu" is another word for pick; anything else is a list for match_device_list.
    if (s == "pick" || s == "menu") return DeviceSpecKind::pick;
    return DeviceSpecKind::list;
}

std::vector<size_t> match_device_list(const std::vector<std::string>& names, const std::string& spec,
                                      std::vector<std::string>& unmatched) {
    return select_devices(names, spec, sender_device_number, &unmatched);
}

std::string instance_identity(const SenderOptions& options, size_t selected_count, const std::string& device_name) {
    // With --id and a single input, the role alone identifies it; with several inputs, each one
    // needs the device suffix to stay distinct.
    if (selected_count == 1 && options.id_set) return options.role();
    std::string clean = device_name;
    for (char& ch : clean) {
        unsigned char u = static_cast<unsigned char>(ch);
        // Each byte that is not an ASCII letter or digit becomes '_', so "USB Mic 2" gives
        // "sender.dev.usb_mic_2", and a two-byte UTF-8 letter gives two underscores.
        ch = std::isalnum(u) && u < 0x80 ? static_cast<char>(std::tolower(u)) : '_';
    }
    return options.role() + ".dev." + clean;
}

std::string instance_display_name(const SenderOptions& options, size_t k, const std::string& hostname,
                                  const std::string& device_name) {
    // Only the first input takes --name, and only when that name is not empty and differs from the
    // hostname; every other input is shown as "host / device".
    if (k == 0 && options.name_set && !options.name.empty() && options.name != hostname) return options.name;
    return hostname + " / " + device_name;
}

uint8_t instance_channels(const SenderOptions& options, uint32_t device_channels) {
    // A channel count that was asked for is capped at the device's (8 asked on a 2-channel device
    // gives 2). Otherwise the device's own count is used up to 32, or 2 when the device reports 0.
    uint32_t c;
    if (options.channels_given)
        c = device_channels == 0 ? options.channels : std::min<uint32_t>(options.channels, device_channels);
    else
        c = device_channels == 0 ? 2 : std::min<uint32_t>(device_channels, 32);
    // A zero count becomes 1.
    return static_cast<uint8_t>(c == 0 ? 1 : c);
}

uint32_t instance_sample_rate(const SenderOptions& options, uint32_t device_rate) {
    // A device's own rate always wins over the command line; 48000 is used when neither gives one.
    if (device_rate != 0) return device_rate;
    return options.sample_rate != 0 ? options.sample_rate : 48000;
}

std::vector<std::string> instance_format_notes(const SenderOptions& options, const std::string& device_name,
                                               uint8_t channels, uint32_t sample_rate) {
    std::vector<std::string> notes;
    // Notes only cover values the user gave, e.g. 8 channels asked on a "Mic" with 2 gives "Mic: 8
    // channels asked for; the device has 2, so 2 are sent".
    if (options.channels_given && channels != options.channels)
        notes.push_back(device_name + ": " + std::to_string(options.channels) + " channels asked for; the device has " +
                        std::to_string(channels) + ", so " + std::to_string(channels) +
                        (channels == 1 ? " is sent" : " are sent"));
    if (options.sample_rate_given && sample_rate != options.sample_rate)
        notes.push_back(device_name + ": sample rate " + std::to_string(options.sample_rate) +
                        " asked for; the device runs at " + std::to_string(sample_rate) + ", so " +
                        std::to_string(sample_rate) + " is sent");
    return notes;
}

}  // namespace ks
