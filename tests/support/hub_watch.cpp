/*
 * Collects hub hellos and syncs on a receive thread. The latest hello per UUID goes in hellos_,
 * every hello's UUID, time and leader flag in hello_log_, and each parsed sync in syncs_, all
 * under mu_. Queries judge leadership and generation from these, and the wait_* methods poll them
 * through wait_until.
 */
#include "tests/support/hub_watch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/proc/process.h"
#include "common/wire/packet_header.h"

namespace ks::test {

HubWatch::HubWatch(uint16_t port, const std::string& ip) : endpoint_(ip, port) {
    // A failed endpoint records a test failure but the thread still starts.
    EXPECT_TRUE(endpoint_.ok());
    // thread_ is the last member, so everything run() touches exists before the thread begins.
    thread_ = std::thread([this] { run(); });
}

HubWatch::~HubWatch() {
    running_ = false;
    thread_.join();
}

std::string HubWatch::agreed_leader(const std::vector<std::string>& uuids, Clock::time_point since) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string leader;
    for (const auto& u : uuids) {
        auto it = hellos_.find(u);
        // Any hub lacking a hello at or after `since` voids the result. Only its latest hello is
        // judged.
        if (it == hellos_.end() || it->second.at < since) return {};
        if (!it->second.body.leader) continue;
        // A second claimant voids the result. With no claimant the result is empty too. Example: a
        // claims and b denies, giving "a".
        if (!leader.empty()) return {};
        leader = u;
    }
    return leader;
}

std::optional<HubWatch::Hello> HubWatch::latest_hello(const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = hellos_.find(uuid);
    if (it == hellos_.end()) return std::nullopt;
    return it->second;
}

size_t HubWatch::hellos_since(const std::string& uuid, Clock::time_point since) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& h : hello_log_)
        if (h.uuid == uuid && h.at >= since) ++n;
    return n;
}

std::vector<std::string> HubWatch::disagreeing_hellos(const std::vector<std::string>& uuids, const std::string& leader,
                                                      Clock::time_point from, Clock::time_point to,
                                                      std::map<std::string, size_t>& counts) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& h : hello_log_) {
        // The window is inclusive at both ends. counts adds to what the caller's map already
        // holds.
        if (h.at < from || h.at > to || std::find(uuids.begin(), uuids.end(), h.uuid) == uuids.end()) continue;
        ++counts[h.uuid];
        // Example: with leader "a", a hello from b with its leader flag set yields "b claimed".
        if (h.leader != (h.uuid == leader)) out.push_back(h.uuid + (h.leader ? " claimed" : " denied"));
    }
    return out;
}

std::vector<HubWatch::Sync> HubWatch::syncs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return syncs_;
}

bool HubWatch::wait_for_leader(const std::vector<std::string>& uuids, const std::string& leader,
                               Clock::time_point since, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return agreed_leader(uuids, since) == leader; }, timeout);
}

bool HubWatch::wait_for_generation(const std::string& uuid, uint32_t gen, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            const std::optional<Hello> hello = latest_hello(uuid);
            // The generation must match exactly, in the latest hello.
            return hello && hello->body.config_gen == gen;
        },
        timeout);
}

void HubWatch::run() {
    std::vector<uint8_t> buf(65536);
    while (running_) {
        const RecvResult r = endpoint_.sock.recv_from(buf.data(), buf.size(), 100);
        KSPacketHeader h;
        if (r.status != RecvStatus::ok || !read_packet_header(buf.data(), r.size, h) || !has_full_body(h, r.size))
            continue;
        const uint8_t* body = buf.data() + kPacketHeaderSize;
        std::lock_guard<std::mutex> lock(mu_);
        if (h.type == static_cast<uint8_t>(KSPacketType::HUB_HELLO)) {
            // Times are taken at receipt, not at sending.
            Hello hello{{}, Clock::now()};
            if (!parse_hub_hello(body, h.payload_len, hello.body)) continue;
            hellos_[hello.body.uuid] = hello;
            hello_log_.push_back({hello.body.uuid, hello.at, hello.body.leader});
        } else if (h.type == static_cast<uint8_t>(KSPacketType::HUB_SYNC)) {
            Sync sync{{}, Clock::now()};
            // Syncs that fail to parse are dropped, and other packet types are ignored.
            if (parse_hub_sync(body, h.payload_len, sync.body)) syncs_.push_back(std::move(sync));
        }
    }
}

}  // namespace ks::test
