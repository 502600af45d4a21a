#pragma once
// The pieces of the ks_hub program that do not need a running hub: its command line, the
// configuration path with the move from the program folder, the peer list, the banner and the
// health answer.

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/http_server.h"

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

// config_dir + "kestrune_hub.json". When it does not exist yet but the same file lies in the
// program's folder (where older hubs kept it), that file is copied over first; the original stays.
std::string resolve_hub_config_path(const std::string& config_dir, const std::string& exe_dir);

// Peer texts "IP[:PORT]" as socket addresses; the hub's own UDP port where none is given. Texts
// that are not dotted IPv4 are dropped.
std::vector<sockaddr_in> parse_peer_addresses(const std::vector<std::string>& texts, uint16_t own_udp_port);

// The first local IPv4 address other than loopback, or "0.0.0.0".
std::string hub_banner_address();

// True when the web folder holds a non-empty "index.html" (the dashboard is then served from it).
bool web_dir_has_index(const std::string& web_dir);

struct HubBannerInfo {
    std::string host;
    std::string uuid;
    std::string address;
    uint16_t udp_port = 0;
    uint16_t http_port = 0;
    std::string config_path;
    std::string web_dir;
    bool web_files = false;
};

// The start-up banner, with its escape sequences.
std::string hub_banner(const HubBannerInfo& info);

// "/api/health": the liveness answer, for every method.
HttpResponse health_response(const std::string& hub_uuid, const std::string& host);

}  // namespace ks
