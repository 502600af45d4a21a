/*
 * Drives the hub's MIDI HTTP routes through the ApiHub fixture: port activation, bindings, removal
 * by trigger, the ignore list and the recent-events listing. Most tests are tables of Exchange
 * rows that check() sends in order to one hub, so each row sees the state the rows before it left.
 * The tests then read the store through hub.config to see what was kept. The recent-events tests
 * inject raw MIDI bytes on fake ports under a manual clock, so event ages come out exact.
 */
#include <gtest/gtest.h>

#include "tests/hub/api/fixture/api_hub.h"

namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Receiver UUID for the fake node whose mute a binding targets.
constexpr const char* kRx = "11111111-2222-4333-8444-555555555555";
// The one error body that every malformed "range" gets, whatever its wrong shape.
constexpr const char* kRangeRule = R"({"error":"\"range\" must be a list of two numbers"})";

// One request and the exact reply expected. `what` only labels failures through SCOPED_TRACE.
struct Exchange {
    const char* what;
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* answer;
};

// Runs the rows in order without resetting the hub, so a row that activates or stores something is
// seen by the GETs after it.
void check(const ks::test::ApiHub& hub, const std::vector<Exchange>& exchanges) {
    for (const Exchange& e : exchanges) {
        SCOPED_TRACE(e.what);
        auto r = hub.request(e.method, e.path, e.body);
        EXPECT_EQ(r.status, e.status);
        EXPECT_EQ(r.body, e.answer);
        // Only 405 answers are plain text; every other status, errors included, must come back as
        // JSON.
        EXPECT_EQ(r.content_type, e.status == 405 ? "text/plain" : "application/json");
    }
}

// An activated port is listed even when unplugged, shown as absent. A POST without "activated"
// deactivates it, and it then leaves the listing.
TEST(MidiRoutes, PortsAndActivation) {
    ks::test::ApiHub hub;
    check(hub, {
        {"nothing there", "GET", "/api/midi/ports", "", 200, R"({"ports":[],"recent":[]})"},
        {"activate an unplugged port", "POST", "/api/midi/ports", R"({"port":"Desk","activated":true})", 200,
         R"({"ok":true})"},
        {"listed activated and absent", "GET", "/api/midi/ports", "", 200,
         R"({"ports":[{"activated":true,"name":"Desk","present":false}],"recent":[]})"},
        {"no activated member deactivates", "POST", "/api/midi/ports", R"({"port":"Desk"})", 200, R"({"ok":true})"},
        {"gone again", "GET", "/api/midi/ports", "", 200, R"({"ports":[],"recent":[]})"},
        {"missing port", "POST", "/api/midi/ports", R"({"activated":true})", 400, R"({"error":"missing 'port'"})"},
        {"empty port", "POST", "/api/midi/ports", R"({"port":""})", 400, R"({"error":"missing 'port'"})"},
        {"not an object", "POST", "/api/midi/ports", R"(["Desk"])", 400, R"({"error":"expected an object"})"},
        {"port of another type", "POST", "/api/midi/ports", R"({"port":5})", 400,
         R"({"error":"\"port\" must be a string"})"},
        {"activated of another type", "POST", "/api/midi/ports", R"({"port":"Desk","activated":1})", 400,
         R"({"error":"\"activated\" must be true or false"})"},
        {"wrong method", "PUT", "/api/midi/ports", "{}", 405, "method not allowed"},
    });
    // The deactivated port is still stored as false, though the listing no longer shows it.
    EXPECT_EQ(hub.config.all_midi_port_activations(), (std::map<std::string, bool>{{"Desk", false}}));
    // Malformed JSON is checked by prefix only, since the parser's message text follows it.
    auto r = hub.post("/api/midi/ports", "{nope");
    EXPECT_EQ(r.status, 400);
    // rfind at position 0 returning 0 is a starts-with test.
    EXPECT_EQ(r.body.rfind(R"({"error":"invalid JSON: )", 0), 0u) << r.body;
}

// Activating a port sends feedback for its bindings at once, reflecting state the hub already
// holds.
TEST(MidiRoutes, ActivatingAPortLightsItsPadsAtOnce) {
    ks::test::ApiHub hub;
    ks::test::FakeNode rx(kRx, ks::KSRole::RECEIVER, "Stage");
    ASSERT_TRUE(hub.add_node(rx));
    ks::KSHubStatusBody s;
    s.muted = true;
    ASSERT_TRUE(rx.send_status(s));
    // Waits until the hub's record shows the mute, so the feedback sent on activation can reflect
    // it.
    ASSERT_TRUE(hub.wait_for_record(kRx, [](const ks::EndpointRecord& r) { return r.muted; }));
    hub.midi->plug("Pads");
    ks::HubConfig::MidiBinding b;
    b.port = "Pads";
    b.type = "note_on";
    b.number = 36;
    b.target = std::string("/receiver/") + kRx + "/mute";
    hub.config.put_midi_binding(b);
    ASSERT_EQ(hub.post("/api/midi/ports", R"({"port":"Pads","activated":true})").status, 200);
    // 0x90 is a MIDI note-on on channel 1, here for note 36, the bound pad.
    EXPECT_EQ(hub.midi->sent("Pads"), (std::vector<Bytes>{{0x90, 36, 15}}));
    EXPECT_EQ(hub.get("/api/midi/ports").body,
              R"({"ports":[{"activated":true,"name":"Pads","present":true}],"recent":[]})");
}

// An omitted field takes a default, as the list shows: channel 1, type cc, number 0, mode
// absolute. A range is echoed back as floats, with no range key when none was given.
TEST(MidiRoutes, Bindings) {
    ks::test::ApiHub hub;
    check(hub, {
        {"none yet", "GET", "/api/midi/bindings", "", 200, "[]"},
        {"defaults", "POST", "/api/midi/bindings", R"({"port":"Desk","target":"/receiver/A/gain"})", 200,
         R"({"ok":true})"},
        {"a range of two numbers", "POST", "/api/midi/bindings",
         R"({"port":"Desk","number":1,"target":"/receiver/A/gain","range":[0,1.5]})", 200, R"({"ok":true})"},
        // A range of another form is refused, not stored as no range.
        {"a range of one number", "POST", "/api/midi/bindings",
         R"({"port":"Desk","number":2,"target":"/receiver/A/gain","range":[1]})", 400, kRangeRule},
        {"a range of strings", "POST", "/api/midi/bindings",
         R"({"port":"Desk","number":3,"target":"/receiver/A/gain","range":["0","1"]})", 400, kRangeRule},
        {"a plain number range", "POST", "/api/midi/bindings",
         R"({"port":"Desk","number":4,"target":"/receiver/A/gain","range":2})", 400, kRangeRule},
        {"everything given", "POST", "/api/midi/bindings",
         R"({"port":"Pads","channel":10,"type":"note_on","number":36,"target":"/receiver/B/mute","mode":"toggle"})",
         200, R"({"ok":true})"},
        {"the list", "GET", "/api/midi/bindings", "", 200,
         R"([{"channel":1,"mode":"absolute","number":0,"port":"Desk","target":"/receiver/A/gain","type":"cc"},)"
         R"({"channel":1,"mode":"absolute","number":1,"port":"Desk","range":[0.0,1.5],"target":"/receiver/A/gain","type":"cc"},)"
         R"({"channel":10,"mode":"toggle","number":36,"port":"Pads","target":"/receiver/B/mute","type":"note_on"}])"},
        {"missing target", "POST", "/api/midi/bindings", R"({"port":"Desk"})", 400,
         R"({"error":"missing port or target"})"},
        {"missing port", "POST", "/api/midi/bindings", R"({"target":"/receiver/A/gain"})", 400,
         R"({"error":"missing port or target"})"},
        {"not an object", "POST", "/api/midi/bindings", "[]", 400, R"({"error":"expected an object"})"},
        {"channel as text", "POST", "/api/midi/bindings", R"({"port":"D","target":"t","channel":"1"})", 400,
         R"({"error":"\"channel\" must be an integer"})"},
        {"number beyond 32 bits", "POST", "/api/midi/bindings", R"({"port":"D","target":"t","number":4294967296})",
         400, R"({"error":"\"number\" is out of range"})"},
        {"wrong method", "DELETE", "/api/midi/bindings", "", 405, "method not allowed"},
    });
}

// A binding's trigger is its port, type and number. Reposting trigger 7 with a new target replaces
// the old entry and moves it to the end, behind trigger 8.
TEST(MidiRoutes, APostedTriggerMovesToItsNewTargetAndGoesLast) {
    ks::test::ApiHub hub;
    ASSERT_EQ(hub.post("/api/midi/bindings", R"({"port":"D","number":7,"target":"/receiver/A/gain"})").status, 200);
    ASSERT_EQ(hub.post("/api/midi/bindings", R"({"port":"D","number":8,"target":"/receiver/A/pan"})").status, 200);
    ASSERT_EQ(hub.post("/api/midi/bindings", R"({"port":"D","number":7,"target":"/receiver/B/gain"})").status, 200);
    auto list = hub.config.all_midi_bindings();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].target, "/receiver/A/pan");
    EXPECT_EQ(list[1].target, "/receiver/B/gain");
}

TEST(MidiRoutes, RemovingByTrigger) {
    ks::test::ApiHub hub;
    ks::HubConfig::MidiBinding b;
    b.port = "D";
    b.type = "cc";
    b.number = 7;
    b.target = "/receiver/A/gain";
    hub.config.put_midi_binding(b);
    // A second binding on the same trigger with another target, so that one delete by trigger has
    // both to remove.
    b.target = "/receiver/B/gain";
    hub.config.put_midi_binding(b);
    check(hub, {
        {"both targets go", "DELETE", "/api/midi/bindings/by_trigger", R"({"port":"D","number":7})", 200,
         R"({"ok":true,"removed":true})"},
        {"nothing left", "DELETE", "/api/midi/bindings/by_trigger", R"({"port":"D","number":7})", 200,
         R"({"ok":true,"removed":false})"},
        {"POST does the same", "POST", "/api/midi/bindings/by_trigger", R"({"port":"D","number":8})", 200,
         R"({"ok":true,"removed":false})"},
        {"channel as text", "POST", "/api/midi/bindings/by_trigger", R"({"port":"D","channel":"1"})", 400,
         R"({"error":"\"channel\" must be an integer"})"},
        {"not an object", "POST", "/api/midi/bindings/by_trigger", "7", 400, R"({"error":"expected an object"})"},
        {"wrong method", "GET", "/api/midi/bindings/by_trigger", "", 405, "method not allowed"},
    });
    // Both bindings on trigger 7 were removed, so the store is empty.
    EXPECT_TRUE(hub.config.all_midi_bindings().empty());
}

// The list is stored and echoed verbatim, comments and newlines included. A rejected POST leaves
// it unchanged, and an object without "list" clears it.
TEST(MidiRoutes, IgnoreList) {
    ks::test::ApiHub hub;
    check(hub, {
        {"empty at first", "GET", "/api/midi/ignore", "", 200, R"({"list":""})"},
        {"stored as given", "POST", "/api/midi/ignore", R"({"list":"cc1, note36 # pads\npb"})", 200,
         R"({"list":"cc1, note36 # pads\npb","ok":true})"},
        {"read back", "GET", "/api/midi/ignore", "", 200, R"({"list":"cc1, note36 # pads\npb"})"},
        {"not an object leaves it", "POST", "/api/midi/ignore", R"("cc1")", 400, R"({"error":"expected an object"})"},
        {"list of another type leaves it", "POST", "/api/midi/ignore", R"({"list":7})", 400,
         R"({"error":"\"list\" must be a string"})"},
        {"an empty object clears it", "POST", "/api/midi/ignore", "{}", 200, R"({"list":"","ok":true})"},
        {"wrong method", "DELETE", "/api/midi/ignore", "", 405, "method not allowed"},
    });
    EXPECT_EQ(hub.config.midi_ignore_list(), "");
}

// A standby accepts MIDI writes and stores them just as the leader does.
TEST(MidiRoutes, AStandbyServesAndStoresLikeTheLeader) {
    ks::test::ApiHub hub;
    hub.make_standby();
    EXPECT_EQ(hub.post("/api/midi/bindings", R"({"port":"D","target":"/receiver/A/gain"})").status, 200);
    EXPECT_EQ(hub.post("/api/midi/ignore", R"({"list":"cc1"})").status, 200);
    EXPECT_EQ(hub.post("/api/midi/ports", R"({"port":"D","activated":true})").status, 200);
    EXPECT_EQ(hub.config.all_midi_bindings().size(), 1u);
}

// The "recent" array of the ports listing, parsed so that rows compare without regard to key
// order.
json recent_of(const ks::test::ApiHub& hub) { return json::parse(hub.get("/api/midi/ports").body)["recent"]; }

TEST(MidiRoutes, RecentEventsComeFromTheirOwnListAndTheDispatcherStillGetsThemAll) {
    // A manual clock so age_ms is exact: advance() is the only thing that moves time.
    ks::test::ApiHub hub(ks::test::ApiHub::manual_clock);
    hub.midi->plug("Desk");
    hub.midi->plug("Idle");
    // The rescan makes midi_input open the freshly plugged ports, so injected bytes reach it.
    hub.midi_input.rescan();
    ASSERT_EQ(hub.post("/api/midi/ignore", R"({"list":"cc1"})").status, 200);
    // 0xB2 is control change on channel 3, so it lists as channel 3, number 7, value 100.
    hub.midi->inject("Desk", 0xB2, 7, 100);
    hub.advance(std::chrono::milliseconds(1500));
    // 0xE0 is pitch bend on channel 1. Its two data bytes form (0x40 << 7) | 0x00 = 8192, the
    // value listed, with number 0.
    hub.midi->inject("Idle", 0xE0, 0x00, 0x40);  // a port that is not activated is listed too
    // Control change 1 on channel 1 matches the "cc1" ignore entry.
    hub.midi->inject("Desk", 0xB0, 1, 5);         // ignored: held, never listed
    EXPECT_EQ(recent_of(hub), json::parse(R"([
        {"age_ms":1500,"channel":3,"number":7,"port":"Desk","type":"cc","value":100},
        {"age_ms":0,"channel":1,"number":0,"port":"Idle","type":"pitchbend","value":8192}])"));
    // At 5001 ms the first event no longer lists, while the Idle one, 3501 ms old, still does.
    hub.advance(std::chrono::milliseconds(3501));  // the first is now 5001 ms old
    EXPECT_EQ(recent_of(hub).size(), 1u);
    ASSERT_EQ(hub.post("/api/midi/ignore", "{}").status, 200);
    // The two are the Idle pitch bend and the ignored cc1, which was kept and shows once the list
    // is cleared. The Desk cc7 aged out.
    EXPECT_EQ(recent_of(hub).size(), 2u);  // the ignored one was kept

    // drain() still yields all three injected events, ignored and aged ones included.
    EXPECT_EQ(hub.midi_input.drain().size(), 3u);  // the listing took nothing from the dispatcher
}

// 201 events carry values 0 through 200, taken mod 128. Only the first is dropped, so the oldest
// one left has value 1.
TEST(MidiRoutes, TheRecentListKeepsTheNewest200) {
    ks::test::ApiHub hub(ks::test::ApiHub::manual_clock);
    hub.midi->plug("Desk");
    hub.midi_input.rescan();
    for (int i = 0; i < 201; ++i) hub.midi->inject("Desk", 0xB0, 7, static_cast<uint8_t>(i % 128));
    json recent = recent_of(hub);
    ASSERT_EQ(recent.size(), 200u);
    EXPECT_EQ(recent.front()["value"], 1);
}

}  // namespace
