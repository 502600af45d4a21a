#pragma once
// Leader election among the hubs of one network. Every hub ranks all hubs it hears by the same
// rule (pinned first, of two pinned the one pinned later, then the newest configuration, then the
// smaller UUID) and the top one leads; no negotiation is needed. The UDP control loop records the
// hellos; routes ask who leads.
//
// Only hubs this hub knows take part: the `--peer` addresses and the hubs its own mDNS browse
// finds, matched by IP address alone (hellos and syncs leave from a socket whose port is not the
// announced one). A datagram from anywhere else cannot make a leader, and the peer table is
// bounded and forgets silent hubs. The own pin is set only through `set_preferred`, that is by
// the operator (the stored flag at start, or a promotion), and it gives way when a known hub shows
// a pin made later: the operator's latest promotion leads. A pin's time is the generation at
// which it was made; a promotion raises the generation above every hub this hub knows.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/wire/hub_peer_messages.h"

namespace ks {

class HubHA {
public:
    struct Peer {
        sockaddr_in addr{};
        bool leader = false;
        uint32_t config_gen = 0;
        bool preferred = false;
        uint32_t preferred_since_gen = 0;  // when it was pinned
        uint16_t http_port = 0;            // 0: none named
        int64_t last_seen = 0;             // steady clock, ns
    };
    using Clock = std::function<int64_t()>;

    // Hubs beyond this are not recorded until silent ones have been reaped.
    static constexpr size_t kMaxPeers = 32;
    // Addresses remembered from mDNS browses, and how long one stays known after the last browse
    // that found it.
    static constexpr size_t kMaxBrowsedHubs = 32;
    static constexpr int64_t kBrowsedHubLifetimeMs = 30000;

    explicit HubHA(std::string my_uuid, Clock clock = nullptr);

    // ---- Which hubs count.
    // A `--peer` address: known for the life of the process.
    void add_configured_hub(const std::string& ip);
    // The addresses one mDNS browse found; addresses no browse has found for a while are dropped.
    void note_browsed_hubs(const std::vector<std::string>& ips);
    bool knows_hub(const std::string& ip) const;

    // ---- Election.
    // On: pinned as of the current generation (set_my_config_gen first when promoting).
    void set_preferred(bool on);
    bool preferred() const;
    // The generation at which this hub was pinned; 0 when it is not.
    uint32_t preferred_since_gen() const;
    // True once after the own pin gave way to a hub pinned later (then the stored pin goes too).
    bool take_pin_given_way();
    // Drops peers silent for more than `ms` milliseconds.
    void reap(int64_t ms);
    void set_my_config_gen(uint32_t gen);
    bool is_leader() const;
    size_t peer_count() const;
    uint32_t max_peer_config_gen() const;
    std::string leader_uuid() const;
    // The top-ranked peer's address, empty when this hub leads.
    std::string leader_ip(uint16_t* port) const;
    // The top-ranked peer's address and the port of its HTTP server: the one its hellos name, else
    // one above its control port (as hubs that name none listen). Empty when this hub leads.
    std::string leader_http_address(uint16_t* http_port) const;
    // Records a hello from `addr` (its UDP port as the hello names it). False, with nothing
    // recorded, for this hub's own UUID or an empty one, a sender this hub does not know, or a new
    // UUID while the table is full.
    bool note_peer(const KSHubHelloBody& hello, const sockaddr_in& addr);
    // The same for a hello that names no time of its pin (its generation stands for it) and no
    // HTTP port.
    bool note_peer(const std::string& uuid, bool leader, uint32_t gen, const sockaddr_in& addr, bool preferred);
    // Every peer's address, in UUID order.
    std::vector<sockaddr_in> peer_addrs() const;
    // True when a configuration from hub `uuid`, arriving from `ip`, is one this hub takes: this
    // hub stands by and that hub is the one it ranks as leader, heard at that address.
    bool takes_sync_from(const std::string& uuid, const std::string& ip) const;
    // Where hub `uuid` serves HTTP, as its hellos name it; false when unknown or none is named.
    bool http_address_of(const std::string& uuid, sockaddr_in& out) const;
    const std::string& my_uuid() const { return my_uuid_; }

private:
    struct Candidate {
        bool preferred;
        uint32_t preferred_since_gen;
        uint32_t gen;
        const std::string* uuid;
    };
    static bool ranks_above(const Candidate& a, const Candidate& b);
    // The top-ranked peer, or the end of the map when this hub leads.
    std::map<std::string, Peer>::const_iterator leader_locked() const;
    bool knows_hub_locked(const std::string& ip) const;

    const std::string my_uuid_;
    const Clock clock_;
    mutable std::mutex mu_;
    uint32_t my_config_gen_ = 1;
    bool preferred_ = false;
    uint32_t preferred_since_gen_ = 0;
    bool pin_given_way_ = false;
    std::map<std::string, Peer> peers_;
    std::vector<std::string> configured_hubs_;
    std::map<std::string, int64_t> browsed_hubs_;  // address -> last browse that found it (ns)
};

}  // namespace ks
