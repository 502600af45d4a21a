// Two hubs, two senders and two receivers on loopback, every node started with the first hub as
// its hub. The second hub starts only once the nodes register every 30 s (their first 30 s are
// over), as an operator adds a standby to a running show. Then the hub that leads is killed and
// started again, ten times in a row: after each kill every node is listed live on the hub that
// leads now within 10 s, and a control sent there reaches its node.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/audio_virtual.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/system/listed_nodes.h"
#include "tests/system/loopback_hub.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::test::Process;
using ks::test::ProcessOptions;
using ks::test::is_live;
using ks::test::listed_node;
using Clock = std::chrono::steady_clock;

const std::string kSenders[2] = {"5e4de700-0000-4000-8000-0000000fa001", "5e4de700-0000-4000-8000-0000000fa002"};
const std::string kReceivers[2] = {"2ece1e00-0000-4000-8000-0000000fa001", "2ece1e00-0000-4000-8000-0000000fa002"};
const std::string kHubUuids[2] = {"0b0b0000-0000-4000-8000-0000000fa000", "0b0b0000-0000-4000-8000-0000000fa001"};
constexpr uint16_t kUdpPorts[2] = {4465, 4475};
constexpr int kKills = 10;
// A node in its slow phase registers every 30 s.
constexpr auto kIntoSlowPhase = 32s;
constexpr auto kListedWithin = 10s;

uint16_t http_port(int hub) { return static_cast<uint16_t>(kUdpPorts[hub] + 1); }

ks::test::RawReply ask(int hub, const std::string& method, const std::string& path, const std::string& body = "") {
    return ks::test::exchange(http_port(hub), ks::test::request(method, path, body));
}

json status_of(int hub) { return json::parse(ask(hub, "GET", "/api/status").body, nullptr, false); }

bool leads(const json& status) {
    return status.is_object() && status.contains("hub") && status["hub"].contains("ha") &&
           status["hub"]["ha"].value("role", "") == "leader";
}
bool leads(int hub) { return leads(status_of(hub)); }

// Both hubs answer, each has heard the other, and they agree on which of them leads: the show
// runs with a standby, as before a leader fails.
bool settled() {
    const json both[2] = {status_of(0), status_of(1)};
    std::string leader;
    int leading = 0;
    for (const json& status : both) {
        if (!status.is_object() || !status.contains("hub") || !status["hub"].contains("ha")) return false;
        const json& ha = status["hub"]["ha"];
        if (ha.value("peers", 0) < 1 || ha.value("leader", "").empty()) return false;
        if (!leader.empty() && ha.value("leader", "") != leader) return false;
        leader = ha.value("leader", "");
        leading += leads(status) ? 1 : 0;
    }
    return leading == 1;
}

std::vector<std::string> all_nodes() { return {kSenders[0], kSenders[1], kReceivers[0], kReceivers[1]}; }

// The nodes the hub does not list live, for the failure message.
std::string not_live_on(int hub) {
    const json status = status_of(hub);
    std::string missing;
    for (const std::string& uuid : all_nodes())
        if (!is_live(listed_node(status, uuid))) missing += " " + uuid + ": " + listed_node(status, uuid).dump() + ";";
    return missing;
}

TEST(HubFailover, EveryNodeFollowsTheLeaderKilledTenTimesInARow) {
    ks::test::TempDir dir;
    ks::test::ProgramFolder folder(dir);
    const std::string sender_bin = folder.program("ks_sender");
    const std::string receiver_bin = folder.program("ks_receiver");
    folder.identities({{"sender.s1", kSenders[0]}, {"sender.s2", kSenders[1]}, {"receiver.r1", kReceivers[0]},
                       {"receiver.r2", kReceivers[1]}});

    std::array<std::unique_ptr<ks::test::LoopbackHub>, 2> hubs;
    for (int i = 0; i < 2; ++i)
        hubs[i] = std::make_unique<ks::test::LoopbackHub>(kUdpPorts[i], kHubUuids[i], std::vector<uint16_t>{kUdpPorts[1 - i]});
    json routes = json::array();
    for (int i = 0; i < 2; ++i) routes.push_back({{"receiver_uuid", kReceivers[i]}, {"primary_sender_uuid", kSenders[i]}});
    hubs[0]->write_config(json{{"version", 1}, {"routes", routes}}.dump());
    ASSERT_NO_FATAL_FAILURE(hubs[0]->start());

    const ProcessOptions opts = ks::test::on_virtual_devices(dir);
    const std::string hub_address = "127.0.0.1:" + std::to_string(kUdpPorts[0]);
    std::vector<std::unique_ptr<Process>> nodes;
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i + 1);
        nodes.push_back(std::make_unique<Process>(
            std::vector<std::string>{sender_bin, "--hub", hub_address, "--id", "s" + n, "--device", ks::kTestTone2Name,
                                     std::to_string(4464 + 500 * i)},
            opts));
        nodes.push_back(std::make_unique<Process>(
            std::vector<std::string>{receiver_bin, "--hub", hub_address, "--id", "r" + n, "--device",
                                     ks::kNullOutputName},
            opts));
        nodes.back()->close_stdin();
    }
    const auto nodes_started = Clock::now();
    auto all_live_on = [&](int hub) {
        const json status = status_of(hub);
        for (const std::string& uuid : all_nodes())
            if (!is_live(listed_node(status, uuid))) return false;
        return true;
    };
    ASSERT_TRUE(ks::test::wait_until([&] { return all_live_on(0); }, 60s)) << not_live_on(0);

    // The standby joins a show whose nodes are past their first 30 s.
    std::this_thread::sleep_until(nodes_started + kIntoSlowPhase);
    ASSERT_NO_FATAL_FAILURE(hubs[1]->start());

    bool muted = false;
    for (int kill = 1; kill <= kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        // The hubs have settled who leads: the one that leads is killed.
        ASSERT_TRUE(ks::test::wait_until(settled, 30s)) << hubs[0]->err() << hubs[1]->err();
        const int old_leader = leads(0) ? 0 : 1;
        const int next = 1 - old_leader;
        hubs[old_leader]->end(SIGKILL);
        const auto killed = Clock::now();
        ASSERT_TRUE(ks::test::wait_until([&] { return leads(next); }, 30s)) << hubs[next]->err();
        const auto leading = Clock::now();

        const bool listed = ks::test::wait_until([&] { return all_live_on(next); }, kListedWithin);
        const auto listed_at = Clock::now();
        EXPECT_TRUE(listed) << "not live on the new leader " << kListedWithin.count() << " s after it led:"
                            << not_live_on(next) << "\n" << hubs[next]->err();
        std::printf("kill %d: hub %d led %lld ms after the kill; every node listed there %lld ms after that\n", kill,
                    next, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(leading - killed).count()),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(listed_at - leading).count()));

        // A control sent to the new leader reaches every node: each reports the mute it was sent.
        muted = !muted;
        for (const std::string& uuid : all_nodes()) {
            const auto reply = ask(next, "POST", "/api/mute",
                                   json{{"receiver_uuid", uuid}, {"muted", muted}}.dump());
            EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK") << uuid << " " << reply.body;
        }
        EXPECT_TRUE(ks::test::wait_until([&] {
            const json status = status_of(next);
            for (const std::string& uuid : all_nodes()) {
                const json node = listed_node(status, uuid);
                if (!node.is_object() || node.value("muted", !muted) != muted) return false;
            }
            return true;
        }, 10s)) << "muted " << muted << ": " << status_of(next).dump();
        if (::testing::Test::HasFailure()) break;

        ASSERT_NO_FATAL_FAILURE(hubs[old_leader]->start());
    }

    for (auto& node : nodes) node->send_signal(SIGTERM);
    for (auto& node : nodes) EXPECT_EQ(node->wait(), 0) << node->err();
    for (int hub = 0; hub < 2; ++hub)
        if (status_of(hub).is_object()) hubs[hub]->end(SIGTERM);
}

}  // namespace
