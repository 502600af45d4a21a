// The configuration document: golden files of the written form, the reading rules, and the table
// of documents that are rejected with their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <functional>

#include "tests/hub/config/hubconfig_fixtures.h"

namespace ks::test {
namespace {

using nlohmann::json;

// Loads `text` from a file of its own into a fresh store.
void load_text(HubConfig& cfg, const TempDir& dir, const std::string& text) {
    // The file is always named in.json inside `dir`, so a second call on the same directory
    // overwrites the first text. An ASSERT inside a void helper returns only from this helper, and
    // the calling test carries on.
    write_file(dir.file("in.json"), text);
    ASSERT_TRUE(cfg.load(dir.file("in.json")));
}

// EXPECT rather than ASSERT, so the file is still read back and compared when save fails. The text
// comes from cfg.path(), which is the file the store was loaded from, not a separate output file.
std::string saved_text(HubConfig& cfg) {
    EXPECT_TRUE(cfg.save());
    return read_file(cfg.path());
}

TEST(HubConfigDocument, MinimalDocumentSavesAsFourLines) {
    TempDir dir;
    HubConfig cfg;
    load_text(cfg, dir, R"({"version": 1, "routes": []})");
    EXPECT_TRUE(cfg.all_routes().empty());
    // Saving twice must give the same text both times. The literal shows the written form: keys in
    // sorted order ("routes" before "version"), two-space indent, and no line feed after the
    // closing brace.
    EXPECT_EQ(saved_text(cfg), golden("empty.json"));
    EXPECT_EQ(saved_text(cfg), "{\n  \"routes\": [],\n  \"version\": 1\n}");
}

TEST(HubConfigDocument, FullDocumentRoundTripsByteForByte) {
    TempDir dir;
    HubConfig cfg;
    load_text(cfg, dir, golden("full.json"));
    EXPECT_EQ(saved_text(cfg), golden("full.json"));
    // The generation stays at 1 after a load, so the round trip itself adds no change.
    EXPECT_EQ(cfg.generation(), 1u) << "loading does not count as a change";
}

TEST(HubConfigDocument, StoreBuiltByItsOperationsWritesTheGoldenFile) {
    TempDir dir;
    HubConfig cfg;
    // A path with no file behind it loads as success and gives an empty store, which the
    // operations below then fill.
    ASSERT_TRUE(cfg.load(dir.file("kestrune_hub.json")));  // no file yet: an empty store

    Route foh;
    foh.receiver_uuid = kRecvA;
    foh.receiver_name = "Front of house";
    foh.primary_sender_uuid = kSendB;
    foh.fallback_sender_uuids = {kSendC};
    // Two taps listed in an order other than that of the senders, so the golden file shows how the
    // written form orders them.
    foh.taps = {{kSendC, 3, -1}, {kSendB, -1, 1}};
    cfg.put_route(foh);
    Route bare;
    bare.receiver_uuid = kRecvD;
    cfg.put_route(bare);
    EffectChain chain;
    // A single gain node between the "__sender__" and "__receiver__" edge ends, with the outgoing
    // edge carrying to_channel 2.
    ASSERT_TRUE(chain.from_json(json::parse(R"({"nodes": [{"node_id": "g1", "type": "gain", "gain_db": 3.5,
        "bypassed": false, "pos_x": 0.0, "pos_y": 0.0}], "edges": [{"from": "__sender__", "to": "g1"},
        {"from": "g1", "to": "__receiver__", "to_channel": 2}]})")));
    // The chain is stored under a key that combines the sender UUID with a suffix. The same key
    // form is checked in the reject cases through kChainKeyRule.
    cfg.set_effect_chain(kRecvA, kSendB + "#0@2", chain);

    cfg.set_label(kSendB, "B\xC3\xBChne links");
    cfg.touch_last_known_name(kRecvA, "Front of house");
    cfg.touch_last_known_name(kSendB, "Mic rack");
    cfg.set_layout(kRecvA, 12, -3.25);
    // Layout also takes an id that is not a UUID, here the record node "rec-1" added below. That
    // is why "layout" lists both kRecvA and "rec-1" in the edit times.
    cfg.set_layout("rec-1", 0, 100);
    cfg.put_floating_fx(node_from({{"node_id", "fx-float-1"}, {"type", "gain"}, {"gain_db", -6.0},
                                   {"bypassed", true}, {"pos_x", 12.0}, {"pos_y", 40.5}}));

    HubConfig::MidiBinding fader;
    fader.port = "Desk Controller";
    fader.type = "cc";
    fader.number = 7;
    fader.target = "gain:" + kRecvA;
    fader.has_range = true;
    fader.range_lo = 0.2;
    fader.range_hi = 0.8;
    cfg.put_midi_binding(fader);
    HubConfig::MidiBinding pad;
    pad.port = "Pad";
    pad.channel = 10;
    pad.type = "note";
    pad.number = 36;
    pad.target = "mute:" + kRecvA;
    pad.mode = "toggle";
    cfg.put_midi_binding(pad);
    cfg.set_midi_port_activated("Desk Controller", true);
    cfg.set_midi_port_activated("Pad", true);
    // Pad is switched on and then off, so the written file must show only the last setting for
    // each port.
    cfg.set_midi_port_activated("Pad", false);
    // The ignore list is passed as a single text whose entries are separated by a line feed.
    cfg.set_midi_ignore_list("Clock\nActive Sensing");

    cfg.put_record_profile({"Studio", "/srv/rec", ""});
    HubConfig::RecordNode rec;
    rec.node_id = "rec-1";
    rec.pos_y = 100;
    rec.label = "Band";
    rec.session = "gig";
    rec.base_path = "/srv/rec";
    // A tap with every optional field empty or -1, next to a fully filled one. The golden file
    // thereby covers both the short and the full written form of a record tap.
    rec.taps.push_back({kSendB, -1, -1, "", "", "", ""});
    rec.taps.push_back({kRecvA, 0, 2, "postfx", kSendB, "g1", "/srv/rec/vox.wav"});
    cfg.put_record_node(rec);
    // Called with no argument, yet the golden file must show the resulting flag.
    cfg.set_preferred_leader();

    // The file also says when the operator last edited what the hubs share, and each entry: now.
    std::string text = saved_text(cfg);
    // edited_at is a clock value that differs on each run, so its whole line, including the
    // trailing comma and line feed, is cut out before comparing with the golden file.
    const std::string edited_line = "  \"edited_at\": " + std::to_string(cfg.edited_at()) + ",\n";
    const size_t at = text.find(edited_line);
    ASSERT_NE(at, std::string::npos) << text;
    text.erase(at, edited_line.size());
    const json times = json::parse(text)["edit_times"];
    // Each listed section must carry exactly these keys in edit_times, one per entry created
    // above. Every time must be no later than edited_at.
    const json entries = {{"floating_fx", {"fx-float-1"}}, {"labels", {kSendB}}, {"layout", {kRecvA, "rec-1"}},
                          {"record_nodes", {"rec-1"}}, {"record_profiles", {"Studio"}}, {"routes", {kRecvA, kRecvD}}};
    for (const auto& [section, keys] : entries.items()) {
        ASSERT_TRUE(times.contains(section)) << times.dump();
        EXPECT_EQ(times[section].size(), keys.size()) << section << ": " << times[section].dump();
        for (const json& key : keys) {
            ASSERT_TRUE(times[section].contains(key.get<std::string>())) << section << ": " << times[section].dump();
            EXPECT_LE(times[section][key.get<std::string>()].get<uint64_t>(), cfg.edited_at());
        }
    }
    const size_t times_at = text.find("  \"edit_times\": {");
    // Inner section objects close with four spaces of indent, so the first "\n  },\n" after the
    // start is the close of edit_times itself. This relies on edit_times not being the last key,
    // since a comma is expected after it.
    const size_t times_end = text.find("\n  },\n", times_at);
    ASSERT_NE(times_end, std::string::npos) << text;
    // The erased span runs from the key's indent through the closing brace, its comma and line
    // feed; 6 is the length of "\n  },\n". The next key therefore lands where edit_times began.
    text.erase(times_at, times_end + 6 - times_at);
    // Test FullDocumentRoundTripsByteForByte saves this same golden file unchanged, so it holds
    // neither time field. Only after both are removed can the built store match it.
    EXPECT_EQ(text, golden("full.json"));
}

TEST(HubConfigDocument, OlderAndLooseFormsAreReadByTheRules) {
    TempDir dir;
    HubConfig cfg;
    load_text(cfg, dir, golden("legacy_in.json"));
    // The legacy input must hold a preferred-leader value of some other type; it reads as false
    // rather than being converted.
    EXPECT_FALSE(cfg.preferred_leader()) << "only a boolean counts";
    EXPECT_EQ(saved_text(cfg), golden("legacy_out.json"));
}

TEST(HubConfigDocument, InvalidUtf8FromNodesIsReplacedInTheFile) {
    TempDir dir;
    HubConfig cfg;
    ASSERT_TRUE(cfg.load(dir.file("c.json")));
    // Two bytes that cannot start a UTF-8 sequence, as a name reported by a node might contain.
    cfg.touch_last_known_name(kSendB, std::string("Mic\xFF\xFE rack"));
    std::string text = saved_text(cfg);
    json doc = json::parse(text);  // valid UTF-8 JSON
    // Each invalid byte becomes one U+FFFD replacement character (EF BF BD), so the two bad bytes
    // give two of them and the rest of the name stays.
    EXPECT_EQ(doc["last_known_names"][kSendB], "Mic\xEF\xBF\xBD\xEF\xBF\xBD rack");
    HubConfig again;
    ASSERT_TRUE(again.load(cfg.path()));
    // The cleaned file loads again, and the one name survives.
    EXPECT_EQ(again.all_last_known_names().size(), 1u);
}

// Builds a JSON array of n copies of kSendB. Repeating one UUID shows that the fallback limit
// counts entries, and that repeats do not trip an earlier check at these counts.
std::string fallbacks(int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back(kSendB);
    return list.dump();
}

struct RejectCase {
    std::string document;
    std::string message;
};

// `members` is pasted right after the closing quote of receiver_uuid, so it must begin with a
// comma. For example, route_doc(", \"x\": 1") gives {"version": 1, "routes": [{"receiver_uuid":
// "<kRecvA>", "x": 1}]}.
std::string route_doc(const std::string& members) {
    return R"({"version": 1, "routes": [{"receiver_uuid": ")" + kRecvA + "\"" + members + "}]}";
}

const std::vector<RejectCase>& reject_cases() {
    // The expected messages fix the order of the checks. {"routes": 5} reports the missing
    // version, not the bad routes, so version is checked first. The value 1.0 is refused like 1.5,
    // so only an integer 1 passes. Eight fallbacks fail while seven pass (see
    // SevenFallbacksAreAccepted).
    static const std::vector<RejectCase> cases = {
        {"[]", "root is not an object"},
        {"5", "root is not an object"},
        {"{}", "missing 'version'"},
        {R"({"routes": 5})", "missing 'version'"},
        {R"({"version": "1", "routes": []})", "'version' is not a number"},
        {R"({"version": true, "routes": []})", "'version' is not a number"},
        {R"({"version": 2, "routes": []})", "unsupported schema version"},
        {R"({"version": 0.9, "routes": []})", "unsupported schema version"},
        {R"({"version": 1.5, "routes": []})", "unsupported schema version"},
        {R"({"version": 1.0, "routes": []})", "unsupported schema version"},
        {R"({"version": 1})", "missing 'routes'"},
        {R"({"version": 1, "routes": {}})", "'routes' is not an array"},
        {R"({"version": 1, "routes": [5]})", "route is not an object"},
        {R"({"version": 1, "routes": [{}]})", "route missing string 'receiver_uuid'"},
        {R"({"version": 1, "routes": [{"receiver_uuid": 5}]})", "route missing string 'receiver_uuid'"},
        {route_doc(R"(, "fallback_sender_uuids": "x")"), "'fallback_sender_uuids' is not an array"},
        {route_doc(", \"fallback_sender_uuids\": " + fallbacks(8)), "max 7 fallback senders per route"},
        {route_doc(R"(, "fallback_sender_uuids": [5])"), "fallback entry is not a string"},
        {R"({"version": 1, "routes": [{"receiver_uuid": ")" + kRecvA + R"("}, {"receiver_uuid": ")" + kRecvA +
             R"("}]})",
         "duplicate receiver_uuid in routes"},
    };
    // A function-local static, built on first use and shared by both tests that walk the table.
    return cases;
}

// Members of a type that cannot be converted: an import or a replica is refused with the message
// instead of ending the hub; loading the file skips only the entry (see below).
const std::vector<RejectCase>& wrongly_typed_cases() {
    // These messages name the entry path and the JSON type that was found. At load the same
    // documents skip only the entry, which is why the file-moving test walks reject_cases() alone.
    static const std::vector<RejectCase> cases = {
        {route_doc(R"(, "effect_chains": {"k": [{"node_id": 5}]})"), "\"node_id\" must be a string"},
        {route_doc(R"(, "effect_chains": {"k": [{"node_id": "g", "type": "gain", "gain_db": "-inf"}]})"),
         "\"gain_db\" must be a number (node \"g\")"},
        {R"({"version": 1, "routes": [], "midi_bindings": [{"port": 5, "target": "t"}]})",
         "midi_bindings[0]: 'port' must be a text, not number"},
        {R"({"version": 1, "routes": [], "midi_bindings": [{"port": "p", "target": "t", "channel": "1"}]})",
         "midi_bindings[0]: 'channel' must be an integer of 32 bits, not string"},
        {R"({"version": 1, "routes": [], "record_profiles": [{"name": null, "base_path": "/x"}]})",
         "record_profiles[0]: 'name' must be a text, not null"},
        {R"({"version": 1, "routes": [], "record_nodes": [{"node_id": "r", "pos_x": "a"}]})",
         "record_nodes[0]: 'pos_x' must be a number, not string"},
        {R"({"version": 1, "routes": [], "record_nodes": [{"node_id": "r", "taps": [{"uuid": 7}]}]})",
         "record_nodes[0]: taps[0]: 'uuid' must be a text, not number"},
        {R"({"version": 1, "routes": [], "floating_fx": [{"node_id": 5}]})", "\"node_id\" must be a string"},
    };
    return cases;
}

// A copy joining both tables, so the from_json and apply_sync test covers every refusal. Here both
// kinds reject the whole document.
std::vector<RejectCase> every_reject_case() {
    std::vector<RejectCase> all = reject_cases();
    all.insert(all.end(), wrongly_typed_cases().begin(), wrongly_typed_cases().end());
    return all;
}

TEST(HubConfigDocument, RejectedDocumentsAndTheirMessages) {
    // Each case starts from a store that already holds a route (made by add_tap) and a label. A
    // refused document must leave both of these and the generation untouched.
    for (const auto& c : every_reject_case()) {
        SCOPED_TRACE(c.document);
        json doc = json::parse(c.document);
        HubConfig cfg;
        cfg.add_tap(kRecvD, kSendB, 1, -1);
        cfg.set_label(kSendB, "kept");
        uint32_t gen = cfg.generation();
        std::string message;
        EXPECT_FALSE(cfg.from_json(doc, &message));
        EXPECT_EQ(message, c.message);
        // The replica path is refused for the same documents, and it too leaves no trace.
        EXPECT_FALSE(cfg.apply_sync(doc, 99));
        EXPECT_EQ(cfg.generation(), gen);
        EXPECT_EQ(cfg.all_routes().size(), 1u);
        EXPECT_EQ(cfg.label(kSendB), "kept");
    }
}

// On failure the vector keeps its old content. On success it is replaced as a whole, so an empty
// "routes" empties it.
TEST(HubConfigDocument, ParseIntoLeavesRoutesAloneOnFailure) {
    std::vector<Route> routes(1);
    routes[0].receiver_uuid = "before";
    EXPECT_FALSE(parse_into(json::parse(R"({"version": 2, "routes": []})"), routes));
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].receiver_uuid, "before");
    EXPECT_TRUE(parse_into(json::parse(R"({"version": 1, "routes": []})"), routes));
    EXPECT_TRUE(routes.empty());
}

// Seven is the largest count accepted; the reject table refuses eight with "max 7 fallback senders
// per route".
TEST(HubConfigDocument, SevenFallbacksAreAccepted) {
    std::vector<Route> routes;
    std::string message;
    ASSERT_TRUE(parse_into(json::parse(route_doc(", \"fallback_sender_uuids\": " + fallbacks(7))), routes, &message))
        << message;
    EXPECT_EQ(routes.at(0).fallback_sender_uuids.size(), 7u);
}

TEST(HubConfigDocument, RejectedFileIsMovedAsideAndTheHubStartsEmpty) {
    // Only the whole-document rejections are walked here. The wrongly typed ones skip just their
    // entry at load (see WronglyTypedEntryIsSkippedAtLoadAndTheFileKeptAsLoaded).
    for (const auto& c : reject_cases()) {
        SCOPED_TRACE(c.document);
        TempDir dir;
        const std::string path = dir.file("kestrune_hub.json");
        write_file(path, c.document);
        HubConfig cfg;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(cfg.load(path));
        std::string err = testing::internal::GetCapturedStderr();
        // rfind(prefix, 0) == 0 checks that stderr begins with the prefix. The rest of the moved
        // file's name after ".broken-" varies and is not compared.
        EXPECT_EQ(err.rfind("hub_config: validation failed (" + c.message + "); moved bad file to " + path + ".broken-",
                            0),
                  0u)
            << err;
        // The bad file no longer sits at `path`, so the next save cannot overwrite it.
        EXPECT_FALSE(file_exists(path));
        EXPECT_TRUE(cfg.all_routes().empty());
        // to_json is compared to the bare document, so not even sections that were well formed in
        // the rejected file remain.
        EXPECT_EQ(cfg.to_json().dump(), R"({"routes":[],"version":1})") << "no section of a rejected file is read";
        // The moved path runs from its start to the end of the stderr text. This assumes it is the
        // last thing on the single line.
        std::string moved = err.substr(err.find(path + ".broken-"));
        moved.pop_back();  // line feed
        EXPECT_EQ(read_file(moved), c.document);
    }
}

// At load, a wrongly typed member costs only its entry: the routes and every other entry stay,
// one line names the entry, and a copy of the file as loaded keeps it for the operator.
TEST(HubConfigDocument, WronglyTypedEntryIsSkippedAtLoadAndTheFileKeptAsLoaded) {
    // A good route with one tap. It must survive every case, whatever entry elsewhere is skipped.
    const std::string route = R"({"receiver_uuid": ")" + kRecvA + R"(", "taps": [{"sender": ")" + kSendB +
                              R"(", "channel": 1}]})";
    const std::string gain = R"({"node_id": "g", "type": "gain", "gain_db": 0})";
    struct Case {
        std::string sections;  // beside the route and a label
        std::string skipped;   // the entry named on standard error
        // Runs after the load to count what the skipped entry's section still holds.
        std::function<void(const HubConfig&)> check;
    } cases[] = {
        {R"("midi_bindings": [{"port": "p", "target": "t"}, {"port": 5, "target": "t"}])", "midi_bindings[1]",
         [](const HubConfig& c) { EXPECT_EQ(c.all_midi_bindings().size(), 1u); }},
        {R"("record_profiles": [{"name": null, "base_path": "/x"}, {"name": "a", "base_path": "/y"}])",
         "record_profiles[0]", [](const HubConfig& c) { EXPECT_EQ(c.all_record_profiles().size(), 1u); }},
        {R"("record_nodes": [{"node_id": "r", "taps": [{"uuid": 7}]}, {"node_id": "s"}])", "record_nodes[0]",
         [](const HubConfig& c) {
             ASSERT_EQ(c.all_record_nodes().size(), 1u);
             EXPECT_EQ(c.all_record_nodes()[0].node_id, "s");
         }},
        {R"("floating_fx": [{"node_id": 5}, )" + gain + "]", "floating_fx[0]",
         [](const HubConfig& c) { EXPECT_EQ(c.all_floating_fx().size(), 1u); }},
        {R"("floating_fx": [{"node_id": "x", "type": "parametric_eq", "bands": [{"gain_db": "loud"}]}, )" + gain +
             "]",
         "floating_fx[0]", [](const HubConfig& c) { EXPECT_EQ(c.all_floating_fx().size(), 1u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skipped);
        TempDir dir;
        const std::string path = dir.file("kestrune_hub.json");
        // The document always holds the route, a label for kSendC, and the section under test. The
        // checks below can then tell that only one entry is lost.
        const std::string text =
            R"({"version": 1, "routes": [)" + route + R"(], "labels": {")" + kSendC + R"(": "b"}, )" + c.sections + "}";
        write_file(path, text);
        HubConfig cfg;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(cfg.load(path));
        const std::string err = testing::internal::GetCapturedStderr();
        // The line names the skipped entry with its index, then gives a reason in parentheses.
        const std::string line = "hub_config: skipped " + c.skipped + " (";
        ASSERT_EQ(err.rfind(line, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
        const size_t at = err.find("the file as loaded is kept as " + path + ".broken-");
        ASSERT_NE(at, std::string::npos) << err;
        // The copy's path starts after the fixed phrase and ends before the final line feed. Its
        // length is err.size() - 1 minus the phrase's end offset.
        const std::string copy = err.substr(at + std::string("the file as loaded is kept as ").size(),
                                            err.size() - 1 - at - std::string("the file as loaded is kept as ").size());
        EXPECT_EQ(read_file(copy), text);
        // Unlike a rejected file, the loaded file is not moved; only a copy is written beside it.
        EXPECT_EQ(read_file(path), text) << "the file itself stays in place";

        ASSERT_EQ(cfg.all_routes().size(), 1u) << "the routes survive";
        EXPECT_EQ(cfg.all_routes()[0].taps.size(), 1u);
        EXPECT_EQ(cfg.label(kSendC), "b");
        c.check(cfg);
        EXPECT_TRUE(cfg.save());
        // The save rewrites `path` without the skipped entry, so the copy is the only place the
        // operator can still find it.
        EXPECT_EQ(read_file(copy), text) << "the skipped entry is not lost at the next save";
    }
}

TEST(HubConfigDocument, WronglyTypedChainIsSkippedAtLoadAndItsRouteKept) {
    TempDir dir;
    const std::string path = dir.file("kestrune_hub.json");
    // Two chains on one route: the one under "bad" has a numeric node_id, and the one under kSendB
    // is well formed.
    const std::string text = route_doc(R"(, "effect_chains": {"bad": [{"node_id": 5}], ")" + kSendB +
                                       R"(": [{"node_id": "g", "type": "gain"}]})");
    write_file(path, text);
    HubConfig cfg;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(cfg.load(path));
    const std::string err = testing::internal::GetCapturedStderr();
    // The skipped entry is named down to the chain key inside the route. The reason given is the
    // node's wrong type.
    EXPECT_EQ(err.rfind("hub_config: skipped routes[0].effect_chains['bad'] (\"node_id\" must be a string); the file "
                        "as loaded is kept as " + path + ".broken-",
                        0),
              0u)
        << err;
    auto route = cfg.find_route(kRecvA);
    ASSERT_TRUE(route);
    // Only the bad chain is dropped; the route and its good chain load.
    EXPECT_EQ(route->effect_chains.size(), 1u);
    EXPECT_EQ(route->effect_chains.count(kSendB), 1u);
}

// Upper-case letters as used in the UUIDs below.
std::string upper(std::string text) {
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

const std::string kGainChain = R"([{"node_id": "g", "type": "gain"}])";
// UUIDs with letters in every group, so that upper case differs throughout.
const std::string kLettered = "abcdef01-abcd-4abc-8abc-abcdefabcdef";
// Three distinct lettered UUIDs, so primary, fallback, tap and chain keys can each be told apart
// after case folding.
const std::string kLetteredB = "bcdef012-bcde-4bcd-8bcd-bcdefabcdefa";
const std::string kLetteredC = "cdef0123-cdef-4cde-8cde-cdefabcdefab";

// An entry that names a node by a text that is not a UUID: an import refuses the document with
// the message; a replica and the file leave out just that entry and name it.
struct UuidCase {
    std::string route;    // the second route of the document, beside a good one for kRecvA
    std::string message;  // the import's refusal
    std::string skipped;  // the entry a replica or the file leaves out
    std::function<void(const HubConfig&)> check;  // what a replica or the file keeps of it
};

std::vector<UuidCase> uuid_cases() {
    const std::string d = R"({"receiver_uuid": ")" + kRecvD + "\"";
    // Records a failure when the route is missing but returns an empty Route. The caller's check
    // then runs on it instead of dereferencing an empty optional.
    auto route_d = [](const HubConfig& c) {
        auto r = c.find_route(kRecvD);
        EXPECT_TRUE(r.has_value());
        return r.value_or(Route{});
    };
    // In the duplicate case the document holds kRecvA, kLettered and its upper-case form. The
    // duplicate is therefore routes[2], and the first, lower-case one keeps its name.
    return {
        {R"({"receiver_uuid": "Desk"})", "route 'receiver_uuid' is not a valid UUID", "routes[1] (",
         [](const HubConfig& c) { EXPECT_EQ(c.all_routes().size(), 1u); }},
        {R"({"receiver_uuid": ")" + kLettered + R"(", "receiver_name": "first"}, {"receiver_uuid": ")" +
             upper(kLettered) + R"("})",
         "duplicate receiver_uuid in routes", "routes[2] (",
         [](const HubConfig& c) {
             ASSERT_EQ(c.all_routes().size(), 2u);
             EXPECT_EQ(c.find_route(kLettered).value_or(Route{}).receiver_name, "first") << "the first of the two stays";
         }},
        {d + R"(, "primary_sender_uuid": "Mic"})", "'primary_sender_uuid' is not a valid UUID",
         "routes[1].primary_sender_uuid (", [=](const HubConfig& c) { EXPECT_EQ(route_d(c).primary_sender_uuid, ""); }},
        {d + R"(, "fallback_sender_uuids": ["Mic", ")" + kSendB + R"("]})", "fallback UUID is invalid",
         "routes[1].fallback_sender_uuids[0] (",
         [=](const HubConfig& c) { EXPECT_EQ(route_d(c).fallback_sender_uuids, std::vector<std::string>{kSendB}); }},
        {d + R"(, "taps": [{"sender": "Mic", "channel": 1}, {"sender": ")" + kSendB + R"(", "channel": 2}]})",
         "tap 'sender' is not a valid UUID", "routes[1].taps[0] (",
         [=](const HubConfig& c) { EXPECT_EQ(route_d(c).taps, (std::vector<ChannelTap>{{kSendB, 2, -1}})); }},
        {d + R"(, "sender_channels": {"Mic": 1, ")" + kSendB + R"(": 2}})", "'sender_channels' key is not a valid UUID",
         "routes[1].sender_channels['Mic'] (",
         [=](const HubConfig& c) { EXPECT_EQ(route_d(c).taps, (std::vector<ChannelTap>{{kSendB, 2, -1}})); }},
        {d + R"(, "effect_chains": {"Mic#3": )" + kGainChain + R"(, ")" + kSendB + R"(": )" + kGainChain + "}}",
         std::string(kChainKeyRule), "routes[1].effect_chains['Mic#3'] (",
         [=](const HubConfig& c) { EXPECT_EQ(route_d(c).effect_chains.count(kSendB), 1u); }},
        {d + R"(, "effect_chains": {")" + kSendB + R"(#x": )" + kGainChain + "}}", std::string(kChainKeyRule),
         "routes[1].effect_chains['" + kSendB + "#x'] (",
         [=](const HubConfig& c) { EXPECT_TRUE(route_d(c).effect_chains.empty()); }},
        {d + R"(, "effect_chains": {")" + upper(kLettered) + R"(#1": )" + kGainChain + R"(, ")" + kLettered +
             R"(#1": [{"node_id": "second", "type": "gain"}]}})",
         "two effect chain keys differ only in case", "routes[1].effect_chains['" + kLettered + "#1'] (",
         [=](const HubConfig& c) {
             const auto chains = route_d(c).effect_chains;
             ASSERT_EQ(chains.count(kLettered + "#1"), 1u);
             EXPECT_EQ(chains.at(kLettered + "#1").nodes.at(0).node_id, "g") << "the first of the two stays";
         }},
    };
}

// The document always pairs the case's route with a good kRecvA route that has one tap, plus a
// label for kSendC. A replica or load can then be shown to keep everything but the named entry.
std::string uuid_case_document(const UuidCase& c) {
    return R"({"version": 1, "routes": [{"receiver_uuid": ")" + kRecvA + R"(", "taps": [{"sender": ")" + kSendB +
           R"(", "channel": 1}]}, )" + c.route + R"(], "labels": {")" + kSendC + R"(": "b"}})";
}

TEST(HubConfigDocument, ImportRefusesEntriesThatNameANonUuidAndAReplicaSkipsThem) {
    for (const UuidCase& c : uuid_cases()) {
        SCOPED_TRACE(c.route);
        const json doc = json::parse(uuid_case_document(c));
        HubConfig cfg;
        cfg.set_label(kSendC, "old");
        std::string message;
        // An import is all or nothing: a single bad entry refuses it, and the label set before
        // keeps its old value.
        EXPECT_FALSE(cfg.from_json(doc, &message));
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(cfg.label(kSendC), "old") << "nothing imported";

        testing::internal::CaptureStderr();
        // The replica path takes the same document, skips the entry with one stderr line naming
        // the leader as the source, and applies the rest.
        EXPECT_TRUE(cfg.apply_sync(doc, 9, &message)) << message;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("hub_config: skipped " + c.skipped, 0), 0u) << err;
        EXPECT_NE(err.find("in the configuration from the leader"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(cfg.label(kSendC), "b") << "the rest is taken";
        EXPECT_TRUE(cfg.find_route(kRecvA).has_value());
        c.check(cfg);
    }
}

// A file that an older hub wrote with a route naming a non-UUID: that entry is skipped with one
// line, everything else loads, a copy of the file as loaded is kept, and the next save writes a
// file that loads whole.
TEST(HubConfigDocument, EntriesThatNameANonUuidAreSkippedAtLoadAndTheRestLoads) {
    for (const UuidCase& c : uuid_cases()) {
        SCOPED_TRACE(c.route);
        TempDir dir;
        const std::string path = dir.file("kestrune_hub.json");
        const std::string text = uuid_case_document(c);
        write_file(path, text);
        HubConfig cfg;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(cfg.load(path));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("hub_config: skipped " + c.skipped, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
        const std::string kept = "; the file as loaded is kept as ";
        const size_t at = err.find(kept + path + ".broken-");
        ASSERT_NE(at, std::string::npos) << err;
        // The copy is found the same way as in the wrongly typed test: the text after the phrase,
        // minus the trailing line feed.
        EXPECT_EQ(read_file(err.substr(at + kept.size(), err.size() - 1 - at - kept.size())), text);
        EXPECT_EQ(read_file(path), text) << "the file itself stays in place";

        EXPECT_EQ(cfg.label(kSendC), "b");
        auto good = cfg.find_route(kRecvA);
        ASSERT_TRUE(good.has_value()) << "the good route loads";
        EXPECT_EQ(good->taps.size(), 1u);
        c.check(cfg);

        // The save drops the skipped entry. Loading the result must print nothing and give a store
        // equal to the one that saved it.
        ASSERT_TRUE(cfg.save());
        HubConfig again;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(again.load(path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the saved file loads whole";
        EXPECT_EQ(again.to_json(), cfg.to_json());
    }
}

// A UUID written in upper case is the same UUID: read in lower case wherever a document names a
// node, with no line and nothing skipped; the next save writes it in lower case.
TEST(HubConfigDocument, UpperCaseUuidsAreReadInLowerCase) {
    // Every place where a document names a node, with each UUID in upper case: receiver, primary,
    // fallback, tap sender, sender_channels key and the UUID part of a chain key.
    const std::string text = R"({"version": 1, "routes": [{"receiver_uuid": ")" + upper(kLettered) +
                             R"(", "primary_sender_uuid": ")" + upper(kLetteredB) + R"(", "fallback_sender_uuids": [")" +
                             upper(kLetteredC) + R"("], "taps": [{"sender": ")" + upper(kLetteredB) +
                             R"(", "channel": 1}], "sender_channels": {")" + upper(kLetteredC) +
                             R"(": 2}, "effect_chains": {")" + upper(kLetteredB) + R"(#1@2": )" + kGainChain + "}}]}";
    auto check = [&](const HubConfig& cfg) {
        auto r = cfg.find_route(kLettered);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->primary_sender_uuid, kLetteredB);
        EXPECT_EQ(r->fallback_sender_uuids, std::vector<std::string>{kLetteredC});
        // The tap from "taps" comes first and the one read from sender_channels follows it, so the
        // order is fixed as taps then sender_channels.
        EXPECT_EQ(r->taps, (std::vector<ChannelTap>{{kLetteredB, 1, -1}, {kLetteredC, 2, -1}}));
        EXPECT_EQ(r->effect_chains.count(kLetteredB + "#1@2"), 1u);
    };
    TempDir dir;
    HubConfig loaded;
    testing::internal::CaptureStderr();
    load_text(loaded, dir, text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    check(loaded);
    // No upper-case form of kLetteredB remains in the saved text, so every place that names it is
    // written in lower case.
    EXPECT_EQ(saved_text(loaded).find(upper(kLetteredB)), std::string::npos);

    // Import and replica fold case just as a load does, and neither refuses nor skips anything.
    HubConfig imported;
    std::string message;
    ASSERT_TRUE(imported.from_json(json::parse(text), &message)) << message;
    check(imported);
    HubConfig replica;
    ASSERT_TRUE(replica.apply_sync(json::parse(text), 3, &message)) << message;
    check(replica);
}

TEST(HubConfigDocument, DuplicateRoutesDropLabelsAndLayoutToo) {
    TempDir dir;
    const std::string route = R"({"receiver_uuid": ")" + kRecvA + R"("})";
    // Two routes with one receiver make a whole-file rejection. The well-formed labels and layout
    // sections are dropped along with the routes.
    write_file(dir.file("c.json"), R"({"version": 1, "routes": [)" + route + "," + route +
                                       R"(], "labels": {"a": "b"}, "layout": {"a": {"x": 1, "y": 2}}})");
    HubConfig cfg;
    testing::internal::CaptureStderr();
    // The return value and stderr are not checked here; only the emptiness of the sections
    // matters.
    cfg.load(dir.file("c.json"));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cfg.all_labels().empty());
    EXPECT_TRUE(cfg.all_layout().empty());
}

TEST(HubConfigDocument, TextThatIsNotJsonIsMovedAside) {
    // Truncated JSON, trailing text, a comment and a raw invalid UTF-8 byte inside a string:
    // nlohmann's parser refuses each of them with a parse_error.
    for (const std::string text : {"{", "{\"version\": 1, \"routes\": []} x", "{\"version\": 1, /* c */ \"routes\": []}",
                                   "{\"version\": 1, \"routes\": [], \"labels\": {\"a\": \"\xFF\"}}"}) {
        SCOPED_TRACE(text);
        TempDir dir;
        const std::string path = dir.file("kestrune_hub.json");
        write_file(path, text);
        HubConfig cfg;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(cfg.load(path));
        std::string err = testing::internal::GetCapturedStderr();
        // The message in parentheses is the parser's exception text, so only its fixed start is
        // checked.
        EXPECT_EQ(err.rfind("hub_config: parse error ([json.exception.parse_error.", 0), 0u) << err;
        EXPECT_NE(err.find("); moved bad file to " + path + ".broken-"), std::string::npos) << err;
        EXPECT_FALSE(file_exists(path));
        // The hub runs on and writes a fresh file at its first save.
        cfg.set_label(kSendB, "new");
        EXPECT_TRUE(cfg.save());
        EXPECT_TRUE(file_exists(path));
    }
}

TEST(HubConfigDocument, MalformedEntriesOutsideRoutesAreDroppedAtLoad) {
    TempDir dir;
    HubConfig cfg;
    testing::internal::CaptureStderr();
    // Of four bindings only the last is well formed. The record profile has an empty base_path.
    load_text(cfg, dir, R"({"version": 1, "routes": [],
        "midi_bindings": [{"port": "p", "target": "t", "range": [0.2, 0.4, 0.6]}, {"port": "p", "target": "u",
                          "channel": true}, {"port": "p", "target": "v", "number": 2.9},
                          {"port": "p", "target": "w", "number": 2}],
        "record_profiles": [{"name": "n", "base_path": ""}]})");
    const std::string printed = testing::internal::GetCapturedStderr();
    auto b = cfg.all_midi_bindings();
    // Each bad binding is skipped rather than converted. A three-number range is not cut to two,
    // true is not taken as 1, and 2.9 is not rounded.
    ASSERT_EQ(b.size(), 1u) << "a range that is not two numbers, a boolean for a channel, a fraction for a number: "
                               "none read as another value";
    EXPECT_EQ(b[0].target, "w");
    EXPECT_EQ(b[0].number, 2);
    // For a fraction, the message quotes the value itself rather than its type name.
    for (const char* line : {"skipped midi_bindings[0] ('range' must be a list of two numbers, not array)",
                             "skipped midi_bindings[1] ('channel' must be an integer of 32 bits, not boolean)",
                             "skipped midi_bindings[2] ('number' must be an integer of 32 bits, not 2.9)"})
        EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
    // The profile with an empty base_path is dropped, and no printed line for it is checked.
    EXPECT_TRUE(cfg.all_record_profiles().empty());
}

}  // namespace
}  // namespace ks::test
