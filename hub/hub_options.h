#pragma once
// The hub program's command line.

#include <cstdint>
#include <string>
#include <vector>

namespace ks {

// The hub's version as --version, the banner and "/api/health" give it.
inline constexpr const char* kHubVersion = "1.4.4+412";

inline constexpr uint16_t kDefaultHubUdpPort = 4465;
inline constexpr uint16_t kDefaultHubHttpPort = 4466;

struct HubOptions {
    uint16_t udp_port = kDefaultHubUdpPort;
    uint16_t http_port = kDefaultHubHttpPort;
    std::string http_bind;    // empty: all interfaces
    std::string config_path;  // empty: the default rule (resolve_hub_config_path)
    std::string web_dir;      // empty: "web/" beside the program
    std::vector<std::string> peers;  // every --peer value, in order
};

enum class HubCommand { run, version, help, usage_error, missing_value, bad_value };

struct HubArgs {
    HubCommand command = HubCommand::run;
    HubOptions options;
    std::string bad_argument;  // for usage_error: the argument to name; for missing_value: the option
    std::string message;       // for bad_value: what is wrong with which option's value
};

// Reads the arguments after the program name. "--version"/"-v" anywhere wins; otherwise options
// are read in pairs (each takes the next argument as its value, whatever it looks like), with
// "--help"/"-h" recognised in option position; an option that stands last has its value
// missing. A port that is not a number from 0 to 65535 (0:
// any free port), a peer that is not "IPv4[:port]", or an --http-bind that is not an IPv4 address
// of this machine, is a bad value.
HubArgs parse_hub_args(const std::vector<std::string>& args);

// The usage text, each line ending in '\n', naming the configuration file used without --config.
std::string hub_usage_text(const std::string& default_config_path);

}  // namespace ks
