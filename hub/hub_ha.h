#pragma once
// Leader election among the hubs of one network. Every hub ranks all hubs it hears by the same
// rule (pinned first, then the newest configuration, then the smaller UUID) and the top one leads;
// no negotiation is needed. The UDP control loop records the hellos; routes ask who leads.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ks {

class HubHA {
public:
    struct Peer {
        sockaddr_in addr{};
        bool leader = false;
        uint32_t config_gen = 0;
        bool preferred = false;
        int64_t last_seen = 0;  // steady clock, ns
    };
    using Clock = std::function<int64_t()>;

    explicit HubHA(std::string my_uuid, Clock clock = nullptr);

    void set_preferred(bool on);
    bool preferred() const;
    // Drops peers silent for more than `ms` milliseconds.
    void reap(int64_t ms);
    void set_my_config_gen(uint32_t gen);
    bool is_leader() const;
    size_t peer_count() const;
    uint32_t max_peer_config_gen() const;
    std::string leader_uuid() const;
    // The top-ranked peer's address, empty when this hub leads.
    std::string leader_ip(uint16_t* port) const;
    void note_peer(const std::string& uuid, bool leader, uint32_t gen, const sockaddr_in& addr, bool preferred);
    // Every peer's address, in UUID order.
    std::vector<sockaddr_in> peer_addrs() const;
    const std::string& my_uuid() const { return my_uuid_; }

private:
    struct Candidate {
        bool preferred;
        uint32_t gen;
        const std::string* uuid;
    };
    static bool ranks_above(const Candidate& a, const Candidate& b);
    // The top-ranked peer, or the end of the map when this hub leads.
    std::map<std::string, Peer>::const_iterator leader_locked() const;

    const std::string my_uuid_;
    const Clock clock_;
    mutable std::mutex mu_;
    uint32_t my_config_gen_ = 1;
    bool preferred_ = false;
    uint32_t preferred_since_gen_ = 0;
    std::map<std::string, Peer> peers_;
};

}  // namespace ks
