// A real hub whose configuration folder turns read-only under it (a read-only bind mount in a mount
// namespace of the test's own), as a full disk, a permissions mistake or a pulled USB stick do:
// every route that changes the configuration answers an error and the edit is not made: the nodes
// are told nothing of it, and neither what the hub serves nor what it shows changes. The status
// says since when the hub cannot save. Once the folder is writable again nothing refused is
// written, and after a kill and a start every edit answered 200 is there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/wire/hub_messages.h"
#include "tests/support/fake_node.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/read_only_folder.h"
#include "tests/support/temp_dir.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::test::FakeNode;
using ks::test::Process;

const std::string kHub = "0b0b0000-0000-4000-8000-000000000068";
const std::string kTx = "5e4de700-0000-4000-8000-000000000068";
const std::string kRx = "2ece1e00-0000-4000-8000-000000000068";
const std::string kGone = "5e4de700-0000-4000-8000-0000000006ff";  // named by the routes, never heard
// A status under a UUID that never registers: the hub asks for a register at the address it came
// from, after everything it sent there before.
const std::string kProbe = "9e0be000-0000-4000-8000-000000000068";
constexpr uint16_t kUdpPort = 4465;
constexpr uint16_t kHttpPort = 4466;

struct Reply {
    int status = 0;
    std::string body;
    std::string head;
};

Reply call(const std::string& method, const std::string& path, const json& body = json::object()) {
    const ks::test::RawReply r = ks::test::exchange(kHttpPort, ks::test::request(method, path, body.dump()));
    const size_t space = r.status_line.find(' ');
    return {space == std::string::npos ? 0 : std::atoi(r.status_line.c_str() + space + 1), r.body, r.head};
}

json get(const std::string& path) { return json::parse(call("GET", path).body, nullptr, false); }

// What an operator edits of a configuration: all but what the hub learns from the nodes it hears.
json operator_sections(json doc) {
    doc.erase("last_known_names");
    doc.erase("sender_addresses");
    doc.erase("edited_at");  // when, not what: the edit after the refusal moves it
    doc.erase("edit_times");  // the same of each entry
    return doc;
}

struct Edit {
    std::string method, path;
    json body;
};

// What the hub serves of its configuration: the document and the generation its ETag names.
json served() {
    const Reply r = call("GET", "/api/config");
    json doc = json::parse(r.body, nullptr, false);
    const size_t tag = r.head.find("ETag: ");
    doc["(etag)"] = tag == std::string::npos ? "" : r.head.substr(tag + 6, r.head.find("\r\n", tag) - tag - 6);
    return doc;
}

// What the status shows of the configuration and of each node's levels, without what moves on by
// itself (ages, meters, the save failure).
json shown() {
    const json status = get("/api/status");
    json view = {{"config_gen", status["hub"]["ha"]["config_gen"]}, {"midi_ports", get("/api/midi/ports")["ports"]}};
    for (const char* key : {"floating_fx", "labels", "layout", "record_nodes"}) view[key] = status[key];
    for (const char* role : {"senders", "receivers"}) {
        for (const json& node : status[role]) {
            json kept = json::object();
            for (const char* key : {"label", "name", "assigned_primary_uuid", "assigned_fallbacks", "effect_chains",
                                    "taps", "gain", "muted", "placeholder"})
                if (node.contains(key)) kept[key] = node[key];
            for (json source : node.value("sources", json::array())) {
                for (const char* key : {"peak_l", "peak_r", "state"}) source.erase(key);
                kept["sources"].push_back(source);
            }
            view[role][node.value("uuid", "")] = kept;
        }
    }
    return view;
}

// Waits until each node has taken in everything the hub sent it so far: the hub's answer to a
// probe comes after all of it.
void wait_for_all_sent(const std::vector<FakeNode*>& nodes) {
    ks::KSHubStatusBody probe;
    probe.uuid = kProbe;
    probe.role = static_cast<uint8_t>(ks::KSRole::RECEIVER);
    std::vector<size_t> asked;
    for (FakeNode* node : nodes) {
        asked.push_back(node->count_of(ks::KSPacketType::HUB_ASK_REGISTER));
        EXPECT_TRUE(node->send_datagram(ks::encode_hub_status(probe)));
    }
    for (size_t i = 0; i < nodes.size(); ++i)
        EXPECT_TRUE(nodes[i]->wait_for(ks::KSPacketType::HUB_ASK_REGISTER, asked[i] + 1)) << nodes[i]->uuid();
}

// What the nodes were told since they were last cleared, once each has registered again (a node
// that registers gets its assignment, chains and levels from the store): every assignment,
// control and chain, in the order they came.
std::vector<std::string> told_after_a_register(const std::vector<FakeNode*>& nodes) {
    for (FakeNode* node : nodes) EXPECT_TRUE(node->send_register());
    wait_for_all_sent(nodes);
    std::vector<std::string> told;
    for (FakeNode* node : nodes) {
        for (const FakeNode::Push& push : node->pushes()) {
            const auto type = static_cast<ks::KSPacketType>(push.header.type);
            if (type != ks::KSPacketType::HUB_ASSIGNMENT && type != ks::KSPacketType::HUB_CONTROL &&
                type != ks::KSPacketType::HUB_EFFECTS)
                continue;
            told.push_back(node->uuid() + " " + std::to_string(push.header.type) + " " +
                           std::string(push.body.begin(), push.body.end()));
        }
    }
    return told;
}

// Every route that changes the configuration, each with a change it would make to the set-up.
std::vector<Edit> configuration_edits() {
    const json gain = {{"node_id", "g1"}, {"type", "gain"}, {"gain_db", -3.0}};
    const json binding = {{"port", "Pads"}, {"channel", 1}, {"type", "cc"}, {"number", 9}, {"target", "mute:" + kRx}};
    const json trigger = {{"port", "Pads"}, {"channel", 1}, {"type", "cc"}, {"number", 7}};
    return {
        {"POST", "/api/label", {{"uuid", kTx}, {"name", "Read-only"}}},
        {"POST", "/api/layout", {{"uuid", kTx}, {"x", 10.0}, {"y", 20.0}}},
        {"POST", "/api/select_channel", {{"receiver_uuid", kRx}, {"sender_uuid", kTx}, {"channel", 1}}},
        {"PUT", "/api/config", {{"version", 1}, {"routes", json::array()}}},
        {"POST", "/api/effect_chain", {{"receiver_uuid", kRx}, {"sender_uuid", kTx}, {"chain", {gain}}}},
        {"POST", "/api/effect_node",
         {{"receiver_uuid", kRx}, {"sender_uuid", kTx}, {"node_id", "g1"}, {"patch", {{"gain_db", -9.0}}}}},
        {"POST", "/api/effect_node",
         {{"receiver_uuid", ""}, {"sender_uuid", ""}, {"node_id", "f1"}, {"patch", {{"gain_db", -9.0}}}}},
        {"POST", "/api/floating_fx", {{"action", "add"}, {"node", {{"node_id", "f2"}, {"type", "gain"}}}}},
        {"POST", "/api/floating_fx", {{"action", "delete"}, {"node_id", "f1"}}},
        {"POST", "/api/floating_fx",
         {{"action", "to_chain"}, {"node_id", "f1"}, {"receiver_uuid", kRx}, {"sender_uuid", kTx}}},
        {"POST", "/api/floating_fx",
         {{"action", "from_chain"}, {"node_id", "g1"}, {"receiver_uuid", kRx}, {"sender_uuid", kTx}}},
        {"POST", "/api/floating_fx", {{"action", "resolve"}}},
        {"POST", "/api/record_profiles", {{"name", "p2"}, {"base_path", "/recordings"}}},
        {"DELETE", "/api/record_profiles", {{"name", "p1"}}},
        {"POST", "/api/record_nodes", {{"node_id", "r2"}, {"label", "Second"}}},
        {"DELETE", "/api/record_nodes", {{"node_id", "r1"}}},
        {"POST", "/api/midi/ports", {{"port", "Pads"}, {"activated", true}}},
        {"POST", "/api/midi/bindings", binding},
        {"POST", "/api/midi/ignore", {{"list", "cc:1"}}},
        {"POST", "/api/midi/bindings/by_trigger", trigger},
        {"DELETE", "/api/midi/bindings/by_trigger", trigger},
        {"POST", "/api/mute", {{"receiver_uuid", kRx}, {"muted", true}}},
        {"POST", "/api/mute", {{"receiver_uuid", kTx}, {"muted", true}}},
        {"POST", "/api/gain", {{"receiver_uuid", kRx}, {"gain", 0.5}}},
        {"POST", "/api/input_gain", {{"receiver_uuid", kRx}, {"source_uuid", kTx}, {"gain", 0.25}}},
        {"POST", "/api/input_mute", {{"receiver_uuid", kRx}, {"source_uuid", kTx}, {"muted", true}}},
        {"POST", "/api/input_pan", {{"receiver_uuid", kRx}, {"source_uuid", kTx}, {"pan", -0.5}}},
        {"POST", "/api/cleanup", {{"uuids", {kGone}}}},
        {"POST", "/api/promote", json::object()},
    };
}

// The set-up those edits change: a route with a chain, floating nodes (one waiting to be resolved
// into the route), a record node and profile, a MIDI binding, and a sender the routes name that no
// hub hears.
json set_up() {
    const json binding = {{"port", "Pads"}, {"channel", 1}, {"type", "cc"}, {"number", 7}, {"target", "gain:" + kRx}};
    return {{"version", 1},
            {"routes",
             {{{"receiver_uuid", kRx},
               {"primary_sender_uuid", kTx},
               {"fallback_sender_uuids", {kGone}},
               {"effect_chains", {{kTx, {{{"node_id", "g1"}, {"type", "gain"}, {"gain_db", -6.0}}}}}}}}},
            {"floating_fx",
             {{{"node_id", "f1"}, {"type", "gain"}},
              // A run of one node dropped on the route's wire: the next resolve moves it in.
              {{"node_id", "p1"}, {"type", "gain"}, {"pending_sender_uuid", kTx}, {"pending_receiver_uuid", kRx}}}},
            {"record_profiles", {{{"name", "p1"}, {"base_path", "/recordings"}}}},
            {"record_nodes", {{{"node_id", "r1"}, {"label", "First"}}}},
            {"midi_bindings", {binding}}};
}

class Hub {
public:
    explicit Hub(const ks::test::TempDir& dir) : dir_(dir), folder_(dir) {
        program_ = folder_.program("ks_hub");
        folder_.identity("hub", kHub);
        ::mkdir(config_folder().c_str(), 0755);
    }
    std::string config_folder() const { return dir_.file("config"); }

    void start() {
        ks::ProcessOptions opts;
        opts.env = {{"HOME", dir_.path()}};
        proc_ = std::make_unique<Process>(std::vector<std::string>{program_, "--udp-port", std::to_string(kUdpPort),
                                                                   "--http-port", std::to_string(kHttpPort), "--config",
                                                                   config_folder() + "/hub.json"},
                                          opts);
        ASSERT_TRUE(proc_->wait_for_text("Hub running.")) << proc_->err();
        ASSERT_TRUE(ks::wait_until([] { return get("/api/status")["hub"]["ha"].value("role", "") == "leader"; }, 60s))
            << proc_->err();
    }
    void kill() {
        proc_->send_signal(SIGKILL);
        proc_->wait(60s);
    }
    std::string err() const { return proc_ ? proc_->err() : std::string(); }

private:
    const ks::test::TempDir& dir_;
    ks::test::ProgramFolder folder_;
    std::string program_;
    std::unique_ptr<Process> proc_;
};

TEST(UnwritableConfig, ARefusedEditIsNotMadeAndNothingAnsweredDoneIsLost) {
    const bool private_mounts = ks::test::use_private_mounts();  // before the hub starts
    ks::test::TempDir dir;
    Hub hub(dir);
    ASSERT_NO_FATAL_FAILURE(hub.start());
    FakeNode tx(kTx, ks::KSRole::SENDER, "Mic");
    FakeNode rx(kRx, ks::KSRole::RECEIVER, "Desk");
    const std::vector<FakeNode*> nodes = {&tx, &rx};
    for (FakeNode* node : nodes) {
        node->report_to("127.0.0.1", kUdpPort);
        ASSERT_TRUE(node->send_register());
        ASSERT_TRUE(node->send_status({}));
    }
    ASSERT_TRUE(ks::wait_until([] { return get("/api/status")["receivers"].size() == 1; }, 30s));
    ASSERT_EQ(call("PUT", "/api/config", set_up()).status, 200);

    // Each edit meets a save failure of its own: the folder turns read-only just before it, and
    // is writable again before the next, which starts from the set-up again (and a label of its
    // own), both answered 200.
    std::vector<std::string> answered_done;
    auto label_answered_done = [&](const std::string& name) {
        const std::string uuid =
            "1abe1000-0000-4000-8000-" + std::to_string(100000000000 + answered_done.size());
        const Reply r = call("POST", "/api/label", {{"uuid", uuid}, {"name", name}});
        EXPECT_EQ(r.status, 200) << r.body << hub.err();
        answered_done.push_back(uuid);
        return uuid;
    };
    for (const Edit& edit : configuration_edits()) {
        SCOPED_TRACE(edit.method + " " + edit.path + " " + edit.body.dump());
        const Reply again = call("PUT", "/api/config", set_up());
        ASSERT_EQ(again.status, 200) << again.body << hub.err();
        label_answered_done("before " + edit.path);
        wait_for_all_sent(nodes);
        for (FakeNode* node : nodes) node->clear();
        const std::vector<std::string> told_before = told_after_a_register(nodes);
        const json served_before = served();
        const json shown_before = shown();

        ks::test::ReadOnlyFolder locked(hub.config_folder());
        if (!locked.ok()) GTEST_SKIP() << locked.why() << (private_mounts ? "" : " (no private mounts)");
        for (FakeNode* node : nodes) node->clear();
        const Reply r = call(edit.method, edit.path, edit.body);
        EXPECT_EQ(r.status, 500) << r.body;
        const json failed = get("/api/status")["hub"].value("save_failed", json());
        EXPECT_TRUE(failed.is_object() && failed.contains("since")) << "the status says so";
        // Not made: nothing of it reaches a node, now or at its next register, and the hub serves
        // and shows what it did before.
        EXPECT_EQ(told_after_a_register(nodes), told_before);
        EXPECT_EQ(served(), served_before);
        EXPECT_EQ(shown(), shown_before);
        EXPECT_EQ(call("POST", "/api/label", {{"uuid", kRx}, {"name", "refused"}}).status, 500)
            << "and every edit is refused while it lasts";

        // Writable again: the next edit writes what the hub held before, and nothing refused.
        locked.release();
        const std::string after = label_answered_done("after " + edit.path);
        json expected = served_before;
        expected["labels"][after] = "after " + edit.path;
        const json file = json::parse(ks::test::read_file(hub.config_folder() + "/hub.json"), nullptr, false);
        json on_disk = operator_sections(file);
        json wanted = operator_sections(expected);
        wanted.erase("(etag)");
        EXPECT_EQ(on_disk, wanted);
    }

    ASSERT_TRUE(ks::wait_until([] { return !get("/api/status")["hub"].contains("save_failed"); }, 30s));
    const json held = get("/api/config");
    hub.kill();
    ASSERT_NO_FATAL_FAILURE(hub.start());
    const json restarted = get("/api/config");
    EXPECT_EQ(operator_sections(restarted), operator_sections(held));
    for (const std::string& uuid : answered_done)
        EXPECT_TRUE(restarted["labels"].contains(uuid)) << uuid << " was answered 200: " << restarted.dump();
}

}  // namespace
