#pragma once
// The pieces of the ks_hub program that do not need a running hub: the configuration path with
// the move from the program folder, the peer list, the banner and the stored MIDI activations.

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hub/hub_options.h"

namespace ks {

class HubConfig;
class MidiInput;

// config_dir + "kestrune_hub.json". When it does not exist yet but the same file lies in the
// program's folder (where older hubs kept it), that file is copied over first; the original stays.
// A copy that fails, or an older file that can not be read, sets `problem` (when given) to what
// went wrong and, on a line of its own, what to do: the hub would start without that
// configuration.
std::string resolve_hub_config_path(const std::string& config_dir, const std::string& exe_dir,
                                    std::string* problem = nullptr);
// Where the configuration file lies without --config: "kestrune_hub.json" in `config_dir`.
std::string default_hub_config_path(const std::string& config_dir);

// Peer texts "IP[:PORT]" as socket addresses; the hub's own UDP port where none is given. Texts
// that are not dotted IPv4 are dropped.
std::vector<sockaddr_in> parse_peer_addresses(const std::vector<std::string>& texts, uint16_t own_udp_port);

// True when the web folder holds a non-empty "index.html" (the dashboard is then served from it).
bool web_dir_has_index(const std::string& web_dir);

struct HubBannerInfo {
    std::string host;
    std::string uuid;
    std::string address;
    uint16_t udp_port = 0;
    uint16_t http_port = 0;
    std::string http_bind;  // --http-bind; empty or 0.0.0.0: every interface, shown as `address`
    std::string config_path;
    std::string web_dir;
    bool web_files = false;
};

// The start-up banner, with its escape sequences.
std::string hub_banner(const HubBannerInfo& info);

// Marks every port the store holds as activated on the input (at start, after the input started).
void activate_stored_midi_ports(MidiInput& input, const HubConfig& config);

}  // namespace ks
