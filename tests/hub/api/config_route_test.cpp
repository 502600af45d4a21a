// The whole configuration: GET serves the store's document; PUT merges, saves and brings every
// receiver to the new routing and chains, or refuses with the store's reason and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "common/wire/uuid_text.h"
#include "hub/api/api_conventions.h"
#include "hub/hub_chain_push.h"
#include "tests/hub/api/fixture/api_hub.h"
#include "tests/support/read_only_folder.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

const std::string kRx = "7a7a7a7a-0000-4000-8000-000000000001";
const std::string kTx = "5e5e5e5e-0000-4000-8000-000000000001";
const std::string kTx2 = "5e5e5e5e-0000-4000-8000-000000000002";

// One route: kRx plays kTx through a gain node.
json routed_document(double gain_db = -6) {
    return json{{"version", 1},
                {"routes",
                 {{{"receiver_uuid", kRx},
                   {"primary_sender_uuid", kTx},
                   {"effect_chains", {{kTx, {{{"node_id", "g1"}, {"type", "gain"}, {"gain_db", gain_db}}}}}}}}},
                {"labels", {{kTx, "Mic"}}}};
}

EffectChain chain_in(const KSHubEffectsBody& body) {
    EffectChain chain;
    std::string error;
    EXPECT_TRUE(parse_effect_chain(json::parse(body.json), chain, error)) << error;
    return chain;
}

class ConfigRoute : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hub_.add_node(tx_));
        ASSERT_TRUE(hub_.add_node(rx_));
        ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));
        rx_.clear();
    }

    ApiReply put(const std::string& body) const { return hub_.request("PUT", "/api/config", body); }
    std::string stored_text() const { return compact_json(hub_.config.to_json()); }
    bool file_exists() const { return std::filesystem::exists(hub_.config_path()); }

    ApiHub hub_;
    FakeNode tx_{kTx, KSRole::SENDER, "Mic"};
    FakeNode rx_{kRx, KSRole::RECEIVER, "Desk"};
};

TEST_F(ConfigRoute, GetServesTheStoredDocument) {
    hub_.config.set_label(kTx, "Mic");
    hub_.config.add_tap(kRx, kTx, 2, -1);
    std::filesystem::remove(hub_.config_path());
    const ApiReply r = hub_.get("/api/config");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, stored_text());
    EXPECT_EQ(json::parse(r.body)["labels"][kTx], "Mic");
    EXPECT_FALSE(file_exists()) << "a read writes nothing";

    // A standby serves its own copy alike.
    hub_.make_standby();
    EXPECT_EQ(hub_.get("/api/config").body, stored_text());
}

TEST_F(ConfigRoute, RefusedDocumentsChangeNothing) {
    json eight = routed_document();
    eight["routes"][0]["fallback_sender_uuids"] = json::array();
    for (int i = 0; i < 8; ++i) eight["routes"][0]["fallback_sender_uuids"].push_back(kTx2.substr(0, 35) + char('0' + i));
    json seven = eight;
    seven["routes"][0]["fallback_sender_uuids"].erase(7);
    ASSERT_EQ(put(seven.dump()).status, 200) << "seven further senders are allowed";
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 1));  // the last push of that request
    rx_.clear();
    const std::string before = stored_text();
    const std::string file_before = read_file(hub_.config_path());
    const uint32_t generation = hub_.config.generation();

    struct Case {
        std::string body;
        std::string error;  // empty: "invalid JSON: ..."
    } cases[] = {
        {"[]", "root is not an object"},
        {R"({"version":2,"routes":[]})", "unsupported schema version"},
        {R"({"routes":[]})", "missing 'version'"},
        {R"({"version":1})", "missing 'routes'"},
        {eight.dump(), "max 7 fallback senders per route"},
        {R"({"version":1,"routes":[],"record_nodes":[{"node_id":"R","taps":[{"uuid":"Desk"}]}]})",
         "record node tap 'uuid' is not a valid UUID"},
        {R"({"version":1,"routes":[],"record_nodes":[{"node_id":"R","taps":[{"uuid":")" + kRx +
             R"(","kind":"postfx","source_uuid":")" + kTx + R"(0"}]}]})",
         "record node tap 'source_uuid' is not a valid UUID"},
        {"{", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const ApiReply r = put(c.body);
        EXPECT_EQ(r.status, 400);
        if (c.error.empty()) EXPECT_EQ(r.body.rfind(R"({"error":"invalid JSON: )", 0), 0u) << r.body;
        else EXPECT_EQ(r.body, json({{"error", c.error}}).dump());
    }
    // A wrongly typed member is a refusal with the store's reason, never a server error.
    for (const std::string& body : {std::string(R"({"version":1,"routes":[{"receiver_uuid":5}]})"),
                                    std::string(R"({"version":1,"routes":[],"floating_fx":[{"node_id":3}]})")}) {
        const ApiReply r = put(body);
        EXPECT_EQ(r.status, 400) << body << " " << r.body;
        EXPECT_FALSE(json::parse(r.body)["error"].get<std::string>().empty());
    }
    // A body past what a document may be is refused at its head, naming the limit.
    const RawReply past = exchange(hub_.http_port(), "PUT /api/config HTTP/1.1\r\nHost: hub\r\nContent-Length: " +
                                                         std::to_string(kMaxConfigDocumentBytes + 1) + "\r\n\r\n");
    EXPECT_EQ(past.status_line, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(past.body,
              json({{"error", "the body is larger than this request may carry: 16 MiB (16777216 bytes) at most"}}).dump());
    EXPECT_EQ(stored_text(), before);
    EXPECT_EQ(read_file(hub_.config_path()), file_before);
    EXPECT_EQ(hub_.config.generation(), generation);
    EXPECT_EQ(rx_.pushes().size(), 0u);
}

TEST_F(ConfigRoute, PutSavesAndBringsTheReceiverAlong) {
    const uint32_t generation = hub_.config.generation();
    const ApiReply r = put(routed_document().dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, stored_text());
    EXPECT_EQ(hub_.config.generation(), generation + 1);
    EXPECT_EQ(json::parse(read_file(hub_.config_path())), hub_.config.to_json());

    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));
    const auto assignment = rx_.last_assignment();
    ASSERT_TRUE(assignment);
    ASSERT_EQ(assignment->entries.size(), 1u);
    EXPECT_EQ(assignment->entries[0].port, 4464);
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 1));
    const auto effects = rx_.last_effects();
    ASSERT_TRUE(effects);
    EXPECT_EQ(uuid_text_from_packed(effects->sender), kTx);
    const EffectChain chain = chain_in(*effects);
    ASSERT_EQ(chain.nodes.size(), 1u);
    EXPECT_FLOAT_EQ(chain.nodes[0].gain.gain_db, -6.0f);

    // A route that leaves its chains out keeps the stored ones.
    json without_chains = routed_document();
    without_chains["routes"][0].erase("effect_chains");
    const ApiReply again = put(without_chains.dump());
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(json::parse(again.body)["routes"][0]["effect_chains"][kTx]["nodes"][0]["node_id"], "g1");
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 2)) << "every chain is sent again";
}

// A page edits the document it read and writes it back naming the generation it read: once
// another edit was taken in between, the write is refused and the other edit stays; a tag that
// does not name a generation matches none. A write without a tag (an import), or with "*", is
// taken as before.
TEST_F(ConfigRoute, AWriteOfWhatWasReadNeverWritesOverALaterEdit) {
    const auto tag_of = [](const ApiReply& r) {
        std::smatch m;
        return std::regex_search(r.raw.head, m, std::regex("\r\nETag: (\"[0-9]+\")")) ? m[1].str() : std::string();
    };
    const ApiReply read = hub_.get("/api/config");
    const std::string tag = tag_of(read);
    ASSERT_EQ(tag, "\"" + std::to_string(hub_.config.generation()) + "\"") << read.raw.head;
    EXPECT_NE(read.raw.head.find("Access-Control-Expose-Headers: ETag"), std::string::npos) << read.raw.head;

    ASSERT_EQ(hub_.post("/api/label", json{{"uuid", kTx}, {"name", "Another page's"}}.dump()).status, 200);
    const std::string kept = stored_text();
    for (const std::string& stale : {tag, std::string("\"x\""), std::string("W/") + tag,
                                     std::string("\"99999999999\"")}) {
        const ApiReply r = hub_.request("PUT", "/api/config", routed_document().dump(), "If-Match: " + stale + "\r\n");
        EXPECT_EQ(r.status_line, "HTTP/1.1 412 Precondition Failed") << stale;
        EXPECT_EQ(stored_text(), kept) << stale;
    }

    const std::string fresh = tag_of(hub_.get("/api/config"));
    const ApiReply r = hub_.request("PUT", "/api/config", routed_document().dump(), "If-Match: " + fresh + "\r\n");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(hub_.config.label(kTx), "Mic");
    EXPECT_EQ(put(routed_document(-3).dump()).status, 200) << "without a tag";
    EXPECT_EQ(hub_.request("PUT", "/api/config", routed_document(-4).dump(), "If-Match: *\r\n").status, 200);
}

// A document that says when its entries were edited (an export, a copy a hub set aside) never
// replaces unasked an entry this hub edited after the document did: 409 names them, and nothing
// changes. Sent again saying what to do, "keep" keeps this hub's and imports the rest, "replace"
// takes the document's; any other answer is refused.
TEST_F(ConfigRoute, AnImportNamesTheEntriesThisHubEditedLater) {
    ASSERT_EQ(hub_.post("/api/label", json{{"uuid", kTx}, {"name", "Edited here later"}}.dump()).status, 200);
    json older = routed_document();
    older["labels"] = {{kTx, "The copy's"}, {kTx2, "Only in the copy"}};
    older["edited_at"] = 1000;
    older["edit_times"] = {{"labels", {{kTx, 1000}, {kTx2, 1000}}}, {"routes", {{kRx, 1000}}}};
    const std::string before = stored_text();

    const ApiReply asked = put(older.dump());
    EXPECT_EQ(asked.status, 409) << asked.body;
    const json answer = json::parse(asked.body);
    EXPECT_EQ(answer["edited_later"], (json{{"labels", {kTx}}})) << asked.body;
    EXPECT_TRUE(answer["error"].is_string());
    EXPECT_EQ(stored_text(), before) << "nothing of it is imported";

    for (const json& odd : {json("yes"), json(true), json(nullptr)}) {
        json sent = older;
        sent["later_edits"] = odd;
        EXPECT_EQ(put(sent.dump()).status, 400) << odd.dump();
    }

    json keep = older;
    keep["later_edits"] = "keep";
    ASSERT_EQ(put(keep.dump()).status, 200);
    EXPECT_EQ(hub_.config.label(kTx), "Edited here later");
    EXPECT_EQ(hub_.config.label(kTx2), "Only in the copy");
    ASSERT_TRUE(hub_.config.find_route(kRx).has_value());

    json replace = older;
    replace["later_edits"] = "replace";
    ASSERT_EQ(hub_.post("/api/label", json{{"uuid", kTx}, {"name", "Edited here later again"}}.dump()).status, 200);
    ASSERT_EQ(put(replace.dump()).status, 200);
    EXPECT_EQ(hub_.config.label(kTx), "The copy's");
}

TEST_F(ConfigRoute, StandbyRefusesBeforeReading) {
    hub_.make_standby();
    const std::string before = stored_text();
    for (const std::string& body : {routed_document().dump(), std::string("{"), std::string()}) {
        const ApiReply r = put(body);
        EXPECT_EQ(r.status_line, "HTTP/1.1 409 Conflict");
        EXPECT_EQ(r.body, std::string(R"({"error":"this hub is a standby; edit routes on the leader ()") +
                              ApiHub::kLeaderUuid + ")\"}");
    }
    EXPECT_EQ(stored_text(), before);
    EXPECT_FALSE(file_exists());
    // Routing and chains only: the answer to the receiver's register may still bring it the hub
    // list, which now names the leader.
    EXPECT_EQ(rx_.count_of(KSPacketType::HUB_ASSIGNMENT), 0u);
    EXPECT_EQ(rx_.count_of(KSPacketType::HUB_EFFECTS), 0u);
}

TEST_F(ConfigRoute, OtherMethods) {
    for (const char* method : {"POST", "DELETE"}) {
        const ApiReply r = hub_.request(method, "/api/config", routed_document().dump());
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(r.content_type, "text/plain");
        EXPECT_EQ(r.body, "method not allowed");
    }
    EXPECT_TRUE(hub_.config.all_routes().empty());
}

// An import the hub answers other than 200 changes nothing: what the hub holds and serves, the
// file, what the receivers are sent (and what a standby is sent: tests/system/refused_import_test).
// A chain with a hosted plug-in's state of 100 or 250 KiB (within what a state may be, more than
// one message to the receiver carries) is refused with 413 naming what a message carries, as one
// past a section's bound is; a state that one message carries is taken, saved and sent.
TEST_F(ConfigRoute, AnImportAnsweredOtherThan200ChangesNothing) {
    auto with_plugin = [](size_t state_bytes) {
        json doc = routed_document(-3);
        doc["routes"][0]["effect_chains"][kTx].push_back(
            {{"node_id", "vst"}, {"type", "au_host"}, {"state_b64", std::string(state_bytes, 'A')}});
        return doc;
    };
    json routes_past = routed_document(-3);
    for (unsigned i = 1; i <= 256; ++i) {
        char receiver[37];
        std::snprintf(receiver, sizeof receiver, "7a7a7a7a-0000-4000-8000-%012x", 0x100 + i);
        routes_past["routes"].push_back({{"receiver_uuid", receiver}});
    }
    json unknown_type = routed_document(-3);
    unknown_type["routes"][0]["effect_chains"][kTx][0]["type"] = "no_such_effect";
    ASSERT_EQ(put(routed_document().dump()).status, 200);
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 1));
    rx_.clear();
    const std::string before = stored_text();
    const std::string served = hub_.get("/api/config").body;
    const std::string file_before = read_file(hub_.config_path());
    const uint32_t generation = hub_.config.generation();
    const std::string stale = "If-Match: \"" + std::to_string(generation - 1) + "\"\r\n";
    // What one HUB_EFFECTS datagram leaves for the chain's text.
    const size_t carried = hub_wire::kMaxDatagram - kPacketHeaderSize - hub_wire::effects::header_size;
    const std::string message_limit = "; one message to a receiver carries " + std::to_string(carried) + " at most";

    struct Case {
        const char* what;
        std::string body;
        std::string headers;
        int status;
        std::string answer;  // the start of the error text
    } cases[] = {
        {"a plug-in state of 100 KiB", with_plugin(100 * 1024).dump(), "", 413, "effect chain " + kTx + " of " + kRx + " would take "},
        {"a plug-in state of 250 KiB", with_plugin(250 * 1024).dump(), "", 413, "effect chain " + kTx + " of " + kRx + " would take "},
        {"one route past the bound", routes_past.dump(), "", 413, "the configuration keeps at most 256 routes (receivers)"},
        {"an effect of no known type", unknown_type.dump(), "", 400, "\"type\" of effect node \"g1\" must be one of "},
        {"a document read before the last edit", routed_document(-3).dump(), stale, 412,
         "the configuration changed since it was read; read it again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ApiReply r = hub_.request("PUT", "/api/config", c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
        const json answer = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(answer.is_object() && answer.contains("error")) << r.body.substr(0, 300);
        const std::string error = answer["error"].get<std::string>();
        EXPECT_EQ(error.substr(0, c.answer.size()), c.answer);
        if (c.status == 413 && error.rfind("effect chain", 0) == 0) {
            EXPECT_EQ(error.substr(error.size() - std::min(error.size(), message_limit.size())), message_limit) << error;
        }
        EXPECT_EQ(stored_text(), before);
        EXPECT_EQ(hub_.get("/api/config").body, served);
        EXPECT_EQ(read_file(hub_.config_path()), file_before);
        EXPECT_EQ(hub_.config.generation(), generation);
    }
    // A state that one message carries is taken, saved and sent: the receiver's first chain since
    // is that one, so none of the refused ones went out before it.
    const ApiReply taken = put(with_plugin(60 * 1024).dump());
    ASSERT_EQ(taken.status, 200) << taken.body.substr(0, 300);
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 1));
    EXPECT_EQ(rx_.count_of(KSPacketType::HUB_EFFECTS), 1u);
    const EffectChain sent = chain_in(*rx_.last_effects());
    ASSERT_EQ(sent.nodes.size(), 2u);
    EXPECT_EQ(sent.nodes[1].au_host.state_b64.size(), 60u * 1024);
    EXPECT_EQ(json::parse(read_file(hub_.config_path())), hub_.config.to_json());
}

// A chain key whose channel cannot be addressed is kept in the file but never sent as some other
// channel; the answer names it.
// A chain key that breaks the rule is refused like any other route refuses it: nothing is stored,
// saved or sent.
TEST_F(ConfigRoute, MalformedChainKeyIsRefused) {
    json doc = routed_document();
    doc["routes"][0]["effect_chains"][kTx + "#x"] = doc["routes"][0]["effect_chains"][kTx];
    doc["routes"][0]["effect_chains"].erase(kTx);
    const std::string before = stored_text();
    const ApiReply r = put(doc.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, json({{"error", kChainKeyRule}}).dump());
    EXPECT_EQ(stored_text(), before);
    EXPECT_FALSE(file_exists());
    EXPECT_EQ(rx_.count_of(KSPacketType::HUB_ASSIGNMENT) + rx_.count_of(KSPacketType::HUB_EFFECTS), 0u);
}

// A save that fails answers 500 and tells no node; the new configuration stays in memory.
TEST(ConfigRouteSave, FailedSaveAnswers500AndPushesNothing) {
    const bool private_mounts = use_private_mounts();  // before the hub's threads start
    ApiHub hub;
    FakeNode tx(kTx, KSRole::SENDER, "Mic");
    FakeNode rx(kRx, KSRole::RECEIVER, "Desk");
    ASSERT_TRUE(hub.add_node(tx));
    ASSERT_TRUE(hub.add_node(rx));
    ASSERT_TRUE(rx.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));
    rx.clear();
    write_file(hub.config_path(), "{\"version\":1,\"routes\":[]}");
    ReadOnlyFolder locked(hub.dir.path());
    if (!locked.ok()) GTEST_SKIP() << locked.why() << (private_mounts ? "" : " (no private mounts)");

    const ApiReply r = hub.request("PUT", "/api/config", routed_document().dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"failed to write config to disk"})");
    EXPECT_EQ(read_file(hub.config_path()), "{\"version\":1,\"routes\":[]}");
    EXPECT_EQ(hub.get("/api/config").body, compact_json(hub.config.to_json()));
    EXPECT_FALSE(hub.config.find_route(kRx)) << "not made";

    // The next request that saves is the first to reach the receiver.
    locked.release();
    ASSERT_EQ(hub.request("PUT", "/api/config", routed_document(-3).dump()).status, 200);
    ASSERT_TRUE(rx.wait_for(KSPacketType::HUB_EFFECTS, 1));
    ASSERT_EQ(rx.count_of(KSPacketType::HUB_ASSIGNMENT), 1u);
    EXPECT_FLOAT_EQ(chain_in(*rx.last_effects()).nodes[0].gain.gain_db, -3.0f);
    EXPECT_EQ(json::parse(read_file(hub.config_path())), hub.config.to_json());
}

// The request the README's "Two machines" section gives for a route from a shell, continuation
// lines joined, with the two UUIDs put in; an empty method when the section has none.
struct ShellRequest {
    std::string method, path, body;
};

ShellRequest readme_route_request(const std::string& sender, const std::string& receiver) {
    std::string text = read_file(KS_README_PATH);
    const size_t start = text.find("### Two machines");
    if (start == std::string::npos) return {};
    text = std::regex_replace(text.substr(start, text.find("\n### ", start + 1) - start), std::regex("\\\\\n\\s*"), " ");
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(curl -X (\w+) http://[^/\s]+(/\S+)\s+-d '([^']*)')"))) return {};
    std::string body = std::regex_replace(m[3].str(), std::regex("<sender UUID>"), sender);
    body = std::regex_replace(body, std::regex("<receiver UUID>"), receiver);
    return {m[1].str(), m[2].str(), body};
}

const json* receiver_in(const json& status, const std::string& uuid) {
    for (const json& r : status["receivers"])
        if (r["uuid"] == uuid) return &r;
    return nullptr;
}

// What the dashboard draws as a route and clears with "✕ Clear route" is the receiver's primary
// sender. The README's request makes one, and the receiver plays the sender.
TEST_F(ConfigRoute, TheReadmesRouteRequestMakesARoute) {
    const ShellRequest request = readme_route_request(kTx, kRx);
    ASSERT_FALSE(request.method.empty()) << "the README's Two machines section names no route request";
    const ApiReply r = hub_.request(request.method, request.path, request.body);
    ASSERT_EQ(r.status, 200) << request.method << " " << request.path << ": " << r.body;

    const json status = hub_.status();
    const json* receiver = receiver_in(status, kRx);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ((*receiver)["assigned_primary_uuid"], kTx) << request.path << " made no route: " << receiver->dump();
    EXPECT_FALSE(receiver->contains("taps")) << receiver->dump();
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));
    const auto assignment = rx_.last_assignment();
    ASSERT_TRUE(assignment);
    ASSERT_EQ(assignment->entries.size(), 1u);
    EXPECT_EQ(assignment->entries[0].port, 4464);
}

// A channel request with only the two UUIDs is a tap of the whole sender beside the route, never
// the route: the receiver plays the sender, and its route still names no sender.
TEST_F(ConfigRoute, SelectChannelWithTwoUuidsIsATapBesideTheRoute) {
    const ApiReply r = hub_.post("/api/select_channel", json{{"receiver_uuid", kRx}, {"sender_uuid", kTx}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const json status = hub_.status();
    const json* receiver = receiver_in(status, kRx);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ((*receiver)["assigned_primary_uuid"], "");
    EXPECT_EQ((*receiver)["assigned_fallbacks"], json::array());
    EXPECT_EQ((*receiver)["taps"], json::parse(R"([{"channel":-1,"out_channel":-1,"sender":")" + kTx + R"("}])"));
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));
    ASSERT_EQ(rx_.last_assignment()->entries.size(), 1u);
}

}  // namespace
}  // namespace ks::test
