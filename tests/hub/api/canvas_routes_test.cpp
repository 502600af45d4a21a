// Channel taps, labels and layout: each request → its answer, the store, the file and (for taps)
// the assignment the receiver gets; a standby refuses them all.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "tests/hub/api/fixture/api_hub.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

// Fixed UUIDs of the sender and receiver that SetUp registers; every tap below goes from kTx to
// kRx.
const std::string kRx = "7a7a7a7a-0000-4000-8000-000000000001";
const std::string kTx = "5e5e5e5e-0000-4000-8000-000000000001";
// Nodes that get labels.
const std::string kN1 = "0e0e0e0e-0000-4000-8000-000000000001";
const std::string kN2 = "0e0e0e0e-0000-4000-8000-000000000002";
const std::string kN3 = "0e0e0e0e-0000-4000-8000-000000000003";
const std::string kN4 = "0e0e0e0e-0000-4000-8000-000000000004";
const std::string kN5 = "0e0e0e0e-0000-4000-8000-000000000005";
// Exact error bodies, compared whole, so their wording is part of what is tested.
const std::string kChannelRange = R"({"error":"\"channel\" must be 0..31, or -1 for the whole device"})";
const std::string kOutRange = R"({"error":"\"out_channel\" must be 0..31, or -1 for none"})";
const std::string kTapShape = R"({"error":"expected { receiver_uuid, sender_uuid, channel, remove? }"})";

// Wraps extra members in a request naming kRx and kTx. The members must start with a comma or be
// empty, so tap_body(R"(,"channel":1)") yields
// {"receiver_uuid":"…","sender_uuid":"…","channel":1}.
std::string tap_body(const std::string& members) {
    return R"({"receiver_uuid":")" + kRx + R"(","sender_uuid":")" + kTx + "\"" + members + "}";
}

class CanvasRoutes : public testing::Test {
protected:
    // Both fake nodes join, and the receiver's first assignment is awaited and then cleared, so
    // each test counts only the packets its own requests cause.
    void SetUp() override {
        ASSERT_TRUE(hub_.add_node(tx_));
        ASSERT_TRUE(hub_.add_node(rx_));
        ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));
        rx_.clear();
    }

    // Reads the receiver's taps from the store rather than from a reply; no route means an empty
    // list.
    std::vector<ChannelTap> taps() const {
        auto route = hub_.config.find_route(kRx);
        return route ? route->taps : std::vector<ChannelTap>{};
    }
    // A test may remove the file first, so that a later check shows a request wrote nothing.
    bool file_exists() const { return std::filesystem::exists(hub_.config_path()); }
    json file() const { return json::parse(read_file(hub_.config_path())); }

    ApiHub hub_;
    FakeNode tx_{kTx, KSRole::SENDER, "Mic"};
    FakeNode rx_{kRx, KSRole::RECEIVER, "Desk"};
};

// Each case is posted in turn against the same store, so accepted taps pile up. Refused cases must
// leave the generation where it was, and accepted ones must leave their tap among the stored ones.
TEST_F(CanvasRoutes, SelectChannelTable) {
    struct Case {
        std::string body;
        int status;
        std::string answer;
        std::optional<ChannelTap> tap;  // the tap the request adds or removes
    } cases[] = {
        {tap_body(""), 200, R"({"channel":-1,"ok":true,"out_channel":-1,"removed":false})", ChannelTap{kTx, -1, -1}},
        {tap_body(R"(,"channel":31,"out_channel":0)"), 200, R"({"channel":31,"ok":true,"out_channel":0,"removed":false})",
         ChannelTap{kTx, 31, 0}},
        {tap_body(R"(,"channel":-1,"out_channel":-1)"), 200,
         R"({"channel":-1,"ok":true,"out_channel":-1,"removed":false})", ChannelTap{kTx, -1, -1}},
        // Null is taken as "none", as a page that holds no channel sends it.
        {tap_body(R"(,"channel":null,"remove":"yes")"), 200,
         R"({"channel":-1,"ok":true,"out_channel":-1,"removed":false})", ChannelTap{kTx, -1, -1}},
        // Anything else that is no channel is refused: it never becomes the whole device.
        {tap_body(R"(,"channel":-5)"), 400, kChannelRange, std::nullopt},
        {tap_body(R"(,"channel":2.5)"), 400, kChannelRange, std::nullopt},
        {tap_body(R"(,"channel":1,"out_channel":"3")"), 400, kOutRange, std::nullopt},
        {tap_body(R"(,"channel":32)"), 400, kChannelRange, std::nullopt},
        {tap_body(R"(,"out_channel":32)"), 400, kOutRange, std::nullopt},
        {tap_body(R"(,"channel":99,"out_channel":99)"), 400, kChannelRange, std::nullopt},
        {tap_body(R"(,"channel":18446744073709551615)"), 400, kChannelRange, std::nullopt},
        {R"({"receiver_uuid":")" + kRx + R"("})", 400, kTapShape, std::nullopt},
        {R"({"receiver_uuid":5,"sender_uuid":")" + kTx + R"("})", 400, kTapShape, std::nullopt},
        {"[]", 400, kTapShape, std::nullopt},
        {"{", 400, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The generation is read per case, so each refusal is judged only against the state just
        // before it.
        const uint32_t generation = hub_.config.generation();
        const ApiReply r = hub_.post("/api/select_channel", c.body);
        EXPECT_EQ(r.status, c.status);
        if (!c.answer.empty()) EXPECT_EQ(r.body, c.answer);
        else EXPECT_EQ(r.body.rfind(R"({"error":"invalid JSON: )", 0), 0u) << r.body;
        if (!c.tap) {
            EXPECT_EQ(hub_.config.generation(), generation);  // the store is not touched
            continue;
        }
        const auto stored = taps();
        // Checks membership only, not order or count; the whole list is checked once after the
        // loop.
        EXPECT_NE(std::find(stored.begin(), stored.end(), *c.tap), stored.end());
    }
    // Each tap once, however often it was asked for.
    EXPECT_EQ(taps(), (std::vector<ChannelTap>{{kTx, -1, -1}, {kTx, 31, 0}}));
}

TEST_F(CanvasRoutes, TapChangesAreSavedAndSentToTheReceiver) {
    ASSERT_EQ(hub_.post("/api/select_channel", tap_body(R"(,"channel":1,"out_channel":-1)")).status, 200);
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));
    auto assignment = rx_.last_assignment();
    ASSERT_TRUE(assignment);
    EXPECT_EQ(assignment->target, kRx);
    EXPECT_TRUE(assignment->enabled);
    // Both channels arrive shifted up by one: channel 1 becomes 2, and out_channel -1 becomes 0.
    ASSERT_EQ(assignment->entries.size(), 1u);
    EXPECT_EQ(assignment->entries[0].ip, "127.0.0.1");
    EXPECT_EQ(assignment->entries[0].port, 4464);
    EXPECT_EQ(assignment->entries[0].channel, 2);  // channel + 1
    EXPECT_EQ(assignment->entries[0].out_channel, 0);
    // The tap is also in the saved file, under the receiver's route.
    EXPECT_EQ(file()["routes"][0]["taps"].size(), 1u) << read_file(hub_.config_path());

    // The same tap again changes nothing and writes nothing, but still sends.
    const uint32_t generation = hub_.config.generation();
    // Removing the file first lets the check after the request show that the repeated tap saved
    // nothing.
    std::filesystem::remove(hub_.config_path());
    ASSERT_EQ(hub_.post("/api/select_channel", tap_body(R"(,"channel":1)")).status, 200);
    EXPECT_EQ(hub_.config.generation(), generation);
    EXPECT_FALSE(file_exists());
    // A second assignment since SetUp's clear shows the unchanged tap was still pushed.
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_ASSIGNMENT, 2));

    // Removing a tap that is not there still answers "removed": true.
    const ApiReply r = hub_.post("/api/select_channel", tap_body(R"(,"channel":7,"remove":true)"));
    // The reply echoes the channel asked for, with -1 for the out_channel that was left out.
    EXPECT_EQ(r.body, R"({"channel":7,"ok":true,"out_channel":-1,"removed":true})");
    ASSERT_EQ(hub_.post("/api/select_channel", tap_body(R"(,"channel":1,"remove":true)")).status, 200);
    // Removing channel 1 leaves the receiver with no taps, in the store and in the file.
    EXPECT_TRUE(taps().empty());
    EXPECT_TRUE(file()["routes"][0]["taps"].empty());
}

TEST_F(CanvasRoutes, LabelsAndLayout) {
    // Makes a record node named rec1, so that layout accepts that name although it is not a UUID.
    ASSERT_EQ(hub_.post("/api/record_nodes", R"({"node_id":"rec1"})").status, 200);
    struct Case {
        std::string path, body;
        int status;
        std::string answer;
    } cases[] = {
        {"/api/label", R"({"uuid":")" + kN1 + R"(","name":"Lead vocal"})", 200, R"({"ok":true})"},
        {"/api/label", R"({"uuid":")" + kN2 + R"(","name":" "})", 200, R"({"ok":true})"},
        {"/api/label", R"({"uuid":")" + kN3 + R"(","name":")" + std::string(100, 'x') + "\"}", 200, R"({"ok":true})"},
        {"/api/label", R"({"uuid":")" + kN4 + R"(","name":")" + std::string(63, 'y') + "\u00e9\"}", 200,
         R"({"ok":true})"},
        {"/api/label", R"({"uuid":")" + kN5 + R"(","name":5})", 400, R"({"error":"expected { uuid, name }"})"},
        {"/api/label", R"({"name":"x"})", 400, R"({"error":"expected { uuid, name }"})"},
        {"/api/label", R"({"uuid":"n1","name":"x"})", 400, R"({"error":"\"uuid\" is not a UUID"})"},
        {"/api/layout", R"({"uuid":")" + kN1 + R"(","x":10,"y":-2.5})", 200, R"({"ok":true})"},
        {"/api/layout", R"({"uuid":"rec1","x":1e3,"y":0.125})", 200, R"({"ok":true})"},
        {"/api/layout", R"({"uuid":"n1","x":10,"y":-2.5})", 400,
         R"({"error":"\"uuid\" names no node, record node or effect node"})"},
        {"/api/layout", R"({"uuid":"n9","x":"10","y":0})", 400, R"({"error":"expected { uuid, x, y }"})"},
        {"/api/layout", R"({"uuid":"n9","x":1})", 400, R"({"error":"expected { uuid, x, y }"})"},
        {"/api/layout", "nope", 400, ""},
    };
    // Cases run in order against one store; refused ones must not reach the label or layout maps
    // checked after the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        const ApiReply r = hub_.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        if (!c.answer.empty()) EXPECT_EQ(r.body, c.answer);
        else EXPECT_EQ(r.body.rfind(R"({"error":"invalid JSON: )", 0), 0u) << r.body;
    }
    const auto labels = hub_.config.all_labels();
    EXPECT_EQ(labels.at(kN1), "Lead vocal");
    // A name of one space is kept as it is, not trimmed away.
    EXPECT_EQ(labels.at(kN2), " ");
    // Labels are bounded at 64 bytes: the 100 x's keep 64.
    EXPECT_EQ(labels.at(kN3), std::string(64, 'x'));
    // 63 y's plus é, which takes two bytes in UTF-8, would make 65 bytes, so é is dropped whole
    // and 63 bytes stay.
    EXPECT_EQ(labels.at(kN4), std::string(63, 'y'));  // cut before the character that would not fit
    EXPECT_EQ(labels.count(kN5), 0u);
    EXPECT_EQ(labels.count("n1"), 0u);
    const auto layout = hub_.config.all_layout();
    EXPECT_EQ(layout.at(kN1), (HubConfig::Pos{10, -2.5}));
    EXPECT_EQ(layout.count("n1"), 0u);
    // 1e3 is read as the number 1000.
    EXPECT_EQ(layout.at("rec1"), (HubConfig::Pos{1000, 0.125}));
    EXPECT_EQ(layout.count("n9"), 0u);

    // Saved, and shown.
    EXPECT_EQ(file()["labels"][kN3], std::string(64, 'x'));
    const json doc = hub_.status();
    // The status document serves positions as doubles under "layout".
    EXPECT_EQ(doc["layout"][kN1], json({{"x", 10.0}, {"y", -2.5}}));

    // An empty name erases the label.
    EXPECT_EQ(hub_.post("/api/label", R"({"uuid":")" + kN1 + R"(","name":""})").status, 200);
    // An empty label reads back as the empty string, and its key leaves the saved labels.
    EXPECT_EQ(hub_.config.label(kN1), "");
    EXPECT_FALSE(file()["labels"].contains(kN1));
}

// Configuration edits belong to the leader: a standby refuses them before reading the body.
TEST_F(CanvasRoutes, StandbyRefusesEveryEdit) {
    hub_.make_standby();
    const uint32_t generation = hub_.config.generation();
    for (const char* path : {"/api/select_channel", "/api/label", "/api/layout"}) {
        // The bodies run from none and broken JSON to a valid tap and one carrying every member
        // the three routes look for. Each gets the same 409, which shows the body is not read.
        for (const std::string& body : {std::string(), std::string("{"), tap_body(""),
                                        std::string(R"({"uuid":"n1","name":"x","x":1,"y":2})")}) {
            const ApiReply r = hub_.post(path, body);
            EXPECT_EQ(r.status_line, "HTTP/1.1 409 Conflict") << path << " " << body;
            EXPECT_EQ(r.content_type, "application/json");
            EXPECT_EQ(r.body, R"({"error":"standby; edit on the leader"})") << path << " " << body;
        }
    }
    // Nothing changed: no generation step, no file written, no assignment pushed.
    EXPECT_EQ(hub_.config.generation(), generation);
    EXPECT_FALSE(file_exists());
    EXPECT_EQ(rx_.count_of(KSPacketType::HUB_ASSIGNMENT), 0u);
}

}  // namespace
}  // namespace ks::test
