#pragma once
// The receiver program's command line, hub choice, output selection, per-output identity and
// naming, and the texts of its banner and of the status screen's lines under it.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/wire/hub_messages.h"

namespace ks {

inline constexpr const char* kReceiverVersion = "1.4.4+412";
inline constexpr const char* kReceiverDefaultHub = "127.0.0.1:4465";

struct ReceiverOptions {
    std::string hub;          // from KS_HUB, then --hub
    bool hub_given = false;   // KS_HUB set (even empty) or --hub present
    std::string name;         // --name; empty = the host name
    std::string role = "receiver";
    bool id_given = false;
    std::string device_spec;  // --device; empty = all
    std::string sender_ip;
    uint16_t sender_port = 4464;
    uint32_t buffer_ms = 20;   // 2 to 200
    uint32_t prefill_ms = 50;  // 2 to 500
    std::vector<std::string> record_roots;  // --record-root, in order
    uint32_t source_expiry_ms = 60'000;  // --source-expiry-ms, 100 to 86400000
    std::vector<std::string> notes;      // each number used otherwise than given, and what is used
};

enum class ArgsResult { run, version, help, unknown_option, missing_value, bad_value };

// True when any argument is "--version" or "-v".
bool wants_version(const std::vector<std::string>& args);

// Parses the arguments (without the program name). "--version" or "-v" anywhere gives version,
// else "--help" or "-h" anywhere gives help. `ks_hub` is the value of KS_HUB, null when it
// is not set. On unknown_option, `bad` holds the argument; on missing_value (an option that takes
// a value standing last) the option; on bad_value (a sender address that is not IPv4, a port that
// is not a number from 1 to 65535, a buffer or prefill that is not a number, a hub that is not
// "IPv4[:port]", an empty --record-root) the message. A buffer or prefill outside its range is
// brought into it, with a note in `out.notes`. An empty positional keeps its default.
ArgsResult parse_receiver_args(const std::vector<std::string>& args, const char* ks_hub, ReceiverOptions& out,
                               std::string& bad);

// "Valid options:" and the lines after it, each ending in a line feed.
std::string receiver_usage_text();

struct HubChoice {
    std::string hub;
    bool via_mdns = false;
    bool is_default = false;
};

// Where the hub is: the options' hub text, else (only without a sender address) the first hub
// that `browse_hub` finds ("ip:port" texts), else the default, unless an empty hub was given.
HubChoice choose_hub(const ReceiverOptions& options, const std::function<std::vector<std::string>()>& browse_hub);

// The outputs to drive for a --device text, as indices into `names` in selection order without
// duplicates. Pieces that match nothing are appended to `unmatched` as written.
std::vector<size_t> select_output_devices(const std::string& spec, const std::vector<std::string>& names,
                                          std::vector<std::string>* unmatched);

// The identity role of one output's instance.
std::string instance_identity_role(const std::string& role, bool id_given, size_t selected_count,
                                   const std::string& device_name);

// The display name of the k-th instance.
std::string instance_display_name(const std::string& display_name, const std::string& host_name, size_t k,
                                  const std::string& device_name);

// A 16-character meter bar: '#' up to the level, '.' after it.
std::string receiver_meter_bar(float level);

struct ReceiverBannerInfo {
    std::string sender_ip;
    uint16_t sender_port = 0;
    uint32_t buffer_ms = 0;
    uint32_t prefill_ms = 0;
    std::string backend;
    std::string uuid;
    std::string display_name;
    HubChoice hub;
};
std::string receiver_banner(const ReceiverBannerInfo& info);

// One output's line of the status screen (and its error line when it failed).
struct ReceiverOutputLine {
    std::string device_name;
    bool started = false;
    bool muted = false;
    float meter_l = 0.0f;
    float meter_r = 0.0f;
    std::string last_error;
    uint8_t audio = 2;  // as the state reported to the hub: 0 no sender, 1 a sender's audio does not arrive, 2 arriving
    std::string silent_from;  // the sender ("ip:port") whose audio does not arrive, when audio is 1
};
// The status screen's lines under the banner, laid out for a terminal `columns` wide: each
// output's state and levels, and the sender whose audio does not arrive.
std::string receiver_status_lines(const std::vector<ReceiverOutputLine>& outputs, int columns = 80);

// Without a terminal there is no screen: one line per source of an output that starts or stops
// playing (its audio arrives, or has not arrived for a while, or it is gone).
class SourceActivity {
public:
    // The lines for what changed since the last call, given the output's sources now.
    std::vector<std::string> update(const std::string& output_name, const std::vector<HubSourceInfo>& sources);
    // The line for a subscribed sender ("ip:port") whose audio stopped arriving, or empty: once
    // per sender that falls silent (an empty `silent_sender` says none is).
    std::string note_silent(const std::string& output_name, const std::string& silent_sender);

private:
    std::set<std::string> playing_;
    std::string silent_;
};

}  // namespace ks
