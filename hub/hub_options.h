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

enum class HubCommand { run, version, help, usage_error };

struct HubArgs {
    HubCommand command = HubCommand::run;
    HubOptions options;
    std::string bad_argument;  // for usage_error: the argument to name
};

// Reads the arguments after the program name. "--version"/"-v" anywhere wins; otherwise options
// are read in pairs (each takes the next argument as its value, whatever it looks like), with
// "--help"/"-h" recognised in option position.
HubArgs parse_hub_args(const std::vector<std::string>& args);

// The leading decimal digits of `text` as a number truncated to 16 bits; 0 without digits.
uint16_t parse_port_value(const std::string& text);

// The usage text, each line ending in '\n'.
std::string hub_usage_text();

}  // namespace ks
