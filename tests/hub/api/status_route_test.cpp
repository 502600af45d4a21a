// "/api/status": the document's exact form, every member of a node heard over UDP, placeholders
// for the nodes routes name, the election block and text that arrives broken.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "common/wire/applied_digest.h"
#include "common/wire/uuid_text.h"
#include "effects/effect_chain.h"
#include "tests/hub/api/fixture/api_hub.h"
#include "tests/support/other_machine.h"

namespace ks::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kSender = "5e5e5e5e-0000-4000-8000-000000000001";
const std::string kSender2 = "5e5e5e5e-0000-4000-8000-000000000002";
const std::string kReceiver = "7a7a7a7a-0000-4000-8000-000000000001";
const std::string kAbsentRx = "7a7a7a7a-0000-4000-8000-0000000000aa";
const std::string kAbsentRx2 = "7a7a7a7a-0000-4000-8000-0000000000bb";
const std::string kAbsentTx = "5e5e5e5e-0000-4000-8000-0000000000cc";

EffectChain gain_chain(const std::string& id, double db) {
    EffectChain chain;
    std::string error;
    EXPECT_TRUE(parse_effect_chain(json::array({{{"node_id", id}, {"type", "gain"}, {"gain_db", db}}}), chain, error))
        << error;
    return chain;
}

json chain_json(const EffectChain& chain) {
    json j;
    chain.to_json(j);
    return j;
}

TEST(StatusRoute, EmptyHubAnswersTheBareDocument) {
    ApiHub hub(ApiHub::manual_clock);
    hub.advance(5999ms);
    const ApiReply r = hub.get("/api/status");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.content_type, "application/json");
    const int64_t leads_since = hub.ha.leads_since();  // when it came to claim the lead: at its first look
    EXPECT_GT(leads_since, 0);
    EXPECT_EQ(r.body, R"({"floating_fx":[],"hub":{"config_path":")" + hub.config_path() +
                          R"(","ha":{"config_gen":1,"hubs":[],"leader":")" + ApiHub::kHubUuid +
                          R"(","leads_since":)" + std::to_string(leads_since) +
                          R"(,"peers":0,"role":"leader"},"hostname":"testhub","uptime_s":5,"uuid":")" +
                          ApiHub::kHubUuid + R"("},"labels":{},"layout":{},"node_levels":{},"receivers":[],"record_nodes":[],"senders":[]})");
}

TEST(StatusRoute, EveryMethodGetsTheSameDocument) {
    ApiHub hub(ApiHub::manual_clock);
    const std::string body = hub.get("/api/status").body;
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
        const ApiReply r = hub.request(method, "/api/status", "not json at all");
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.body, body) << method;
    }
}

// A sender and a receiver register and report over UDP; the document shows every member.
TEST(StatusRoute, NodesAsTheyReported) {
    ApiHub hub(ApiHub::manual_clock);
    FakeNode tx(kSender, KSRole::SENDER, "Stage Mic");
    tx.registration().aac_available = true;
    tx.registration().fs_port = 4500;
    FakeNode rx(kReceiver, KSRole::RECEIVER, "");
    rx.registration().hostname = "desk-pc";
    rx.registration().node_port = 5000;
    ASSERT_TRUE(hub.add_node(tx));
    ASSERT_TRUE(hub.add_node(rx));

    KSHubStatusBody ts;
    ts.state = 2;
    ts.gain = 0x2000;
    ts.sample_rate = 48000;
    ts.channels = 2;
    ts.peak_l = 32767;
    ts.selected_device = 1;
    ts.packets_rx = 7;
    ts.free_disk_bytes = 123456789012;
    ASSERT_TRUE(tx.send_status(ts));
    ASSERT_TRUE(tx.send_devices({"", 1, {{"USB Mic", 1, false}, {"Line In", 2, true}}}));
    ASSERT_TRUE(tx.send_channels({"", {{32767, 0, "L"}, {0, 1, "R"}}, {}}));

    KSHubStatusBody rs;
    rs.state = 9;
    rs.sample_rate = 44100;
    rs.channels = 2;
    rs.peer_ip = "127.0.0.1";
    rs.peer_port = 4464;
    rs.muted = true;
    rs.device_lost = true;
    rs.packets_lost = 3;
    ASSERT_TRUE(rx.send_status(rs));
    KSHubSourcesBody src;
    src.entries.push_back({pack_uuid(kSender), 0x4000, false, 32767, 0, 2, 0});
    src.entries.push_back({pack_uuid(kSender2), 0x7fff, true, 0, 0, 0, 0xffff});
    ASSERT_TRUE(rx.send_sources(src));
    ASSERT_TRUE(rx.send_devices({"", 255, {{"Speakers", 2, true}}}));

    Route route;
    route.receiver_uuid = kReceiver;
    route.primary_sender_uuid = kSender;
    route.fallback_sender_uuids = {kSender2};
    route.taps = {{kSender, 1, -1}};
    route.effect_chains[kSender] = gain_chain("g1", -6);
    hub.config.put_route(route);
    hub.config.set_label(kSender, "Lead vocal");

    ASSERT_TRUE(hub.wait_for_record(kSender, [](const EndpointRecord& r) { return !r.channels_detail.empty(); }));
    ASSERT_TRUE(hub.wait_for_record(kReceiver, [](const EndpointRecord& r) { return !r.devices.empty(); }));
    ASSERT_TRUE(hub.wait_for_record(kSender, [](const EndpointRecord& r) { return r.devices.size() == 2; }));
    ASSERT_TRUE(hub.wait_for_record(kReceiver, [](const EndpointRecord& r) { return r.sources.size() == 2; }));
    hub.advance(1234ms);

    const ApiReply reply = hub.get("/api/status");
    const json doc = json::parse(reply.body);
    ASSERT_EQ(doc["senders"].size(), 2u);  // the heard sender, then the fallback's placeholder
    const json expected_sender = {
        {"uuid", kSender}, {"name", "Stage Mic"}, {"label", "Lead vocal"}, {"hostname", "fakehost"},
        {"ip", "127.0.0.1"}, {"port", 4464}, {"sample_rate", 48000}, {"channels", 2}, {"state", "streaming"},
        {"current_peer_ip", ""}, {"current_peer_port", 0}, {"peak_l", 1.0}, {"peak_r", 0.0}, {"muted", false},
        {"gain", 0.5}, {"packets_rx", 7}, {"packets_lost", 0}, {"free_disk_bytes", 123456789012ull}, {"file_browser", true},
        {"last_seen_ms_ago", 1234}, {"role", "sender"}, {"uuid_collision", false}, {"uuid_collision_other_ip", ""},
        {"input_devices",
         {{{"channels", 1}, {"is_default", false}, {"name", "USB Mic"}},
          {{"channels", 2}, {"is_default", true}, {"name", "Line In"}}}},
        {"selected_device_index", 1},
        {"channels_detail",
         {{{"index", 0}, {"is_output", false}, {"label", "L"}, {"peak", 1.0}},
          {{"index", 1}, {"is_output", false}, {"label", "R"}, {"peak", 0.0}}}},
        {"aac_url", "http://127.0.0.1:5464/stream.aac"}};
    EXPECT_EQ(doc["senders"][0], expected_sender) << doc["senders"][0].dump();

    ASSERT_EQ(doc["receivers"].size(), 1u);
    const json expected_receiver = {
        {"uuid", kReceiver}, {"name", "desk-pc"}, {"hostname", "desk-pc"}, {"ip", "127.0.0.1"}, {"port", 5000},
        {"sample_rate", 44100}, {"channels", 2}, {"state", "unknown"}, {"current_peer_ip", "127.0.0.1"},
        {"current_peer_port", 4464}, {"peak_l", 0.0}, {"peak_r", 0.0}, {"muted", true}, {"gain", 1.0},
        {"packets_rx", 0}, {"packets_lost", 3}, {"free_disk_bytes", 0}, {"file_browser", false}, {"last_seen_ms_ago", 1234},
        {"role", "receiver"}, {"uuid_collision", false}, {"uuid_collision_other_ip", ""},
        {"assigned_primary_uuid", kSender}, {"assigned_fallbacks", {kSender2}},
        {"taps", {{{"channel", 1}, {"out_channel", -1}, {"sender", kSender}}}},
        {"output_devices", {{{"channels", 2}, {"is_default", true}, {"name", "Speakers"}}}},
        {"selected_device_index", -1}, {"device_lost", true},
        {"sources",
         {{{"source_uuid", kSender}, {"gain", 1.0}, {"muted", false}, {"peak_l", 1.0}, {"peak_r", 0.0},
           {"state", "stale"}, {"pan", -1.0}},
          {{"source_uuid", kSender2}, {"gain", 1.99993896484375}, {"muted", true}, {"peak_l", 0.0}, {"peak_r", 0.0},
           {"state", "active"}, {"pan", 0.999969482421875}}}},
        {"effect_chains", {{kSender, chain_json(gain_chain("g1", -6))}}}};
    EXPECT_EQ(doc["receivers"][0], expected_receiver) << doc["receivers"][0].dump();

    // The texts of the numbers, as a browser reads them.
    for (const char* text : {R"("gain":0.5,)", R"("gain":1.0,)", R"("gain":1.99993896484375,)", R"("pan":-1.0,)",
                             R"("pan":0.999969482421875,)", R"("out_channel":-1,)", R"("peak_r":0.0,)"})
        EXPECT_NE(reply.body.find(text), std::string::npos) << text;
}

// A hub that has heard one receiver, "Desk", and what its status route shows of it.
class StatusRouteOneReceiver : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(hub_.add_node(rx_)); }

    // The receiver in the status document once the hub holds its status `rs` (`held` tells).
    json shown_after(const KSHubStatusBody& rs, const std::function<bool(const EndpointRecord&)>& held) {
        EXPECT_TRUE(rx_.send_status(rs));
        EXPECT_TRUE(hub_.wait_for_record(kReceiver, held));
        return hub_.status()["receivers"][0];
    }

    ApiHub hub_{ApiHub::manual_clock};
    FakeNode rx_{kReceiver, KSRole::RECEIVER, "Desk"};
};

// A receiver whose fader is at the bottom shows gain 0, not the unity of a node that reports no gain.
TEST_F(StatusRouteOneReceiver, AFaderAtTheBottomShowsGainZero) {
    for (const bool reported : {true, false}) {
        KSHubStatusBody rs;
        rs.gain = 0;
        rs.gain_reported = reported;
        rs.sample_rate = reported ? 48000 : 44100;  // tells this status from the one before
        const json shown = shown_after(rs, [&](const EndpointRecord& r) { return r.sample_rate == rs.sample_rate; });
        EXPECT_EQ(shown["gain"], reported ? 0.0 : 1.0) << "gain reported: " << reported;
    }
}

// A node's failed recordings appear as it reported them, and only while it reports any.
TEST_F(StatusRouteOneReceiver, RecordFailuresAsTheNodeReportsThem) {
    KSHubStatusBody rs;
    rs.record_failures = {{"/rec/take1/Desk_mix_1.wav", "mix", "stopped: No space left on device"}};
    EXPECT_EQ(shown_after(rs, [](const EndpointRecord& r) { return !r.record_failures.empty(); })["record_failures"],
              json::parse(R"([{"path":"/rec/take1/Desk_mix_1.wav","reason":"stopped: No space left on device",)"
                          R"("tap":"mix"}])"));
    rs.record_failures.clear();
    EXPECT_FALSE(shown_after(rs, [](const EndpointRecord& r) { return r.record_failures.empty(); })
                     .contains("record_failures"));
}

// A receiver that gets no audio from a sender it subscribes to (state 1) says which, and only then.
TEST_F(StatusRouteOneReceiver, AReceiverNamesTheSenderWhoseAudioDoesNotArrive) {
    struct Case {
        uint8_t state;
        std::string peer_ip;
        json expected;  // the state's text, then no_audio_from (null: absent)
    };
    for (const Case& c : {Case{1, "10.0.0.5", {"connecting", "10.0.0.5:4464"}}, Case{2, "10.0.0.5", {"streaming", nullptr}},
                          Case{1, "", {"connecting", nullptr}}, Case{0, "", {"idle", nullptr}}}) {
        KSHubStatusBody rs;
        rs.state = c.state;
        rs.peer_ip = c.peer_ip;
        rs.peer_port = c.peer_ip.empty() ? 0 : 4464;
        const json receiver = shown_after(
            rs, [&](const EndpointRecord& r) { return r.state == c.state && r.peer_ip == c.peer_ip; });
        EXPECT_EQ((json{receiver["state"], receiver.contains("no_audio_from") ? receiver["no_audio_from"] : json()}),
                  c.expected)
            << receiver.dump();
    }
}

TEST(StatusRoute, AacUrlNeedsThePortAndAnAddress) {
    ApiHub hub(ApiHub::manual_clock);
    KSHubRegisterBody b;
    b.uuid = kSender;
    b.aac_available = true;
    b.node_port = 4464;
    hub.inventory.upsert_register(b, "10.0.0.5", 40000);
    b.uuid = kSender2;
    b.node_port = 0;
    hub.inventory.upsert_register(b, "10.0.0.6", 40000);
    const json doc = hub.status();
    ASSERT_EQ(doc["senders"].size(), 2u);
    for (const json& s : doc["senders"]) {
        if (s["uuid"] == kSender) EXPECT_EQ(s["aac_url"], "http://10.0.0.5:5464/stream.aac");
        else EXPECT_FALSE(s.contains("aac_url")) << s.dump();
    }
}

TEST(StatusRoute, PlaceholdersForNodesTheRoutesName) {
    ApiHub hub(ApiHub::manual_clock);
    FakeNode rx(kReceiver, KSRole::RECEIVER, "Desk");
    ASSERT_TRUE(hub.add_node(rx));
    // kAbsentRx has a label; kAbsentRx2 only a last known name; kAbsentTx neither and is named by
    // two routes; kReceiver is heard as a receiver but a route names it as a sender.
    Route a;
    a.receiver_uuid = kAbsentRx;
    a.primary_sender_uuid = kAbsentTx;
    a.effect_chains[kAbsentTx] = gain_chain("g", 3);
    Route b;
    b.receiver_uuid = kAbsentRx2;
    b.fallback_sender_uuids = {kReceiver, kAbsentTx};
    Route c;
    c.receiver_uuid = kReceiver;
    hub.config.put_route(a);
    hub.config.put_route(b);
    hub.config.put_route(c);
    hub.config.set_label(kAbsentRx, "Booth");
    hub.config.touch_last_known_name(kAbsentRx2, "Old Desk");

    const json doc = hub.status();
    ASSERT_EQ(doc["receivers"].size(), 3u);
    EXPECT_EQ(doc["receivers"][0]["uuid"], kReceiver);
    EXPECT_FALSE(doc["receivers"][0].contains("placeholder"));
    EXPECT_EQ(doc["receivers"][0]["assigned_primary_uuid"], "");
    EXPECT_EQ(doc["receivers"][0]["assigned_fallbacks"], json::array());
    EXPECT_FALSE(doc["receivers"][0].contains("taps"));
    EXPECT_FALSE(doc["receivers"][0].contains("effect_chains"));

    const json absent_rx = {{"uuid", kAbsentRx}, {"name", "Booth"}, {"label", "Booth"}, {"hostname", ""},
                            {"ip", ""}, {"port", 0}, {"sample_rate", 0}, {"channels", 0}, {"state", "absent"},
                            {"placeholder", true}, {"peak_l", 0.0}, {"peak_r", 0.0}, {"muted", false},
                            {"packets_rx", 0}, {"packets_lost", 0}, {"last_seen_ms_ago", -1}, {"role", "receiver"},
                            {"uuid_collision", false}, {"uuid_collision_other_ip", ""},
                            {"assigned_primary_uuid", kAbsentTx}, {"assigned_fallbacks", json::array()},
                            {"output_devices", json::array()}, {"selected_device_index", -1},
                            {"sources", json::array()}, {"gain", 1.0},
                            {"effect_chains", {{kAbsentTx, chain_json(gain_chain("g", 3))}}}};
    EXPECT_EQ(doc["receivers"][1], absent_rx) << doc["receivers"][1].dump();
    EXPECT_EQ(doc["receivers"][2]["name"], "Old Desk");
    EXPECT_EQ(doc["receivers"][2]["label"], "");
    EXPECT_FALSE(doc["receivers"][2].contains("effect_chains"));

    ASSERT_EQ(doc["senders"].size(), 2u);
    const json absent_tx = {{"uuid", kAbsentTx}, {"name", "(unknown sender)"}, {"label", ""}, {"hostname", ""},
                            {"ip", ""}, {"port", 0}, {"sample_rate", 0}, {"channels", 0}, {"state", "absent"},
                            {"placeholder", true}, {"peak_l", 0.0}, {"peak_r", 0.0}, {"muted", false},
                            {"packets_rx", 0}, {"packets_lost", 0}, {"last_seen_ms_ago", -1}, {"role", "sender"},
                            {"uuid_collision", false}, {"uuid_collision_other_ip", ""}};
    EXPECT_EQ(doc["senders"][0], absent_tx) << doc["senders"][0].dump();
    EXPECT_EQ(doc["senders"][1]["uuid"], kReceiver);
    EXPECT_EQ(doc["senders"][1]["name"], "Desk");  // its last known name, from its register
    EXPECT_EQ(doc["senders"][1]["role"], "sender");
}

TEST(StatusRoute, ConfigurationSections) {
    ApiHub hub(ApiHub::manual_clock);
    hub.config.set_label(kSender, "Vox");
    hub.config.set_layout(kSender, 10, -2.5);
    EffectNode fx;
    fx.node_id = "float1";
    fx.type = effect_type::gain;
    hub.config.put_floating_fx(fx);
    HubConfig::RecordNode rn;
    rn.node_id = "rec1";
    rn.pos_x = 1.5;
    rn.taps.push_back({kSender, 0, -1, "postfx", kSender2, "g1", ""});
    hub.config.put_record_node(rn);

    const ApiReply reply = hub.get("/api/status");
    const json doc = json::parse(reply.body);
    EXPECT_EQ(doc["labels"], json({{kSender, "Vox"}}));
    EXPECT_EQ(doc["layout"], json({{kSender, {{"x", 10.0}, {"y", -2.5}}}}));
    EXPECT_NE(reply.body.find(R"({"x":10.0,"y":-2.5})"), std::string::npos) << reply.body;
    json fx_json;
    fx.to_json(fx_json);
    EXPECT_EQ(doc["floating_fx"], json::array({fx_json}));
    EXPECT_EQ(doc["record_nodes"],
              json::array({{{"node_id", "rec1"},
                            {"pos_x", 1.5},
                            {"pos_y", 0.0},
                            {"label", ""},
                            {"session", ""},
                            {"base_path", ""},
                            {"taps",
                             {{{"uuid", kSender},
                               {"channel", 0},
                               {"out_channel", -1},
                               {"kind", "postfx"},
                               {"source_uuid", kSender2},
                               {"fx_node_id", "g1"}}}}}}));
}

TEST(StatusRoute, StandbyNamesItsLeader) {
    ApiHub hub(ApiHub::manual_clock);
    hub.make_standby("192.168.1.10", 4465);
    const json ha = hub.status()["hub"]["ha"];
    EXPECT_EQ(ha, json({{"role", "standby"},
                        {"leader", ApiHub::kLeaderUuid},
                        {"peers", 1},
                        {"config_gen", 1},
                        {"hubs", json::array({{{"address", "192.168.1.10:4465"},
                                               {"claim_discounted", false},
                                               {"claims_lead", true},
                                               {"heard", true},
                                               {"hears_this_hub", true},
                                               {"uuid", ApiHub::kLeaderUuid}}})},
                        {"leader_url", "http://192.168.1.10:4466"}}));
}

// A leader whose dashboard is not one port above its control port names its HTTP port in its hello.
TEST(StatusRoute, StandbyLinksTheLeadersOwnHttpPort) {
    ApiHub hub(ApiHub::manual_clock);
    sockaddr_in addr{};
    ASSERT_TRUE(make_ipv4_address("192.168.1.10", 4465, addr));
    hub.ha.add_configured_hub(addr);
    KSHubHelloBody hello;
    hello.uuid = ApiHub::kLeaderUuid;
    hello.leader = true;
    hello.config_gen = hub.config.generation() + 100;
    hello.http_port = 8080;
    ASSERT_TRUE(hub.ha.note_peer(hello, addr));
    ASSERT_FALSE(hub.ha.is_leader());
    EXPECT_EQ(hub.status()["hub"]["ha"]["leader_url"], "http://192.168.1.10:8080");
}

// Names arrive in fixed-size fields, cut anywhere; one bad byte must not cost the whole document.
TEST(StatusRoute, BrokenTextNeverFailsTheDocument) {
    ApiHub hub(ApiHub::manual_clock);
    FakeNode broken(kSender, KSRole::SENDER, "Mic \xff");
    FakeNode cut(kSender2, KSRole::SENDER, std::string(95, 'a') + "\xc3\xa9");  // 97 bytes into 96
    ASSERT_TRUE(hub.add_node(broken));
    ASSERT_TRUE(hub.add_node(cut));
    const json doc = hub.status();
    ASSERT_EQ(doc["senders"].size(), 2u);
    std::set<std::string> names;
    for (const json& s : doc["senders"]) names.insert(s["name"].get<std::string>());
    EXPECT_TRUE(names.count("Mic \xef\xbf\xbd")) << doc["senders"].dump();
    EXPECT_TRUE(names.count(std::string(95, 'a') + "\xef\xbf\xbd")) << doc["senders"].dump();

    // Text that reaches the document without passing a cleaning step is replaced on the way out.
    HubApi api = hub.api;
    api.host = "studio\xfe";
    EXPECT_EQ(json::parse(status_document(api))["hub"]["hostname"], "studio\xef\xbf\xbd");
}

// A browser on another machine: the hub serves it on every interface; the nodes heard on loopback
// (started beside the hub) are shown at the hub's address as that browser reaches it, so its
// listen links and addresses lead to this machine and not to the browser's own.
TEST(StatusRoute, BrowserOnAnotherMachineSeesReachableAddresses) {
    OtherMachine far("10.9.0.1", "10.9.0.2");
    if (!far.problem().empty()) GTEST_SKIP() << far.problem();
    ApiHub hub(ApiHub::manual_clock);
    KSHubRegisterBody b;
    b.uuid = kSender;
    b.aac_available = true;
    b.node_port = 4464;
    hub.inventory.upsert_register(b, "127.0.0.1", 40000);
    b.uuid = kSender2;
    hub.inventory.upsert_register(b, "10.9.0.2", 40000);  // a node on the far machine itself
    HttpServer everywhere;  // the program's server listens on every interface
    register_hub_routes(everywhere, hub.api);
    ASSERT_TRUE(everywhere.start(0, ""));

    auto senders_seen = [](const RawReply& reply) {
        std::map<std::string, json> by_uuid;
        const json doc = json::parse(reply.body, nullptr, false);
        if (!doc.is_discarded())
            for (const json& s : doc["senders"]) by_uuid[s["uuid"].get<std::string>()] = s;
        return by_uuid;
    };
    RawReply remote;
    far.run_inside([&] { remote = exchange_at("10.9.0.1", everywhere.port(), request("GET", "/api/status")); });
    auto seen = senders_seen(remote);
    ASSERT_EQ(seen.size(), 2u) << remote.raw;
    EXPECT_EQ(seen[kSender]["ip"], "10.9.0.1");
    EXPECT_EQ(seen[kSender]["aac_url"], "http://10.9.0.1:5464/stream.aac");
    EXPECT_EQ(seen[kSender2]["ip"], "10.9.0.2");
    EXPECT_EQ(seen[kSender2]["aac_url"], "http://10.9.0.2:5464/stream.aac");

    // A browser on this machine still gets the addresses as the hub knows them.
    seen = senders_seen(exchange(everywhere.port(), request("GET", "/api/status")));
    EXPECT_EQ(seen[kSender]["ip"], "127.0.0.1");
    EXPECT_EQ(seen[kSender]["aac_url"], "http://127.0.0.1:5464/stream.aac");
    everywhere.stop();
}


// A node says with every status what it applies (HUB_APPLIED). Its entry names what it applies
// otherwise than this hub holds once that has outlived the wait for an edit's push and a first
// send, and the hub whose pushes it takes when that is another; once it agrees, neither. A node
// that never says what it applies has no such member.
TEST(StatusRoute, NodesThatPlayOtherwiseThanTheHubHoldsAreNamed) {
    const std::string kOtherHub = "0b0b0b0b-2222-4333-8444-555555555555";
    ApiHub hub;
    FakeNode tx{kSender, KSRole::SENDER, "Mic"}, rx{kReceiver, KSRole::RECEIVER, "Desk"};
    ASSERT_TRUE(hub.config.from_json(json::parse(R"({"version":1,"routes":[{"receiver_uuid":")" + kReceiver +
                                                 R"(","primary_sender_uuid":")" + kSender + R"("}]})")));
    ASSERT_TRUE(hub.add_node(tx));
    ASSERT_TRUE(hub.add_node(rx));
    ASSERT_TRUE(rx.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));

    // What the receiver reports, as it would after taking the hub's pushes or not.
    auto applying = [&](bool takes_them, const std::string& follows) {
        KSHubAppliedBody applied;
        applied.uuid = kReceiver;
        if (!follows.empty()) applied.follows = pack_uuid(follows);
        applied.assignment = takes_them ? assignment_digest(*rx.last_assignment()) : 1;
        applied.chains = takes_them ? chains_digest({}) : 1;
        return applied;
    };
    struct Case {
        const char* what;
        bool takes_them;
        std::string follows;
        json shown;
    };
    const std::vector<Case> cases = {
        {"plays other routes and chains", false, "", {{"differs", {"routes", "effect chains"}}}},
        {"agrees", true, ApiHub::kHubUuid, {{"differs", json::array()}}},
        {"follows another hub", false, kOtherHub, {{"differs", json::array()}, {"follows_other_hub", kOtherHub}}},
        {"comes back and agrees", true, "", {{"differs", json::array()}}},
    };
    for (const Case& c : cases) {
        // Reported as a node does, every 50 ms, until the entry shows it (bounded).
        json shown;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(rx.send_datagram(encode_hub_applied(applying(c.takes_them, c.follows))));
            shown = hub.status()["receivers"][0].value("applies", json());
            if (shown == c.shown) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(shown, c.shown) << c.what;
    }
    EXPECT_FALSE(hub.status()["senders"][0].contains("applies")) << "a sender that never said what it applies";
}

}  // namespace
}  // namespace ks::test
