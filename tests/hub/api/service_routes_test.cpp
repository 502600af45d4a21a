// The service routes (restart, reap, promote, health) and the rules every route shares on the
// wire: the method test, reason phrases, the browser-origin rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "common/proc/process.h"
#include "tests/hub/api/fixture/api_hub.h"

namespace ks::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kPeer = "ffffffff-0000-4000-8000-000000000000";
const std::string kNodeA = "5e5e5e5e-0000-4000-8000-00000000000a";
const std::string kNodeB = "5e5e5e5e-0000-4000-8000-00000000000b";

// Every route that takes only POST, and what a wrong method gets.
TEST(HubApiRoutes, WrongMethodsAreRefusedBeforeAnythingHappens) {
    ApiHub hub;
    const char* post_routes[] = {"/api/restart",   "/api/reap",      "/api/promote",    "/api/select_device",
                                 "/api/mute",      "/api/gain",      "/api/input_gain", "/api/input_mute",
                                 "/api/input_pan", "/api/select_channel", "/api/label",  "/api/layout"};
    // Captured before any request, so an edit made by any refused call would show as a changed
    // generation at the end.
    const uint32_t generation = hub.config.generation();
    for (const char* path : post_routes) {
        for (const char* method : {"GET", "PUT", "DELETE", "post", "PATCH"}) {
            const ApiReply r = hub.request(method, path, R"({"uuid":"x","name":"y","receiver_uuid":"x"})");
            EXPECT_EQ(r.status_line, "HTTP/1.1 405 Method Not Allowed") << method << " " << path;
            EXPECT_EQ(r.content_type, "text/plain") << method << " " << path;
            EXPECT_EQ(r.body, "method not allowed") << method << " " << path;
            // Each refusal names POST as the one method allowed.
            EXPECT_TRUE(r.raw.has_line("Allow: POST")) << r.raw.head;
        }
    }
    EXPECT_EQ(hub.config.generation(), generation);
    // A count of zero shows that the wrong-method requests to /api/restart never reached the stop.
    EXPECT_EQ(hub.stop_requests(), 0);
    EXPECT_TRUE(hub.config.all_labels().empty());
}

// Health answers 200 with the same body for any method. The body carries this test process's pid,
// so the hub answers from inside the test binary.
TEST(HubApiRoutes, HealthForEveryMethod) {
    ApiHub hub;
    for (const char* method : {"GET", "POST", "DELETE", "PATCH"}) {
        const ApiReply r = hub.request(method, "/api/health");
        EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << method;
        EXPECT_EQ(r.body, std::string(R"({"host":"testhub","ok":true,"phase":"D","pid":)") + std::to_string(::getpid()) +
                              R"(,"uuid":")" + ApiHub::kHubUuid + R"(","version":"1.4.4+412"})")
            << method;
    }
}

TEST(HubApiRoutes, RestartAnswersThenStopsTheHub) {
    ApiHub hub;
    // Capture starts before the request, so the log line the restart route writes is caught even
    // if it is written after the reply.
    testing::internal::CaptureStderr();
    // The body "ignored" is not parsed: a non-JSON body still gets 202.
    const ApiReply r = hub.post("/api/restart", "ignored");
    EXPECT_EQ(r.status_line, "HTTP/1.1 202 Accepted");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, R"({"note":"shutting down; rerun ks_hub to restart","ok":true})");
    // The stop can follow the reply, so the test waits for the count to reach 1 rather than
    // checking at once.
    const bool stopped = wait_until([&] { return hub.stop_requests() == 1; });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(stopped);
    EXPECT_NE(err.find("[hub] restart requested via /api/restart\n"), std::string::npos) << err;
}

TEST(HubApiRoutes, ReapRemovesSilentNodes) {
    // With the manual clock, time moves only through advance(), so last_seen values are exact and
    // comparable.
    ApiHub hub(ApiHub::manual_clock);
    // With no nodes yet, reap removes none and still answers ok.
    EXPECT_EQ(hub.post("/api/reap", "{}").body, R"({"ok":true,"removed":0})");
    FakeNode a(kNodeA, KSRole::SENDER, "a");
    FakeNode b(kNodeB, KSRole::RECEIVER, "b");
    ASSERT_TRUE(hub.add_node(a));
    ASSERT_TRUE(hub.add_node(b));
    // Both nodes go 61 s without reporting. Then only B reports again, which sets its last_seen to
    // the current manual time.
    hub.advance(61s);
    ASSERT_TRUE(b.send_status({}));
    const int64_t now = hub.inventory.now_ns();
    // Waits until the hub has applied B's status, because the reap must see B's fresh last_seen to
    // keep it.
    ASSERT_TRUE(hub.wait_for_record(kNodeB, [&](const EndpointRecord& r) { return r.last_seen == now; }));

    const ApiReply r = hub.post("/api/reap", "");  // the body is not read
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"removed":1})");
    EXPECT_FALSE(hub.inventory.find(kNodeA, nullptr));
    EXPECT_TRUE(hub.inventory.find(kNodeB, nullptr));
    // Reaping again right away finds nothing left to remove.
    EXPECT_EQ(hub.post("/api/reap", "{}").body, R"({"ok":true,"removed":0})");
}

// Edits the configuration until its generation has reached `generation`.
void raise_generation_to(HubConfig& config, uint32_t generation) {
    while (config.generation() < generation) config.set_layout("x", 0, 0);
}

// The cases trace the rule new = max(own, peer) + 10, capped at the uint32 maximum. Alone: 1 + 10
// = 11. Behind: max(12, 40) + 10 = 50. Ahead: max(60, 40) + 10 = 70. Near the top, kMax - 5 + 10
// would wrap to 4, so it stops at kMax. The reply echoes the peer's generation as peer_max, which
// is 0 when there is no peer.
TEST(HubApiRoutes, PromoteJumpsAboveEveryKnownGeneration) {
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    struct Case {
        const char* what;
        uint32_t own;       // the configuration's generation before
        uint32_t peer;      // 0: no peer
        uint32_t expected;  // the new generation
    } cases[] = {
        {"alone", 1, 0, 11},
        {"behind a peer", 12, 40, 50},
        {"ahead of a peer", 60, 40, 70},
        {"near the top", 1, kMax - 5, kMax},  // saturates instead of wrapping to a small number
        {"at the top", 1, kMax, kMax},
    };
    for (const Case& c : cases) {
        ApiHub hub;
        raise_generation_to(hub.config, c.own);
        // The peer is first added as a configured hub and then heard with generation c.peer, which
        // is the value promote compares against.
        if (c.peer != 0) {
            sockaddr_in addr{};
            make_ipv4_address("127.0.0.9", 4465, addr);
            hub.ha.add_configured_hub(addr);
            hub.ha.note_peer(kPeer, false, c.peer, addr, false);
        }
        const ApiReply r = hub.post("/api/promote", "");
        EXPECT_EQ(r.status, 200) << c.what;
        EXPECT_EQ(r.body, "{\"new_config_gen\":" + std::to_string(c.expected) +
                              ",\"ok\":true,\"peer_max\":" + std::to_string(c.peer) + ",\"preferred\":true}")
            << c.what;
        EXPECT_EQ(hub.config.generation(), c.expected) << c.what;
        EXPECT_TRUE(hub.config.preferred_leader()) << c.what;
        EXPECT_TRUE(hub.ha.preferred()) << c.what;
        EXPECT_TRUE(hub.ha.is_leader()) << c.what;
        // The pin is in the file, so the next start leads again.
        EXPECT_EQ(json::parse(read_file(hub.config_path())).value("preferred_leader", false), true) << c.what;
    }
}

TEST(HubApiRoutes, PromoteAgainAndOnAStandby) {
    ApiHub hub;
    EXPECT_EQ(hub.post("/api/promote", "").body, R"({"new_config_gen":11,"ok":true,"peer_max":0,"preferred":true})");
    // A second promote adds 10 again, from 11 to 21. A repeated promote is not refused.
    EXPECT_EQ(hub.post("/api/promote", "").body, R"({"new_config_gen":21,"ok":true,"peer_max":0,"preferred":true})");

    ApiHub standby;
    standby.make_standby();
    // The standby's target is read from its own view of the leader's generation, so the expected
    // value needs no constant.
    const uint32_t leader_gen = standby.ha.max_peer_config_gen();
    const ApiReply r = standby.post("/api/promote", "{}");
    EXPECT_EQ(r.status, 200);  // no 409: this is how a standby takes over
    EXPECT_EQ(json::parse(r.body)["new_config_gen"], leader_gen + 10);
    EXPECT_TRUE(standby.ha.is_leader());
    // It leads once the leader has let go, and says meanwhile which hub it waits for.
    json ha = standby.status()["hub"]["ha"];
    EXPECT_EQ(ha["role"], "starting");
    EXPECT_EQ(ha["taking_over_from"], ApiHub::kLeaderUuid);
    sockaddr_in leader{};
    ASSERT_TRUE(make_ipv4_address("127.0.0.9", 4465, leader));
    // The old leader is heard again at the standby's new generation. After that the standby
    // reports itself as leader and drops taking_over_from.
    ASSERT_TRUE(standby.ha.note_peer(ApiHub::kLeaderUuid, false, leader_gen + 10, leader, false));
    ha = standby.status()["hub"]["ha"];
    EXPECT_EQ(ha["role"], "leader");
    EXPECT_FALSE(ha.contains("taking_over_from"));
}

// Browser pages of other sites cannot use the API; local pages and programs can.
TEST(HubApiRoutes, ForeignOriginsAreRefused) {
    ApiHub hub;
    const std::string node = "0e0e0e0e-0000-4000-8000-000000000001";
    const std::string body = R"({"uuid":")" + node + R"(","name":"Vox"})";
    // A foreign Origin on a write gets 403, no CORS header, and the label is not stored.
    ApiReply r = hub.request("POST", "/api/label", body, "Origin: http://evil.example\r\n");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.raw.head.find("Access-Control-Allow-Origin"), std::string::npos) << r.raw.head;
    EXPECT_TRUE(hub.config.all_labels().empty());
    // The CORS preflight from the same origin is refused too.
    r = hub.request("OPTIONS", "/api/label", "", "Origin: http://evil.example\r\n");
    EXPECT_EQ(r.status, 403);

    // The same write succeeds from an origin on a private IPv4 address.
    r = hub.request("POST", "/api/label", body, "Origin: http://192.168.1.20:4466\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(hub.config.label(node), "Vox");
    // A .local host name passes the preflight, which lists the allowed methods.
    r = hub.request("OPTIONS", "/api/label", "", "Origin: http://studio.local:4466\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.1 204 No Content");
    EXPECT_TRUE(r.raw.has_line("Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS")) << r.raw.head;
}

}  // namespace
}  // namespace ks::test
