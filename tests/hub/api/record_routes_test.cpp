// Recording: "/api/record" against fake nodes (the record command each one gets, read with the
// nodes' parser, and the takes it lists as running), and the recording profiles and record nodes
// kept in the store.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "common/node/record_command.h"
#include "common/node/running_recordings.h"
#include "common/wire/uuid_text.h"
#include "tests/hub/api/fixture/api_hub.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

const std::string kTx = "5e5e5e5e-0000-4000-8000-0000000000a1";
const std::string kRx = "7a7a7a7a-0000-4000-8000-0000000000a1";
const std::string kGone = "dead0000-0000-4000-8000-0000000000a1";
const std::string kFxSource = "5e5e5e5e-0000-4000-8000-0000000000f0";

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class RecordRoute : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hub_.add_node(tx_));
        ASSERT_TRUE(hub_.add_node(rx_));
        ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));
        rx_.clear();
        tx_.clear();
    }

    // The JSON part of the last record command the node got.
    static json command_json(const FakeNode& node) {
        const auto record = node.last_record();
        return record ? json::parse(record->json) : json();
    }

    ApiHub hub_;
    FakeNode tx_{kTx, KSRole::SENDER, "Desk PC"};
    FakeNode rx_{kRx, KSRole::RECEIVER, "A/B room"};
};

TEST_F(RecordRoute, StartAndStopOnTwoNodesWithOneStartTime) {
    const uint64_t before = unix_now_ns();
    const ApiReply start = hub_.post("/api/record", R"({"session":"take1","base_path":"D:/rec","tracks":[
        {"target_uuid":")" + kTx + R"(","channel":0},{"target_uuid":")" + kRx + R"("}]})");
    const uint64_t after = unix_now_ns();
    ASSERT_EQ(start.status, 200) << start.body;
    const json reply = json::parse(start.body);
    const uint64_t t = reply["start_unix_ns"].get<uint64_t>();
    EXPECT_GE(t, before + 400'000'000);
    EXPECT_LE(t, after + 400'000'000);
    const std::string stamp = std::to_string(t);
    EXPECT_EQ(start.body, R"({"action":"start","ok":true,"results":[{"path":"D:/rec/take1/Desk_PC_ch1_)" + stamp +
                              R"(.wav","sent":true,"tap":"ch1","target_uuid":")" + kTx +
                              R"("},{"path":"D:/rec/take1/A_B_room_mix_)" + stamp +
                              R"(.wav","sent":true,"tap":"mix","target_uuid":")" + kRx +
                              R"("}],"sent":2,"start_unix_ns":)" + stamp + "}");

    ASSERT_TRUE(tx_.wait_for(KSPacketType::HUB_RECORD, 1));
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_RECORD, 1));
    const KSHubRecordBody at_tx = *tx_.last_record(), at_rx = *rx_.last_record();
    EXPECT_EQ(at_tx.start_unix_ns, t);
    EXPECT_EQ(at_rx.start_unix_ns, t);  // both files begin on the same instant
    EXPECT_EQ(at_tx.op, 1);
    EXPECT_EQ(at_tx.channel, 1);  // channel 0, sent as channel + 1
    EXPECT_EQ(at_rx.channel, 0);
    EXPECT_EQ(at_tx.out_channel, 0);
    EXPECT_EQ(at_tx.fx_tap, 0);
    EXPECT_EQ(command_json(tx_), json::parse(R"({"node":"Desk PC","path":"D:/rec/take1/Desk_PC_ch1_)" + stamp +
                                             R"(.wav","session":"take1","tap":"ch1"})"));
    EXPECT_EQ(command_json(rx_)["node"], "A/B room");

    const ApiReply stop = hub_.post("/api/record", R"({"action":"stop","tracks":[{"target_uuid":")" + kTx +
                                                       R"(","channel":0},{"target_uuid":")" + kRx + R"("}]})");
    EXPECT_EQ(stop.body, R"({"action":"stop","ok":true,"results":[{"path":"","sent":true,"tap":"ch1","target_uuid":")" +
                             kTx + R"("},{"path":"","sent":true,"tap":"mix","target_uuid":")" + kRx +
                             R"("}],"sent":2,"start_unix_ns":0})");
    ASSERT_TRUE(tx_.wait_for(KSPacketType::HUB_RECORD, 2));
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_RECORD, 2));
    EXPECT_EQ(tx_.last_record()->op, 2);
    EXPECT_EQ(tx_.last_record()->start_unix_ns, 0u);
    EXPECT_EQ(command_json(rx_), json::parse(R"({"node":"A/B room","path":"","session":"","tap":"mix"})"));
}

// One track per request to the sender: what the answer lists and what the node gets.
TEST_F(RecordRoute, TrackTable) {
    const std::string target = R"("target_uuid":")" + kTx + "\"";
    struct Case {
        std::string body;
        std::string tap;
        std::string path;  // "<T>" stands for the start time
        uint16_t channel_field;
        uint8_t fx_tap = 0;
        std::string node_id = {};  // in the command, empty when absent
        bool source_sent = false;
    } cases[] = {
        {"{" + target + R"(,"channel":1})", "ch2", "./session/Desk_PC_ch2_<T>.wav", 2},
        {"{" + target + R"(,"channel":-5,"out_channel":null})", "mix", "./session/Desk_PC_mix_<T>.wav", 0},
        {"{" + target + R"(,"tap_kind":"postfx","source_uuid":")" + kFxSource + R"(","node_id":"n3"})", "fx",
         "./session/Desk_PC_fx_<T>.wav", 0, 1, "n3", true},
        {"{" + target + R"(,"post_fx":true,"node_id":"n4","tap":"Vox"})", "Vox", "./session/Desk_PC_Vox_<T>.wav", 0, 1,
         "n4"},
        // Effect-tap keys on a track that is no effect tap are not sent.
        {"{" + target + R"(,"tap_kind":"pre","source_uuid":")" + kFxSource + R"(","node_id":"n3"})", "mix",
         "./session/Desk_PC_mix_<T>.wav", 0},
        {R"({"base_path":"/srv/rec/","session":"s","tracks":[{)" + target + "}]}", "mix",
         "/srv/rec/s/Desk_PC_mix_<T>.wav", 0},
        {R"({"base_path":"/srv","tracks":[{)" + target + R"(,"base_path":"C:\\take\\"}]})", "mix",
         "C:\\take\\/session/Desk_PC_mix_<T>.wav", 0},
        {R"({"base_path":"/srv","tracks":[{)" + target + R"(,"base_path":""}]})", "mix",
         "./session/Desk_PC_mix_<T>.wav", 0},
        {"{" + target + R"(,"path":"/x/y.wav"})", "mix", "/x/y.wav", 0},
        // A UUID in upper case names the same node; only an effect tap's source is looked at.
        {R"({"target_uuid":")" + upper(kTx) + R"(","tap_kind":"postfx","source_uuid":")" + upper(kFxSource) +
             R"(","node_id":"n5"})",
         "fx", "./session/Desk_PC_fx_<T>.wav", 0, 1, "n5", true},
        {"{" + target + R"(,"source_uuid":"not one"})", "mix", "./session/Desk_PC_mix_<T>.wav", 0},
        // Names make one path part each: separators and control characters become '_', and a
        // name of dots alone is no way up; the node decides whether the folder may be written.
        {R"({"session":"../../etc","tracks":[{)" + target + R"(,"tap":"../x"}]})", "../x",
         "./.._.._etc/Desk_PC_.._x_<T>.wav", 0},
        {R"({"session":"..","tracks":[{)" + target + R"(,"tap":"a\\b"}]})", "a\\b", "./__/Desk_PC_a_b_<T>.wav", 0},
        {R"({"session":"Take\n1\u0000","tracks":[{)" + target + R"(,"tap":"t\r"}]})", "t\r",
         "./Take_1_/Desk_PC_t__<T>.wav", 0},
        {R"({"session":"...","base_path":"/srv/../etc","tracks":[{)" + target + "}]}", "mix",
         "/srv/../etc/___/Desk_PC_mix_<T>.wav", 0},
    };
    size_t count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ASSERT_TRUE(tx_.send_status({}));  // reporting, as a node does: a start goes only to one that does
        const ApiReply r = hub_.post("/api/record", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        const json reply = json::parse(r.body);
        const std::string stamp = std::to_string(reply["start_unix_ns"].get<uint64_t>());
        std::string path = c.path;
        if (auto at = path.find("<T>"); at != std::string::npos) path.replace(at, 3, stamp);
        EXPECT_EQ(reply["results"], json::parse(R"([{"path":)" + json(path).dump() + R"(,"sent":true,"tap":)" +
                                                json(c.tap).dump() + R"(,"target_uuid":")" + kTx + R"("}])"));
        ASSERT_TRUE(tx_.wait_for(KSPacketType::HUB_RECORD, ++count));
        const KSHubRecordBody got = *tx_.last_record();
        EXPECT_EQ(got.channel, c.channel_field);
        EXPECT_EQ(got.fx_tap, c.fx_tap);
        EXPECT_EQ(got.source, c.source_sent ? pack_uuid_prefix(kFxSource) : KSPackedUuid{});
        const json command = command_json(tx_);
        EXPECT_EQ(command.value("node_id", std::string()), c.node_id);
        EXPECT_EQ(command["path"], path);
        EXPECT_EQ(command["tap"], c.tap);
        // Stopped, so that the next case's start finds the node's recorder free.
        json stop = json::parse(c.body);
        stop["action"] = "stop";
        ASSERT_EQ(json::parse(hub_.post("/api/record", stop.dump()).body)["sent"], 1);
        ASSERT_TRUE(tx_.wait_for(KSPacketType::HUB_RECORD, ++count));
    }
}

TEST_F(RecordRoute, AnswersWithoutSending) {
    const ApiReply unknown = hub_.post("/api/record", R"({"tracks":[{"target_uuid":")" + kGone + R"("},{"channel":1},7]})");
    ASSERT_EQ(unknown.status, 200);
    const json reply = json::parse(unknown.body);
    const std::string stamp = std::to_string(reply["start_unix_ns"].get<uint64_t>());
    EXPECT_EQ(unknown.body, R"({"action":"start","ok":false,"results":[{"error":"not sent: this hub does not know the node )" +
                                kGone + R"(","path":"./session/)" + kGone + "_mix_" + stamp +
                                R"(.wav","sent":false,"tap":"mix","target_uuid":")" + kGone +
                                R"("},{"error":"missing target_uuid"},{"error":"missing target_uuid"}],"sent":0,"start_unix_ns":)" +
                                stamp + "}");

    struct Case {
        std::string body;
        std::string answer;  // "<T>": any start time
    } cases[] = {
        {R"({"tracks":[]})", R"({"action":"start","ok":false,"results":[],"sent":0,"start_unix_ns":<T>})"},
        {R"({"action":"begin","tracks":[]})", R"({"action":"begin","ok":false,"results":[],"sent":0,"start_unix_ns":<T>})"},
        // Values of another kind are refused, never taken as the whole node or as one track.
        {R"({"action":"Stop","tracks":{"target_uuid":")" + kTx + R"("}})", R"({"error":"\"tracks\" must be a list"})"},
        {R"({"target_uuid":")" + kTx + R"(","channel":2.0})", R"({"error":"\"channel\" must be an integer"})"},
        {R"({"target_uuid":")" + kTx + R"(","channel":-5,"out_channel":"1"})",
         R"({"error":"\"out_channel\" must be an integer"})"},
        {R"({"action":"stop","tracks":[]})", R"({"action":"stop","ok":false,"results":[],"sent":0,"start_unix_ns":0})"},
        {R"({"session":5,"target_uuid":")" + kTx + R"("})", R"({"error":"\"session\" must be a string"})"},
        {R"({"action":null})", R"({"error":"\"action\" must be a string"})"},
        // A wrongly typed track member refuses the whole request, the good tracks before it included.
        {R"({"tracks":[{"target_uuid":")" + kTx + R"("},{"target_uuid":")" + kRx + R"(","tap":1}]})",
         R"({"error":"\"tap\" must be a string"})"},
        {R"({"target_uuid":")" + kTx + R"(","post_fx":"yes"})", R"({"error":"\"post_fx\" must be true or false"})"},
        {R"({"target_uuid":")" + kTx + R"(","base_path":["/x"]})", R"({"error":"\"base_path\" must be a string"})"},
        {R"({"target_uuid":")" + kTx + R"(","channel":65535})", R"({"error":"channel out of range"})"},
        {R"({"target_uuid":")" + kTx + R"(","out_channel":1e3,"channel":70000})", R"({"error":"channel out of range"})"},
        {"[]", R"({"error":"expected a JSON object"})"},
        // A node is named by its UUID; text that is not one refuses the whole request.
        {R"({"target_uuid":"Desk PC"})", R"({"error":"\"target_uuid\" is not a UUID"})"},
        {R"({"tracks":[{"target_uuid":")" + kTx + R"("},{"target_uuid":")" + kRx + R"(0"}]})",
         R"({"error":"\"target_uuid\" is not a UUID"})"},
        {R"({"target_uuid":""})", R"({"error":"\"target_uuid\" is not a UUID"})"},
        {R"({"target_uuid":")" + kRx + R"(","tap_kind":"postfx","source_uuid":"{)" + kFxSource + R"(}"})",
         R"({"error":"\"source_uuid\" is not a UUID"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const ApiReply r = hub_.post("/api/record", c.body);
        std::string expected = c.answer;
        if (auto at = expected.find("<T>"); at != std::string::npos) {
            const json got = json::parse(r.body);
            ASSERT_TRUE(got.contains("start_unix_ns")) << r.body;
            expected.replace(at, 3, std::to_string(got["start_unix_ns"].get<uint64_t>()));
        }
        EXPECT_EQ(r.status, expected.rfind(R"({"error")", 0) == 0 ? 400 : 200);
        EXPECT_EQ(r.body, expected);
    }
    const ApiReply bad = hub_.post("/api/record", "{");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body.rfind(R"({"error":"invalid JSON: )", 0), 0u) << bad.body;

    // A start after all of them reaches the node first: nothing above was sent.
    EXPECT_EQ(hub_.post("/api/record", R"({"target_uuid":")" + kTx + R"("})").status, 200);
    ASSERT_TRUE(tx_.wait_for(KSPacketType::HUB_RECORD, 1));
    EXPECT_EQ(tx_.count_of(KSPacketType::HUB_RECORD), 1u);
    EXPECT_EQ(rx_.count_of(KSPacketType::HUB_RECORD), 0u);
}

// What GET lists follows what the nodes report they record, merged with the starts and stops
// the hub sent: a take shows until every node has stopped it, a silent node's tracks as not
// reporting (never as recording), a take the hub did not start (it started while the nodes
// recorded) as the nodes name it. The clock is the test's: "a while" is the settle time.
class RecordTakes : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hub_.add_node(tx_));
        ASSERT_TRUE(hub_.add_node(rx_));
        report(tx_, {});
        report(rx_, {});
    }

    // The recordings a node runs after the record commands it got, as a node lists them.
    static std::vector<KSRecording> running_after(const FakeNode& node) {
        std::vector<KSRecording> running;
        for (const FakeNode::Push& push : node.pushes_of(KSPacketType::HUB_RECORD)) {
            KSHubRecordBody command;
            EXPECT_TRUE(parse_hub_record(push.body.data(), push.body.size(), command));
            RecordCommandText text;
            EXPECT_TRUE(read_record_command_json(command.json, text, true));
            const KSRecording r = recording_named_by(command, text);
            std::erase_if(running, [&](const KSRecording& x) { return same_track(x, r); });
            if (command.op == hub_wire::record::op_start) running.push_back(r);
        }
        return running;
    }

    // The node's status listing `recordings` and `failures`, taken by the hub at the current time.
    void report(FakeNode& node, const std::vector<KSRecording>& recordings,
                const std::vector<KSRecordFailure>& failures = {}) {
        KSHubStatusBody s;
        s.recordings = recordings;
        s.record_failures = failures;
        ASSERT_TRUE(node.send_status(s));
        const int64_t now = hub_.inventory.now_ns();
        ASSERT_TRUE(hub_.wait_for_record(node.uuid(), [&](const EndpointRecord& r) {
            return r.last_status == now && r.recordings == recordings && r.record_failures == failures;
        }));
    }

    // Every listed track as "session|node|tap|state", in the answer's order.
    std::vector<std::string> listed() const {
        const ApiReply r = hub_.get("/api/record");
        EXPECT_EQ(r.status, 200);
        std::vector<std::string> out;
        const json answer = json::parse(r.body);
        for (const json& take : answer["takes"])
            for (const json& t : take["tracks"])
                out.push_back(take["session"].get<std::string>() + "|" + (t["target_uuid"] == kTx ? "tx" : "rx") + "|" +
                              t["tap"].get<std::string>() + "|" + t["state"].get<std::string>());
        return out;
    }

    void stop(const std::string& tracks) {
        EXPECT_EQ(hub_.post("/api/record", R"({"action":"stop","tracks":[)" + tracks + "]}").status, 200);
    }

    ApiHub hub_{ApiHub::manual_clock};
    FakeNode tx_{kTx, KSRole::SENDER, "Desk PC"};
    FakeNode rx_{kRx, KSRole::RECEIVER, "A/B room"};
};

using Listed = std::vector<std::string>;

TEST_F(RecordTakes, ShownUntilEveryNodeHasStopped) {
    const std::string tx = R"({"target_uuid":")" + kTx + R"(","channel":0})";
    const std::string mix = R"({"target_uuid":")" + kRx + R"("})";
    const std::string fx = R"({"target_uuid":")" + kRx + R"(","tap_kind":"postfx","source_uuid":")" + kFxSource +
                           R"(","node_id":"n3"})";
    const json started = json::parse(
        hub_.post("/api/record", R"({"session":"gig","base_path":"/rec","tracks":[)" + tx + "," + mix + "," + fx + "]}").body);
    ASSERT_TRUE(tx_.wait_for(KSPacketType::HUB_RECORD, 1));
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_RECORD, 2));
    EXPECT_EQ(listed(), (Listed{"gig|tx|ch1|starting", "gig|rx|mix|starting", "gig|rx|fx|starting"}));
    // Listed as a stop names it, with the file it writes.
    const json take = json::parse(hub_.get("/api/record").body)["takes"][0];
    EXPECT_EQ(take["start_unix_ns"], started["start_unix_ns"]);
    EXPECT_EQ(take["tracks"][2], json::parse(R"({"target_uuid":")" + kRx + R"(","channel":-1,"out_channel":-1,"tap":"fx","path":)" +
                                             started["results"][2]["path"].dump() + R"(,"tap_kind":"postfx","source_uuid":")" +
                                             kFxSource + R"(","node_id":"n3","state":"starting"})"));

    // The sender records its channel; the receiver its mix but not the effect tap, which it
    // never lists: a while later the take has two tracks.
    const std::vector<KSRecording> mix_only = {running_after(rx_)[0]};
    const std::vector<KSRecording> still = running_after(tx_);
    report(tx_, still);
    report(rx_, mix_only);
    EXPECT_EQ(listed(), (Listed{"gig|tx|ch1|recording", "gig|rx|mix|recording", "gig|rx|fx|starting"}));
    hub_.advance(std::chrono::milliseconds(3000));
    report(tx_, still);
    report(rx_, mix_only);
    EXPECT_EQ(listed(), (Listed{"gig|tx|ch1|recording", "gig|rx|mix|recording"}));

    // The mix stopped (its node named in upper case): stopping while its node lists it, gone
    // once it does not.
    stop(R"({"target_uuid":")" + upper(kRx) + R"("})");
    EXPECT_EQ(listed(), (Listed{"gig|tx|ch1|recording", "gig|rx|mix|stopping"}));
    report(rx_, {});
    EXPECT_EQ(listed(), (Listed{"gig|tx|ch1|recording"}));

    // The sender falls silent: its track is not known to record, stopped or not, until it says.
    hub_.advance(std::chrono::milliseconds(2500));
    report(rx_, {});
    EXPECT_EQ(listed(), (Listed{"gig|tx|ch1|not_reporting"}));
    stop(tx);
    EXPECT_EQ(listed(), (Listed{"gig|tx|ch1|not_reporting"}));
    // Back, and still recording: the stop did not reach it. The take stays until it has stopped.
    report(tx_, still);
    EXPECT_EQ(listed(), (Listed{"gig|tx|ch1|stopping"}));
    hub_.advance(std::chrono::milliseconds(3000));
    report(tx_, still);
    report(rx_, {});
    EXPECT_EQ(listed(), (Listed{"gig|tx|ch1|recording"}));
    report(tx_, {});
    EXPECT_EQ(listed(), Listed{});
}

// A track its node reports as failed (a disk full mid-take, a file it cannot write) is listed as
// failed with the node's reason, never as recording: while its node still lists it (until a stop
// closes it), and instead of starting when the node refused it at once (which then leaves the list
// as a start never run does). A failure of another file changes nothing.
TEST_F(RecordTakes, FailedTracksSayWhy) {
    const std::string tx = R"({"target_uuid":")" + kTx + R"(","channel":0})";
    const std::string mix = R"({"target_uuid":")" + kRx + R"("})";
    const json started =
        json::parse(hub_.post("/api/record", R"({"session":"gig","base_path":"/rec","tracks":[)" + tx + "," + mix + "]}").body);
    ASSERT_TRUE(tx_.wait_for(KSPacketType::HUB_RECORD, 1));
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_RECORD, 1));
    const std::string tx_path = started["results"][0]["path"], mix_path = started["results"][1]["path"];
    const std::vector<KSRecording> running = running_after(tx_);
    const KSRecordFailure elsewhere{"/rec/old/Desk_PC_ch1_1.wav", "ch1", "stopped: Input/output error"};
    report(tx_, running, {elsewhere});
    report(rx_, {}, {elsewhere});
    EXPECT_EQ(listed(), (Listed{"gig|tx|ch1|recording", "gig|rx|mix|starting"}));

    const KSRecordFailure full{tx_path, "ch1", "stopped: No space left on device"};
    const KSRecordFailure refused{mix_path, "mix", "cannot create /rec/gig: Permission denied"};
    report(tx_, running, {full, elsewhere});
    report(rx_, {}, {refused});
    EXPECT_EQ(listed(), (Listed{"gig|tx|ch1|failed", "gig|rx|mix|failed"}));
    const json tracks = json::parse(hub_.get("/api/record").body)["takes"][0]["tracks"];
    EXPECT_EQ(tracks[0]["reason"], full.reason) << tracks;
    EXPECT_EQ(tracks[1]["reason"], refused.reason) << tracks;
    EXPECT_EQ(tracks[0]["path"], tx_path);

    // The refused start leaves as a start never run; the failed track stays while its node holds it.
    hub_.advance(std::chrono::milliseconds(3000));
    report(tx_, running, {full});
    report(rx_, {}, {refused});
    EXPECT_EQ(listed(), (Listed{"gig|tx|ch1|failed"}));
    stop(tx);
    EXPECT_EQ(listed(), (Listed{"gig|tx|ch1|stopping"}));
    report(tx_, {}, {full});
    EXPECT_EQ(listed(), Listed{});
}

// A hub that starts while its nodes record learns the takes from their reports, and stops them.
TEST_F(RecordTakes, LearnedFromTheNodes) {
    const KSRecording running{42, 0, 3, false, {}, "./late/A_B_room_out3_42.wav", "late", "out3", ""};
    report(rx_, {running});
    const json takes = json::parse(hub_.get("/api/record").body)["takes"];
    EXPECT_EQ(takes, json::parse(R"([{"session":"late","start_unix_ns":42,"tracks":[{"target_uuid":")" + kRx +
                                 R"(","channel":-1,"out_channel":2,"tap":"out3","path":"./late/A_B_room_out3_42.wav","state":"recording"}]}])"));
    json track = takes[0]["tracks"][0];
    track.erase("state");
    stop(track.dump());
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_RECORD, 1));
    const KSHubRecordBody sent = *rx_.last_record();
    EXPECT_EQ(sent.op, hub_wire::record::op_stop);
    EXPECT_EQ(sent.out_channel, 3);
    EXPECT_EQ(listed(), (Listed{"late|rx|out3|stopping"}));
    report(rx_, {});
    EXPECT_EQ(listed(), Listed{});
    EXPECT_EQ(tx_.count_of(KSPacketType::HUB_RECORD), 0u);
}

// A node records one take at a time in each recorder: an input channel or the whole input of a
// sender; an output channel, the whole mix (whatever input channel a track names) or an effect
// node of a receiver. A start of another take there is refused, naming the take that holds it,
// and sends nothing, while it starts, records, or its node is silent; a stop that names another
// file than the one written there is refused too. A recorder is free again once a stop was sent,
// and once a start its node refused (or never ran) has left the list.
TEST_F(RecordTakes, ABusyRecorderRefusesAnotherTake) {
    auto fx = [](const std::string& node_id) {
        return R"({"target_uuid":")" + kRx + R"(","tap_kind":"postfx","source_uuid":")" + kFxSource +
               R"(","node_id":")" + node_id + R"("})";
    };
    const std::string tx0 = R"({"target_uuid":")" + kTx + R"(","channel":0})";
    const std::string mix = R"({"target_uuid":")" + kRx + R"("})";
    auto start = [&](const std::string& session, const std::vector<std::string>& tracks) {
        std::string list;
        for (const std::string& t : tracks) list += (list.empty() ? "" : ",") + t;
        return json::parse(hub_.post("/api/record", R"({"session":")" + session + R"(","base_path":"/rec","tracks":[)" +
                                                         list + "]}").body);
    };
    const json first = start("gig", {tx0, mix, fx("n3")});
    ASSERT_EQ(first["sent"], 3);
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_RECORD, 2));
    const std::string first_tx = first["results"][0]["path"], first_mix = first["results"][1]["path"];

    const std::vector<std::pair<std::string, std::string>> second = {
        {tx0, first_tx},
        {R"({"target_uuid":")" + kTx + R"(","channel":1})", ""},
        {R"({"target_uuid":")" + kRx + R"(","channel":3})", first_mix},
        {R"({"target_uuid":")" + kRx + R"(","out_channel":1})", ""},
        {fx("n3"), first["results"][2]["path"]},
        {fx("n4"), ""},
    };
    std::vector<std::string> tracks;
    for (const auto& [track, held_by] : second) tracks.push_back(track);
    const json refused = start("encore", tracks);
    EXPECT_EQ(refused["sent"], 3) << refused.dump();
    for (size_t i = 0; i < second.size(); ++i) {
        SCOPED_TRACE(second[i].first);
        const json& r = refused["results"][i];
        EXPECT_EQ(r["sent"], second[i].second.empty());
        if (second[i].second.empty()) continue;
        const std::string why = r.value("error", "");
        EXPECT_EQ(why.rfind("busy: ", 0), 0u) << why;
        EXPECT_NE(why.find("records the take \"gig\" there (" + second[i].second + ")"), std::string::npos) << why;
    }
    ASSERT_TRUE(tx_.wait_for(KSPacketType::HUB_RECORD, 2));
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_RECORD, 4));
    EXPECT_EQ(tx_.count_of(KSPacketType::HUB_RECORD), 2u) << "nothing sent of a refused track";
    EXPECT_EQ(rx_.count_of(KSPacketType::HUB_RECORD), 4u);

    // A stop that names the refused take's file ends nothing; one that names the take there does.
    json stop_second = json::parse(tx0);
    stop_second["path"] = refused["results"][0]["path"];
    const json not_stopped = json::parse(
        hub_.post("/api/record", json{{"action", "stop"}, {"tracks", {stop_second}}}.dump()).body);
    EXPECT_EQ(not_stopped["sent"], 0);
    EXPECT_EQ(not_stopped["results"][0].value("error", "").rfind("not stopped: ", 0), 0u) << not_stopped.dump();
    EXPECT_EQ(tx_.count_of(KSPacketType::HUB_RECORD), 2u);
    json stop_first = json::parse(tx0);
    stop_first["path"] = first_tx;
    EXPECT_EQ(json::parse(hub_.post("/api/record", json{{"action", "stop"}, {"tracks", {stop_first}}}.dump()).body)["sent"], 1);
    EXPECT_EQ(start("third", {tx0})["sent"], 1) << "stopping, its recorder takes the next take";

    // Recording as its node lists, a track holds its recorder past the time a start settles; a
    // start its node refused leaves it free once it has left the list.
    const std::vector<KSRecording> on_rx = running_after(rx_);
    ASSERT_EQ(on_rx.size(), 4u);
    const std::string n4 = refused["results"][5]["path"];
    const std::vector<KSRecording> without_n4(on_rx.begin(), on_rx.end() - 1);
    hub_.advance(std::chrono::milliseconds(3000));
    report(tx_, {});
    report(rx_, without_n4, {{n4, "fx", "busy: records the take \"x\" (x.wav)"}});
    EXPECT_EQ(start("fourth", {mix})["sent"], 0);
    EXPECT_EQ(start("fourth", {fx("n4")})["sent"], 1);
}

// A node that has not reported to this hub lately (it reports to other hubs only, or is down)
// would not take a start from it: the start is not sent, and the answer says why. A stop still
// goes out.
TEST_F(RecordTakes, AStartForANodeThatIsNotReportingIsNotSent) {
    // Heard from once, by a register alone: a node that reports to another hub registers with
    // every hub a list names, and may have left since.
    FakeNode unheard{"7a7a7a7a-0000-4000-8000-0000000000b2", KSRole::RECEIVER, "Booth"};
    unheard.report_to("127.0.0.1", hub_.udp_port());
    ASSERT_TRUE(unheard.send_register());
    ASSERT_TRUE(hub_.wait_for_record(unheard.uuid(), [](const EndpointRecord&) { return true; }));
    hub_.advance(std::chrono::milliseconds(6000));
    report(rx_, {});
    const std::string tx = R"({"target_uuid":")" + kTx + R"(","channel":0})";
    const std::string mix = R"({"target_uuid":")" + kRx + R"("})";
    const std::string booth = R"({"target_uuid":")" + unheard.uuid() + R"("})";
    const json started = json::parse(hub_.post("/api/record", "{\"tracks\":[" + tx + "," + mix + "," + booth + "]}").body);
    EXPECT_EQ(started["sent"], 1) << started.dump();
    EXPECT_EQ(started["results"][0]["sent"], false);
    EXPECT_EQ(started["results"][0]["error"],
              "not reporting: Desk PC has sent this hub nothing for 6 s (it reports to other hubs only, or is not "
              "running), so it would not take the start");
    EXPECT_EQ(started["results"][1]["sent"], true);
    EXPECT_EQ(started["results"][2]["sent"], false);
    EXPECT_EQ(started["results"][2]["error"],
              "not reporting: Booth has sent this hub nothing for 6 s (it reports to other hubs only, or is not "
              "running), so it would not take the start");
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_RECORD, 1));
    EXPECT_EQ(tx_.count_of(KSPacketType::HUB_RECORD), 0u);
    EXPECT_EQ(unheard.count_of(KSPacketType::HUB_RECORD), 0u);
    EXPECT_EQ(listed(), Listed{"|rx|mix|starting"}) << "a start not sent is not shown";

    const json stopped = json::parse(hub_.post("/api/record", R"({"action":"stop","tracks":[)" + tx + "]}").body);
    EXPECT_EQ(stopped["sent"], 1) << stopped.dump();
    EXPECT_TRUE(tx_.wait_for(KSPacketType::HUB_RECORD, 1));
}

TEST_F(RecordRoute, StandbyAndWrongMethod) {
    EXPECT_EQ(hub_.request("DELETE", "/api/record").status, 405);
    hub_.make_standby();
    for (const std::string& body : {std::string("{"), R"({"target_uuid":")" + kTx + R"("})"}) {
        const ApiReply r = hub_.post("/api/record", body);
        EXPECT_EQ(r.status_line, "HTTP/1.1 409 Conflict");
        EXPECT_EQ(r.body, R"({"error":"standby; control on the leader"})");
    }
    const ApiReply after = hub_.get("/api/record_profiles");  // a standby still lists
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(hub_.get("/api/record").body, R"({"takes":[]})");
    EXPECT_EQ(tx_.count_of(KSPacketType::HUB_RECORD), 0u);
}

// ---- Recording profiles and record nodes.

class RecordSetup : public testing::Test {
protected:
    ApiHub hub_;
};

TEST_F(RecordSetup, ProfilesTable) {
    struct Step {
        std::string method;
        std::string body;
        int status;
        std::string answer;
        std::string list;  // GET afterwards
    } steps[] = {
        {"GET", "", 200, "[]", "[]"},
        {"POST", R"({"name":"A","base_path":"/rec/a"})", 200, R"({"ok":true})",
         R"([{"base_path":"/rec/a","name":"A","session_default":""}])"},
        {"POST", R"({"name":"B","base_path":"/rec/b","session_default":"take"})", 200, R"({"ok":true})",
         R"([{"base_path":"/rec/a","name":"A","session_default":""},{"base_path":"/rec/b","name":"B","session_default":"take"}])"},
        // Replacing keeps the position.
        {"POST", R"({"name":"A","base_path":"/rec/a2"})", 200, R"({"ok":true})",
         R"([{"base_path":"/rec/a2","name":"A","session_default":""},{"base_path":"/rec/b","name":"B","session_default":"take"}])"},
        {"POST", R"({"name":"x"})", 400, R"({"error":"missing base_path"})", ""},
        {"POST", R"({"base_path":"/y"})", 400, R"({"error":"missing name"})", ""},
        {"POST", R"({"name":"x","base_path":3})", 400, R"({"error":"\"base_path\" must be a string"})", ""},
        {"POST", "[1]", 400, R"({"error":"expected a JSON object"})", ""},
        {"DELETE", R"({"name":"x"})", 200, R"({"ok":true,"removed":false})", ""},
        {"DELETE", R"({})", 400, R"({"error":"missing name"})", ""},
        {"DELETE", R"({"name":"A"})", 200, R"({"ok":true,"removed":true})",
         R"([{"base_path":"/rec/b","name":"B","session_default":"take"}])"},
        {"PUT", R"({"name":"A"})", 405, "method not allowed", ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.method + " " + s.body);
        const ApiReply r = hub_.request(s.method, "/api/record_profiles", s.body);
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.body, s.answer);
        if (!s.list.empty()) {
            EXPECT_EQ(hub_.get("/api/record_profiles").body, s.list);
        }
    }
    // Saved by the store.
    const json file = json::parse(read_file(hub_.config_path()));
    EXPECT_EQ(file["record_profiles"], json::parse(R"([{"base_path":"/rec/b","name":"B","session_default":"take"}])"));
}

TEST_F(RecordSetup, RecordNodesTable) {
    struct Step {
        std::string method;
        std::string body;
        int status;
        std::string answer;
        std::string list;
    } steps[] = {
        {"POST",
         R"({"node_id":"rec1","pos_x":10.5,"label":"Drums","taps":[{"uuid":""},{"channel":1},{"uuid":")" + std::string(kTx) +
             R"(","channel":0}]})",
         200, R"({"ok":true})",
         R"([{"base_path":"","label":"Drums","node_id":"rec1","pos_x":10.5,"pos_y":0.0,"session":"","taps":[{"channel":0,"out_channel":-1,"uuid":")" +
             kTx + R"("}]}])"},
        // A partial body replaces the whole node; a fraction is cut off; the texts of a tap travel when set.
        {"POST",
         R"({"node_id":"rec1","session":"s","base_path":"/r","taps":[{"uuid":")" + std::string(kRx) +
             R"(","channel":2.7,"out_channel":-1,"kind":"postfx","source_uuid":")" + std::string(kTx) +
             R"(","fx_node_id":"n1","path":"/p.wav"}]})",
         200, R"({"ok":true})",
         R"([{"base_path":"/r","label":"","node_id":"rec1","pos_x":0.0,"pos_y":0.0,"session":"s","taps":[{"channel":2,"fx_node_id":"n1","kind":"postfx","out_channel":-1,"path":"/p.wav","source_uuid":")" + std::string(kTx) + R"(","uuid":")" +
             kRx + R"("}]}])"},
        {"POST", R"({"node_id":"rec2"})", 200, R"({"ok":true})", ""},
        {"POST", R"({"node_id":"rec3","taps":"none"})", 400, R"({"error":"\"taps\" must be a list"})", ""},
        {"POST", R"({"node_id":"rec3","taps":[5]})", 400, R"({"error":"\"taps\" must be a list of objects"})", ""},
        {"POST", R"({"pos_x":1})", 400, R"({"error":"missing node_id"})", ""},
        {"POST", R"({"node_id":"rec3","pos_x":"1"})", 400, R"({"error":"\"pos_x\" must be a number"})", ""},
        {"POST", R"({"node_id":"rec3","taps":[{"uuid":"u","channel":"1"}]})", 400,
         R"({"error":"\"channel\" must be a number"})", ""},
        {"POST", R"({"node_id":"rec3","taps":[{"uuid":"u","channel":1e12}]})", 400,
         R"({"error":"\"channel\" out of range"})", ""},
        {"POST", R"({"node_id":"rec3","taps":[{"uuid":7}]})", 400, R"({"error":"\"uuid\" must be a string"})", ""},
        // A tap names its node by UUID, and its channel as a tap elsewhere does.
        {"POST", R"({"node_id":"rec3","taps":[{"uuid":"u"}]})", 400, R"({"error":"\"uuid\" is not a UUID"})", ""},
        {"POST", R"({"node_id":"rec3","taps":[{"uuid":"00000000-0000-0000-0000-000000000000"}]})", 400,
         R"({"error":"\"uuid\" is not a UUID"})", ""},
        {"POST", R"({"node_id":"rec3","taps":[{"uuid":")" + std::string(kTx) + R"(","source_uuid":"s1"}]})", 400,
         R"({"error":"\"source_uuid\" is not a UUID"})", ""},
        {"POST", R"({"node_id":"rec3","taps":[{"uuid":")" + std::string(kTx) + R"(","channel":-7}]})", 400,
         R"({"error":"\"channel\" out of range"})", ""},
        {"POST", R"({"node_id":"rec3","taps":[{"uuid":")" + std::string(kTx) + R"(","out_channel":32}]})", 400,
         R"({"error":"\"out_channel\" out of range"})", ""},
        {"DELETE", "", 400, "", ""},
        {"DELETE", "{}", 400, R"({"error":"missing node_id"})", ""},
        {"DELETE", R"({"node_id":"rec2"})", 200, R"({"ok":true,"removed":true})", ""},
        {"DELETE", R"({"node_id":"rec2"})", 200, R"({"ok":true,"removed":false})", ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.method + " " + s.body);
        const ApiReply r = hub_.request(s.method, "/api/record_nodes", s.body);
        EXPECT_EQ(r.status, s.status);
        if (!s.answer.empty()) {
            EXPECT_EQ(r.body, s.answer);
        } else {
            EXPECT_EQ(r.body.rfind(R"({"error":"invalid JSON: )", 0), 0u) << r.body;
        }
        if (!s.list.empty()) {
            EXPECT_EQ(hub_.get("/api/record_nodes").body, s.list);
        }
    }
    EXPECT_EQ(hub_.config.all_record_nodes().size(), 1u);  // rec3 never stored
}

TEST_F(RecordSetup, StandbyListsButRefusesChanges) {
    ASSERT_EQ(hub_.post("/api/record_profiles", R"({"name":"A","base_path":"/a"})").status, 200);
    ASSERT_EQ(hub_.post("/api/record_nodes", R"({"node_id":"r"})").status, 200);
    hub_.make_standby();
    const uint32_t generation = hub_.config.generation();
    for (const char* path : {"/api/record_profiles", "/api/record_nodes"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(hub_.get(path).status, 200);
        EXPECT_NE(hub_.get(path).body, "[]");
        for (const char* method : {"POST", "DELETE"}) {
            const ApiReply r = hub_.request(method, path, R"({"name":"A","node_id":"r","base_path":"/b"})");
            EXPECT_EQ(r.status, 409);
            EXPECT_EQ(r.body, R"({"error":"standby; control on the leader"})");
        }
    }
    EXPECT_EQ(hub_.config.generation(), generation);
}

}  // namespace
}  // namespace ks::test
