// The status document written directly: the same bytes as the document tree the hub first built
// (kept as the reference), for every kind of member and after every kind of change; JSON strings
// and numbers exactly as the JSON library writes them; the addresses a viewer on another machine
// sees; and many readers while the nodes report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "common/wire/uuid_text.h"
#include "hub/api/api_conventions.h"
#include "hub/api/json_text.h"
#include "hub/api/status_document.h"
#include "hub/node_convergence.h"
#include "tests/hub/api/fixture/api_hub.h"
#include "tests/hub/api/status_reference.h"

namespace ks::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- JSON text against the library

std::string library_string(const std::string& s) { return compact_json(json(s)); }

std::string direct_string(const std::string& s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

TEST(JsonText, StringsAsTheLibraryWritesThem) {
    const std::vector<std::string> cases = {
        "",
        "plain",
        "quote \" backslash \\ slash /",
        std::string("controls \x01\x08\t\n\x0b\x0c\r\x1f\x7f end", 22),
        std::string("nul \0 inside", 12),
        "B\xc3\xbchne \xe2\x80\x94 \xf0\x9f\x8e\xa4",  // two-, three- and four-byte sequences
        "lone continuation \x80 and \xbf",
        "bytes that start nothing \xc0\xc1\xf5\xff",
        "cut at the end \xe2\x80",
        "cut at the end \xf0\x9f\x8e",
        "cut then ascii \xe2\x80x",
        "overlong \xe0\x80\xaf and \xf0\x80\x80\xaf",
        "surrogate \xed\xa0\x80",
        "beyond U+10FFFF \xf4\x90\x80\x80",
        "\xc3",
        "\xe2\x82\xac\xe2\x82",
    };
    for (const std::string& s : cases) EXPECT_EQ(direct_string(s), library_string(s)) << json(s).dump(-1, ' ', true, json::error_handler_t::replace);

    // Random texts over the bytes that matter most: ASCII, escapes, every kind of lead and
    // continuation byte.
    const std::string alphabet = std::string("a\"\\\n\x01\x7f", 6) + "\x80\x8f\x90\x9f\xa0\xbf\xc0\xc2\xdf\xe0\xe1\xed\xee\xf0\xf1\xf4\xf5\xff";
    std::mt19937 rng(42);
    for (int i = 0; i < 20000; ++i) {
        std::string s(rng() % 10, ' ');
        for (char& c : s) c = alphabet[rng() % alphabet.size()];
        ASSERT_EQ(direct_string(s), library_string(s)) << json::binary(std::vector<uint8_t>(s.begin(), s.end())).dump();
    }
}

TEST(JsonText, NumbersAsTheLibraryWritesThem) {
    const double doubles[] = {0.0, -0.0, 1.0, -1.0, 0.5, 1.99993896484375, 0.999969482421875, 1e-7, 123456789.0,
                              1e21, 1e22, -2.5e-300, static_cast<double>(0.3f), static_cast<double>(12345.0f / 32767.0f),
                              std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                              std::nan(""), std::numeric_limits<double>::infinity()};
    for (double d : doubles) {
        std::string out;
        append_json_double(out, d);
        EXPECT_EQ(out, compact_json(json(d))) << d;
    }
    for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{42}, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max()}) {
        std::string out;
        append_json_int(out, v);
        EXPECT_EQ(out, compact_json(json(v)));
    }
    std::string out;
    append_json_uint(out, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(out, compact_json(json(std::numeric_limits<uint64_t>::max())));
}

// ---- The document against the reference

std::string uuid_of(int role, int i) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", 0x10000000u * static_cast<unsigned>(role + 1), i);
    return text;
}

EffectChain chain_of(const std::string& id, double db) {
    EffectChain chain;
    std::string error;
    EXPECT_TRUE(parse_effect_chain(json::array({{{"node_id", id}, {"type", "gain"}, {"gain_db", db}},
                                                {{"node_id", id + "c"}, {"type", "compressor"}, {"ratio", 3}}}),
                                   chain, error))
        << error;
    return chain;
}

// A hub showing every kind of member: senders, receivers and a node of another role; heard on
// loopback and elsewhere; with devices, sources of every state, channels, AAC, a UUID collision;
// names that need escaping or hold invalid UTF-8; routes with taps, further senders and chains,
// naming nodes never heard (placeholders from labels, last known names or neither); labels,
// layout, levels, floating effects and record nodes.
void fill_everything(ApiHub& hub) {
    const std::vector<std::string> names = {"Vox \"lead\"", "back\\slash", "line\nbreak\ttab\x01", "Bühne 🎤",
                                            "bad \xff byte", "cut \xe2\x80", "", "plain"};
    for (int i = 0; i < 8; ++i) {
        const int role = i < 4 ? 0 : (i < 7 ? 1 : 7);
        KSHubRegisterBody reg;
        reg.uuid = uuid_of(role, i);
        reg.role = static_cast<uint8_t>(role);
        reg.name = names[static_cast<size_t>(i)];
        reg.hostname = i % 3 == 0 ? "host \xc3" : "studio-" + std::to_string(i);
        reg.node_port = static_cast<uint16_t>(i == 2 ? 0 : 4464 + i);
        reg.aac_available = i % 2 == 0;
        const std::string ip = i % 2 == 0 ? "127.0.0.1" : "10.0.0." + std::to_string(i);
        hub.inventory.upsert_register(reg, ip, static_cast<uint16_t>(40000 + i));

        KSHubStatusBody st;
        st.uuid = reg.uuid;
        st.role = reg.role;
        st.state = static_cast<uint8_t>(i % 5);
        st.gain = i % 3 == 0 ? 0 : static_cast<uint16_t>(0x2000 + 977 * i);
        st.sample_rate = 48000;
        st.channels = static_cast<uint8_t>(i);
        st.peer_ip = i == 4 || i == 5 ? "127.0.0.1" : (i == 6 ? "192.168.7.7" : "");
        st.peer_port = static_cast<uint16_t>(i * 1000);
        st.peak_l = static_cast<uint16_t>(1234 * i);
        st.peak_r = 32767;
        st.selected_device = i == 1 ? hub_wire::status::no_device : static_cast<uint16_t>(i);
        st.muted = i % 2 == 1;
        st.device_lost = i == 4;
        st.packets_rx = 1000000000000ull * static_cast<uint64_t>(i);
        st.packets_lost = static_cast<uint64_t>(i);
        st.free_disk_bytes = std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(i);
        hub.inventory.update_status(st, ip, static_cast<uint16_t>(40000 + i));
        if (i == 3) {  // another machine under the same UUID while this one reports: a collision
            hub.inventory.update_status(st, "10.0.0.99", 40003);
            hub.advance(1ms);
            hub.inventory.update_status(st, ip, static_cast<uint16_t>(40000 + i));
        }

        if (i != 5)
            hub.inventory.update_devices(reg.uuid, {{"USB \"Audio\"", 2, true}, {"Line \xfe In", 8, false}}, i % 2);
        if (i % 2 == 0)
            hub.inventory.update_channels(reg.uuid, {{0, "L", 0.25f, false}, {1, "\xc3", 1.0f / 3, false}, {0, "Out", 0, true}});
        if (role == 1) {
            std::vector<EndpointRecord::SourceEntry> sources;
            for (uint16_t s = 0; s < 5; ++s)
                sources.push_back({uuid_of(0, s), static_cast<uint16_t>(0x1111 * s), s % 2 == 1, 0.1f * s, 0.3f,
                                   s, static_cast<uint16_t>(s == 4 ? 0xffff : 0x3333 * s)});
            hub.inventory.update_sources(reg.uuid, std::move(sources));
        }
        hub.advance(std::chrono::milliseconds(137 * i));
    }

    // Routes: heard receivers with taps, further senders and chains; a route for a receiver never
    // heard; senders never heard; a heard receiver named as a sender.
    Route heard;
    heard.receiver_uuid = uuid_of(1, 4);
    heard.primary_sender_uuid = uuid_of(0, 0);
    heard.fallback_sender_uuids = {uuid_of(0, 1), uuid_of(0, 90), uuid_of(1, 5)};
    heard.taps = {{uuid_of(0, 2), 3, -1}, {uuid_of(0, 3), -1, 1}};
    heard.effect_chains[uuid_of(0, 0)] = chain_of("g1", -6);
    heard.effect_chains[uuid_of(0, 2) + "#3@0"] = chain_of("g2", 1.5);
    hub.config.put_route(heard);
    Route plain;
    plain.receiver_uuid = uuid_of(1, 5);
    plain.primary_sender_uuid = uuid_of(0, 91);
    hub.config.put_route(plain);
    Route absent;
    absent.receiver_uuid = uuid_of(1, 80);
    absent.primary_sender_uuid = uuid_of(0, 90);
    absent.fallback_sender_uuids = {uuid_of(0, 92)};
    absent.effect_chains[uuid_of(0, 90)] = chain_of("g3", 0);
    hub.config.put_route(absent);
    Route absent_bare;
    absent_bare.receiver_uuid = uuid_of(1, 81);
    hub.config.put_route(absent_bare);

    hub.config.set_label(uuid_of(0, 0), "Lead \"vocal\"\n");
    hub.config.set_label(uuid_of(1, 80), "Booth \xe2\x82");
    hub.config.set_label("not a uuid \xff", "odd key");
    hub.config.touch_last_known_name(uuid_of(0, 91), "Old \\ name");
    hub.config.set_layout(uuid_of(0, 0), 10, -2.5);
    hub.config.set_layout("rec1", 0.1, 1e21);
    EffectNode fx;
    fx.node_id = "float \"1\"";
    fx.type = effect_type::gain;
    hub.config.put_floating_fx(fx);
    HubConfig::RecordNode rn;
    rn.node_id = "rec1";
    rn.pos_x = 1.5;
    rn.label = "Take \xe2";
    rn.taps.push_back({uuid_of(1, 4), 0, -1, "postfx", uuid_of(0, 0), "g1", ""});
    rn.taps.push_back({uuid_of(0, 1), -1, -1, "", "", "", "takes/a"});
    hub.config.put_record_node(rn);
    // Levels the operator set: of a heard receiver and of a sender in its mix, of a node never heard.
    hub.config.set_level(uuid_of(1, 4), "", HubConfig::Level::gain, 0x1234);
    hub.config.set_level(uuid_of(1, 4), "", HubConfig::Level::mute, 1);
    hub.config.set_level(uuid_of(1, 4), uuid_of(0, 1), HubConfig::Level::pan, 0x4000);
    hub.config.set_level(uuid_of(1, 4), uuid_of(0, 1), HubConfig::Level::mute, 0);
    hub.config.set_level(uuid_of(1, 80), "", HubConfig::Level::gain, 0x7fff);
    hub.advance(1234ms);
}

TEST(StatusWriter, SameBytesAsTheTreeForEveryKindOfMember) {
    ApiHub hub(ApiHub::manual_clock);
    fill_everything(hub);
    const std::string reference = reference_status_document(hub.api);
    ASSERT_TRUE(json::accept(reference));
    EXPECT_EQ(status_document(hub.api), reference);
    EXPECT_EQ(hub.get("/api/status").body, reference);
    // Every kind of member is there.
    for (const char* member : {"\"aac_url\"", "\"taps\"", "\"effect_chains\"", "\"channels_detail\"",
                               "\"placeholder\":true", "\"label\"", "\"uuid_collision\":true", "\"input_devices\"",
                               "\"output_devices\"", "\"source_uuid\"", "\\\"", "\\n", "\\u0001", "\xef\xbf\xbd",
                               "(unknown sender)", "Old \\\\ name", "\"role\":\"receiver\"",
                               "\"node_levels\":{\"", "\"pan\":-0.5"})
        EXPECT_NE(reference.find(member), std::string::npos) << member;
}

// A node whose reports stopped shows neither its last state nor its last levels, in either writer.
TEST(StatusWriter, NodesThatStoppedReportingAsTheTreeShowsThem) {
    ApiHub hub(ApiHub::manual_clock);
    fill_everything(hub);
    hub.advance(std::chrono::milliseconds(HubInventory::kReportingMs + 1));
    ASSERT_GT(hub.inventory.note_silent_nodes(), 0u);
    const std::string reference = reference_status_document(hub.api);
    EXPECT_EQ(status_document(hub.api), reference);
    for (const char* gone : {"\"streaming\"", "\"no_audio_from\"", "\"active\""})
        EXPECT_EQ(reference.find(gone), std::string::npos) << gone;
    EXPECT_NE(reference.find("\"state\":\"not_reporting\""), std::string::npos);
}

// The route keeps its document between requests: after every kind of change it answers what the
// reference builds at that moment, and until a change the same text.
TEST(StatusWriter, EveryChangeShowsAtTheNextRequest) {
    ApiHub hub(ApiHub::manual_clock);
    fill_everything(hub);
    const std::string sender = uuid_of(0, 0);
    const std::string receiver = uuid_of(1, 4);
    struct Change {
        const char* what;
        std::function<void()> make;
    } changes[] = {
        {"nothing", [] {}},
        {"time passes", [&] { hub.advance(2500ms); }},
        {"a status report", [&] {
             KSHubStatusBody st;
             st.uuid = sender;
             st.peak_l = 777;
             hub.inventory.update_status(st, "127.0.0.1", 40000);
         }},
        {"a sources report", [&] { hub.inventory.update_sources(receiver, {}); }},
        {"a new node", [&] {
             KSHubRegisterBody reg;
             reg.uuid = uuid_of(0, 90);  // was a placeholder
             reg.name = "Now heard";
             hub.inventory.upsert_register(reg, "10.0.0.90", 40090);
         }},
        {"a node renamed to the front of its list", [&] {
             KSHubRegisterBody reg;
             reg.uuid = uuid_of(0, 90);
             reg.name = "A first";
             hub.inventory.upsert_register(reg, "10.0.0.90", 40090);
         }},
        {"its first status", [&] {
             KSHubStatusBody st;
             st.uuid = uuid_of(0, 90);
             hub.inventory.update_status(st, "10.0.0.90", 40090);
         }},
        {"a status from another address while the node reports", [&] {
             KSHubStatusBody st;
             st.uuid = uuid_of(0, 90);
             hub.inventory.update_status(st, "10.0.0.200", 40090);
         }},
        {"and the node's own again: a collision", [&] {
             hub.advance(1ms);
             KSHubStatusBody st;
             st.uuid = uuid_of(0, 90);
             hub.inventory.update_status(st, "10.0.0.90", 40090);
         }},
        {"what a node applies, said", [&] {
             hub.inventory.note_applied(receiver, {pack_uuid(uuid_of(1, 5)), NodeConvergence::assignment | NodeConvergence::chains});
         }},
        {"and agreed", [&] { hub.inventory.note_applied(receiver, {}); }},
        {"a level", [&] { hub.config.set_level(receiver, "", HubConfig::Level::gain, 0x2000); }},
        {"a source's level", [&] { hub.config.set_level(receiver, sender, HubConfig::Level::mute, 1); }},
        {"a label", [&] { hub.config.set_label(receiver, "Stage left"); }},
        {"a route", [&] { hub.config.remove_route(uuid_of(1, 80)); }},
        {"a chain", [&] { hub.config.set_effect_chain(receiver, sender, chain_of("g9", 2)); }},
        {"a layout", [&] { hub.config.set_layout(receiver, 3, 4); }},
        {"a record node", [&] { hub.config.remove_record_node("rec1"); }},
        {"a replica", [&] {
             json doc = hub.config.to_json();
             doc["labels"] = {{sender, "From the leader"}};
             ASSERT_TRUE(hub.config.apply_sync(doc, 99));
         }},
        {"standing by", [&] { hub.make_standby(); }},
        {"a reap", [&] {
             hub.advance(61s);
             KSHubStatusBody st;
             st.uuid = sender;
             hub.inventory.update_status(st, "127.0.0.1", 40000);
             EXPECT_GT(hub.inventory.reap(), 0u);
         }},
    };
    for (const Change& change : changes) {
        change.make();
        EXPECT_EQ(hub.get("/api/status").body, reference_status_document(hub.api)) << "after " << change.what;
        EXPECT_EQ(hub.get("/api/status").body, reference_status_document(hub.api)) << "again after " << change.what;
    }
}

// A viewer on another machine sees the nodes heard on loopback (and a leader there) at the
// address by which it reaches the hub; everything else as it is.
TEST(StatusWriter, ViewerElsewhereSeesTheHubsAddress) {
    ApiHub hub(ApiHub::manual_clock);
    fill_everything(hub);
    hub.make_standby("127.0.0.9", 4465);
    StatusCache status(hub.api);
    EXPECT_EQ(status.document(), reference_status_document(hub.api));

    const json near = json::parse(status.document());
    const json far = json::parse(status.document("192.168.5.1"));
    EXPECT_EQ(near["hub"]["ha"]["leader_url"], "http://127.0.0.9:4466");
    EXPECT_EQ(far["hub"]["ha"]["leader_url"], "http://192.168.5.1:4466");
    size_t moved = 0;
    for (const char* list : {"senders", "receivers"}) {
        ASSERT_EQ(near[list].size(), far[list].size());
        for (size_t i = 0; i < near[list].size(); ++i) {
            json n = near[list][i];
            const json& f = far[list][i];
            if (n["ip"] == "127.0.0.1") {
                ++moved;
                EXPECT_EQ(f["ip"], "192.168.5.1") << f.dump();
                n["ip"] = "192.168.5.1";
                if (n.contains("aac_url")) {
                    EXPECT_EQ(f["aac_url"], "http://192.168.5.1:" + std::to_string(n["port"].get<int>() + 1000) +
                                                "/stream.aac");
                    n["aac_url"] = f["aac_url"];
                }
                // Its peer on loopback is on the hub's machine too.
                if (n["current_peer_ip"] == "127.0.0.1") n["current_peer_ip"] = "192.168.5.1";
            }
            EXPECT_EQ(f, n) << "only the addresses of nodes on loopback differ";
        }
    }
    EXPECT_GE(moved, 3u);
}

// Many browsers poll while the nodes report: every answer is one whole document.
TEST(StatusWriter, ConcurrentReadersWhileNodesReport) {
    ApiHub hub;
    fill_everything(hub);
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        KSHubStatusBody st;
        st.uuid = uuid_of(0, 1);
        for (uint16_t n = 0; !done; ++n) {
            st.peak_l = n;
            hub.inventory.update_status(st, "10.0.0.1", 40001);
            if (n % 64 == 0) hub.config.set_label(st.uuid, "label " + std::to_string(n));
        }
    });
    std::vector<std::thread> readers;
    std::atomic<int> whole{0};
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                const ApiReply r = hub.get("/api/status");
                const json doc = json::parse(r.body, nullptr, false);
                if (r.status == 200 && !doc.is_discarded() && doc["senders"].size() == 8u) ++whole;
            }
        });
    for (auto& t : readers) t.join();
    done = true;
    reporter.join();
    EXPECT_EQ(whole.load(), 100);
}

}  // namespace
}  // namespace ks::test
