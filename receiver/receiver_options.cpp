/*
 * Turns the receiver's arguments into ReceiverOptions and derives what the rest of the program
 * needs from them: the hub to use, the output devices to drive, and each output instance's
 * identity role and display name. It also builds the banner and status-screen text.
 * parse_receiver_args runs first, and choose_hub and select_output_devices read its result. The
 * per-output naming functions are then called once for each selected device. SourceActivity is the
 * only part with state: it remembers the previous call's sources and silent sender, so each call
 * reports only what changed since then.
 */
#include "receiver/receiver_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "audio/device_selection.h"
#include "common/base/number_text.h"
#include "common/net/udp_socket.h"
#include "common/node/hub_reporter.h"
#include "common/node/identity.h"
#include "common/node/status_screen.h"
#include "common/wire/uuid_text.h"

namespace ks {

namespace {

// The source expiry allowed on the command line runs from 100 ms to 86,400,000 ms, which is 24
// hours.
constexpr int64_t kMinSourceExpiryMs = 100;
constexpr int64_t kMaxSourceExpiryMs = 86'400'000;

// A positional number: the whole text a decimal number from `min` to `max`, or one that is then
// clamped into the range (with a note in `notes`) when `clamped`. Empty text keeps `value`. False
// with `problem` set when the text is not such a number.
template <typename T>
bool positional_number(const std::string& text, const char* what, int64_t min, int64_t max, bool clamped, T& value,
                       std::string& problem, std::vector<std::string>& notes) {
    if (text.empty()) return true;
    // With clamping, any number from 0 up is parsed and then brought into range, so buffer_ms
    // "500" becomes 200 with a note. Without clamping, a number outside min..max is refused, so a
    // port of 70000 is a bad value.
    std::optional<int64_t> n = clamped ? parse_decimal(text, 0, INT64_MAX) : parse_decimal(text, min, max);
    if (!n) {
        problem = not_a_number_message(what, text, min, max);
        return false;
    }
    // In the unclamped case n is already within min..max, so clamp_noted leaves it as it is.
    value = static_cast<T>(clamp_noted(what, *n, min, max, notes));
    return true;
}

// The options that take a value, "--option value" or "--option=value".
constexpr const char* kValueOptions[] = {"--name",   "--hub",         "--id",
                                         "--instance", "--device", "--record-root", "--source-expiry-ms"};

// Matches `arg` (at `i`) against one option with a value: "--opt value" or "--opt=value".
bool take_value(const std::vector<std::string>& args, size_t& i, const char* option, std::string& value) {
    // When the option stands alone, the next argument is consumed by advancing the caller's `i`.
    // When it is last there is nothing to take, so it returns false and the caller reports a
    // missing value.
    const std::string& arg = args[i];
    const std::string opt(option);
    if (arg == opt) {
        if (i + 1 >= args.size()) return false;
        value = args[++i];
        return true;
    }
    // The '=' check keeps "--names" from matching "--name". "--hub=" matches with an empty value,
    // which is how an empty hub or an empty --record-root reaches the parser.
    if (arg.size() > opt.size() && arg.compare(0, opt.size(), opt) == 0 && arg[opt.size()] == '=') {
        value = arg.substr(opt.size() + 1);
        return true;
    }
    return false;
}

// A device number as the receiver reads it: the whole piece a decimal number as the C library
// reads it (leading blanks and a sign allowed), not negative.
std::optional<size_t> receiver_device_number(const std::string& piece, size_t device_count) {
    char* end = nullptr;
    errno = 0;
    // strtol allows leading blanks and a sign. errno catches overflow, and the `*end` check
    // refuses trailing text such as "2x".
    const long n = std::strtol(piece.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || n < 0 || static_cast<unsigned long>(n) >= device_count)
        return std::nullopt;
    return static_cast<size_t>(n);
}

}  // namespace

bool wants_version(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--version" || a == "-v"; });
}

ArgsResult parse_receiver_args(const std::vector<std::string>& args, const char* ks_hub, ReceiverOptions& out,
                               std::string& bad) {
    // Version is checked before help, so "-h -v" still gives the version.
    if (wants_version(args)) return ArgsResult::version;
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; }))
        return ArgsResult::help;
    // KS_HUB is applied before the loop so that a later --hub overrides it. A KS_HUB that is set
    // but empty still counts as given.
    if (ks_hub) {
        out.hub = ks_hub;
        out.hub_given = true;
    }
    // This only chooses which source the hub error message names.
    bool hub_from_option = false;
    int positional = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string value;
        if (take_value(args, i, "--name", value)) {
            out.name = value;
        } else if (take_value(args, i, "--hub", value)) {
            out.hub = value;
            out.hub_given = true;
            hub_from_option = true;
        } else if (take_value(args, i, "--id", value) || take_value(args, i, "--instance", value)) {
            out.role = "receiver." + value;
            out.id_given = true;
        } else if (take_value(args, i, "--device", value)) {
            out.device_spec = value;
        } else if (take_value(args, i, "--record-root", value)) {
            if (value.empty()) {
                bad = "--record-root needs a folder";
                return ArgsResult::bad_value;
            }
            // Repeated --record-root options accumulate in the order given.
            out.record_roots.push_back(value);
        } else if (take_value(args, i, "--source-expiry-ms", value)) {
            const std::optional<int64_t> ms = parse_decimal(value, kMinSourceExpiryMs, kMaxSourceExpiryMs);
            if (!ms) {
                bad = not_a_number_message("--source-expiry-ms", value, kMinSourceExpiryMs, kMaxSourceExpiryMs);
                return ArgsResult::bad_value;
            }
            out.source_expiry_ms = static_cast<uint32_t>(*ms);
        } else if (!args[i].empty() && args[i][0] == '-') {
            // Only an option that takes a value, standing last, gets here by its own name.
            bad = args[i];
            // An unknown option lands here too. Matching against kValueOptions tells a value
            // option left without its value apart from an unknown option.
            const bool value_missing = std::any_of(std::begin(kValueOptions), std::end(kValueOptions),
                                                   [&](const char* o) { return bad == o; });
            return value_missing ? ArgsResult::missing_value : ArgsResult::unknown_option;
        } else {
            const std::string& a = args[i];
            bool ok = true;
            // positional++ counts the positional arguments in order. A fifth one or any later one
            // falls to default and is ignored.
            switch (positional++) {
            case 0:
                out.sender_ip = a;
                // An empty sender address is accepted and means "play what the hub assigns". The
                // port 0 address is built only to check the text.
                if (sockaddr_in addr{}; !a.empty() && !make_ipv4_address(a, 0, addr)) {
                    bad = "sender address '" + a + "' is not an IPv4 address";
                    ok = false;
                }
                break;
            case 1: ok = positional_number(a, "port", 1, 65535, false, out.sender_port, bad, out.notes); break;
            case 2: ok = positional_number(a, "buffer_ms", 2, 200, true, out.buffer_ms, bad, out.notes); break;
            case 3: ok = positional_number(a, "prefill_ms", 2, 500, true, out.prefill_ms, bad, out.notes); break;
            default: break;
            }
            if (!ok) return ArgsResult::bad_value;
        }
    }
    // The hub is checked after every argument is read, so KS_HUB is validated even when no --hub
    // follows. An empty hub is not checked, because it means no hub or an mDNS search.
    if (!out.hub.empty()) {
        if (std::string why = given_hubs_problem(out.hub); !why.empty()) {
            bad = std::string(hub_from_option ? "--hub" : "KS_HUB") + " '" + out.hub + "': " + why;
            return ArgsResult::bad_value;
        }
    }
    return ArgsResult::run;
}

std::string receiver_usage_text() {
    return "Valid options:\n"
           "  --hub <ip[:port]>      Use this hub. Default: $KS_HUB, else (without\n"
           "                         a sender_ip) a hub found by mDNS, else\n"
           "                         127.0.0.1:4465. Empty (--hub=): no hub with\n"
           "                         a sender_ip; without one, a hub found by\n"
           "                         mDNS if there is one. Several, comma-\n"
           "                         separated: the show's hubs, all reported to\n"
           "  --name <name>          Display name reported to the hub\n"
           "  --id <tag>             Run a second/third instance on one\n"
           "                         machine; each gets its own identity\n"
           "  --device <spec>        Outputs to drive. Default: all.\n"
           "                         all | <idx|name>[,<idx|name>...]\n"
           "  --record-root <dir>    Also allow recordings below this folder\n"
           "                         (repeatable; default: config/recordings)\n"
           "  --source-expiry-ms <n> Forget the buffers of a sender silent\n"
           "                         this long (default 60000)\n"
           "Positional args: [sender_ip] [port] [buffer_ms] [prefill_ms]\n"
           "  sender_ip: play this sender (none: play what the hub assigns),\n"
           "  port 4464, buffer_ms 20 (2 to 200), prefill_ms 50 (2 to 500).\n"
           "  An empty one keeps the default.\n";
}

// With a sender address, the hub is used as given. Only when no hub was given at all is the
// default used, so "--hub=" with a sender means no hub. Without a sender, a non-empty hub wins,
// then the first mDNS result, then the default. The default is skipped if an empty hub was given.
HubChoice choose_hub(const ReceiverOptions& options, const std::function<std::vector<std::string>()>& browse_hub) {
    HubChoice c;
    c.hub = options.hub;
    if (!options.sender_ip.empty()) {
        if (!options.hub_given && options.hub.empty()) {
            c.hub = kReceiverDefaultHub;
            c.is_default = true;
        }
        return c;
    }
    if (!options.hub.empty()) return c;
    // A browse_hub that holds no function is treated like a search that found nothing.
    std::vector<std::string> found = browse_hub ? browse_hub() : std::vector<std::string>{};
    if (!found.empty()) {
        c.hub = found.front();
        c.via_mdns = true;
    } else if (!options.hub_given) {
        c.hub = kReceiverDefaultHub;
        c.is_default = true;
    }
    return c;
}

std::vector<size_t> select_output_devices(const std::string& spec, const std::vector<std::string>& names,
                                          std::vector<std::string>* unmatched) {
    // An empty spec or "all" in any letter case selects every device in index order.
    if (spec.empty() || ascii_lower(spec) == "all") {
        std::vector<size_t> every(names.size());
        for (size_t i = 0; i < names.size(); ++i) every[i] = i;
        return every;
    }
    return select_devices(names, spec, receiver_device_number, unmatched);
}

std::string instance_identity_role(const std::string& role, bool id_given, size_t selected_count,
                                   const std::string& device_name) {
    // A role given with --id is used unchanged only when exactly one output is driven. Otherwise
    // each output gets its own role from its device name. For example, "USB Audio 2" becomes role
    // + ".dev.usb_audio_2", because ASCII letters are lowercased and every other byte becomes '_'.
    if (selected_count == 1 && id_given) return role;
    std::string tag;
    for (char c : device_name) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z')) tag += c;
        else if (u >= 'A' && u <= 'Z') tag += static_cast<char>(u - 'A' + 'a');
        else tag += '_';
    }
    return role + ".dev." + tag;
}

std::string instance_display_name(const std::string& display_name, const std::string& host_name, size_t k,
                                  const std::string& device_name) {
    // A display name that differs from the host name is kept only for the first instance. The
    // others become "host / device".
    if (display_name != host_name && k == 0) return display_name;
    return host_name + " / " + device_name;
}

std::string receiver_meter_bar(float level) {
    int n = 0;
    // Negative or NaN levels give an empty bar, and levels above 1 give a full one. The rounding
    // is to the nearest '#': 0.5 gives 8.5, which truncates to 8, and 0.03 gives 0.98, which
    // truncates to 0.
    if (level >= 0.0f) n = static_cast<int>(std::min(level, 1.0f) * 16.0f + 0.5f);
    std::string bar(16, '.');
    for (int i = 0; i < n && i < 16; ++i) bar[i] = '#';
    return bar;
}

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The first vsnprintf call only measures the length. It uses a copy of the list because the call
// consumes the one it is given. The second call writes size + 1 bytes so that its terminator lands
// in the string's own terminator slot. A negative length, which means an encoding error, gives an
// empty string.
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
    va_end(ap);
    return s;
}

}  // namespace

std::string receiver_banner(const ReceiverBannerInfo& b) {
    // Without a sender address the receiver plays what its hub routes to it.
    const std::string plays = b.sender_ip.empty() ? std::string("the senders its hub assigns")
                                                  : b.sender_ip + ":" + std::to_string(b.sender_port);
    // The \33[...m sequences are ANSI terminal styles: 1 is bold, 2 is dim, 0 is reset, and 31,
    // 32, 33 and 36 are colours.
    std::string s = format("\n\33[1mKestrune Receiver\33[0m \33[2mv%s\33[0m  ->  %s  |  buffer %ums  prefill %ums  |  %s\n",
                           kReceiverVersion, plays.c_str(), b.buffer_ms, b.prefill_ms, b.backend.c_str());
    s += format("  Identity    : \33[2m%s\33[0m  (\33[1m%s\33[0m)\n", b.uuid.c_str(), b.display_name.c_str());
    // The hub and dashboard lines appear only when a hub was chosen.
    if (!b.hub.hub.empty()) {
        const char* note = "";
        if (b.hub.via_mdns) note = "  \33[2m(via mDNS)\33[0m";
        else if (b.hub.is_default) note = "  \33[2m(default; pass --hub <ip> for a LAN hub)\33[0m";
        s += format("  Hub         : \33[1;36m%s\33[0m%s\n", b.hub.hub.c_str(), note);
        s += format("  Dashboard   : \33[1;36m%s\33[0m  \33[2m(open in a browser)\33[0m\n",
                    hub_dashboard_url(b.hub.hub).c_str());
    }
    s += "\n";
    return s;
}

std::vector<std::string> SourceActivity::update(const std::string& output_name,
                                                const std::vector<HubSourceInfo>& sources) {
    // Sources in state 0 or 3 count as playing. Comparing this set with playing_ yields the
    // started and stopped lines, ordered by UUID text.
    std::set<std::string> now;
    for (const HubSourceInfo& s : sources)
        if (s.state == 0 || s.state == 3) now.insert(uuid_text_from_packed(s.source_uuid));  // active, or with a warning
    std::vector<std::string> lines;
    for (const std::string& uuid : now)
        if (playing_.count(uuid) == 0) lines.push_back("[receiver] " + output_name + ": audio from " + uuid + " started\n");
    for (const std::string& uuid : playing_)
        if (now.count(uuid) == 0) lines.push_back("[receiver] " + output_name + ": audio from " + uuid + " stopped\n");
    playing_ = std::move(now);
    return lines;
}

std::string SourceActivity::note_silent(const std::string& output_name, const std::string& silent_sender) {
    // Only a change of silent sender produces a line. Reporting an empty sender clears the
    // remembered one, so the same sender falling silent again later is reported again.
    if (silent_sender == silent_) return {};
    silent_ = silent_sender;
    if (silent_.empty()) return {};
    return "[receiver] " + output_name + ": no audio arriving from " + silent_ +
           " (the sender is not sending, or a firewall on this machine drops UDP from it)\n";
}

std::string receiver_status_lines(const std::vector<ReceiverOutputLine>& outputs, int columns) {
    // "  <name>  <status>  L<bar> R<bar>" stops short of the last column.
    constexpr int kBesideTheName = 2 + 2 + 8 + 2 + 17 + 1 + 17;
    const size_t name_width = static_cast<size_t>(std::clamp(columns - 1 - kBesideTheName, 12, 40));
    std::string s;
    // The status takes the first match in this order: failed, no audio, muted, idle, live. So a
    // muted output whose sender is silent still shows "no audio".
    for (const ReceiverOutputLine& o : outputs) {
        // "live" only while audio arrives from every sender the output subscribes to.
        const char* status = !o.started     ? "\33[1;31mfailed  \33[0m"
                             : o.audio == 1 ? "\33[1;31mno audio\33[0m"
                             : o.muted      ? "\33[1;33mmuted   \33[0m"
                             : o.audio == 0 ? "\33[2midle    \33[0m"
                                            : "\33[1;32mlive    \33[0m";
        s += format("  %s  %s  L%s R%s\n", fit_text(o.device_name, name_width).c_str(), status,
                    receiver_meter_bar(o.meter_l).c_str(), receiver_meter_bar(o.meter_r).c_str());
        if (!o.started && !o.last_error.empty()) s += format("      \33[0;31m%s\33[0m\n", o.last_error.c_str());
        // The silent sender's line appears only for a started output whose audio state is 1.
        if (o.started && o.audio == 1 && !o.silent_from.empty())
            s += format("      \33[0;31mno audio arriving from %s\33[0m\n", o.silent_from.c_str());
    }
    s += "\n\33[2m  m = mute all   q = quit\33[0m\n";
    return s;
}

}  // namespace ks
