// Node controls: each request → its answer and the one control datagram the node receives, read
// with the nodes' own parser; what a standby hub does with them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "common/wire/uuid_text.h"
#include "hub/api/hub_routes.h"
#include "tests/hub/api/fixture/api_hub.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

const std::string kRx = "7a7a7a7a-0000-4000-8000-000000000001";
const std::string kTx = "5e5e5e5e-0000-4000-8000-000000000001";
const std::string kSrc = "5e5e5e5e-0000-4000-8000-0000000000ff";
const std::string kUnknown = "00000000-dead-4000-8000-000000000000";

struct Expected {
    std::string node;  // who receives it
    KSHubControlOp op;
    uint16_t value;
    std::string source;  // empty: none
};

struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;
    std::optional<Expected> push;
};

std::string with(const std::string& members) { return "{\"receiver_uuid\":\"" + kRx + "\"" + members + "}"; }
std::string with_source(const std::string& members) { return with(",\"source_uuid\":\"" + kSrc + "\"" + members); }

const std::string kExpectMute = R"({"error":"expected { receiver_uuid, muted }"})";
const std::string kExpectGain = R"({"error":"expected { receiver_uuid, gain }"})";
const std::string kExpectDevice = R"({"error":"expected { receiver_uuid|sender_uuid, index }"})";
const std::string kRange = R"({"error":"index out of range"})";
const std::string kNoReceiver = R"({"error":"receiver not in inventory or unreachable"})";
const std::string kOk = R"({"ok":true})";

std::vector<Case> cases() {
    using Op = KSHubControlOp;
    return {
        // "/api/gain": linear gain to Q2.14, the answer reports the clamped value.
        {"/api/gain", with(R"(,"gain":1)"), 200, R"({"gain":1.0,"ok":true})", Expected{kRx, Op::SET_GAIN, 0x4000, ""}},
        {"/api/gain", with(R"(,"gain":0.5)"), 200, R"({"gain":0.5,"ok":true})", Expected{kRx, Op::SET_GAIN, 8192, ""}},
        {"/api/gain", with(R"(,"gain":2.5)"), 200, R"({"gain":1.99993896484375,"ok":true})",
         Expected{kRx, Op::SET_GAIN, 0x7fff, ""}},
        {"/api/gain", with(R"(,"gain":3)"), 200, R"({"gain":1.99993896484375,"ok":true})",
         Expected{kRx, Op::SET_GAIN, 0x7fff, ""}},
        {"/api/gain", with(R"(,"gain":-0.5)"), 200, R"({"gain":0.0,"ok":true})", Expected{kRx, Op::SET_GAIN, 0, ""}},
        {"/api/gain", with(R"(,"gain":"1.0")"), 400, kExpectGain, std::nullopt},
        {"/api/gain", with(R"(,"gain":true)"), 400, kExpectGain, std::nullopt},
        {"/api/gain", with(""), 400, kExpectGain, std::nullopt},
        {"/api/gain", R"({"receiver_uuid":")" + kUnknown + R"(","gain":1})", 404, kNoReceiver, std::nullopt},
        {"/api/gain", R"({"receiver_uuid":"","gain":1})", 400, R"({"error":"\"receiver_uuid\" is not a UUID"})",
         std::nullopt},
        // "/api/mute": a sender's UUID mutes its input.
        {"/api/mute", with(R"(,"muted":true)"), 200, kOk, Expected{kRx, Op::SET_MUTE, 1, ""}},
        {"/api/mute", with(R"(,"muted":false)"), 200, kOk, Expected{kRx, Op::SET_MUTE, 0, ""}},
        {"/api/mute", R"({"receiver_uuid":")" + kTx + R"(","muted":true})", 200, kOk, Expected{kTx, Op::SET_MUTE, 1, ""}},
        {"/api/mute", with(R"(,"muted":1)"), 400, kExpectMute, std::nullopt},
        {"/api/mute", R"({"muted":true})", 400, kExpectMute, std::nullopt},
        {"/api/mute", "[true]", 400, kExpectMute, std::nullopt},
        {"/api/mute", "{", 400, "", std::nullopt},  // "invalid JSON: ..."
        {"/api/mute", "", 400, "", std::nullopt},
        // Per-source controls carry the source's packed UUID.
        {"/api/input_gain", with_source(R"(,"gain":1)"), 200, R"({"gain":1.0,"ok":true})",
         Expected{kRx, Op::SET_INPUT_GAIN, 0x4000, kSrc}},
        {"/api/input_gain", with_source(R"(,"gain":9)"), 200, R"({"gain":1.99993896484375,"ok":true})",
         Expected{kRx, Op::SET_INPUT_GAIN, 0x7fff, kSrc}},
        {"/api/input_gain", with(R"(,"gain":1)"), 400, R"({"error":"expected { receiver_uuid, source_uuid, gain }"})",
         std::nullopt},
        {"/api/input_gain", "{", 400, "", std::nullopt},
        {"/api/input_mute", with_source(R"(,"muted":true)"), 200, kOk, Expected{kRx, Op::SET_INPUT_MUTE, 1, kSrc}},
        {"/api/input_mute", with_source(R"(,"muted":"yes")"), 400,
         R"({"error":"expected { receiver_uuid, source_uuid, muted }"})", std::nullopt},
        {"/api/input_mute", R"({"receiver_uuid":")" + kUnknown + R"(","source_uuid":")" + kSrc + R"(","muted":true})", 404,
         kNoReceiver, std::nullopt},
        {"/api/input_pan", with_source(R"(,"pan":0)"), 200, R"({"ok":true,"pan":0.0})",
         Expected{kRx, Op::SET_INPUT_PAN, 0x8000, kSrc}},
        {"/api/input_pan", with_source(R"(,"pan":0.5)"), 200, R"({"ok":true,"pan":0.5})",
         Expected{kRx, Op::SET_INPUT_PAN, 49152, kSrc}},
        {"/api/input_pan", with_source(R"(,"pan":1)"), 200, R"({"ok":true,"pan":0.999969482421875})",
         Expected{kRx, Op::SET_INPUT_PAN, 0xffff, kSrc}},
        {"/api/input_pan", with_source(R"(,"pan":-3)"), 200, R"({"ok":true,"pan":-1.0})",
         Expected{kRx, Op::SET_INPUT_PAN, 0, kSrc}},
        {"/api/input_pan", with_source(R"(,"pan":null)"), 400,
         R"({"error":"expected { receiver_uuid, source_uuid, pan }"})", std::nullopt},
        // "/api/select_device": the sender's UUID wins when both are given.
        {"/api/select_device", with(R"(,"index":2)"), 200, kOk, Expected{kRx, Op::SELECT_DEVICE, 2, ""}},
        {"/api/select_device", with(R"(,"sender_uuid":")" + kTx + R"(","index":3)"), 200, kOk,
         Expected{kTx, Op::SELECT_DEVICE, 3, ""}},
        {"/api/select_device", with(R"(,"index":65535)"), 200, kOk, Expected{kRx, Op::SELECT_DEVICE, 65535, ""}},
        {"/api/select_device", with(R"(,"index":-1)"), 400, kRange, std::nullopt},
        {"/api/select_device", with(R"(,"index":70000)"), 400, kRange, std::nullopt},
        {"/api/select_device", with(R"(,"index":99999999999999999999)"), 400, kExpectDevice, std::nullopt},
        {"/api/select_device", with(R"(,"index":2.0)"), 400, kExpectDevice, std::nullopt},
        {"/api/select_device", R"({"receiver_uuid":5,"sender_uuid":")" + kTx + R"(","index":1})", 400, kExpectDevice,
         std::nullopt},
        {"/api/select_device", R"({"index":1})", 400, kExpectDevice, std::nullopt},
        {"/api/select_device", R"({"sender_uuid":")" + kUnknown + R"(","index":1})", 404,
         R"({"error":"endpoint not in inventory or unreachable"})", std::nullopt},
    };
}

class ControlRoutes : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hub_.add_node(rx_));
        ASSERT_TRUE(hub_.add_node(tx_));
        // What the registers brought (assignments) is not what these tests look at.
        ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));
    }

    FakeNode& node(const std::string& uuid) { return uuid == kTx ? tx_ : rx_; }

    // Runs the table; with nothing expected, a mute sent afterwards must be the first control
    // to arrive (datagrams from one socket keep their order on loopback).
    void run_table() {
        for (const Case& c : cases()) {
            SCOPED_TRACE(c.path + " " + c.body);
            rx_.clear();
            tx_.clear();
            const ApiReply r = hub_.post(c.path, c.body);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.content_type, "application/json");
            if (!c.answer.empty()) EXPECT_EQ(r.body, c.answer);
            else EXPECT_EQ(r.body.rfind(R"({"error":"invalid JSON: )", 0), 0u) << r.body;

            if (c.push) {
                FakeNode& target = node(c.push->node);
                ASSERT_TRUE(target.wait_for(KSPacketType::HUB_CONTROL, 1));
                const auto control = target.last_control();
                ASSERT_TRUE(control);
                EXPECT_EQ(control->target, c.push->node);
                EXPECT_EQ(control->op, static_cast<uint8_t>(c.push->op));
                EXPECT_EQ(control->value, c.push->value);
                EXPECT_EQ(control->source, c.push->source.empty() ? KSPackedUuid{} : pack_uuid(c.push->source));
            } else {
                ASSERT_EQ(hub_.post("/api/mute", with(R"(,"muted":false)")).status, 200);
                ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_CONTROL, 1));
                EXPECT_EQ(rx_.count_of(KSPacketType::HUB_CONTROL), 1u);
                EXPECT_EQ(rx_.last_control()->op, static_cast<uint8_t>(KSHubControlOp::SET_MUTE));
                EXPECT_EQ(tx_.count_of(KSPacketType::HUB_CONTROL), 0u);
            }
        }
    }

    ApiHub hub_;
    FakeNode rx_{kRx, KSRole::RECEIVER, "Desk"};
    FakeNode tx_{kTx, KSRole::SENDER, "Mic"};
};

TEST_F(ControlRoutes, RequestsBecomeControlDatagrams) { run_table(); }

// A level is kept in the wire's values, which hold 0.2 as 0.20001220703125: each answer names the
// value the hub keeps and serves (and sends), never the number asked for.
TEST_F(ControlRoutes, EachLevelIsAnsweredAsTheHubKeepsIt) {
    struct Case {
        const char* path;
        double asked;
        double kept;
    } cases[] = {
        {"/api/gain", 0.2, 0.20001220703125},
        {"/api/gain", 0.7, 0.70001220703125},
        {"/api/gain", 1.3, 1.29998779296875},
        {"/api/gain", 2.5, 1.99993896484375},
        {"/api/input_gain", 0.2, 0.20001220703125},
        {"/api/input_gain", 1.0 / 3, 0.33331298828125},
        {"/api/input_pan", 0.3, 0.29998779296875},
        {"/api/input_pan", -0.77, -0.769989013671875},
        {"/api/input_pan", 1.0, 0.999969482421875},
    };
    for (const Case& c : cases) {
        const std::string path = c.path;
        SCOPED_TRACE(path + " " + std::to_string(c.asked));
        const bool own = path == "/api/gain";
        const char* member = path == "/api/input_pan" ? "pan" : "gain";
        json body = {{"receiver_uuid", kRx}, {member, c.asked}};
        if (!own) body["source_uuid"] = kSrc;
        const ApiReply r = hub_.post(path, body.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        const json answered = json::parse(r.body);
        const json levels = json::parse(hub_.get("/api/config").body)["node_levels"][kRx];
        const json& served = own ? levels : levels["sources"][kSrc];
        EXPECT_EQ(answered[member].get<double>(), c.kept);
        EXPECT_EQ(answered[member], served[member]) << "answered " << r.body << ", served " << served.dump();
    }
}

// A standby selects devices as the leader does (the node keeps its device itself), and refuses
// the level controls whatever their body: the leader's configuration keeps the levels, and the
// leader sends its own to a node that registers, so a level set through a standby would not last.
TEST_F(ControlRoutes, AStandbySelectsDevicesAndRefusesLevels) {
    hub_.make_standby();
    size_t to_rx = 1;  // with the last one below
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.path + " " + c.body);
        const ApiReply r = hub_.post(c.path, c.body);
        if (c.path == "/api/select_device") {
            EXPECT_EQ(r.status, c.status);
            if (!c.answer.empty()) { EXPECT_EQ(r.body, c.answer); }
            if (c.push && c.push->node == kRx) ++to_rx;
        } else {
            EXPECT_EQ(r.status, 409);
            EXPECT_EQ(r.body, R"({"error":"standby; control on the leader"})");
        }
    }
    // One more selection: once it has arrived, every control sent before it has (one socket, in order).
    ASSERT_EQ(hub_.post("/api/select_device", with(R"(,"index":7)")).status, 200);
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_CONTROL, to_rx));
    for (const FakeNode* n : {&rx_, &tx_})
        for (const auto& p : n->pushes_of(KSPacketType::HUB_CONTROL)) {
            KSHubControlBody control;
            ASSERT_TRUE(parse_hub_control(p.body.data(), p.body.size(), control));
            EXPECT_EQ(control.op, static_cast<uint8_t>(KSHubControlOp::SELECT_DEVICE));
        }
    EXPECT_FALSE(hub_.config.node_levels(kRx)) << "a standby kept a level";
    EXPECT_FALSE(hub_.config.node_levels(kTx)) << "a standby kept a level";
}

// The edits of one level are taken in the order they were made, whatever order they arrive in:
// one made ("age_ms" before it was sent) more than a second before the last one taken of its
// level is refused and sends nothing; the levels of a node, and of each source, have orders of
// their own.
TEST(LevelEditOrder, AnEditMadeBeforeTheLastOneTakenOfItsLevelIsRefused) {
    using Op = KSHubControlOp;
    struct Edit {
        std::string path;
        std::string body;
        int status;
    };
    struct OrderCase {
        std::string name;
        std::vector<Edit> edits;
        std::vector<uint16_t> pushed;  // the values the receiver gets, in order
    };
    const std::string other = "5e5e5e5e-0000-4000-8000-0000000000fe";
    const std::string later_taken = R"({"error":"a later change of this level was made meanwhile; this one is not taken"})";
    const std::vector<OrderCase> cases = {
        {"made before the one taken", {{"/api/gain", with(R"(,"gain":0.5)"), 200},
                                       {"/api/gain", with(R"(,"gain":0.25,"age_ms":5000)"), 409}}, {8192}},
        {"made after the one taken", {{"/api/gain", with(R"(,"gain":0.5,"age_ms":5000)"), 200},
                                      {"/api/gain", with(R"(,"gain":0.25,"age_ms":0)"), 200}}, {8192, 4096}},
        // Both made while the hub did not answer, in turn, and sent late: the level's time is when
        // the first was made, not when it reached the hub.
        {"made in turn, both sent late", {{"/api/gain", with(R"(,"gain":0.5,"age_ms":6000)"), 200},
                                          {"/api/gain", with(R"(,"gain":0.25,"age_ms":3000)"), 200}}, {8192, 4096}},
        {"a mute made before", {{"/api/mute", with(R"(,"muted":true,"age_ms":10)"), 200},
                                {"/api/mute", with(R"(,"muted":false,"age_ms":60000)"), 409}}, {1}},
        // Made within a second of each other: taken as they come.
        {"made at nearly the same moment", {{"/api/gain", with(R"(,"gain":0.5)"), 200},
                                            {"/api/gain", with(R"(,"gain":0.25,"age_ms":500)"), 200}}, {8192, 4096}},
        {"other levels of the node", {{"/api/gain", with(R"(,"gain":0.5)"), 200},
                                      {"/api/mute", with(R"(,"muted":true,"age_ms":5000)"), 200},
                                      {"/api/input_gain", with_source(R"(,"gain":1,"age_ms":5000)"), 200},
                                      {"/api/input_pan", with_source(R"(,"pan":0,"age_ms":5000)"), 200},
                                      {"/api/input_mute", with_source(R"(,"muted":true,"age_ms":5000)"), 200}},
         {8192, 1, 0x4000, 0x8000, 1}},
        {"a source's level", {{"/api/input_gain", with_source(R"(,"gain":1)"), 200},
                              {"/api/input_gain", with_source(R"(,"gain":0.5,"age_ms":3000)"), 409},
                              {"/api/input_gain", with(R"(,"source_uuid":")" + other + R"(","gain":0.5,"age_ms":3000)"), 200}},
         {0x4000, 8192}},
        // A UUID in capitals names the same level.
        {"the same level written otherwise", {{"/api/input_pan", with_source(R"(,"pan":1)"), 200},
                                              {"/api/input_pan", R"({"receiver_uuid":"7A7A7A7A-0000-4000-8000-000000000001",)"
                                                                 R"("source_uuid":"5E5E5E5E-0000-4000-8000-0000000000FF","pan":0,"age_ms":3000})", 409}},
         {0xffff}},
        // What no count of milliseconds within a day is, or an edit made in the future.
        {"age_ms refused", {{"/api/gain", with(R"(,"gain":1,"age_ms":-1)"), 400},
                            {"/api/gain", with(R"(,"gain":1,"age_ms":86400001)"), 400},
                            {"/api/gain", with(R"(,"gain":1,"age_ms":"5")"), 400},
                            {"/api/mute", with(R"(,"muted":true,"age_ms":null)"), 400},
                            {"/api/input_pan", with_source(R"(,"pan":1,"age_ms":1e300)"), 400}}, {}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        ApiHub hub;
        FakeNode rx{kRx, KSRole::RECEIVER, "Desk"};
        ASSERT_TRUE(hub.add_node(rx));
        ASSERT_TRUE(rx.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));
        rx.clear();
        for (const Edit& e : c.edits) {
            const ApiReply r = hub.post(e.path, e.body);
            EXPECT_EQ(r.status, e.status) << e.path << " " << e.body << ": " << r.body;
            if (e.status == 409) { EXPECT_EQ(r.body, later_taken); }
        }
        // One more control: once it has arrived, every one sent before it has (one socket, in order).
        ASSERT_EQ(hub.post("/api/select_device", with(R"(,"index":7)")).status, 200);
        ASSERT_TRUE(rx.wait_for(KSPacketType::HUB_CONTROL, c.pushed.size() + 1));
        std::vector<uint16_t> pushed;
        for (const auto& p : rx.pushes_of(KSPacketType::HUB_CONTROL)) {
            KSHubControlBody control;
            ASSERT_TRUE(parse_hub_control(p.body.data(), p.body.size(), control));
            if (control.op != static_cast<uint8_t>(Op::SELECT_DEVICE)) pushed.push_back(control.value);
        }
        EXPECT_EQ(pushed, c.pushed);
    }
}

// An edit's age counts from when its bytes reached the hub's machine: one that waited there (the
// hub hung) was made that much earlier, and a later one taken meanwhile stays.
TEST(LevelEditOrder, TheTimeAnEditWaitedForTheHubCounts) {
    ApiHub hub;
    FakeNode rx{kRx, KSRole::RECEIVER, "Desk"};
    ASSERT_TRUE(hub.add_node(rx));
    ASSERT_EQ(hub.post("/api/gain", with(R"(,"gain":0.5)")).status, 200);
    HttpRequest waited;
    waited.method = "POST";
    waited.path = "/api/gain";
    waited.body = with(R"(,"gain":0.25)");
    waited.peer_ip = "127.0.0.1";
    waited.waited_ms = 3000;
    for (const HubRoute& route : hub_routes(hub.api)) {
        if (route.method != "POST" || route.path != "/api/gain") continue;
        const HttpResponse r = route.handler(waited);
        EXPECT_EQ(r.status, 409) << r.body;
    }
    const auto levels = hub.config.node_levels(kRx);
    ASSERT_TRUE(levels);
    EXPECT_EQ(levels->own.gain, std::optional<uint16_t>(8192));
}

// The order holds across hubs: a level the configuration says was last edited after a move was
// made (on the hub that led while this one was down, its time taken with that hub's
// configuration) refuses the move, however late it reaches this hub, which has taken no edit of
// that level itself. A move made after that edit is taken; so is one when the time lies ahead of
// this hub's clock (another hub's clock runs ahead), which says nothing of the order.
TEST(LevelEditOrder, ALevelEditedLaterOnAnotherHubRefusesAnOlderMove) {
    const uint64_t now_ms = unix_now_ns() / 1'000'000;
    struct Case {
        const char* what;
        uint64_t edited_ms;  // when the level was edited on the other hub
        const char* body;
        int status;
    } cases[] = {
        {"a move made 7 s before the other hub's", now_ms - 3000, R"(,"gain":0.25,"age_ms":10000)", 409},
        {"a move made after it", now_ms - 3000, R"(,"gain":0.25,"age_ms":1000)", 200},
        {"the other hub's clock runs ahead", now_ms + 60000, R"(,"gain":0.25,"age_ms":10000)", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ApiHub hub;
        FakeNode rx{kRx, KSRole::RECEIVER, "Desk"};
        ASSERT_TRUE(hub.add_node(rx));
        json levels;
        levels[kRx] = {{"gain", 0.75}};
        const json other_hubs = {{"version", 1},
                                 {"routes", json::array()},
                                 {"node_levels", levels},
                                 {"edited_at", c.edited_ms},
                                 {"edit_times", {{"node_levels", {{kRx + "/gain", c.edited_ms}}}}}};
        ASSERT_TRUE(hub.config.apply_sync(other_hubs, 40));
        const ApiReply r = hub.post("/api/gain", with(c.body));
        EXPECT_EQ(r.status, c.status) << r.body;
        const auto held = hub.config.node_levels(kRx);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->own.gain, std::optional<uint16_t>(c.status == 200 ? 4096 : 12288));
    }
}

// A device selection is not kept to be sent again: one for a node this hub no longer hears is
// refused saying so, and nothing is sent, while a node that reports takes its own.
TEST(DeviceSelection, ForANodeThatIsNotReportingIsRefused) {
    ApiHub hub(ApiHub::manual_clock);
    FakeNode rx{kRx, KSRole::RECEIVER, "Desk"};
    FakeNode tx{kTx, KSRole::SENDER, "Mic"};
    ASSERT_TRUE(hub.add_node(rx));
    ASSERT_TRUE(hub.add_node(tx));
    hub.advance(std::chrono::milliseconds(6000));
    ASSERT_TRUE(rx.send_status(KSHubStatusBody{}));
    const int64_t now = hub.inventory.now_ns();
    ASSERT_TRUE(hub.wait_for_record(kRx, [&](const EndpointRecord& r) { return r.last_status == now; }));
    rx.clear();
    tx.clear();
    const ApiReply quiet = hub.post("/api/select_device", R"({"sender_uuid":")" + kTx + R"(","index":3})");
    EXPECT_EQ(quiet.status, 404);
    EXPECT_EQ(quiet.body, R"({"error":"not reporting: Mic has sent this hub nothing for 6 s (it reports to other )"
                          R"(hubs only, or is not running), so it would not take the device selection"})");
    ASSERT_EQ(hub.post("/api/select_device", with(R"(,"index":2)")).status, 200);
    ASSERT_TRUE(rx.wait_for(KSPacketType::HUB_CONTROL, 1));
    EXPECT_EQ(tx.count_of(KSPacketType::HUB_CONTROL), 0u);
}

TEST_F(ControlRoutes, MuteIsLoggedWithItsCaller) {
    testing::internal::CaptureStderr();
    hub_.post("/api/mute", with(R"(,"muted":true)"));
    hub_.post("/api/mute", R"({"receiver_uuid":"\u001b[2Jab\u0007cdefgh","muted":false})");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[mute] from=127.0.0.1 receiver=7a7a7a7a muted=1\n"), std::string::npos) << err;
    // Control characters from the request never reach the operator's terminal.
    EXPECT_NE(err.find("[mute] from=127.0.0.1 receiver=?[2Jab?c muted=0\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace ks::test
