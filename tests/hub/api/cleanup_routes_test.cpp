// Clean-up of stale UUIDs: what the preview lists, what the clean-up strips, counts, saves and
// pushes, and that an edit made while a clean-up runs is never lost.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/hub/api/fixture/api_hub.h"
#include "tests/support/joined_thread.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

const std::string kTx = "5e5e5e5e-0000-4000-8000-0000000000c1";     // online
const std::string kRx = "7a7a7a7a-0000-4000-8000-0000000000c1";     // online
const std::string kOldRx = "7a7a7a7a-0000-4000-8000-0000000000d1";  // gone, named "Studio"
const std::string kOldTx = "5e5e5e5e-0000-4000-8000-0000000000d1";  // gone
const std::string kOldRx2 = "7a7a7a7a-0000-4000-8000-0000000000d2"; // gone, route without a name
const std::string kOldTx2 = "5e5e5e5e-0000-4000-8000-0000000000d2"; // gone

// One gain node, used as the chain under both a live key and a dead one.
const char* const kChain = R"([{"node_id":"a","type":"gain","gain_db":1.0,"bypassed":false,"pos_x":0.0,"pos_y":0.0}])";

// Three routes. The first has the dead receiver Studio, the dead primary kOldTx, one live and one
// dead fallback, and chains under kTx#1 and kOldTx. The second is a dead unnamed receiver with the
// same dead primary. The third routes kTx to kRx. Layout and last known names each hold one dead
// and one live UUID.
json stale_document() {
    return json::parse(R"({"version":1,"routes":[
        {"receiver_uuid":")" + kOldRx + R"(","receiver_name":"Studio","primary_sender_uuid":")" + kOldTx +
                       R"(","fallback_sender_uuids":[")" + kTx + R"(",")" + kOldTx2 + R"("],
         "effect_chains":{")" + kTx + "#1\":" + kChain + ",\"" + kOldTx + "\":" + kChain + R"(}},
        {"receiver_uuid":")" + kOldRx2 + R"(","primary_sender_uuid":")" + kOldTx + R"("},
        {"receiver_uuid":")" + kRx + R"(","receiver_name":"Desk","primary_sender_uuid":")" + kTx + R"("}],
      "layout":{")" + kOldTx + R"(":{"x":1.0,"y":2.0},")" + kTx + R"(":{"x":3.0,"y":4.0}},
      "last_known_names":{")" + kOldTx + R"(":"Old mic",")" + kRx + R"(":"Desk"}})");
}

class Cleanup : public testing::Test {
protected:
    // The document is loaded before the nodes join, so kTx and kRx are the only online UUIDs; the
    // first assignment is then cleared.
    void SetUp() override {
        ASSERT_TRUE(hub_.config.from_json(stale_document()));
        ASSERT_TRUE(hub_.add_node(tx_));
        ASSERT_TRUE(hub_.add_node(rx_));
        ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));
        rx_.clear();
    }

    json file() const { return json::parse(read_file(hub_.config_path())); }

    ApiHub hub_;
    FakeNode tx_{kTx, KSRole::SENDER, "Mic"};
    FakeNode rx_{kRx, KSRole::RECEIVER, "Desk"};
};

// The expected body is parsed and dumped again, so the answer must be compact with sorted keys.
// Entries come in order of UUID text, each with the places that name it. kTx#1 is its own entry
// although kTx is online, and an unnamed receiver is shown by its UUID.
TEST_F(Cleanup, PreviewListsEveryDeadUuidWithItsPlaces) {
    const ApiReply r = hub_.get("/api/cleanup/preview");
    ASSERT_EQ(r.status, 200);
    const json expected = json::parse(R"({"dead":[
        {"name":"","refs":[{"detail":"effect chain on 'Studio'","kind":"chain_key"}],"uuid":")" + kTx + R"(#1"},
        {"name":"Old mic","refs":[{"detail":"primary on 'Studio'","kind":"primary_sender"},
                                  {"detail":"effect chain on 'Studio'","kind":"chain_key"},
                                  {"detail":"primary on ')" + kOldRx2 + R"('","kind":"primary_sender"},
                                  {"detail":"canvas position","kind":"layout"},
                                  {"detail":"Old mic","kind":"last_known_name"}],"uuid":")" + kOldTx + R"("},
        {"name":"","refs":[{"detail":"fallback on 'Studio'","kind":"fallback_sender"}],"uuid":")" + kOldTx2 + R"("},
        {"name":"","refs":[{"detail":"Studio","kind":"receiver"}],"uuid":")" + kOldRx + R"("},
        {"name":"","refs":[{"detail":")" + kOldRx2 + R"(","kind":"receiver"}],"uuid":")" + kOldRx2 + R"("}]})");
    EXPECT_EQ(r.body, expected.dump());
    EXPECT_EQ(hub_.request("POST", "/api/cleanup/preview").status, 405);
}

// A separate hub whose one route names only the two online nodes has nothing to list.
TEST_F(Cleanup, PreviewOfALiveConfigurationIsEmpty) {
    ApiHub hub;
    FakeNode tx{kTx, KSRole::SENDER, "Mic"}, rx{kRx, KSRole::RECEIVER, "Desk"};
    ASSERT_TRUE(hub.config.from_json(json::parse(R"({"version":1,"routes":[{"receiver_uuid":")" + kRx +
                                                 R"(","primary_sender_uuid":")" + kTx + R"("}]})")));
    ASSERT_TRUE(hub.add_node(tx));
    ASSERT_TRUE(hub.add_node(rx));
    EXPECT_EQ(hub.get("/api/cleanup/preview").body, R"({"dead":[]})");
}

TEST_F(Cleanup, CountsAndWhatStays) {
    // layout_kept and name_kept say whether kOldTx's canvas position and last known name survive
    // the request.
    struct Case {
        std::string body;
        std::string answer;
        bool layout_kept;
        bool name_kept;
    } cases[] = {
        {R"({"uuids":[")" + kOldTx + "\",\"" + kOldTx + R"("]})", R"({"ok":true,"refs_stripped":3,"uuids_removed":1})",
         true, true},
        {R"({"uuids":[")" + kOldTx + R"("],"scrub_layout":true,"scrub_last_known":true})",
         R"({"ok":true,"refs_stripped":5,"uuids_removed":1})", false, false},
    };
    // Naming kOldTx twice still removes one UUID. It has three route places: the primary on
    // Studio, its chain key and the primary on the second route, which gives refs_stripped 3. The
    // two scrub flags add its layout and last known name, for 5.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Reloading the document before each case makes the second case start from the same places
        // as the first.
        ASSERT_TRUE(hub_.config.from_json(stale_document()));
        const uint32_t generation = hub_.config.generation();
        const ApiReply r = hub_.post("/api/cleanup", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.answer);
        // One import per clean-up: the generation moves by exactly one.
        EXPECT_EQ(hub_.config.generation(), generation + 1);
        const auto routes = hub_.config.all_routes();
        ASSERT_EQ(routes.size(), 3u);  // a dead receiver's route stays
        // Both dead primaries are emptied, while the routes themselves stay.
        EXPECT_EQ(routes[0].primary_sender_uuid, "");
        EXPECT_EQ(routes[0].effect_chains.count(kOldTx), 0u);
        EXPECT_EQ(routes[0].effect_chains.count(kTx + "#1"), 1u);
        EXPECT_EQ(routes[1].primary_sender_uuid, "");
        EXPECT_EQ(hub_.config.all_layout().count(kOldTx), c.layout_kept ? 1u : 0u);
        EXPECT_EQ(hub_.config.last_known_name(kOldTx), c.name_kept ? "Old mic" : "");
        EXPECT_EQ(file()["routes"][0]["primary_sender_uuid"], "");  // saved
    }
    // The fallback and a whole chain key go when named; an online UUID is never touched.
    const ApiReply r = hub_.post("/api/cleanup", R"({"uuids":[")" + kOldTx2 + "\",\"" + kTx + "#1\",\"" + kTx +
                                                     R"("],"scrub_layout":true})");
    // kOldTx2 has one place (the fallback) and kTx#1 one (its chain key), giving 2 and 2. kTx is
    // online, so its primary and layout stay even with scrub_layout set.
    EXPECT_EQ(r.body, R"({"ok":true,"refs_stripped":2,"uuids_removed":2})");
    const auto routes = hub_.config.all_routes();
    EXPECT_EQ(routes[0].fallback_sender_uuids, std::vector<std::string>{kTx});
    EXPECT_TRUE(routes[0].effect_chains.empty());
    EXPECT_EQ(routes[2].primary_sender_uuid, kTx);
    EXPECT_EQ(hub_.config.all_layout().count(kTx), 1u);
    // Assignments went out again.
    EXPECT_TRUE(rx_.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));
}

TEST_F(Cleanup, NothingToDoAndRefusals) {
    // Bodies with no UUIDs to remove, even ones that are not objects, answer stripped 0 and leave
    // the generation alone.
    const uint32_t generation = hub_.config.generation();
    for (const char* body : {R"({"uuids":[]})", "{}", "[]", "7"}) {
        SCOPED_TRACE(body);
        const ApiReply r = hub_.post("/api/cleanup", body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"ok":true,"stripped":0})");
    }
    // A list that names no node is refused whole: nothing is cleaned up on a guess.
    for (const auto& [body, answer] : {std::pair{R"({"uuids":"x"})", R"({"error":"\"uuids\" must be a list of UUIDs"})"},
                                       std::pair{R"({"uuids":[1,null]})", R"({"error":"\"uuids\" holds 1, which is not a UUID"})"}}) {
        // The message names the first offending element, 1, not the null after it.
        SCOPED_TRACE(body);
        const ApiReply r = hub_.post("/api/cleanup", body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, answer);
    }
    EXPECT_EQ(hub_.config.generation(), generation);

    // Only online UUIDs: nothing removed, the document is still imported, saved and pushed.
    std::filesystem::remove(hub_.config_path());
    // Naming only an online UUID strips nothing, yet the store still imports: the generation
    // steps, the removed file is written again and the receiver gets an assignment.
    const ApiReply live = hub_.post("/api/cleanup", R"({"uuids":[")" + kRx + R"("]})");
    EXPECT_EQ(live.body, R"({"ok":true,"refs_stripped":0,"uuids_removed":0})");
    EXPECT_EQ(hub_.config.generation(), generation + 1);
    EXPECT_TRUE(std::filesystem::exists(hub_.config_path()));
    EXPECT_TRUE(rx_.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));

    // scrub_layout must be a boolean; a string refuses the whole request.
    const ApiReply typed = hub_.post("/api/cleanup", R"({"uuids":[")" + kOldTx + R"("],"scrub_layout":"yes"})");
    EXPECT_EQ(typed.status, 400);
    EXPECT_EQ(typed.body, R"({"error":"\"scrub_layout\" must be true or false"})");
    EXPECT_EQ(hub_.post("/api/cleanup", "{").status, 400);
    EXPECT_EQ(hub_.get("/api/cleanup").status, 405);

    hub_.make_standby();
    // On a standby even broken JSON gets 409 with the leader's UUID in the message, so the role is
    // checked before the body.
    const ApiReply standby = hub_.post("/api/cleanup", "{");
    EXPECT_EQ(standby.status, 409);
    EXPECT_EQ(standby.body, R"({"error":"this hub is a standby; clean up on the leader ()" +
                                std::string(ApiHub::kLeaderUuid) + ")\"}");
    EXPECT_EQ(hub_.get("/api/cleanup/preview").status, 200);  // a standby previews
}

TEST_F(Cleanup, SaveFailureIsReportedAndNothingPushed) {
    // The file's folder made unwritable by replacing the file with a folder of the same name.
    std::filesystem::remove(hub_.config_path());
    // A folder at the file's path makes the save fail.
    std::filesystem::create_directory(hub_.config_path());
    const ApiReply r = hub_.post("/api/cleanup", R"({"uuids":[")" + kOldTx + R"("]})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"failed to write config to disk"})");
    // The clean-up's change is not kept in memory after the failed save.
    EXPECT_EQ(hub_.config.all_routes()[0].primary_sender_uuid, kOldTx) << "not made";
    // Edits are refused until the file can be written again.
    EXPECT_EQ(hub_.post("/api/mute", R"({"receiver_uuid":")" + kRx + R"(","muted":true})").status, 500);
    // With the folder gone, the file can be written again.
    std::filesystem::remove(hub_.config_path());
    // A later control reaches the receiver first: no assignment was pushed.
    ASSERT_EQ(hub_.post("/api/mute", R"({"receiver_uuid":")" + kRx + R"(","muted":true})").status, 200);
    // Once the mute's control has arrived, an assignment count of zero shows the failed clean-up
    // pushed none.
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_CONTROL, 1));
    EXPECT_EQ(rx_.count_of(KSPacketType::HUB_ASSIGNMENT), 0u);
}

// Labels set while clean-ups run are all kept: an import never lands on a document older than the
// store's. The editor keeps changing the same few labels (well within the store's bound), so that
// every clean-up has the same work to do however long the run takes.
TEST_F(Cleanup, ConcurrentEditsAreNotLost) {
    constexpr int kLabels = 16;
    // The k-th label's UUID ends in 10+k, always two digits for k from 0 to 15; for example, k 3
    // ends in 13.
    auto labelled = [](int k) { return "1abe1000-0000-4000-8000-0000000000" + std::to_string(10 + k); };
    std::atomic<bool> stop{false};
    std::array<std::atomic<int>, kLabels> last{};  // the latest value written to each label
    // The second lambda sets stop; the test still sets stop and joins on its own before checking.
    JoinedThread editor(
        [&] {
            for (int i = 1; !stop; ++i) {
                hub_.config.set_label(labelled(i % kLabels), "L" + std::to_string(i));
                // The slot is written after set_label, so once the editor has joined, each slot
                // holds the last value written to its label. For example, i 17 lands in slot 1.
                last[i % kLabels] = i;
                std::this_thread::sleep_for(std::chrono::microseconds(300));  // pacing only
            }
        },
        [&] { stop = true; });
    int imported = 0;
    // Thirty clean-ups of kOldTx race the editor; each must answer 200 or 503, and only a 200
    // counts as an import.
    for (int i = 0; i < 30; ++i) {
        const ApiReply r = hub_.post("/api/cleanup", R"({"uuids":[")" + kOldTx + R"("]})");
        ASSERT_TRUE(r.status == 200 || r.status == 503) << r.status << " " << r.body;
        if (r.status == 200) ++imported;
    }
    stop = true;
    editor.join();
    for (int k = 0; k < kLabels; ++k) {
        // Slots never written hold 0 and are skipped. Every written label must hold its latest
        // value, so no import put an older one back.
        if (last[k] > 0) {
            EXPECT_EQ(hub_.config.label(labelled(k)), "L" + std::to_string(last[k]));
        }
    }
    // If any clean-up was taken, the dead primary on the first route is gone.
    if (imported > 0) {
        EXPECT_EQ(hub_.config.all_routes()[0].primary_sender_uuid, "");
    }
}

// Drives the store directly; a snapshot carries the generation it was taken at. After set_label
// moves the store on, importing that snapshot answers changed and keeps label u. A fresh snapshot
// imports and empties the labels, and a document whose routes is a number is rejected with a
// message.
TEST(CleanupImport, AnImportOnAMovedStoreIsRefused) {
    TempDir dir;
    HubConfig config;
    config.load(dir.file("hub.json"));
    HubConfig::VersionedDocument taken = config.to_json_versioned();
    config.set_label("u", "kept");
    taken.document["labels"] = json::object();
    EXPECT_EQ(config.from_json_at(taken.document, taken.generation), HubConfig::ImportResult::changed);
    EXPECT_EQ(config.label("u"), "kept");
    taken = config.to_json_versioned();
    taken.document["labels"] = json::object();
    EXPECT_EQ(config.from_json_at(taken.document, taken.generation), HubConfig::ImportResult::imported);
    EXPECT_EQ(config.label("u"), "");
    std::string message;
    EXPECT_EQ(config.from_json_at(json::parse(R"({"routes":5})"), config.generation(), &message),
              HubConfig::ImportResult::rejected);
    EXPECT_FALSE(message.empty());
}

}  // namespace
}  // namespace ks::test
