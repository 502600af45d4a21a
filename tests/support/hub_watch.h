#pragma once
// A UDP endpoint that stands as a further `--peer` of hubs under test: the hubs send it their
// hellos (who claims the lead, at which generation) and, from the leader, the syncs, which it
// collects on a thread of its own. Made inside a network namespace, it watches the hubs there.
//
//   ks::test::HubWatch watch(4499);
//   hub.start({..., 4499});
//   watch.wait_for_leader({a, b}, a, Clock::now());

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/wire/hub_peer_messages.h"
#include "tests/support/udp_endpoint.h"

namespace ks::test {

class HubWatch {
public:
    using Clock = std::chrono::steady_clock;
    struct Hello {
        KSHubHelloBody body;
        Clock::time_point at;
    };
    struct Sync {
        KSHubSyncBody body;
        Clock::time_point at;
    };

    explicit HubWatch(uint16_t port, const std::string& ip = "127.0.0.1");
    ~HubWatch();
    HubWatch(const HubWatch&) = delete;
    HubWatch& operator=(const HubWatch&) = delete;

    // The hub that every one of `uuids` agrees on, judged by their latest hellos since `since`:
    // exactly one claims the lead and every other has said it does not. Empty otherwise.
    std::string agreed_leader(const std::vector<std::string>& uuids, Clock::time_point since) const;
    std::optional<Hello> latest_hello(const std::string& uuid) const;
    // Hellos received from `uuid` since `since`.
    size_t hellos_since(const std::string& uuid, Clock::time_point since) const;
    // Hellos from `uuids` between `from` and `to` in which a hub other than `leader` claimed the
    // lead or `leader` did not, as "uuid claimed/denied", and each hub's count of hellos there.
    std::vector<std::string> disagreeing_hellos(const std::vector<std::string>& uuids, const std::string& leader,
                                                Clock::time_point from, Clock::time_point to,
                                                std::map<std::string, size_t>& counts) const;
    std::vector<Sync> syncs() const;
    sockaddr_in addr() const { return endpoint_.addr(); }
    bool send_to(const sockaddr_in& to, const std::vector<uint8_t>& d) const {
        return endpoint_.sock.send_to(to, d.data(), d.size());
    }

    // Waits until the hubs agree on `leader` in hellos sent after `since`.
    bool wait_for_leader(const std::vector<std::string>& uuids, const std::string& leader, Clock::time_point since,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until hub `uuid` announces `gen` in its hellos.
    bool wait_for_generation(const std::string& uuid, uint32_t gen,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    void run();

    UdpEndpoint endpoint_;
    std::atomic<bool> running_{true};
    mutable std::mutex mu_;
    std::map<std::string, Hello> hellos_;
    struct LoggedHello {
        std::string uuid;
        Clock::time_point at;
        bool leader = false;
    };
    std::vector<LoggedHello> hello_log_;
    std::vector<Sync> syncs_;
    std::thread thread_;
};

}  // namespace ks::test
