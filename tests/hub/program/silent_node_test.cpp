// A node that stops reporting to a running ks_hub: its status stops saying what it last reported
// (streaming, its levels, its sources' levels) within a few seconds, and says so again once it
// reports again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/wire/hub_messages.h"
#include "common/wire/uuid_text.h"
#include "tests/support/fake_node.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ks::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kQuietReceiver = "aaaaaaaa-0000-4000-8000-0000000000e1";
const std::string kQuietSource = "5e000000-0000-4000-8000-0000000000e1";
// The hub's UDP port; its HTTP port is the next one up, 4466.
constexpr uint16_t kQuietHubUdp = 4465;

// The quiet receiver's entry in /api/status, or null when the status is not a JSON object, has no
// receivers list, or does not list it.
nlohmann::json receiver_entry(uint16_t http_port) {
    const auto doc = nlohmann::json::parse(ks::test::exchange(http_port, request("GET", "/api/status")).body, nullptr, false);
    if (!doc.is_object() || !doc.contains("receivers")) return nullptr;
    for (const auto& r : doc["receivers"])
        if (r.value("uuid", "") == kQuietReceiver) return r;
    return nullptr;
}

// What the status shows as live of the receiver: its state, whether it shows levels, and its
// source's.
std::string shown(const nlohmann::json& r) {
    if (!r.is_object()) return "not listed";
    // Either channel's peak above zero counts as levels, and an absent peak counts as 0. A
    // streaming receiver with peaks and one active source with peaks gives "streaming levels,
    // source active levels".
    auto levels = [](const nlohmann::json& o) {
        return o.value("peak_l", 0.0) > 0 || o.value("peak_r", 0.0) > 0 ? " levels" : " no levels";
    };
    std::string text = r.value("state", "") + levels(r);
    // An entry without sources adds nothing after its own state.
    for (const auto& s : r.value("sources", nlohmann::json::array()))
        text += ", source " + s.value("state", "") + levels(s);
    return text;
}

// HOME is moved into the temporary folder for the hub's run.
TEST(NodeFallsSilent, ItsStatusLeavesStreamingWithinAFewSeconds) {
    TempDir dir;
    Process hub({bin_path("ks_hub"), "--udp-port", std::to_string(kQuietHubUdp), "--http-port",
                 std::to_string(kQuietHubUdp + 1), "--config", dir.file("hub.json")},
                [&] {
                    ProcessOptions options;
                    options.env = {{"HOME", dir.path()}};
                    return options;
                }());
    ASSERT_TRUE(hub.wait_for_text("Hub running.")) << hub.err();
    const uint16_t http_port = kQuietHubUdp + 1;

    FakeNode receiver(kQuietReceiver, KSRole::RECEIVER, "Desk");
    receiver.report_to("127.0.0.1", kQuietHubUdp);
    // One report: a streaming state with both peaks at 16384, then the one source with the same
    // peaks.
    auto report = [&] {
        KSHubStatusBody status;
        status.state = 2;  // streaming
        status.peak_l = status.peak_r = 16384;
        receiver.send_status(status);
        KSHubSourcesBody sources;
        KSHubSourcesBody::Entry source;
        source.source_uuid = pack_uuid(kQuietSource);
        source.peak_l = source.peak_r = 16384;
        sources.entries = {source};
        receiver.send_sources(sources);
    };
    const std::string live = "streaming levels, source active levels";
    // Registers and reports again on every try until the status shows it live, allowing up to 30
    // s.
    ASSERT_TRUE(wait_until([&] {
        receiver.send_register();
        report();
        return shown(receiver_entry(http_port)) == live;
    }, seconds(30))) << shown(receiver_entry(http_port)) << "\n" << hub.err();

    // It falls silent.
    const auto silent_since = std::chrono::steady_clock::now();
    // What the status must fall back to once no reports come in: every state not_reporting and no
    // levels anywhere.
    const std::string not_live = "not_reporting no levels, source not_reporting no levels";
    EXPECT_TRUE(wait_until([&] { return shown(receiver_entry(http_port)) == not_live; }, seconds(10)))
        << shown(receiver_entry(http_port));
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - silent_since);
    // At least 4 s must pass before the receiver is shown as silent, and at most 10 s may pass
    // (the wait's limit). The time taken is printed.
    EXPECT_GE(took.count(), 4000) << "a node that reports is not taken for silent";
    std::printf("shown as not reporting %lld ms after its last report\n", static_cast<long long>(took.count()));

    // Reports alone, with no new registration, bring it back to live.
    EXPECT_TRUE(wait_until([&] {
        report();
        return shown(receiver_entry(http_port)) == live;
    }, seconds(10))) << shown(receiver_entry(http_port));

    hub.send_signal(SIGTERM);
    EXPECT_EQ(hub.wait(seconds(60)), std::optional<int>(0)) << hub.err();
}

}  // namespace
}  // namespace ks::test
