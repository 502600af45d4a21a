// What the routes accept is what the hub can keep, play and draw: positions within the canvas,
// effect parameters within their ranges, node UUIDs and channels as documented, effect nodes that
// come back from the file as they were posted. A refused request stores nothing; an accepted one
// survives a restart unchanged.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/round_trip.h"
#include "tests/hub/api/fixture/api_hub.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

// Receiver node UUID shared by most cases. It is in lower case, so tests that send the upper-case
// form can check that the store folds it back to this exact text. SetUp registers a fake receiver
// under it.
const std::string kRx = "7a7a7a7a-0000-4000-8000-000000000001";
// Sender node UUID paired with kRx. It is the plain chain key for the chain SetUp posts; suffixes
// such as "#1" or "#3@2" appended to it make the channel-specific keys used throughout.
const std::string kTx = "5e5e5e5e-0000-4000-8000-000000000001";
// An all-zero string in UUID shape. The cases expect every route that takes a node UUID to refuse
// it, as a sender, a label key, a receiver or a layout key, just as it refuses "nope".
const std::string kZero = "00000000-0000-0000-0000-000000000000";
// Shared tail of every canvas-range refusal. Each case prefixes the member names, so "x and y " +
// kCanvas must equal the body the layout route returns word for word.
const std::string kCanvas = "must be finite and within -100000..100000";

// Builds a body naming kRx and kTx. `members` is spliced in right after the sender's closing
// quote, so it must begin with a comma. Example: pair_body(R"(,"channel":-1)") gives
// {"receiver_uuid":"<kRx>","sender_uuid":"<kTx>","channel":-1}.
std::string pair_body(const std::string& members) {
    return R"({"receiver_uuid":")" + kRx + R"(","sender_uuid":")" + kTx + "\"" + members + "}";
}
// The chain text is inserted raw, so callers may pass either the list form or the
// {"nodes":...,"edges":...} object form, or something malformed on purpose.
std::string chain_body(const std::string& chain) { return pair_body(R"(,"chain":)" + chain); }
// The complete body a refusal is expected to return. It is built through nlohmann so quotes inside
// `text` are escaped as the hub escapes them; run() compares bodies byte for byte.
std::string error(const std::string& text) { return json({{"error", text}}).dump(); }

// The text that refuses an effect node of no type, or of one no effect has.
std::string type_rule(const std::string& node) {
    // The list of known type names is built from the effect type table, so the expected message
    // follows the table whenever a type is added.
    std::string known;
    // The loop starts at code 1, so code 0 is never named as a valid type. Codes are joined with
    // ", " in code order, e.g. "gain, mono, ..." in whatever order the table gives.
    for (uint8_t code = 1; code <= effect_type::last; ++code)
        known += (code > 1 ? ", " : "") + std::string(effect_type_name(code));
    // The node id is quoted in the message. Refusals for nodes inside groups get an " in group
    // ..." suffix appended to this text by the callers.
    return "\"type\" of effect node \"" + node + "\" must be one of " + known;
}

// `node` (JSON text) inside `depth` groups, "d1" the outermost: a chain group whose inner chain
// holds a chain group ... whose inner chain holds `node`.
std::string nested(int depth, const std::string& node) {
    // With depth 0 the node comes back unchanged, which is how the wrong-kind tests cover the
    // chain itself alongside groups one to four deep.
    std::string out = node;
    // Wraps from the innermost group outwards, so the last wrap names "d1". Example: nested(2, N)
    // gives {"node_id":"d1",...,"inner":{"nodes":[{"node_id":"d2",...,"inner":{"nodes":[N]}}]}}.
    for (int d = depth; d >= 1; --d)
        out = R"({"node_id":"d)" + std::to_string(d) + R"(","type":"chain_group","inner":{"nodes":[)" + out + "]}}";
    // Every group in the result is a "chain_group" with only node_id, type and inner, so any
    // refusal comes from `node` or from the nesting depth itself.
    return out;
}

// How a fault `depth` groups deep is named: the groups it lies in, innermost first.
std::string in_groups(int depth, int outermost = 1) {
    // Suffix naming the groups around a fault, innermost first, matching how the hub names them.
    // It stays empty when `depth` is below `outermost`.
    std::string out;
    // Example: in_groups(3) gives ` in group "d3" in group "d2" in group "d1"`. in_groups(3, 2)
    // stops before d1, which in_groups_of uses when the outermost group has been renamed.
    for (int d = depth; d >= outermost; --d) out += " in group \"d" + std::to_string(d) + "\"";
    // The leading space is part of each piece, so callers append the result directly to the fault
    // text without a separator.
    return out;
}

// An effect node that breaks a rule, and the text that says so.
struct NodeFault {
    // A short label for SCOPED_TRACE and for the case names built from it.
    const char* what;
    // The offending node as JSON text, ready to be wrapped by nested() or placed straight into a
    // chain.
    std::string node;
    // The message for the node on its own: no "error" wrapper and no group suffix. Callers add
    // in_groups() and error() as the depth needs.
    std::string fault;
};

// Four faults, each checked by the nesting and load tests at depths 2 and 3. Both ids are over the
// 128-byte limit and share one message.
std::vector<NodeFault> node_faults() {
    // The message does not echo the id, so a 10 KB id produces a short refusal. The load tests
    // rely on this to keep the printed output small.
    const std::string long_id = "\"node_id\" must be at most 128 bytes";
    return {
        {"an unknown type", R"({"node_id":"x","type":"evil"})", type_rule("x")},
        {"a parameter out of range", R"({"node_id":"x","type":"gain","gain_db":1e308})",
         "\"gain_db\" must be within -24..24 (node \"x\")"},
        {"an id of 300 bytes", R"({"node_id":")" + std::string(300, 'i') + R"(","type":"gain"})", long_id},
        {"an id of 10 KB", R"({"node_id":")" + std::string(10240, 'i') + R"(","type":"gain"})", long_id},
    };
}

// One request in a run() table. `what` labels the trace; method and path choose the route;
// `answer` must equal the whole response body, not just contain it.
struct Case {
    std::string what;
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string answer;  // the whole body
};

// Each TEST_F gets a fresh hub, so state set up or accepted in one test never reaches another.
// Within one run() table, however, cases share the store in order.
class StoredValues : public testing::Test {
protected:
    // The patch and move cases expect g1 in the kRx/kTx chain and f1 in the floating pool. SetUp
    // makes them before any case runs, and an ASSERT aborts the test if the hub refuses.
    void SetUp() override {
        // Both fake nodes are registered first, so the layout route finds kTx as a known node and
        // takes its position.
        ASSERT_TRUE(hub_.add_node(tx_));
        ASSERT_TRUE(hub_.add_node(rx_));
        // A chain and a floating node for the patches to work on.
        ASSERT_EQ(hub_.post("/api/effect_chain", chain_body(R"([{"node_id":"g1","type":"gain","gain_db":-6}])")).status,
                  200);
        // f1 is a "mono" node in the floating pool. The cases that patch or move a pool node
        // address it by this id with an empty receiver and sender.
        ASSERT_EQ(hub_.post("/api/floating_fx", R"({"action":"add","node":{"node_id":"f1","type":"mono"}})").status,
                  200);
    }

    // Sends each case in order and checks status and exact body. Accepted cases change the store
    // for the cases after them; for example, an accepted chain can replace the one a later patch
    // targets.
    void run(const std::vector<Case>& cases) {
        // Cases are checked one after another; an EXPECT failure does not stop the loop, so one
        // run reports every mismatched case.
        for (const Case& c : cases) {
            // SCOPED_TRACE attaches the case label to any failure inside the loop body, which
            // matters because cases share lines of code.
            SCOPED_TRACE(c.what);
            // Snapshot of what /api/config returns before the request, to prove a refusal left the
            // in-memory store untouched.
            const std::string before = hub_.get("/api/config").body;
            // Snapshot of the file bytes as well, since the store and the saved file could diverge
            // if a refused request were written through.
            const std::string file_before = read_file(hub_.config_path());
            // request() is used for both POST and PUT, so one table can mix route edits and
            // whole-config imports.
            const ApiReply r = hub_.request(c.method, c.path, c.body);
            // Status is compared exactly, so a 413 case stays distinct from a 400 case.
            EXPECT_EQ(r.status, c.status);
            // The exact body is compared as well, so both the wording and the member order of a
            // refusal are pinned down.
            EXPECT_EQ(r.body, c.answer);
            // Any 2xx counts as accepted. Accepted cases skip the unchanged-state checks because
            // they are meant to store something.
            if (c.status / 100 == 2) continue;
            // A refused request must leave /api/config byte-identical. This covers partial writes,
            // such as the first of several nodes being kept.
            EXPECT_EQ(hub_.get("/api/config").body, before) << "a refused request changed the store";
            // The file must also keep its bytes, so a refusal may not trigger a save.
            EXPECT_EQ(read_file(hub_.config_path()), file_before) << "a refused request changed the file";
        }
    }

    // The hub under test, one per test. It gives the HTTP helpers, direct access to config, and
    // the path of its file.
    ApiHub hub_;
    // The sender node named "Mic", registered in SetUp so that kTx counts as a node on the canvas.
    FakeNode tx_{kTx, KSRole::SENDER, "Mic"};
    // The receiver node named "Desk". Routes that create or patch chains address it by kRx.
    FakeNode rx_{kRx, KSRole::RECEIVER, "Desk"};
};

// Positions beyond ±100000 are refused on every route that stores one. The boundary itself is
// accepted, so the range is inclusive.
TEST_F(StoredValues, PositionsOffTheCanvasAreRefused) {
    // "just beyond" at 100000.5 is refused while "the edge" at exactly 100000 and -100000 is
    // stored, which pins the comparison as inclusive. The accepted case leaves that position for
    // later cases.
    run({
        {"huge", "POST", "/api/layout", R"({"uuid":")" + kTx + R"(","x":1e308,"y":-1e308})", 400,
         error("x and y " + kCanvas)},
        {"just beyond", "POST", "/api/layout", R"({"uuid":")" + kTx + R"(","x":0,"y":100000.5})", 400,
         error("x and y " + kCanvas)},
        {"the edge", "POST", "/api/layout", R"({"uuid":")" + kTx + R"(","x":100000,"y":-100000})", 200,
         R"({"ok":true})"},
        {"imported layout", "PUT", "/api/config", R"({"version":1,"routes":[],"layout":{"a":{"x":1e300,"y":0}}})", 400,
         error("x and y of layout \"a\" " + kCanvas)},
        {"record node", "POST", "/api/record_nodes", R"({"node_id":"r1","pos_x":-3e5,"pos_y":0})", 400,
         error("pos_x and pos_y " + kCanvas)},
        {"imported record node", "PUT", "/api/config",
         R"({"version":1,"routes":[],"record_nodes":[{"node_id":"r1","pos_x":0,"pos_y":1e200}]})", 400,
         error("pos_x and pos_y of a record node " + kCanvas)},
        {"floating node", "POST", "/api/floating_fx",
         R"({"action":"add","node":{"node_id":"f2","type":"gain","pos_x":1e308}})", 400,
         error("pos_x and pos_y " + kCanvas + " (node \"f2\")")},
        {"patched position", "POST", "/api/effect_node",
         pair_body(R"(,"node_id":"g1","patch":{"pos_y":-1e10})"), 400,
         error("pos_x and pos_y " + kCanvas + " (node \"g1\")")},
    });
}

// Each parameter's range is checked on posting a chain, patching a node, adding to the pool and
// importing, and inside groups.
TEST_F(StoredValues, EffectParametersOutOfRangeAreRefused) {
    // "gain at the edge" stores -24 in a new chain of one node g1, replacing SetUp's chain.
    // "patched gain" then targets that g1, so the order of the cases matters.
    run({
        {"gain far out", "POST", "/api/effect_chain", chain_body(R"([{"node_id":"n1","type":"gain","gain_db":1e308}])"),
         400, error("\"gain_db\" must be within -24..24 (node \"n1\")")},
        {"gain at the edge", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"g1","type":"gain","gain_db":-24}])"), 200, R"({"ok":true})"},
        {"patched gain", "POST", "/api/effect_node", pair_body(R"(,"node_id":"g1","patch":{"gain_db":24.5})"), 400,
         error("\"gain_db\" must be within -24..24 (node \"g1\")")},
        {"EQ band", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"eq","type":"parametric_eq","bands":[{},{"q":0}]}])"), 400,
         error("\"bands[1].q\" must be within 0.1..10 (node \"eq\")")},
        {"compressor ratio", "POST", "/api/floating_fx",
         R"({"action":"add","node":{"node_id":"c","type":"compressor","ratio":0}})", 400,
         error("\"ratio\" must be within 1..20 (node \"c\")")},
        {"patched floating node", "POST", "/api/effect_node",
         R"({"receiver_uuid":"","sender_uuid":"","node_id":"f1","patch":{"amount":-1}})", 400,
         error("\"amount\" must be within 0..1 (node \"f1\")")},
        {"multiband crossover", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"mb","type":"multiband_compressor","crossover_hz":[100,1e9]}])"), 400,
         error("\"crossover_hz[1]\" must be within 20..20000 (node \"mb\")")},
        {"node of a group", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"grp","type":"chain_group","inner":{"nodes":[{"node_id":"x","type":"gain","gain_db":90}]}}])"),
         400, error("\"gain_db\" must be within -24..24 (node \"x\") in group \"grp\"")},
        {"imported chain", "PUT", "/api/config",
         R"({"version":1,"routes":[{"receiver_uuid":")" + kRx +
             R"(","effect_chains":{")" + kTx + R"(":[{"node_id":"d","type":"delay","feedback":1.2}]}}]})",
         400, error("\"feedback\" must be within 0..0.95 (node \"d\")")},
        {"imported floating node", "PUT", "/api/config",
         R"({"version":1,"routes":[],"floating_fx":[{"node_id":"s","type":"saturator","drive_db":-1}]})", 400,
         error("\"drive_db\" must be within 0..30 (node \"s\")")},
    });
}

// UUID and channel checks. Channels run 0..31, with -1 meaning the whole device for "channel" and
// none for "out_channel".
TEST_F(StoredValues, UuidsAndChannelsAreCheckedEverywhere) {
    // An unfinished object ending in a comma. Each input case appends its own member and the
    // closing brace, so all three routes see the same bad source_uuid.
    const std::string input = R"({"receiver_uuid":")" + kRx + R"(","source_uuid":"nope",)";
    // "the whole device" is the one accepted case. Its answer shows out_channel defaulting to -1
    // and "removed" false when a tap is first made.
    run({
        {"negative channel", "POST", "/api/select_channel", pair_body(R"(,"channel":-7)"), 400,
         error("\"channel\" must be 0..31, or -1 for the whole device")},
        {"channel too high", "POST", "/api/select_channel", pair_body(R"(,"channel":99999)"), 400,
         error("\"channel\" must be 0..31, or -1 for the whole device")},
        {"channel as text", "POST", "/api/select_channel", pair_body(R"(,"channel":"3")"), 400,
         error("\"channel\" must be 0..31, or -1 for the whole device")},
        {"negative output channel", "POST", "/api/select_channel", pair_body(R"(,"channel":2,"out_channel":-2)"), 400,
         error("\"out_channel\" must be 0..31, or -1 for none")},
        {"the whole device", "POST", "/api/select_channel", pair_body(R"(,"channel":-1)"), 200,
         R"({"channel":-1,"ok":true,"out_channel":-1,"removed":false})"},
        {"zero sender", "POST", "/api/select_channel",
         R"({"receiver_uuid":")" + kRx + R"(","sender_uuid":")" + kZero + R"(","channel":1})", 400,
         error("\"sender_uuid\" is not a UUID")},
        {"zero label", "POST", "/api/label", R"({"uuid":")" + kZero + R"(","name":"x"})", 400,
         error("\"uuid\" is not a UUID")},
        {"input gain", "POST", "/api/input_gain", input + R"("gain":1})", 400, error("\"source_uuid\" is not a UUID")},
        {"input mute", "POST", "/api/input_mute", input + R"("muted":true})", 400,
         error("\"source_uuid\" is not a UUID")},
        {"input pan", "POST", "/api/input_pan", input + R"("pan":0})", 400, error("\"source_uuid\" is not a UUID")},
        {"gain", "POST", "/api/gain", R"({"receiver_uuid":"nope","gain":1})", 400,
         error("\"receiver_uuid\" is not a UUID")},
        {"mute", "POST", "/api/mute", R"({"receiver_uuid":")" + kZero + R"(","muted":true})", 400,
         error("\"receiver_uuid\" is not a UUID")},
        {"select device", "POST", "/api/select_device", R"({"sender_uuid":"nope","index":0})", 400,
         error("\"sender_uuid\" is not a UUID")},
        {"clean-up", "POST", "/api/cleanup", R"({"uuids":["not-a-uuid"]})", 400,
         error("\"uuids\" holds \"not-a-uuid\", which is not a UUID")},
        {"clean-up number", "POST", "/api/cleanup", R"({"uuids":[7]})", 400,
         error("\"uuids\" holds 7, which is not a UUID")},
        {"clean-up not a list", "POST", "/api/cleanup", R"({"uuids":"x"})", 400,
         error("\"uuids\" must be a list of UUIDs")},
    });
}

// The layout holds the positions of node cards, by node UUID; a chain key's channels are a
// node's channels; an effect node is of a type a receiver runs and the canvas draws.
TEST_F(StoredValues, KeysAndTypesNothingCanDrawOrPlayAreRefused) {
    // One message for every layout key that names nothing, whether it is empty, all zero, 60000
    // characters long or an unknown id.
    const std::string not_a_node = error("\"uuid\" names no node, record node or effect node");
    // Layout body with a fixed in-range position, so a refusal can only come from the key.
    auto layout = [](const std::string& key) { return json({{"uuid", key}, {"x", 10}, {"y", 20}}).dump(); };
    // The key is inserted without escaping, which lets cases send suffixed keys such as kTx +
    // "#99@77" verbatim.
    auto chain_at = [](const std::string& key, const std::string& chain) {
        return R"({"receiver_uuid":")" + kRx + R"(","sender_uuid":")" + key + R"(","chain":)" + chain + "}";
    };
    // A minimal valid chain, so the chain-key cases are refused for the key alone.
    const std::string gain = R"([{"node_id":"g1","type":"gain"}])";
    // The chain-key rule's text comes from the hub's own constant, so every route that checks a
    // key can be compared against one expected body.
    const std::string key_rule = error(kChainKeyRule);
    // Captures type_rule by reference. The refusal for an unknown, absent or differently cased
    // type is the same message.
    auto no_type = [&](const std::string& node) { return error(type_rule(node)); };
    // An import document with no routes. `members` must start with a comma and supplies the
    // section under test.
    auto document = [](const std::string& members) { return R"({"version":1,"routes":[])" + members + "}"; };
    // Length limit message for node ids: 129 bytes is one over the limit, for effect nodes and
    // record nodes alike.
    const std::string long_id = error("\"node_id\" must be at most 128 bytes");
    // A layout object with 1025 entries, one over the 1024 bound, so the import is refused with
    // 413 before any key is checked.
    json positions = json::object();
    for (int i = 0; i <= 1024; ++i) {
        // 36 characters of UUID plus the terminating NUL.
        char uuid[37];
        // Distinct keys come from i + 1 in the first group. Example: i = 0 gives
        // "00000001-1111-4111-8111-111111111111", and i = 1024 gives "00000401-...".
        std::snprintf(uuid, sizeof uuid, "%08x-1111-4111-8111-111111111111", static_cast<unsigned>(i + 1));
        positions[uuid] = {{"x", 1}, {"y", 1}};
    }
    // Dumped once here, so the case list below concatenates plain text.
    const std::string many_positions = positions.dump();
    // Accepted layout keys include the upper-case form of kTx, the chain node g1 and the pool node
    // f1. "the last channel and output" (#31@31) is the upper bound of both numbers.
    run({
        {"empty layout key", "POST", "/api/layout", layout(""), 400, not_a_node},
        {"zero UUID", "POST", "/api/layout", layout(kZero), 400, not_a_node},
        {"60 000 characters", "POST", "/api/layout", layout(std::string(60000, 'k')), 400, not_a_node},
        {"an id nothing has", "POST", "/api/layout", layout("rec_1"), 400, not_a_node},
        {"a node in upper case", "POST", "/api/layout", layout("5E5E5E5E-0000-4000-8000-000000000001"), 200,
         R"({"ok":true})"},
        {"an effect node of a chain", "POST", "/api/layout", layout("g1"), 200, R"({"ok":true})"},
        {"a floating effect node", "POST", "/api/layout", layout("f1"), 200, R"({"ok":true})"},
        {"imported layout key", "PUT", "/api/config", document(R"(,"layout":{"":{"x":1,"y":1}})"), 400,
         error("layout key \"\" names no node, record node or effect node")},
        {"imported zero UUID", "PUT", "/api/config", document(R"(,"layout":{")" + kZero + R"(":{"x":1,"y":1}})"), 400,
         error("layout key \"" + kZero + "\" names no node, record node or effect node")},
        {"channel beyond 31", "POST", "/api/effect_chain", chain_at(kTx + "#99@77", gain), 400, key_rule},
        {"channel 32", "POST", "/api/effect_chain", chain_at(kTx + "#32", gain), 400, key_rule},
        {"output 32", "POST", "/api/effect_chain", chain_at(kTx + "@32", gain), 400, key_rule},
        {"the last channel and output", "POST", "/api/effect_chain", chain_at(kTx + "#31@31", gain), 200,
         R"({"ok":true})"},
        {"floating node into such a chain", "POST", "/api/floating_fx",
         R"({"action":"to_chain","node_id":"f1","receiver_uuid":")" + kRx + R"(","sender_uuid":")" + kTx + R"(#40"})",
         400, key_rule},
        {"imported chain key", "PUT", "/api/config",
         R"({"version":1,"routes":[{"receiver_uuid":")" + kRx + R"(","effect_chains":{")" + kTx + "#99" + R"(":)" + gain +
             "}}]}",
         400, key_rule},
        {"unknown effect type", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"n1","type":"no_such_effect"}])"), 400, no_type("n1")},
        {"no effect type", "POST", "/api/effect_chain", chain_body(R"([{"node_id":"n1"}])"), 400, no_type("n1")},
        {"a type name in other case", "POST", "/api/effect_chain", chain_body(R"([{"node_id":"n1","type":"Gain"}])"),
         400, no_type("n1")},
        {"unknown type in a group", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"grp","type":"chain_group","inner":{"nodes":[{"node_id":"x","type":"nope"}]}}])"),
         400, error(type_rule("x") + " in group \"grp\"")},
        {"unknown floating type", "POST", "/api/floating_fx", R"({"action":"add","node":{"node_id":"f9","type":"x"}})",
         400, no_type("f9")},
        {"imported unknown type in a chain", "PUT", "/api/config",
         R"({"version":1,"routes":[{"receiver_uuid":")" + kRx + R"(","effect_chains":{")" + kTx +
             R"(":[{"node_id":"d","type":"no_such_effect"}]}}]})",
         400, no_type("d")},
        {"imported unknown floating type", "PUT", "/api/config",
         document(R"(,"floating_fx":[{"node_id":"s","type":"no_such_effect"}])"), 400, no_type("s")},
        {"effect node id beyond 128 bytes", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":")" + std::string(129, 'n') + R"(","type":"gain"}])"), 400, long_id},
        {"floating node id beyond 128 bytes", "POST", "/api/floating_fx",
         R"({"action":"add","node":{"node_id":")" + std::string(129, 'n') + R"(","type":"mono"}})", 400, long_id},
        {"record node id beyond 128 bytes", "POST", "/api/record_nodes",
         R"({"node_id":")" + std::string(129, 'r') + R"("})", 400, long_id},
        {"imported record node id beyond 128 bytes", "PUT", "/api/config",
         document(R"(,"record_nodes":[{"node_id":")" + std::string(129, 'r') + R"("}])"), 400, long_id},
        {"imported layout beyond the bound", "PUT", "/api/config", document(R"(,"layout":)" + many_positions), 413,
         error("the configuration keeps at most 1024 layout positions")},
    });
    // Checked after all the cases: no refused node of type "no_such_effect" reached the stored
    // document by any route.
    EXPECT_EQ(hub_.get("/api/config").body.find("no_such_effect"), std::string::npos);
    // A layout key may name a node the same document brings.
    EXPECT_EQ(hub_.request("PUT", "/api/config", document(R"(,"floating_fx":[{"node_id":"f7","type":"mono"}],)"
                                               R"("layout":{"f7":{"x":1,"y":1}})"))
                  .status,
              200);
    // The import above was accepted because f7 arrives in the same document as its layout key, so
    // layout keys are checked against the incoming document rather than the current store.
    EXPECT_EQ(hub_.config.all_layout().count("f7"), 1u);
}

// A group's inner chain is held to the rules of the chain itself, however deep the groups nest, on
// every route that takes a chain, a group or a node; groups nest only so deep, and a chain holds
// only so many nodes, its groups' included.
TEST_F(StoredValues, NestedGroupsAreHeldToTheSameRulesAtEveryDepth) {
    // A group to patch, in a chain of its own.
    ASSERT_EQ(hub_.post("/api/effect_chain", R"({"receiver_uuid":")" + kRx + R"(","sender_uuid":")" + kTx +
                                                 R"(#1","chain":[{"node_id":"grp","type":"chain_group"}]})")
                  .status,
              200);
    // "fgrp" is the pool group the patched-floating cases rewrite. The chain group "grp" under
    // kTx#1 was posted just before it.
    ASSERT_EQ(
        hub_.post("/api/floating_fx", R"({"action":"add","node":{"node_id":"fgrp","type":"chain_group"}})").status, 200);
    // An import whose single route holds one chain under kTx, made of the one node given.
    auto imported_chain = [](const std::string& node) {
        return R"({"version":1,"routes":[{"receiver_uuid":")" + kRx + R"(","effect_chains":{")" + kTx + R"(":[)" +
               node + "]}}]}";
    };
    // An import with no routes and a single floating node.
    auto imported_floating = [](const std::string& node) {
        return R"({"version":1,"routes":[],"floating_fx":[)" + node + "]}";
    };
    // An effect_node body that replaces `group`'s inner chain with a single node. Empty receiver
    // and sender address the floating pool.
    auto patch = [](const std::string& receiver, const std::string& key, const std::string& group,
                    const std::string& inner) {
        return json({{"receiver_uuid", receiver},
                     {"sender_uuid", key},
                     {"node_id", group},
                     {"patch", {{"inner", {{"nodes", json::array({json::parse(inner)})}}}}}})
            .dump();
    };
    // Cases are collected first and run in one pass, so refusals are checked against one
    // continuing store.
    std::vector<Case> cases;
    // Four faults, two depths and six routes give 48 cases.
    for (const NodeFault& f : node_faults()) {
        // Depths 2 and 3 keep a whole group level between the fault and the chain, which is the
        // case the rule is about.
        for (int depth : {2, 3}) {
            // The fault sits inside groups d1 (outermost) through d<depth>.
            const std::string node = nested(depth, f.node);
            // Example: an unknown type at depth 2 gives type_rule("x") + ` in group "d2" in group
            // "d1"`.
            const std::string answer = error(f.fault + in_groups(depth));
            const std::string what = std::string(f.what) + " at depth " + std::to_string(depth);
            // A refused chain leaves SetUp's chain in place; run() checks that.
            cases.push_back({"chain: " + what, "POST", "/api/effect_chain", chain_body("[" + node + "]"), 400, answer});
            // Adding to the pool goes through the same node reader and must report the same
            // groups.
            cases.push_back({"floating node: " + what, "POST", "/api/floating_fx",
                             R"({"action":"add","node":)" + node + "}", 400, answer});
            // An import must refuse with the exact body a route gives, not just with a general
            // import error.
            cases.push_back({"imported chain: " + what, "PUT", "/api/config", imported_chain(node), 400, answer});
            // The same node as a floating entry of an import.
            cases.push_back({"imported floating node: " + what, "PUT", "/api/config", imported_floating(node), 400,
                             answer});
            // The patched group is the outermost: the fault lies in its groups d2 ... d<depth>.
            const std::string inner = nested(depth - 1, f.node);
            // grp becomes the outermost group, and the patch's inner chain is nested(depth - 1),
            // whose groups are d1..d<depth-1>. Example at depth 2: fault + ` in group "d1" in
            // group "grp"`.
            cases.push_back({"patched chain group: " + what, "POST", "/api/effect_node", patch(kRx, kTx, "grp", inner),
                             400, error(f.fault + in_groups(depth - 1) + " in group \"grp\"")});
            // The same patch aimed at the pool group fgrp, with the empty receiver and sender
            // addressing the pool.
            cases.push_back({"patched floating group: " + what, "POST", "/api/effect_node",
                             patch("", "", "fgrp", inner), 400,
                             error(f.fault + in_groups(depth - 1) + " in group \"fgrp\"")});
        }
    }
    // A valid leaf node, so the depth and count cases fail only for nesting or size.
    const std::string gain = R"({"node_id":"n","type":"gain","gain_db":-3})";
    // Five groups exceed the limit of four. The message names all five, innermost first, from d5
    // to d1.
    const std::string too_deep = error("groups nest at most 4 deep" + in_groups(5));
    // Posted as the only node of a chain.
    cases.push_back({"groups five deep", "POST", "/api/effect_chain", chain_body("[" + nested(5, gain) + "]"), 400,
                     too_deep});
    // The same depth as a floating node in an import.
    cases.push_back({"imported groups five deep", "PUT", "/api/config", imported_floating(nested(5, gain)), 400,
                     too_deep});
    // nested(1, gain) ends in "]}}", the close of d1's node list, of inner and of d1.
    std::string many = nested(1, gain);
    // Each mono node is inserted just before that "]}}", so all 1024 join d1's inner list after n.
    // The chain then holds 1026 nodes counting d1, and the fault is named in group d1.
    for (int i = 0; i < 1024; ++i)
        many.insert(many.size() - 3, R"(,{"node_id":"m)" + std::to_string(i) + R"(","type":"mono"})");
    // Nodes inside groups count toward the 1024 limit, so a single group holding 1025 nodes is
    // refused.
    const std::string too_many = error("a chain holds at most 1024 effect nodes, its groups' included" + in_groups(1));
    // Posted as a chain.
    cases.push_back({"more nodes than a chain holds", "POST", "/api/effect_chain", chain_body("[" + many + "]"), 400,
                     too_many});
    // Imported under kTx.
    cases.push_back({"more nodes than a chain holds, imported", "PUT", "/api/config", imported_chain(many), 400,
                     too_many});
    // A full chain takes no further node from the pool.
    json full = json::array();
    for (int i = 0; i < 1024; ++i) full.push_back({{"node_id", "m" + std::to_string(i)}, {"type", "mono"}});
    // No route takes so long a chain (one message to the receiver could not carry it): it is put
    // into the store directly, so the count is what refuses the node.
    EffectChain full_chain;
    // Receives the parser's error text, printed if the parse fails.
    std::string unread;
    // The parse must succeed: 1024 nodes is within the limit, and the route refusal below depends
    // on that.
    ASSERT_TRUE(parse_effect_chain(full, full_chain, unread)) << unread;
    // Stored under kTx#2, a key no other case touches, so only the pool move below meets it.
    hub_.config.set_effect_chain(kRx, kTx + "#2", full_chain);
    // Confirms the store kept all 1024 nodes before the move is tried.
    ASSERT_EQ(hub_.config.get_effect_chain(kRx, kTx + "#2").nodes.size(), 1024u);
    // Moving f1 in would make 1025 nodes. The message has no group suffix because the chain itself
    // is full. f1 stays in the pool because the move is refused.
    cases.push_back({"a floating node into a full chain", "POST", "/api/floating_fx",
                     R"({"action":"to_chain","node_id":"f1","receiver_uuid":")" + kRx + R"(","sender_uuid":")" + kTx +
                         R"(#2"})",
                     400, error("a chain holds at most 1024 effect nodes, its groups' included")});
    // Four deep is the limit and is accepted. It replaces SetUp's kRx/kTx chain, which the check
    // after the run relies on.
    cases.push_back({"groups four deep", "POST", "/api/effect_chain", chain_body("[" + nested(4, gain) + "]"), 200,
                     R"({"ok":true})"});
    // The accepted case is last, so every refusal before it is compared against SetUp's store.
    run(cases);
    // The chain now starts with the outermost group d1, showing the four-deep chain was stored
    // whole.
    EXPECT_EQ(hub_.config.get_effect_chain(kRx, kTx).nodes.at(0).node_id, "d1") << "four groups deep are taken";
}

// A parameter of another kind than a number: the reader would keep the node's default for it (and
// play "-inf", meant as silence, at unity gain), so every route that takes a chain, a group or a
// node refuses it, naming the parameter and the groups it lies in, in the chain itself and in
// groups one to four deep.
struct WrongKind {
    // Effect type of the node built for this kind; the patch cases pick a chain or pool node of
    // the same type.
    const char* type;
    // The parameter name; it appears in the node, the patch and the message.
    const char* key;
    // JSON text placed raw after the key, e.g. "\"NaN\"" or "[1]".
    std::string value;

    // Example: gain_db with value "\"abc\"" gives {"node_id":"x","type":"gain","gain_db":"abc"}.
    std::string node(const std::string& id) const {
        return R"({"node_id":")" + id + R"(","type":")" + type + R"(",")" + key + "\":" + value + "}";
    }
    // A patch body holding only the wrong-kind member, e.g. {"gain_db":null}.
    std::string patch() const { return std::string("{\"") + key + "\":" + value + "}"; }
    // Example: fault("pg") gives "\"gain_db\" must be a number (node \"pg\")". Group suffixes are
    // added by the callers.
    std::string fault(const std::string& id) const {
        return "\"" + std::string(key) + "\" must be a number (node \"" + id + "\")";
    }
};

// Eight kinds: seven non-number values for gain_db and one text value for delay's time_ms.
std::vector<WrongKind> wrong_kinds() {
    // Returned by value; each test and each load case builds its own list.
    std::vector<WrongKind> kinds;
    // Covers strings that look like numbers, a list, an object, a boolean and null.
    for (const char* value : {R"("NaN")", R"("-inf")", R"("abc")", "[1]", R"({"x":1})", "true", "null"})
        kinds.push_back({"gain", "gain_db", value});
    // A second type and key, so the rule is shown not to be tied to gain.
    kinds.push_back({"delay", "time_ms", R"("x")"});
    // Eight kinds times five depths sets how many cases and chain keys the callers make.
    return kinds;
}

// `node` inside `depth` groups, the outermost named `outer` (with `extra` members), the others "d2" ...
std::string nested_in(int depth, const std::string& node, const std::string& outer, const std::string& extra = "") {
    // At depth 0 there is no group to rename; the caller adds any extra members itself.
    if (depth == 0) return node;
    // d1 is the outermost group and the first node_id in the text.
    std::string out = nested(depth, node);
    // The member text exactly as nested() writes it, including its quotes.
    const std::string d1 = R"("node_id":"d1")";
    // Only the first match is replaced, which is the outermost group. `extra` lands right after
    // its id. Example: nested_in(1, N, "f1", R"(,"pos_x":50)") gives
    // {"node_id":"f1","pos_x":50,"type":"chain_group",...}.
    return out.replace(out.find(d1), d1.size(), R"("node_id":")" + outer + "\"" + extra);
}

// How a fault `depth` groups deep is named when the outermost group is `outer`.
std::string in_groups_of(int depth, const std::string& outer) {
    // The inner groups keep their names d<depth>..d2 and the renamed outermost comes last.
    // Example: in_groups_of(3, "f1") gives ` in group "d3" in group "d2" in group "f1"`.
    return depth == 0 ? "" : in_groups(depth, 2) + " in group \"" + outer + "\"";
}

// Eight kinds, depths 0 to 4 and seven routes give 280 cases, all refused, in one run.
TEST_F(StoredValues, ParametersOfTheWrongKindAreRefusedAtEveryDepth) {
    // Groups and nodes of each kind's type to patch, in a chain of their own and in the pool.
    ASSERT_EQ(hub_.post("/api/effect_chain", R"({"receiver_uuid":")" + kRx + R"(","sender_uuid":")" + kTx +
                                                 R"(#1","chain":[{"node_id":"grp","type":"chain_group"},)"
                                                 R"({"node_id":"pg","type":"gain"},{"node_id":"pd","type":"delay"}]})")
                  .status,
              200);
    // Pool nodes for depth-0 patches of matching type (fg, fd) and a pool group for deeper patches
    // (fgrp), added next to SetUp's f1.
    for (const char* node : {R"({"node_id":"fgrp","type":"chain_group"})", R"({"node_id":"fg","type":"gain"})",
                             R"({"node_id":"fd","type":"delay"})"})
        ASSERT_EQ(hub_.post("/api/floating_fx", std::string(R"({"action":"add","node":)") + node + "}").status, 200);
    // An import whose route holds one chain under kTx made of the given node.
    auto imported_chain = [](const std::string& node) {
        return R"({"version":1,"routes":[{"receiver_uuid":")" + kRx + R"(","effect_chains":{")" + kTx + R"(":[)" +
               node + "]}}]}";
    };
    // An effect_node body carrying any patch text, parsed so it is embedded as JSON rather than as
    // a string.
    auto patch = [](const std::string& receiver, const std::string& key, const std::string& node,
                    const std::string& patch) {
        return json({{"receiver_uuid", receiver}, {"sender_uuid", key}, {"node_id", node}, {"patch", json::parse(patch)}})
            .dump();
    };
    // Collected over every kind and depth, then sent by one run().
    std::vector<Case> cases;
    // Each kind's node is placed at depths 0 to 4.
    for (const WrongKind& k : wrong_kinds()) {
        // Depth 0 puts the bad node straight in the chain; 4 is the deepest nesting the hub
        // accepts.
        for (int depth = 0; depth <= 4; ++depth) {
            // Names the case by key, value and depth, e.g. "gain_db:true in 2 groups".
            const std::string what = std::string(k.key) + ":" + k.value + " in " + std::to_string(depth) + " groups";
            // The bad node is always "x", so non-patch messages name x.
            const std::string node = nested(depth, k.node("x"));
            // Example at depth 1: "\"gain_db\" must be a number (node \"x\") in group \"d1\"".
            const std::string answer = error(k.fault("x") + in_groups(depth));
            // Posted as a chain under kTx; refused, so SetUp's chain stays.
            cases.push_back({"chain, " + what, "POST", "/api/effect_chain", chain_body("[" + node + "]"), 400, answer});
            cases.push_back({"floating node added, " + what, "POST", "/api/floating_fx",
                             R"({"action":"add","node":)" + node + "}", 400, answer});
            // The same node imported inside a route's chain.
            cases.push_back({"imported chain, " + what, "PUT", "/api/config", imported_chain(node), 400, answer});
            // The same node imported as a floating entry.
            cases.push_back({"imported floating node, " + what, "PUT", "/api/config",
                             R"({"version":1,"routes":[],"floating_fx":[)" + node + "]}", 400, answer});
            // A card moved on the canvas: the pool's node sent whole with its new position.
            const std::string moved = depth == 0 ? k.node("f1").insert(1, R"("pos_x":50,)")
                                                 : nested_in(depth, k.node("x"), "f1", R"(,"pos_x":50)");
            // f1 is re-sent as a whole node with a position, as a moved card would be. At depth 0,
            // f1 is itself the bad node; deeper, x is, inside d<depth>..d2 and f1.
            cases.push_back({"floating node moved, " + what, "POST", "/api/floating_fx",
                             R"({"action":"add","node":)" + moved + "}", 400,
                             error((depth == 0 ? k.fault("f1") : k.fault("x")) + in_groups_of(depth, "f1"))});
            // A patch of the node itself, or of the outermost group with the rest as its inner chain.
            const bool gain = std::string(k.type) == "gain";
            // Depth 0 patches pg or pd, which were posted under kTx#1, so the parameter belongs to
            // the node's type. Deeper patches target grp in that chain.
            const std::string chain_node = depth == 0 ? (gain ? "pg" : "pd") : "grp";
            // The pool counterparts: fg or fd at depth 0, fgrp deeper.
            const std::string pool_node = depth == 0 ? (gain ? "fg" : "fd") : "fgrp";
            // Depth 0 sends only the bad member. Deeper, the group's inner chain becomes
            // nested(depth - 1, x).
            const std::string body = depth == 0 ? k.patch()
                                                : json({{"inner", {{"nodes", json::array({json::parse(nested(
                                                                                     depth - 1, k.node("x")))})}}}})
                                                      .dump();
            // The patched group is the outermost: the inner chain holds the groups d1 ... d<depth - 1>.
            auto patched = [&](const std::string& id) {
                // Example at depth 2 for grp: fault("x") + ` in group "d1" in group "grp"`. At
                // depth 0 the patched node is named directly.
                return error(depth == 0 ? k.fault(id) : k.fault("x") + in_groups(depth - 1) + " in group \"" + id + "\"");
            };
            // Addressed under kTx#1, where pg, pd and grp were posted.
            cases.push_back({"chain node patched, " + what, "POST", "/api/effect_node",
                             patch(kRx, kTx + "#1", chain_node, body), 400, patched(chain_node)});
            // Empty receiver and sender address the pool nodes.
            cases.push_back({"floating node patched, " + what, "POST", "/api/effect_node",
                             patch("", "", pool_node, body), 400, patched(pool_node)});
        }
    }
    // All 280 cases are refusals, so run() checks that the store and file never change.
    run(cases);
    // pg is second in the kTx#1 chain. It was posted without a gain_db and still reads 0.0, so no
    // depth-0 gain_db patch reached it.
    EXPECT_EQ(hub_.config.get_effect_chain(kRx, kTx + "#1").nodes.at(1).gain.gain_db, 0.0f);
}

// Other members of a chain or node of another kind than the hub writes them with: each is refused,
// not read as what the node held or as nothing.
TEST_F(StoredValues, MembersOfTheWrongKindAreRefused) {
    // A valid node used in the edge cases, so only the edge member is wrong.
    const std::string gain = R"({"node_id":"n","type":"gain"})";
    // Each case breaks one member's JSON kind, in chains, edges, EQ and multiband bands, patches,
    // groups and imports.
    run({
        {"an edge's output channel as text", "POST", "/api/effect_chain",
         chain_body(R"({"nodes":[)" + gain + R"(],"edges":[{"from":"n","to":"__receiver__","to_channel":"3"}]})"), 400,
         error("\"edges[0].to_channel\" must be an integer within -1..31")},
        {"an edge that is no object", "POST", "/api/effect_chain", chain_body(R"({"nodes":[)" + gain + R"(],"edges":[7]})"),
         400, error("\"edges[0]\" must be an object")},
        {"edges that are no list", "POST", "/api/effect_chain", chain_body(R"({"nodes":[)" + gain + R"(],"edges":{}})"),
         400, error("\"edges\" must be a list")},
        {"nodes that are no list, which would clear the chain", "POST", "/api/effect_chain",
         chain_body(R"({"nodes":5})"), 400, error("\"nodes\" must be a list")},
        {"a node that is no object", "POST", "/api/effect_chain", chain_body("[7]"), 400,
         error("\"nodes[0]\" must be an object")},
        {"an EQ band's q as text", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"eq","type":"parametric_eq","bands":[{},{"q":"1"}]}])"), 400,
         error("\"bands[1].q\" must be a number (node \"eq\")")},
        {"a multiband band's bypass as a number", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"mb","type":"multiband_compressor","bands":[{"bypass":1}]}])"), 400,
         error("\"bands[0].bypass\" must be true or false (node \"mb\")")},
        {"a compressor's ratio as true, read as 1", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"c","type":"compressor","ratio":true}])"), 400,
         error("\"ratio\" must be a number (node \"c\")")},
        {"a canvas position as text", "POST", "/api/floating_fx",
         R"({"action":"add","node":{"node_id":"f2","type":"mono","pos_x":"10"}})", 400,
         error("\"pos_x\" must be a number (node \"f2\")")},
        {"a wiring hint that is no text", "POST", "/api/effect_node",
         R"({"receiver_uuid":"","sender_uuid":"","node_id":"f1","patch":{"pending_sender_uuid":5}})", 400,
         error("\"pending_sender_uuid\" must be a string (node \"f1\")")},
        {"bypassed as text in a patch", "POST", "/api/effect_node", pair_body(R"(,"node_id":"g1","patch":{"bypassed":"no"})"),
         400, error("\"bypassed\" must be true or false (node \"g1\")")},
        {"a group's inner chain as a list", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"grp","type":"chain_group","inner":[]}])"), 400,
         error("\"inner\" must be an object (node \"grp\")")},
        {"an inner chain's nodes that are no list", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"grp","type":"chain_group","inner":{"nodes":{}}}])"), 400,
         error("\"nodes\" must be a list in group \"grp\"")},
        {"an imported chain that is no chain", "PUT", "/api/config",
         R"({"version":1,"routes":[{"receiver_uuid":")" + kRx + R"(","effect_chains":{")" + kTx + R"(":7}}]})", 400,
         error("an effect chain is a list or an object")},
    });
    // g1 from SetUp still holds -6 dB after every refusal in the run.
    EXPECT_EQ(hub_.config.get_effect_chain(kRx, kTx).nodes.at(0).gain.gain_db, -6.0f);
}

// Every number that becomes an integer (an effect node's codes and FFT size, an edge's output
// channel, a tap's channels, a MIDI binding's channel and number, the document's version) is a
// JSON integer within what it is kept in, on every route that takes one and in an import: 2.5,
// 2.0, -1 for a code or 1e19 would be kept as another number (converting a number beyond an
// integer's range is undefined). Each is refused, naming the member, and nothing is stored.
TEST_F(StoredValues, NumbersOfTheWrongKindOrOutOfRangeAreRefused) {
    // A chain of one au_host node with `members` appended, each starting with a comma.
    auto au_host = [](const std::string& members) {
        return chain_body(R"([{"node_id":"au","type":"au_host")" + members + "}]");
    };
    // The unsigned 32-bit range. Each case puts its member name in front of this text.
    const std::string codes = "must be an integer within 0..4294967295 (node \"au\")";
    // An object-form chain with one edge from n to the receiver; `members` adds the edge field
    // under test.
    auto edge = [](const std::string& members) {
        return chain_body(R"({"nodes":[{"node_id":"n","type":"gain"}],"edges":[{"from":"n","to":"__receiver__")" +
                          members + "}]}");
    };
    // An import with no routes; `members` adds the section.
    auto import = [](const std::string& members) { return R"({"version":1,"routes":[])" + members + "}"; };
    // An import whose route holds one chain under kTx made of the given node.
    auto import_chain = [](const std::string& node) {
        return R"({"version":1,"routes":[{"receiver_uuid":")" + kRx + R"(","effect_chains":{")" + kTx + R"(":[)" +
               node + "]}}]}";
    };
    // An unfinished record-node body with one tap on kTx. Each case appends "channel" and the
    // closing "}]}".
    const std::string tap = R"({"node_id":"r1","taps":[{"uuid":")" + kTx + R"(",)";
    // "the largest code" is accepted and stores node au under kTx. "a code in a patch" then
    // patches that au, so the two cases must stay in this order.
    run({
        {"a code of 1e19", "POST", "/api/effect_chain", au_host(R"(,"au_type":1e19)"), 400, error("\"au_type\" " + codes)},
        {"a code of -1", "POST", "/api/effect_chain", au_host(R"(,"au_type":-1)"), 400, error("\"au_type\" " + codes)},
        {"a code of 2.5", "POST", "/api/effect_chain", au_host(R"(,"au_type":2.5)"), 400, error("\"au_type\" " + codes)},
        {"a code of 1e30", "POST", "/api/effect_chain", au_host(R"(,"au_type":1e30)"), 400, error("\"au_type\" " + codes)},
        {"a code of 2^32", "POST", "/api/effect_chain", au_host(R"(,"au_subtype":4294967296)"), 400,
         error("\"au_subtype\" " + codes)},
        {"a code of 2.0", "POST", "/api/effect_chain", au_host(R"(,"au_manufacturer":2.0)"), 400,
         error("\"au_manufacturer\" " + codes)},
        {"the largest code", "POST", "/api/effect_chain", au_host(R"(,"au_type":4294967295)"), 200, R"({"ok":true})"},
        {"a code in a patch", "POST", "/api/effect_node", pair_body(R"(,"node_id":"au","patch":{"au_type":-1})"), 400,
         error("\"au_type\" " + codes)},
        {"a code in the pool", "POST", "/api/floating_fx",
         R"({"action":"add","node":{"node_id":"au","type":"au_host","au_type":2.5}})", 400,
         error("\"au_type\" " + codes)},
        {"an FFT size of 2048.5", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"nr","type":"noise_removal","profile_fft":2048.5}])"), 400,
         error("\"profile_fft\" must be an integer within -2147483648..2147483647 (node \"nr\")")},
        {"an FFT size of 3e9", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"nr","type":"noise_removal","profile_fft":3000000000}])"), 400,
         error("\"profile_fft\" must be an integer within -2147483648..2147483647 (node \"nr\")")},
        {"an output channel of 2.0", "POST", "/api/effect_chain", edge(R"(,"to_channel":2.0)"), 400,
         error("\"edges[0].to_channel\" must be an integer within -1..31")},
        {"an output channel of 2^32 + 3", "POST", "/api/effect_chain", edge(R"(,"to_channel":4294967299)"), 400,
         error("\"edges[0].to_channel\" must be an integer within -1..31")},
        {"an output channel of -2", "POST", "/api/effect_chain", edge(R"(,"to_channel":-2)"), 400,
         error("\"edges[0].to_channel\" must be an integer within -1..31")},
        {"an output pair of 2^30", "POST", "/api/effect_chain", edge(R"(,"to_pair":1073741824)"), 400,
         error("\"edges[0].to_pair\" must be an integer within -1..15")},
        {"a record tap's channel of 2.5", "POST", "/api/record_nodes", tap + R"("channel":2.5}]})", 400,
         error("\"channel\" must be an integer")},
        {"a record tap's channel of 2.0", "POST", "/api/record_nodes", tap + R"("channel":2.0}]})", 400,
         error("\"channel\" must be an integer")},
        {"a tap's channel of 2.0", "POST", "/api/select_channel", pair_body(R"(,"channel":2.0)"), 400,
         error("\"channel\" must be 0..31, or -1 for the whole device")},
        {"a MIDI channel of 2.5", "POST", "/api/midi/bindings", R"({"port":"P","target":"T","channel":2.5})", 400,
         error("\"channel\" must be an integer")},
        {"an imported MIDI channel of 2.5", "PUT", "/api/config",
         import(R"(,"midi_bindings":[{"port":"P","target":"T","channel":2.5}])"), 400,
         error("midi_bindings[0]: 'channel' must be an integer of 32 bits, not 2.5")},
        {"an imported MIDI number of 7.9", "PUT", "/api/config",
         import(R"(,"midi_bindings":[{"port":"P","target":"T","number":7.9}])"), 400,
         error("midi_bindings[0]: 'number' must be an integer of 32 bits, not 7.9")},
        {"an imported MIDI number of 2^32", "PUT", "/api/config",
         import(R"(,"midi_bindings":[{"port":"P","target":"T","number":4294967296}])"), 400,
         error("midi_bindings[0]: 'number' must be an integer of 32 bits, not 4294967296")},
        {"an imported record tap's channel of 2.5", "PUT", "/api/config",
         import(R"(,"record_nodes":[)" + tap + R"("channel":2.5}]}])"), 400,
         error("record_nodes[0]: taps[0]: 'channel' must be an integer of 32 bits, not 2.5")},
        {"an imported code of 1e19", "PUT", "/api/config", import_chain(R"({"node_id":"au","type":"au_host","au_type":1e19})"),
         400, error("\"au_type\" " + codes)},
        {"version 1.5", "PUT", "/api/config", R"({"version":1.5,"routes":[]})", 400, error("unsupported schema version")},
        {"version 1.0", "PUT", "/api/config", R"({"version":1.0,"routes":[]})", 400, error("unsupported schema version")},
        // A member of the wrong kind is named, not only its section.
        {"an imported profile's name of the wrong kind", "PUT", "/api/config",
         import(R"(,"record_profiles":[{"name":5,"base_path":"/b"}])"), 400,
         error("record_profiles[0]: 'name' must be a text, not number")},
    });
    // The value 4294967295 (2^32 - 1) was stored exactly as sent, and no refused case after it
    // changed it.
    EXPECT_EQ(hub_.config.get_effect_chain(kRx, kTx).nodes.at(0).au_host.au_type, 4294967295u);
}

// A JSON text of little but brackets is refused as it is read: copying it would exhaust the stack
// of the thread that serves it.
TEST_F(StoredValues, DeeplyNestedBodiesAreRefused) {
    // A 60000-byte well-formed text nested 30000 levels deep.
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');
    // The parser stops at 64 levels. Every route returns this same message whichever member holds
    // the deep text.
    const std::string nested_too_deep =
        error("invalid JSON: [json.exception.parse_error.101] parse error: nested deeper than 64 levels");
    // The deep text sits inside a group's member, a label's name and an import, so refusal happens
    // while reading and not later.
    run({
        {"a group's inner chain", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"g","type":"chain_group","inner":{"nodes":[],"x":)" + deep + "}}]"), 400,
         nested_too_deep},
        {"a label", "POST", "/api/label", R"({"uuid":")" + kTx + R"(","name":)" + deep + "}", 400, nested_too_deep},
        {"an import", "PUT", "/api/config", R"({"version":1,"routes":[],"x":)" + deep + "}", 400, nested_too_deep},
    });
    // The hub still answers after the three deep bodies.
    EXPECT_EQ(hub_.get("/api/health").status, 200);
}

// An imported document is held to the rules of the routes that edit each of its sections: what a
// route refuses, the import refuses.
TEST_F(StoredValues, ImportedSectionsAreHeldToTheRoutesRules) {
    // An import with no routes; `members` begins with a comma.
    auto document = [](const std::string& members) { return R"({"version":1,"routes":[])" + members + "}"; };
    // An import with one route on kRx; `members` supplies its taps, chains or names.
    auto with_route = [](const std::string& members) {
        return R"({"version":1,"routes":[{"receiver_uuid":")" + kRx + "\"" + members + "}]}";
    };
    // Import message for tap channels. The wording differs from select_channel's.
    const std::string channel_rule = "'channel' and 'out_channel' must be 0..31, or -1";
    // Each case breaks one entry of one section, by key, kind or range, and expects the import
    // refused.
    run({
        {"a label keyed by text that is not a UUID", "PUT", "/api/config", document(R"(,"labels":{"not-a-uuid":"x"})"),
         400, error("labels['not-a-uuid']: its key is not a UUID")},
        {"a label that is no text", "PUT", "/api/config", document(R"(,"labels":{")" + kTx + R"(":7})"), 400,
         error("labels['" + kTx + "']: not a text")},
        {"a name keyed by text that is not a UUID", "PUT", "/api/config",
         document(R"(,"last_known_names":{"nope":"Mic"})"), 400,
         error("last_known_names['nope']: its key is not a UUID")},
        {"levels keyed by text that is not a UUID", "PUT", "/api/config", document(R"(,"node_levels":{"nope":{}})"),
         400, error("node_levels['nope']: its key is not a UUID")},
        {"a source's levels keyed by text that is not a UUID", "PUT", "/api/config",
         document(R"(,"node_levels":{")" + kRx + R"(":{"sources":{"nope":{"gain":1}}}})"), 400,
         error("node_levels['" + kRx + "'].sources['nope']: its key is not a UUID")},
        {"an address that is none", "PUT", "/api/config", document(R"(,"sender_addresses":{")" + kTx + R"(":"x"})"),
         400, error("sender_addresses['" + kTx + "']: not an address and port")},
        {"a tap on channel 99", "PUT", "/api/config",
         with_route(R"(,"taps":[{"sender":")" + kTx + R"(","channel":99}])"), 400, error(channel_rule)},
        {"a tap on channel -5", "PUT", "/api/config",
         with_route(R"(,"taps":[{"sender":")" + kTx + R"(","channel":-5}])"), 400, error(channel_rule)},
        {"a tap on channel \"3\"", "PUT", "/api/config",
         with_route(R"(,"taps":[{"sender":")" + kTx + R"(","channel":"3"}])"), 400, error(channel_rule)},
        {"a tap to output 32", "PUT", "/api/config",
         with_route(R"(,"taps":[{"sender":")" + kTx + R"(","channel":1,"out_channel":32}])"), 400, error(channel_rule)},
        {"a tap without a sender", "PUT", "/api/config", with_route(R"(,"taps":[{"channel":1}])"), 400,
         error("a tap names its 'sender'")},
        {"an older tap on channel 40", "PUT", "/api/config",
         with_route(R"(,"sender_channels":{")" + kTx + R"(":40})"), 400, error("the channel must be 0..31")},
        {"a floating node without an id", "PUT", "/api/config", document(R"(,"floating_fx":[{"type":"mono"}])"), 400,
         error("every effect node needs a \"node_id\"")},
        {"a MIDI binding without a target", "PUT", "/api/config", document(R"(,"midi_bindings":[{"port":"Desk"}])"),
         400, error("midi_bindings[0]: a MIDI binding names its 'port' and 'target'")},
        {"a MIDI port without a name", "PUT", "/api/config", document(R"(,"midi_ports_activated":{"":true})"), 400,
         error("midi_ports_activated['']: it names no port")},
        {"an ignore list that is no text", "PUT", "/api/config", document(R"(,"midi_ignore_list":7)"), 400,
         error("midi_ignore_list: not a text")},
        {"a recording profile without a folder", "PUT", "/api/config",
         document(R"(,"record_profiles":[{"name":"A"}])"), 400,
         error("record_profiles[0]: a recording profile names its 'name' and 'base_path'")},
        {"a record node without an id", "PUT", "/api/config", document(R"(,"record_nodes":[{"label":"A"}])"), 400,
         error("record_nodes[0]: a record node names its 'node_id'")},
        {"a record tap on channel 40", "PUT", "/api/config",
         document(R"(,"record_nodes":[{"node_id":"r1","taps":[{"uuid":")" + kTx + R"(","channel":40}]}])"), 400,
         error("\"channel\" out of range")},
        {"a record tap naming text that is not a UUID", "PUT", "/api/config",
         document(R"(,"record_nodes":[{"node_id":"r1","taps":[{"uuid":"nope"}]}])"), 400,
         error("record node tap 'uuid' is not a valid UUID")},
        // Members of another kind than the store writes them with: read as empty or as the
        // default, a section would be emptied and a member set to what was never sent.
        {"labels that are no object", "PUT", "/api/config", document(R"(,"labels":5)"), 400,
         error("labels: not an object")},
        {"floating nodes that are no list", "PUT", "/api/config", document(R"(,"floating_fx":{})"), 400,
         error("floating_fx: not a list")},
        {"a pin that is no boolean", "PUT", "/api/config", document(R"(,"preferred_leader":"yes")"), 400,
         error("preferred_leader: not true or false")},
        {"a position as text", "PUT", "/api/config", document(R"(,"layout":{")" + kTx + R"(":{"x":"1","y":2}})"), 400,
         error("layout['" + kTx + "']: not an object with numbers 'x' and 'y'")},
        {"a level as text", "PUT", "/api/config", document(R"(,"node_levels":{")" + kRx + R"(":{"gain":"loud"}})"), 400,
         error("node_levels['" + kRx + "']: 'gain' is not a number")},
        {"a source's mute as a number", "PUT", "/api/config",
         document(R"(,"node_levels":{")" + kRx + R"(":{"sources":{")" + kTx + R"(":{"muted":1}}}})"), 400,
         error("node_levels['" + kRx + "'].sources['" + kTx + "']: 'muted' is not true or false")},
        {"a MIDI range as text", "PUT", "/api/config",
         document(R"(,"midi_bindings":[{"port":"P","target":"T","range":"0..1"}])"), 400,
         error("midi_bindings[0]: 'range' must be a list of two numbers, not string")},
        {"a MIDI channel as true", "PUT", "/api/config",
         document(R"(,"midi_bindings":[{"port":"P","target":"T","channel":true}])"), 400,
         error("midi_bindings[0]: 'channel' must be an integer of 32 bits, not boolean")},
        {"a record node's position as true", "PUT", "/api/config",
         document(R"(,"record_nodes":[{"node_id":"r1","pos_x":true}])"), 400,
         error("record_nodes[0]: 'pos_x' must be a number, not boolean")},
        {"record taps that are no list", "PUT", "/api/config", document(R"(,"record_nodes":[{"node_id":"r1","taps":{}}])"),
         400, error("record_nodes[0]: 'taps' must be a list, not object")},
        {"a route's taps that are no list", "PUT", "/api/config", with_route(R"(,"taps":{})"), 400,
         error("'taps' is not an array")},
        {"a route's chains that are no object", "PUT", "/api/config", with_route(R"(,"effect_chains":[])"), 400,
         error("'effect_chains' is not an object")},
        {"a receiver name that is no text", "PUT", "/api/config", with_route(R"(,"receiver_name":5)"), 400,
         error("'receiver_name' is not a string")},
    });
    // A label longer than a card shows is cut, as the label route cuts it.
    const std::string long_label = document(R"(,"labels":{")" + kTx + R"(":")" + std::string(100, 'L') + "\"}");
    // A 100-character label is accepted on import, not refused.
    ASSERT_EQ(hub_.request("PUT", "/api/config", long_label).status, 200);
    // It is stored cut to 64 characters, the same cut as the label route.
    EXPECT_EQ(hub_.config.label(kTx), std::string(64, 'L'));
}

// A body the request does not frame is no body: a route that takes one refuses the request, and
// nothing is stored, whenever its bytes arrive.
TEST_F(StoredValues, BodiesTheRequestDoesNotFrameAreNotTaken) {
    // A valid chain change (g1 to -12 dB); it would be stored if the hub read it.
    const std::string body = chain_body(R"([{"node_id":"g1","type":"gain","gain_db":-12}])");
    // Room for the hex chunk size and its NUL.
    char size[16];
    // Chunk sizes are hexadecimal, so the body length is written with %zx.
    std::snprintf(size, sizeof size, "%zx", body.size());
    // Request line and headers that give no framing; each variant adds its own framing headers and
    // blank line.
    const std::string head = "POST /api/effect_chain HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n";
    // The /api/config text before the raw requests, for the final check that nothing was stored.
    const std::string before = hub_.get("/api/config").body;
    // Two framings the hub must refuse: no length and no chunks, and a Content-Length together
    // with chunked encoding (one chunk then the zero-size end).
    for (const auto& [what, request] : std::vector<std::pair<std::string, std::string>>{
             {"neither a length nor chunks", head + "\r\n" + body},
             {"a length and chunks", head + "Content-Length: " + std::to_string(body.size()) +
                                         "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body +
                                         "\r\n0\r\n\r\n"},
         }) {
        // Labels failures by variant, since both go through the same lines.
        SCOPED_TRACE(what);
        // Sent as raw bytes over a socket so the headers reach the hub exactly as written.
        const RawReply r = exchange(hub_.http_port(), request);
        // Both variants must get a 400 status line.
        EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request") << r.body;
    }
    // Neither variant changed the store.
    EXPECT_EQ(hub_.get("/api/config").body, before) << "nothing stored";
}

// Node ids are required in both chain forms and in an import, with one message.
TEST_F(StoredValues, EffectNodesWithoutAnIdAreRefused) {
    // In the object form the first node has an id and the second does not; the whole chain is
    // still refused.
    run({
        {"bare array", "POST", "/api/effect_chain", chain_body(R"([{"type":"gain","gain_db":-3}])"), 400,
         error("every effect node needs a \"node_id\"")},
        {"object form", "POST", "/api/effect_chain",
         chain_body(R"({"nodes":[{"node_id":"a","type":"gain"},{"type":"pan"}],"edges":[]})"), 400,
         error("every effect node needs a \"node_id\"")},
        {"imported", "PUT", "/api/config",
         R"({"version":1,"routes":[{"receiver_uuid":")" + kRx + R"(","effect_chains":{")" + kTx +
             R"(":[{"type":"mono"}]}}]})",
         400, error("every effect node needs a \"node_id\"")},
    });
}

// A stored file that holds positions no dashboard can draw: they are left out at load, with a line.
TEST(StoredValuesLoad, PositionsOffTheCanvasAreLeftOutAtLoad) {
    // A fresh directory, so the test loads only its own file.
    TempDir dir;
    // The file path inside the directory.
    const std::string path = dir.file("hub.json");
    // Two positions: kRx's far outside the canvas, kTx's exactly on the +100000 edge.
    write_file(path, R"({"version":1,"routes":[],"layout":{")" + kRx + R"(":{"x":1e308,"y":-1e308},")" + kTx +
                         R"(":{"x":100000,"y":5}}})");
    // A new store with no hub around it, so only load() is exercised.
    HubConfig config;
    // Lines the loader prints to stderr are captured for the check below.
    testing::internal::CaptureStderr();
    // load() still succeeds when entries are skipped.
    ASSERT_TRUE(config.load(path));
    // Everything load() printed.
    const std::string printed = testing::internal::GetCapturedStderr();
    // The off-canvas position is dropped.
    EXPECT_EQ(config.all_layout().count(kRx), 0u);
    // The edge value 100000 is kept, so loading uses the same inclusive bound as the route.
    EXPECT_EQ(config.all_layout().at(kTx), (HubConfig::Pos{100000, 5}));
    // The printed line names the skipped key and the reason.
    EXPECT_NE(printed.find("skipped layout['" + kRx + "'] (off the canvas)"), std::string::npos) << printed;
}

// A stored file that holds what the routes now refuse: positions keyed by what names nothing the
// canvas draws, chain keys beyond a node's channels, effect types no receiver runs. Each is left
// out at load with a line, the rest loads, and the file as loaded is kept beside it.
TEST(StoredValuesLoad, KeysAndTypesNothingCanDrawOrPlayAreLeftOutAtLoad) {
    // Fresh directory for this file.
    TempDir dir;
    // The file path inside it.
    const std::string path = dir.file("hub.json");
    // A valid position reused under every layout key.
    const std::string pos = R"({"x":1,"y":2})";
    // A valid chain of one gain node g.
    const std::string gain = R"([{"node_id":"g","type":"gain"}])";
    // The file holds three chains (kTx#99, kTx#3 with an unknown type, and a valid plain kTx),
    // record node r1, pool nodes f1 (unknown type), f2 and f3 (no type), and seven layout keys,
    // among them an upper-case kTx.
    write_file(path, R"({"version":1,"routes":[{"receiver_uuid":")" + kRx + R"(","effect_chains":{")" + kTx + "#99\":" +
                         gain + ",\"" + kTx + R"(#3":[{"node_id":"u","type":"no_such_effect"}],")" + kTx + "\":" + gain +
                         R"(}}],"record_nodes":[{"node_id":"r1"}],"floating_fx":[{"node_id":"f1","type":"no_such_effect"},)"
                         R"({"node_id":"f2","type":"mono"},{"node_id":"f3"}],"layout":{"":)" + pos + ",\"" + kZero + "\":" +
                         pos + ",\"" + std::string(60000, 'k') + "\":" + pos + R"(,"5E5E5E5E-0000-4000-8000-000000000001":)" +
                         pos + ",\"r1\":" + pos + ",\"g\":" + pos + ",\"nope\":" + pos + "}}");
    // A new store, loaded from the file written above.
    HubConfig config;
    // The loader's printed lines are captured.
    testing::internal::CaptureStderr();
    // load() succeeds despite the skipped entries.
    ASSERT_TRUE(config.load(path));
    // Everything load() printed.
    const std::string printed = testing::internal::GetCapturedStderr();

    // Layout as loaded; three of the seven keys should remain.
    const auto layout = config.all_layout();
    // Kept: kTx (from its upper-case key), r1 (a record node) and g (a node of the kept chain).
    EXPECT_EQ(layout.size(), 3u);
    // The upper-case key was folded to kTx's lower-case form.
    EXPECT_EQ(layout.count(kTx), 1u) << "a node's UUID, in lower case";
    // r1 is a record node in the file, so its key names something drawn.
    EXPECT_EQ(layout.count("r1"), 1u) << "a record node";
    // g lives in the kept kTx chain.
    EXPECT_EQ(layout.count("g"), 1u) << "an effect node";
    // The 60000-character key is matched by its first eight characters only.
    for (const char* line : {"skipped layout['']", "skipped layout['00000000-0000-0000-0000-000000000000']",
                             "skipped layout['kkkkkkkk", "skipped layout['nope']"})
        EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
    // Although a 60000-character key was skipped, the output stays under 10000 bytes.
    EXPECT_LT(printed.size(), 10000u) << "a long key is not printed whole";

    // The route on kRx is kept even though two of its chains are dropped.
    const std::optional<Route> route = config.find_route(kRx);
    // The route must exist for the checks below.
    ASSERT_TRUE(route);
    // Of three chains only the plain kTx one remains.
    EXPECT_EQ(route->effect_chains.size(), 1u);
    // The remaining chain is the one under kTx.
    EXPECT_EQ(route->effect_chains.count(kTx), 1u);
    // kTx#99 is dropped for its key.
    EXPECT_NE(printed.find("effect_chains['" + kTx + "#99'] (not SENDER[#channel][@output])"), std::string::npos)
        << printed;
    // kTx#3 is dropped whole for its unknown node type.
    EXPECT_NE(printed.find("effect_chains['" + kTx + "#3'] (an effect node of unknown type \"no_such_effect\")"),
              std::string::npos)
        << printed;

    // Collects the pool's ids in order.
    std::vector<std::string> floating;
    // Ids of the floating nodes as loaded.
    for (const EffectNode& n : config.all_floating_fx()) floating.push_back(n.node_id);
    // f1 is dropped; f3, which has no type, is kept at load although the chain route refuses a
    // node without a type.
    EXPECT_EQ(floating, (std::vector<std::string>{"f2", "f3"})) << "a node written without a type is kept as it was";
    // The line names the floating entry by its index in the file.
    EXPECT_NE(printed.find("floating_fx[0] (an effect node of unknown type \"no_such_effect\")"), std::string::npos)
        << printed;
    // Skipping entries makes load() keep a copy of the file as it was.
    EXPECT_NE(printed.find("the file as loaded is kept as"), std::string::npos) << printed;
}

// Loads `text` from a file of its own; what the store printed.
std::string load_printing(HubConfig& config, const std::string& text, TempDir& dir) {
    // Same file name on each call, so a second call in one directory overwrites the first.
    const std::string path = dir.file("hub.json");
    // Writes the text as given.
    write_file(path, text);
    // Captures stderr for the load.
    testing::internal::CaptureStderr();
    // EXPECT rather than ASSERT, so the captured output is still returned and checked when load()
    // fails.
    EXPECT_TRUE(config.load(path));
    // Returns what load() printed.
    return testing::internal::GetCapturedStderr();
}

// A file that holds chains and floating nodes whose groups break the routes' rules, a few groups
// deep: each is left out at load with a line naming its fault, and the rest loads.
TEST(StoredValuesLoad, NestedGroupsBreakingTheRulesAreLeftOutAtLoad) {
    // A valid leaf node for the kept chain and pool group.
    const std::string gain = R"({"node_id":"n","type":"gain","gain_db":-3})";
    // A valid chain three groups deep under kTx that must load.
    json chains = {{kTx, json::parse("[" + nested(3, gain) + "]")}};
    // A valid pool group four deep, at index 0 of floating_fx.
    json floating = json::array({json::parse(nested(4, gain))});
    // Expected printed lines, two per bad node.
    std::vector<std::string> lines;
    // Numbers the chain keys, which stay at kTx#1..#9, within the 0..31 channels.
    int key = 0;
    // Adds one bad node both as a chain under a new key and as the next floating entry, and
    // records both lines.
    auto add = [&](const std::string& node, const std::string& fault) {
        // Example: the first call uses kTx#1.
        const std::string chain_key = kTx + "#" + std::to_string(++key);
        // The bad node becomes a chain of one under that key.
        chains[chain_key] = json::array({json::parse(node)});
        // The line names the chain by route index and key.
        lines.push_back("skipped routes[0].effect_chains['" + chain_key + "'] (" + fault + ")");
        // The index is read before the push, so it is the position the node will take.
        lines.push_back("skipped floating_fx[" + std::to_string(floating.size()) + "] (" + fault + ")");
        // Pushed after the index was read.
        floating.push_back(json::parse(node));
    };
    // Eight bad nodes from the faults at depths 2 and 3.
    for (const NodeFault& f : node_faults())
        for (int depth : {2, 3}) add(nested(depth, f.node), f.fault + in_groups(depth));
    // A ninth, nested five deep, is over the depth limit.
    add(nested(5, gain), "groups nest at most 4 deep" + in_groups(5));
    // One route on kRx holding the chains, plus the pool.
    const json doc = {{"version", 1},
                      {"routes", json::array({{{"receiver_uuid", kRx}, {"effect_chains", chains}}})},
                      {"floating_fx", floating}};
    // Fresh directory for the file.
    TempDir dir;
    // A new store loaded from the document.
    HubConfig config;
    // Loads the document through a file and returns what was printed.
    const std::string printed = load_printing(config, doc.dump(), dir);

    // Both lines are expected for each bad node.
    for (const std::string& line : lines) EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
    // The 10 KB id appears four times in the file; output under 30000 bytes shows it is not
    // repeated whole.
    EXPECT_LT(printed.size(), 30000u) << "a long id is not printed";
    // The route is kept.
    const std::optional<Route> route = config.find_route(kRx);
    // It must exist for the checks below.
    ASSERT_TRUE(route);
    // Only the valid kTx chain remains.
    EXPECT_EQ(route->effect_chains.size(), 1u);
    // The three-deep valid chain loaded.
    EXPECT_EQ(route->effect_chains.count(kTx), 1u) << "a chain whose groups keep the rules loads";
    // Only the valid four-deep pool group remains.
    ASSERT_EQ(config.all_floating_fx().size(), 1u);
    // Its inner chain loaded exactly as written.
    EXPECT_EQ(config.all_floating_fx()[0].chain_group.inner, floating[0]["inner"]);
}

// A file whose chains and floating nodes hold parameters of the wrong kind, in the chain itself and in
// groups one to four deep: each is left out with a line naming the parameter, once a copy of the
// file as loaded is kept beside it (one copy, however often the file is loaded), and the rest loads.
TEST(StoredValuesLoad, ParametersOfTheWrongKindAreLeftOutAtLoad) {
    // A valid chain at -3 dB that must load.
    json chains = {{kTx, json::parse(R"([{"node_id":"g","type":"gain","gain_db":-3}])")}};
    // A valid pool node f at index 0.
    json floating = json::array({json::parse(R"({"node_id":"f","type":"mono"})")});
    // Expected printed lines, two per bad node.
    std::vector<std::string> lines;
    // Numbers the 40 bad chain keys.
    int key = 0;
    // Eight kinds times depths 0 to 4 give 40 bad nodes.
    for (const WrongKind& k : wrong_kinds()) {
        // Depth 0 is the bad node itself; 4 is the deepest valid nesting.
        for (int depth = 0; depth <= 4; ++depth) {
            // The bad node is x inside `depth` groups.
            const std::string node = nested(depth, k.node("x"));
            // The expected fault text with its group suffix.
            const std::string fault = k.fault("x") + in_groups(depth);
            // Counts from 1 to 40.
            ++key;
            // Keeps keys valid and distinct: key % 32 is the channel, key / 32 the output.
            // Example: 5 gives "#5@0", 32 gives "#0@1", 40 gives "#8@1".
            const std::string chain_key = kTx + "#" + std::to_string(key % 32) + "@" + std::to_string(key / 32);
            // The bad node becomes a chain of one.
            chains[chain_key] = json::array({json::parse(node)});
            // The line names the chain by route index and key.
            lines.push_back("skipped routes[0].effect_chains['" + chain_key + "'] (" + fault + ")");
            // The index is read before the push.
            lines.push_back("skipped floating_fx[" + std::to_string(floating.size()) + "] (" + fault + ")");
            // Then the node joins the pool.
            floating.push_back(json::parse(node));
        }
    }
    // One route with the chains, plus the pool.
    const json doc = {{"version", 1},
                      {"routes", json::array({{{"receiver_uuid", kRx}, {"effect_chains", chains}}})},
                      {"floating_fx", floating}};
    // One directory for both loads, so a copy kept by the first is seen by the second.
    TempDir dir;
    // Loads twice, rewriting the same file, to show repeated loads keep one copy.
    for (int load = 0; load < 2; ++load) {
        // A fresh store per load.
        HubConfig config;
        // Writes the file again and loads it.
        const std::string printed = load_printing(config, doc.dump(), dir);
        // All 80 lines are expected on each load.
        for (const std::string& line : lines)
            EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
        // The copy's path starts with the loaded file's name plus ".broken-".
        EXPECT_NE(printed.find("the file as loaded is kept as " + dir.file("hub.json.broken-")), std::string::npos)
            << printed;
        // The route is kept.
        const std::optional<Route> route = config.find_route(kRx);
        // It must exist for the checks below.
        ASSERT_TRUE(route);
        // Only the valid kTx chain remains.
        EXPECT_EQ(route->effect_chains.size(), 1u);
        // The valid chain kept its -3 dB gain.
        EXPECT_EQ(route->effect_chains.at(kTx).nodes.at(0).gain.gain_db, -3.0f);
        // Only the valid pool node remains.
        ASSERT_EQ(config.all_floating_fx().size(), 1u);
        // It is f.
        EXPECT_EQ(config.all_floating_fx()[0].node_id, "f");
    }
    // Counts files in the directory that start with the copy prefix.
    size_t copies = 0;
    // Walks the directory's entries.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        copies += entry.path().filename().string().rfind("hub.json.broken-", 0) == 0;
    // Two loads left one copy.
    EXPECT_EQ(copies, 1u);
}

// A file of little but brackets is moved aside as damaged, not read into a hub that then falls
// over copying it.
TEST(StoredValuesLoad, ADeeplyNestedFileIsMovedAside) {
    // Fresh directory.
    TempDir dir;
    // A new store.
    HubConfig config;
    // A 200000-byte text nested 100000 deep under "x"; the parser's depth limit refuses it.
    const std::string printed = load_printing(
        config, R"({"version":1,"routes":[],"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}", dir);
    // The parse error is printed.
    EXPECT_NE(printed.find("parse error"), std::string::npos) << printed;
    // The file is moved aside rather than kept with a copy.
    EXPECT_NE(printed.find("moved bad file to"), std::string::npos) << printed;
    // Nothing from it loaded.
    EXPECT_TRUE(config.all_routes().empty());
}

// A file that holds, in every section, an entry the route that edits the section refuses: each is
// left out at load with a line, held as the route would hold it, and the rest loads.
TEST(StoredValuesLoad, EverySectionIsHeldToTheRoutesRulesAtLoad) {
    // kTx in upper case, used as a label key to show keys are folded to lower case at load.
    const std::string upper_tx = "5E5E5E5E-0000-4000-8000-000000000001";
    // One or more bad entries per section next to good ones. The good ones are tap 4, the
    // upper-case and kRx labels, kRx's levels and address, f1, midi binding 1, "Pad", profile B
    // and r2 with its channel-3 tap.
    const json doc = json::parse(R"({"version":1,
        "routes":[{"receiver_uuid":")" + kRx + R"(",
            "taps":[{"sender":")" + kTx + R"(","channel":99},{"sender":")" + kTx + R"(","channel":-5},
                    {"sender":")" + kTx + R"(","channel":"3"},{"channel":1},
                    {"sender":")" + kTx + R"(","channel":2,"out_channel":1}],
            "sender_channels":{")" + kTx + R"(":40}}],
        "labels":{"not-a-uuid":"x",")" + upper_tx + R"(":"Mic",")" + kRx + R"(":")" + std::string(100, 'L') + R"("},
        "last_known_names":{"nope":"a",")" + kTx + R"(":"Mic"},
        "node_levels":{"nope":{"gain":1},
                       ")" + kRx + R"(":{"gain":0.5,"sources":{"nope":{"pan":0},")" + kTx + R"(":{"pan":0.5}}},
                       ")" + kTx + R"(":{"gain":"loud"}},
        "sender_addresses":{"nope":"10.0.0.1:4464",")" + kTx + R"(":"x",")" + kRx + R"(":"10.0.0.2:4464"},
        "floating_fx":[{"type":"mono"},{"node_id":"f1","type":"mono"}],
        "midi_bindings":[{"port":"Desk"},{"port":"Desk","target":"/receiver/x/gain"},
                         {"port":"Desk","target":"/receiver/x/mute","range":"0..1"}],
        "preferred_leader":"yes",
        "layout":{")" + kTx + R"(":{"x":"1","y":2},")" + kRx + R"(":{"x":1,"y":2}},
        "midi_ports_activated":{"":true,"Desk":"yes","Pad":true},
        "midi_ignore_list":7,
        "record_profiles":[{"name":"A"},{"name":"B","base_path":"/b"}],
        "record_nodes":[{"label":"no id"},{"node_id":")" + std::string(129, 'r') + R"("},{"node_id":"r1","pos_x":1e9},
                        {"node_id":"r2","taps":[{"uuid":"nope"},{"uuid":")" + kTx + R"(","channel":40},
                                                {"uuid":")" + kTx + R"(","channel":3}]}]})");
    // Fresh directory.
    TempDir dir;
    // A new store.
    HubConfig config;
    // Loads and returns what was printed.
    const std::string printed = load_printing(config, doc.dump(), dir);
    // At load the tap message is printed in parentheses after the entry.
    const std::string channel_rule = "('channel' and 'out_channel' must be 0..31, or -1)";
    // Each line names the section, key or index and the same reason the import route gives.
    for (const std::string& line : {
             "skipped routes[0].taps[0] " + channel_rule,
             "skipped routes[0].taps[1] " + channel_rule,
             "skipped routes[0].taps[2] " + channel_rule,
             std::string("skipped routes[0].taps[3] (a tap names its 'sender')"),
             "skipped routes[0].sender_channels['" + kTx + "'] (the channel must be 0..31)",
             std::string("skipped labels['not-a-uuid'] (its key is not a UUID)"),
             std::string("skipped last_known_names['nope'] (its key is not a UUID)"),
             std::string("skipped node_levels['nope'] (its key is not a UUID)"),
             "skipped node_levels['" + kRx + "'].sources['nope'] (its key is not a UUID)",
             std::string("skipped sender_addresses['nope'] (its key is not a UUID)"),
             "skipped sender_addresses['" + kTx + "'] (not an address and port)",
             std::string("skipped floating_fx[0] (every effect node needs a \"node_id\")"),
             std::string("skipped midi_bindings[0] (a MIDI binding names its 'port' and 'target')"),
             std::string("skipped midi_bindings[2] ('range' must be a list of two numbers, not string)"),
             std::string("skipped preferred_leader (not true or false)"),
             "skipped layout['" + kTx + "'] (not an object with numbers 'x' and 'y')",
             "skipped node_levels['" + kTx + "'] ('gain' is not a number)",
             std::string("skipped midi_ports_activated[''] (it names no port)"),
             std::string("skipped midi_ports_activated['Desk'] (not true or false)"),
             std::string("skipped midi_ignore_list (not a text)"),
             std::string("skipped record_profiles[0] (a recording profile names its 'name' and 'base_path')"),
             std::string("skipped record_nodes[0] (a record node names its 'node_id')"),
             std::string("skipped record_nodes[1] (\"node_id\" must be at most 128 bytes)"),
             std::string("skipped record_nodes[2] (pos_x and pos_y of a record node must be finite and within"),
             std::string("skipped record_nodes[3].taps['nope'] (record node tap 'uuid' is not a valid UUID)"),
             "skipped record_nodes[3].taps['" + kTx + "'] (\"channel\" out of range)",
         })
        EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
    // Skipped entries make load() keep a copy of the file.
    EXPECT_NE(printed.find("the file as loaded is kept as"), std::string::npos) << printed;

    // Only the fifth tap survives: sender kTx, channel 2, output 1.
    EXPECT_EQ(config.find_route(kRx)->taps, (std::vector<ChannelTap>{{kTx, 2, 1}}));
    // The upper-case key is stored as kTx, and kRx's 100-character label is cut to 64.
    EXPECT_EQ(config.all_labels(), (std::map<std::string, std::string>{{kTx, "Mic"}, {kRx, std::string(64, 'L')}}))
        << "keys as the store holds UUIDs, labels cut as the label route cuts them";
    // The "nope" key is dropped; kTx's name is kept.
    EXPECT_EQ(config.all_last_known_names(), (std::map<std::string, std::string>{{kTx, "Mic"}}));
    // Levels for kRx are kept.
    const std::optional<HubConfig::NodeLevels> levels = config.node_levels(kRx);
    // Needed before reading its sources.
    ASSERT_TRUE(levels);
    // Of two sources only kTx's remains.
    EXPECT_EQ(levels->sources.size(), 1u);
    // The "nope" key is dropped.
    EXPECT_FALSE(config.node_levels("nope"));
    // kTx's entry with a text gain is dropped whole.
    EXPECT_FALSE(config.node_levels(kTx)) << "levels of the wrong kind are left out, not read as unset";
    // The text "yes" is dropped, leaving the pin unset.
    EXPECT_FALSE(config.preferred_leader());
    // kTx's text x is dropped; kRx's position stays.
    EXPECT_EQ(config.all_layout(), (std::map<std::string, HubConfig::Pos>{{kRx, {1, 2}}}));
    // "x" is not an address and port.
    EXPECT_FALSE(config.sender_address(kTx));
    // kRx's address is kept.
    EXPECT_TRUE(config.sender_address(kRx));
    // Only f1; the node with no id is dropped.
    ASSERT_EQ(config.all_floating_fx().size(), 1u);
    // Only binding 1, which has port and target and no bad range.
    EXPECT_EQ(config.all_midi_bindings().size(), 1u);
    // The empty name and "Desk" (a text value) are dropped; "Pad" stays.
    EXPECT_EQ(config.all_midi_port_activations(), (std::map<std::string, bool>{{"Pad", true}}));
    // A number is dropped, leaving the list empty.
    EXPECT_EQ(config.midi_ignore_list(), "");
    // One profile remains.
    ASSERT_EQ(config.all_record_profiles().size(), 1u);
    // B has both name and base_path.
    EXPECT_EQ(config.all_record_profiles()[0].name, "B");
    // One record node remains.
    const std::vector<HubConfig::RecordNode> records = config.all_record_nodes();
    // r1 is dropped for its position; the others for no id or a long id.
    ASSERT_EQ(records.size(), 1u);
    // It is r2.
    EXPECT_EQ(records[0].node_id, "r2");
    // One of r2's three taps is kept.
    ASSERT_EQ(records[0].taps.size(), 1u);
    // It is the tap on channel 3.
    EXPECT_EQ(records[0].taps[0].channel, 3);
}

// A file that holds numbers of the wrong kind or out of range where an integer is kept: each entry
// is left out at load with a line naming it and its member, the file as loaded is kept once, and
// the rest loads.
TEST(StoredValuesLoad, NumbersOfTheWrongKindAreLeftOutAtLoad) {
    // Integer members of the wrong kind or range in chains, edges, the pool, midi bindings, record
    // taps and a profile name, each next to one valid entry.
    const json doc = json::parse(R"({"version":1,
        "routes":[{"receiver_uuid":")" + kRx + R"(","effect_chains":{
            ")" + kTx + R"(":[{"node_id":"au","type":"au_host","au_type":1e19}],
            ")" + kTx + R"(#1":[{"node_id":"nr","type":"noise_removal","profile_fft":2048.5}],
            ")" + kTx + R"(#2":{"nodes":[{"node_id":"g","type":"gain"}],"edges":[{"from":"g","to":"__receiver__","to_channel":2.0}]},
            ")" + kTx + R"(#3":[{"node_id":"kept","type":"au_host","au_type":7}]}}],
        "floating_fx":[{"node_id":"f","type":"au_host","au_subtype":-1}],
        "midi_bindings":[{"port":"P","target":"T","channel":2.5},{"port":"P","target":"T","number":7.9},
                         {"port":"P","target":"T","channel":2,"number":7}],
        "record_nodes":[{"node_id":"r1","taps":[{"uuid":")" + kTx + R"(","channel":2.0}]},{"node_id":"r2"}],
        "record_profiles":[{"name":5,"base_path":"/b"},{"name":"A","base_path":"/a"}]})");
    // Fresh directory.
    TempDir dir;
    // A new store.
    HubConfig config;
    // Loads and returns what was printed.
    const std::string printed = load_printing(config, doc.dump(), dir);
    // The code range without the node suffix; each line adds its own node.
    const std::string codes = "must be an integer within 0..4294967295";
    // Each line names the entry, member and range.
    for (const std::string& line : {
             "skipped routes[0].effect_chains['" + kTx + "'] (\"au_type\" " + codes + " (node \"au\"))",
             "skipped routes[0].effect_chains['" + kTx +
                 "#1'] (\"profile_fft\" must be an integer within -2147483648..2147483647 (node \"nr\"))",
             "skipped routes[0].effect_chains['" + kTx + "#2'] (\"edges[0].to_channel\" must be an integer within -1..31)",
             "skipped floating_fx[0] (\"au_subtype\" " + codes + " (node \"f\"))",
             std::string("skipped midi_bindings[0] ('channel' must be an integer of 32 bits, not 2.5)"),
             std::string("skipped midi_bindings[1] ('number' must be an integer of 32 bits, not 7.9)"),
             std::string("skipped record_nodes[0] (taps[0]: 'channel' must be an integer of 32 bits, not 2.0)"),
             std::string("skipped record_profiles[0] ('name' must be a text, not number)"),
         })
        EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
    // Collects copies by name prefix.
    std::vector<std::string> copies;
    // Walks the directory.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().rfind("hub.json.broken-", 0) == 0) copies.push_back(entry.path().string());
    // One copy was made.
    ASSERT_EQ(copies.size(), 1u) << printed;
    // The copy equals the written text byte for byte, so it is taken before anything is changed.
    EXPECT_EQ(read_file(copies[0]), doc.dump()) << "the file as loaded";

    // The route is kept.
    const std::optional<Route> route = config.find_route(kRx);
    // It must exist.
    ASSERT_TRUE(route);
    // Three chains are dropped; kTx#3 remains.
    ASSERT_EQ(route->effect_chains.size(), 1u);
    // The kept node's code 7 loaded as written.
    EXPECT_EQ(route->effect_chains.begin()->second.nodes.at(0).au_host.au_type, 7u);
    // The single pool node had a code of -1 and was dropped.
    EXPECT_TRUE(config.all_floating_fx().empty());
    // Only binding 2 remains.
    ASSERT_EQ(config.all_midi_bindings().size(), 1u);
    // Its channel loaded as 2.
    EXPECT_EQ(config.all_midi_bindings()[0].channel, 2);
    // Its number loaded as 7.
    EXPECT_EQ(config.all_midi_bindings()[0].number, 7);
    // r1's tap channel 2.0 drops r1 whole.
    ASSERT_EQ(config.all_record_nodes().size(), 1u);
    // r2 remains.
    EXPECT_EQ(config.all_record_nodes()[0].node_id, "r2");
    // One profile remains.
    ASSERT_EQ(config.all_record_profiles().size(), 1u);
    // The profile with a numeric name was dropped; A remains.
    EXPECT_EQ(config.all_record_profiles()[0].name, "A");
}

// Bodies made from a valid one of every storing route by putting odd values in place of each of its
// members (and leaving each out): whatever a route accepts comes back the same from the file.
// Made once: the cases are counted from them as the test program starts, in every run of it.
const json& odd_values() {
    // Nineteen replacement values: huge, fractional, negative, zero, edge and off-canvas numbers,
    // empty, non-UUID, all-zero and upper-case strings, null, a boolean, empty containers and
    // id-less effect nodes. Built once on first use.
    static const json values =
        json::array({1e308, -1e308, 100000.5, -7, 99999, 0, -1, 2.5, "", "nope", "00000000-0000-0000-0000-000000000000",
                     "7A7A7A7A-0000-4000-8000-000000000001", nullptr, true, json::array(), json::object(),
                     json::array({json::object()}), json::parse(R"({"type":"gain","gain_db":30})"),
                     json::parse(R"([{"type":"gain"}])")});
    // Returned by reference; variants() copies a value before assigning it.
    return values;
}

// Of a list, the elements varied.
constexpr size_t kVariedElements = 3;
// The variants a case sends at most (each starts the hub twice, which a sanitizer slows down many
// times): a place with more is split into cases, so that however a sample body grows, each case
// stays within its time.
constexpr size_t kCaseVariants = 500;

// Calls `each` with every body that differs in one place at `value` or, when `deep`, below it: a
// value replaced by an odd one, a member left out.
void variants(json& value, const std::function<void()>& each, bool deep) {
    // The original value, restored after the odd values so every body differs from the base in one
    // place.
    const json kept = value;
    // Replaces the value with each odd value in turn and sends.
    for (const json& odd : odd_values()) {
        // Assigning through the reference edits the root body in place.
        value = odd;
        // The root body is sent as it is now.
        each();
    }
    // Restored before members are removed.
    value = kept;
    // Only objects have members to leave out.
    if (value.is_object()) {
        // Keys are collected first, since erasing while iterating items() would invalidate the
        // iteration.
        std::vector<std::string> keys;
        // Keys in the object's order.
        for (const auto& [k, v] : value.items()) keys.push_back(k);
        // Each member is left out once.
        for (const std::string& k : keys) {
            // Copies the member so it can be restored.
            json member = value[k];
            // Removes it for one send.
            value.erase(k);
            // Sends the body without the member.
            each();
            // Puts it back. nlohmann's default object is a sorted map, so dumping gives the same
            // text as before.
            value[k] = std::move(member);
            // Recursion varies below the member. With `deep` false only odd values and removals at
            // this place are sent.
            if (deep) variants(value[k], each, true);
        }
    } else if (deep && value.is_array()) {
        // In lists, only the first three elements are varied.
        for (size_t i = 0; i < value.size() && i < kVariedElements; ++i) variants(value[i], each, true);
    }
}

// The bodies variants(value, each, true) makes.
size_t variant_count(const json& value) {
    // Must mirror variants() exactly, since add_cases splits places by this count.
    size_t n = odd_values().size();
    // Each member adds one removal plus its own variants.
    if (value.is_object()) {
        // Example: {"a":1} gives 19 + 1 + 19 = 39.
        for (const auto& [k, v] : value.items()) n += 1 + variant_count(v);
    } else if (value.is_array()) {
        // Lists count their first three elements only, as variants() varies them.
        for (size_t i = 0; i < value.size() && i < kVariedElements; ++i) n += variant_count(value[i]);
    }
    // The count for a scalar is 19, the number of odd values.
    return n;
}

// A case: a storing route and the place in its body (a JSON pointer, "" for the whole body) whose
// variants it sends, at and below it or, when the places below have cases of their own, at it
// `alone`. The body as it is goes through in every case.
struct RoundTripCase {
    // Index into fuzz::storing_routes().
    size_t route;
    // A JSON pointer string into the varied body; "" is the whole body.
    std::string place;
    // True when only this place's own odd values and member removals are sent, its children having
    // cases of their own.
    bool alone = false;
};

// Example: "PUT /api/config". The same form keys sample_request_bodies() and the checks in
// varied_body().
std::string key_of(const fuzz::StoringRoute& route) { return std::string(route.method) + " " + route.path; }

// How a case is named where the test's parameter is shown.
void PrintTo(const RoundTripCase& c, std::ostream* out) {
    *out << key_of(fuzz::storing_routes()[c.route]) << c.place << (c.alone ? " alone" : "");
}

// The body of a route's case as it is: a chain in it holds a node of every type.
json sample_body(const std::string& key) {
    // Map from route key to body text.
    const auto bodies = fuzz::sample_request_bodies();
    // Looks up the route's sample body.
    auto found = bodies.find(key);
    // A route with no sample body starts from an empty object.
    return found == bodies.end() ? json::object() : json::parse(found->second);
}

// The body whose variants are sent. Varied are the first nodes of a chain; the others, the same in
// every variant, went through with the body as it is, so the variants carry only the varied ones.
json varied_body(const std::string& key) {
    // A chain of three nodes, matching kVariedElements, so its nodes are exactly the list elements
    // variants() varies.
    const json varied_chain = fuzz::sample_chain(static_cast<uint8_t>(kVariedElements));
    // The import is built around the three-node chain.
    if (key == "PUT /api/config") return json::parse(fuzz::sample_config_text(varied_chain));
    // Other routes start from their sample body.
    json body = sample_body(key);
    // The effect chain route gets the short chain in place of its full sample.
    if (key == "POST /api/effect_chain") body["chain"] = varied_chain;
    // The body variants() will vary.
    return body;
}

// Splits a place into smaller cases until each sends at most kCaseVariants bodies.
void add_cases(std::vector<RoundTripCase>& cases, size_t route, const json& body, const json::json_pointer& at) {
    // The value at the place, read from the varied body.
    const json& value = body.at(at);
    // A scalar cannot be split, so it forms one case whatever its count.
    if (variant_count(value) <= kCaseVariants || !(value.is_object() || value.is_array())) {
        // A single case covering the place and everything below it.
        cases.push_back({route, at.to_string()});
        // Nothing below needs a case of its own.
        return;
    }
    // Too many variants: this case sends only the place's own odd values and member removals.
    cases.push_back({route, at.to_string(), true});
    if (value.is_object()) {
        // Each member gets its own case, split further if needed.
        for (const auto& [k, v] : value.items()) add_cases(cases, route, body, at / k);
    } else {
        // Only the first three elements, as variants() varies them.
        for (size_t i = 0; i < value.size() && i < kVariedElements; ++i) add_cases(cases, route, body, at / i);
    }
}

// A case for every storing route, split where its body varies in more ways than a case sends.
std::vector<RoundTripCase> round_trip_cases() {
    // Built when the suite is instantiated, as the program starts.
    std::vector<RoundTripCase> cases;
    // Every storing route contributes at least one case.
    for (size_t i = 0; i < fuzz::storing_routes().size(); ++i)
        add_cases(cases, i, varied_body(key_of(fuzz::storing_routes()[i])), json::json_pointer());
    // The cases, in route order then place order.
    return cases;
}

// Parameterized by RoundTripCase, so each split place runs as a test of its own.
class StoredValuesRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Sends the sample body and its one-place variants; whatever is accepted must come back from the
// file unchanged.
TEST_P(StoredValuesRoundTrip, WhatTheRouteAcceptsComesBackAfterARestart) {
    // The round-trip helper; a non-empty fault means a body came back differently after a restart.
    fuzz::RoundTrip trip;
    // The route and place for this test.
    const RoundTripCase& c = GetParam();
    // The route's key, used to pick its bodies.
    const std::string key = key_of(fuzz::storing_routes()[c.route]);
    // The full sample body goes first.
    json root = sample_body(key);
    // Counts sends and accepted sends, for the check at the end.
    size_t accepted = 0, sent = 0;
    // Sends the current root, counts 2xx answers as accepted, and expects no fault.
    auto send = [&] {
        // Sends the root as it is at this moment.
        const fuzz::RoundTrip::Result r = trip.send(c.route, root.dump());
        // Counts every send.
        ++sent;
        // Any 2xx counts as accepted.
        if (r.answer.status / 100 == 2) ++accepted;
        // An empty fault means the accepted body survived the restart. The body is printed on
        // failure.
        EXPECT_EQ(r.fault, "") << "body: " << root.dump();
    };
    // The full sample body is sent once.
    send();
    // The place's JSON pointer was computed on the varied body, so the root must be the varied
    // body before at().
    root = varied_body(key);
    // Varies at the place; a case marked alone does not go deeper.
    variants(root.at(json::json_pointer(c.place)), send, !c.alone);
    // Includes the first send of the sample body, so at least one of all the sends must be
    // accepted.
    EXPECT_GT(accepted, 0u) << "of " << sent;
}

// Cases come from round_trip_cases(); the lambda names each one.
INSTANTIATE_TEST_SUITE_P(StoringRoutes, StoredValuesRoundTrip, testing::ValuesIn(round_trip_cases()),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                             // The route for the name.
                             const fuzz::StoringRoute& route = fuzz::storing_routes()[info.param.route];
                             // Example: "PUT" + "/api/config" + "/routes/0" becomes
                             // "PUT_api_config_routes_0" after the replacement below.
                             std::string name = std::string(route.method) + route.path + info.param.place;
                             // Separates an alone case from the full case of the same place.
                             if (info.param.alone) name += "/alone";
                             // gtest names allow only letters, digits and underscores.
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             // The case's name.
                             return name;
                         });

}  // namespace
}  // namespace ks::test
