/*
 * Exercises the hub's side of effect chains: flattening chain groups into plain chains, splitting
 * chain keys into sender, channel and output, sending one chain to a receiver as a single
 * datagram, and turning complete runs of floating effect nodes into a receiver's chain. chain_of,
 * edge_list and node_ids parse chains and turn them into lists that compare in order. Receiver and
 * HubParts set up loopback sockets, an inventory that knows the nodes and a store in a temporary
 * folder. A push can then be read back from the socket in the form the receiver gets it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/wire/byte_order.h"
#include "common/wire/hub_messages.h"
#include "common/wire/uuid_text.h"
#include "hub/hub_chain_push.h"
#include "hub/hub_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_endpoint.h"

namespace {

using nlohmann::json;

// A parse error fails the test, but c is still returned, so the caller's own checks also run.
ks::EffectChain chain_of(const std::string& text) {
    ks::EffectChain c;
    std::string error;
    EXPECT_TRUE(ks::parse_effect_chain(json::parse(text), c, error)) << error;
    return c;
}

// Also expects every edge to carry to_channel -1, which is how the flattened chains here show that
// output channels were dropped.
std::vector<std::string> edge_list(const ks::EffectChain& c) {
    std::vector<std::string> out;
    for (const auto& e : c.edges) {
        EXPECT_EQ(e.to_channel, -1);
        out.push_back(e.from + ">" + e.to);
    }
    return out;
}

std::vector<std::string> node_ids(const ks::EffectChain& c) {
    std::vector<std::string> out;
    for (const auto& n : c.nodes) out.push_back(n.node_id);
    return out;
}

TEST(ChainPush, ChainWithoutGroupsKeepsNodesAndDropsOutputChannels) {
    auto c = chain_of(R"({"nodes":[{"node_id":"a","type":"gain"}],
        "edges":[{"from":"__sender__","to":"a"},{"from":"a","to":"__receiver__","to_channel":1}]})");
    auto flat = ks::inline_chain_groups(c);
    EXPECT_EQ(node_ids(flat), std::vector<std::string>{"a"});
    EXPECT_EQ(edge_list(flat), (std::vector<std::string>{"__sender__>a", "a>__receiver__"}));
    json j;
    flat.to_json(j);
    // A dropped channel leaves no to_channel key at all in the serialised chain.
    EXPECT_EQ(j.dump().find("to_channel"), std::string::npos);
}

TEST(ChainPush, GroupIsReplacedByItsInnerChain) {
    auto c = chain_of(R"({"nodes":[{"node_id":"G","type":"chain_group","inner":{
        "nodes":[{"node_id":"a","type":"gain"},{"node_id":"b","type":"pan"}],
        "edges":[{"from":"__sender__","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"__receiver__"}]}}],
        "edges":[{"from":"__sender__","to":"G"},{"from":"G","to":"__receiver__"}]})");
    auto flat = ks::inline_chain_groups(c);
    // Inner nodes are renamed __g_<group>_<id>, which keeps inner ids apart from the outer
    // chain's. The group's own node disappears.
    EXPECT_EQ(node_ids(flat), (std::vector<std::string>{"__g_G_a", "__g_G_b"}));
    // The inner links come first, followed by the outer edges rewired to the inner entry and exit;
    // edge_list compares the order too.
    EXPECT_EQ(edge_list(flat),
              (std::vector<std::string>{"__g_G_a>__g_G_b", "__sender__>__g_G_a", "__g_G_b>__receiver__"}));
}

TEST(ChainPush, EmptyGroupIsBridged) {
    auto c = chain_of(R"({"nodes":[{"node_id":"x","type":"gain"},{"node_id":"E","type":"chain_group"},
        {"node_id":"y","type":"gain"}],
        "edges":[{"from":"__sender__","to":"x"},{"from":"x","to":"E"},{"from":"E","to":"y"},
                 {"from":"y","to":"__receiver__"}]})");
    auto flat = ks::inline_chain_groups(c);
    // A group with no inner chain is bridged, so x>E and E>y join into x>y.
    EXPECT_EQ(node_ids(flat), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(edge_list(flat), (std::vector<std::string>{"__sender__>x", "x>y", "y>__receiver__"}));
}

TEST(ChainPush, ChainKeyParts) {
    struct Case {
        const char* key;
        const char* sender;
        int channel, output;
    } cases[] = {
        {"S", "S", -1, -1}, {"S#3@1", "S", 3, 1}, {"S@0", "S", -1, 0}, {"S#2", "S", 2, -1}, {"S#31@31", "S", 31, 31}, {"S#07", "S", 7, -1},
    };
    // A key is the sender, optionally followed by #channel and then by @output, and a missing part
    // reads as -1. 31 is the highest channel and output accepted. S#07 reads as 7, while S#001
    // below is refused.
    for (const auto& c : cases) {
        auto p = ks::parse_chain_key(c.key);
        ASSERT_TRUE(p) << c.key;
        EXPECT_EQ(p->sender, c.sender) << c.key;
        EXPECT_EQ(p->channel, c.channel) << c.key;
        EXPECT_EQ(p->output, c.output) << c.key;
    }
    // Numbers that are not plain decimals, or beyond a node's channels, address nothing: they are
    // never read as channel 0 or wrapped onto another channel.
    for (const char* key : {"S#x@y", "S#", "S@", "S#-1", "S#+1", "S#1x", "S#32", "S@32", "S#99@77", "S#65535",
                            "S@65535", "S#999999", "S# 1", "S#001"})
        EXPECT_FALSE(ks::parse_chain_key(key)) << key;
}

TEST(ChainPush, GroupEdgeCases) {
    // The rows cover these cases. A group's entries and exits fan out over the outer edges,
    // dropping to_channel 3. A nested group is not inlined: its node vanishes while edges to
    // __g_G_H remain. A group whose inner chain only joins its ends is bridged. F's inner value 5
    // is not an object, so F counts as empty, and bridging F>x back onto x would give x>x, which
    // is dropped. E has no incoming edge, so E>y has nothing to join to and goes.
    struct Case {
        const char* name;
        const char* chain;
        std::vector<std::string> nodes;
        std::vector<std::string> edges;
    } cases[] = {
        {"entries and exits fan out",
         R"({"nodes":[{"node_id":"x","type":"gain"},{"node_id":"G","type":"chain_group","inner":{
            "nodes":[{"node_id":"a","type":"gain"},{"node_id":"b","type":"gain"}],
            "edges":[{"from":"__sender__","to":"a"},{"from":"__sender__","to":"b"},
                     {"from":"a","to":"__receiver__"},{"from":"b","to":"__receiver__"}]}}],
            "edges":[{"from":"x","to":"G"},{"from":"G","to":"__receiver__","to_channel":3}]})",
         {"x", "__g_G_a", "__g_G_b"},
         {"x>__g_G_a", "x>__g_G_b", "__g_G_a>__receiver__", "__g_G_b>__receiver__"}},
        {"an inner group is dropped, its inner edges stay",
         R"({"nodes":[{"node_id":"G","type":"chain_group","inner":{
            "nodes":[{"node_id":"a","type":"gain"},{"node_id":"H","type":"chain_group"}],
            "edges":[{"from":"__sender__","to":"a"},{"from":"a","to":"H"},{"from":"H","to":"__receiver__"}]}}],
            "edges":[{"from":"__sender__","to":"G"},{"from":"G","to":"__receiver__"}]})",
         {"__g_G_a"},
         {"__g_G_a>__g_G_H", "__sender__>__g_G_a", "__g_G_H>__receiver__"}},
        {"a group only joining its ends is bridged",
         R"({"nodes":[{"node_id":"x","type":"gain"},{"node_id":"P","type":"chain_group","inner":{
            "nodes":[],"edges":[{"from":"__sender__","to":"__receiver__"}]}}],
            "edges":[{"from":"x","to":"P"},{"from":"P","to":"__receiver__"}]})",
         {"x"},
         {"x>__receiver__"}},
        {"two empty groups in a row, bridged without a self edge",
         R"({"nodes":[{"node_id":"x","type":"gain"},{"node_id":"E","type":"chain_group"},
            {"node_id":"F","type":"chain_group","inner":5}],
            "edges":[{"from":"__sender__","to":"x"},{"from":"x","to":"E"},{"from":"E","to":"F"},
                     {"from":"F","to":"x"},{"from":"F","to":"__receiver__"}]})",
         {"x"},
         {"__sender__>x", "x>__receiver__"}},
        {"an edge leaving a group that cannot be left is dropped",
         R"({"nodes":[{"node_id":"E","type":"chain_group"},{"node_id":"y","type":"gain"}],
            "edges":[{"from":"E","to":"y"},{"from":"y","to":"__receiver__"}]})",
         {"y"},
         {"y>__receiver__"}},
    };
    for (const auto& c : cases) {
        auto flat = ks::inline_chain_groups(chain_of(c.chain));
        EXPECT_EQ(node_ids(flat), c.nodes) << c.name;
        EXPECT_EQ(edge_list(flat), c.edges) << c.name;
    }
}

const std::string kReceiver = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kSender = "0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d";

// A receiver's reporter socket on loopback, known to the inventory.
struct Receiver {
    ks::test::UdpEndpoint socket;
    // Registers the node with the socket's loopback port as its address, so whatever the hub sends
    // to it lands in socket. Role 1 is the one push_effect_chain accepts as a target, while the
    // sender below, registered with role 0, is refused.
    explicit Receiver(ks::HubInventory& inv, const std::string& uuid = kReceiver, uint8_t role = 1) {
        ks::KSHubRegisterBody b;
        b.uuid = uuid;
        b.role = role;
        b.node_port = 4464;
        inv.upsert_register(b, "127.0.0.1", socket.port());
        ks::KSHubStatusBody status;  // and reports, as a node does
        status.uuid = uuid;
        status.role = role;
        inv.update_status(status, "127.0.0.1", socket.port());
    }
};

// A store in a folder of its own, an inventory and the hub's control socket on loopback.
struct HubParts {
    ks::test::TempDir dir;
    ks::HubConfig config;
    ks::HubInventory inv;
    ks::UdpSocket sock;
    HubParts() {
        // Loading a file that is not yet written sets the path the store saves to, and the
        // PendingChains tests read that file back.
        config.load(dir.file("kestrune_hub.json"));
        // Port 0 lets the system pick a free port.
        EXPECT_TRUE(sock.open_on("127.0.0.1", 0, false));
    }
};

// The bytes a receiver gets, read back with the parsers the receiver uses.
TEST(ChainPush, DatagramReadBackByTheReceiver) {
    HubParts parts;
    // hub names the control socket that the pushes go out on.
    auto& [dir, config, inv, hub] = parts;
    Receiver receiver(inv);
    auto chain = chain_of(R"({"nodes":[{"node_id":"G","type":"chain_group","inner":{
        "nodes":[{"node_id":"a","type":"gain","gain_db":-6},{"node_id":"b","type":"pan"}],
        "edges":[{"from":"__sender__","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"__receiver__"}]}}],
        "edges":[{"from":"__sender__","to":"G"},{"from":"G","to":"__receiver__"}]})");
    ASSERT_TRUE(ks::push_effect_chain(hub, inv, kReceiver, kSender + "#3@1", chain));

    auto msgs = receiver.socket.drain();
    ASSERT_EQ(msgs.size(), 1u);
    const std::vector<uint8_t>& d = msgs[0].datagram;
    // A 96-byte prefix comes before the chain's JSON. It holds the receiver UUID as 36 bytes of
    // text at offset 36, the sender as 16 packed bytes at 72, the JSON length as a u32 at 88, and
    // the channel and the output, each plus one, as u16 values at 92 and 94.
    ASSERT_GE(d.size(), 96u);
    // Byte 5 holds 23, the same value types_of reports for the chain push at the end of a resolve
    // below.
    EXPECT_EQ(d[5], 23);
    const uint32_t j = ks::wire::get_u32(&d[88]);
    // For a JSON of j bytes the datagram is 96 + j bytes long, and the u16 at offset 18 holds 60 +
    // j, the length from offset 36 to the end.
    EXPECT_EQ(d.size(), 96u + j);
    EXPECT_EQ(ks::wire::get_u16(&d[18]), 60u + j);
    EXPECT_EQ(std::string(d.begin() + 36, d.begin() + 72), kReceiver);
    const std::vector<uint8_t> packed{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x4a, 0x7b,
                                      0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d};
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 72, d.begin() + 88), packed);
    EXPECT_EQ(ks::wire::get_u16(&d[92]), 4) << "channel 3 + 1";
    EXPECT_EQ(ks::wire::get_u16(&d[94]), 2) << "output 1 + 1";

    ks::KSHubEffectsBody body;
    // The body is then read with the receiver's own parser, which must agree with the raw offsets
    // above.
    ASSERT_TRUE(ks::parse_hub_effects(msgs[0].body.data(), msgs[0].body.size(), body));
    EXPECT_EQ(body.target, kReceiver);
    EXPECT_EQ(ks::uuid_text_from_packed(body.sender), kSender);
    ks::EffectChain got;
    std::string error;
    ASSERT_TRUE(ks::parse_effect_chain(json::parse(body.json), got, error)) << error;
    EXPECT_EQ(node_ids(got), (std::vector<std::string>{"__g_G_a", "__g_G_b"}));
    EXPECT_EQ(edge_list(got),
              (std::vector<std::string>{"__g_G_a>__g_G_b", "__sender__>__g_G_a", "__g_G_b>__receiver__"}));
    EXPECT_FLOAT_EQ(got.nodes[0].gain.gain_db, -6.0f);
    // What arrives is exactly the flattened chain, with its groups inlined.
    EXPECT_EQ(got, ks::inline_chain_groups(chain));
}

// 2000 copies of `node`: far more than one datagram holds.
ks::EffectChain too_big_for_a_datagram(const ks::EffectNode& node) {
    ks::EffectChain big;
    for (int i = 0; i < 2000; ++i) {
        ks::EffectNode n = node;
        n.node_id = "node-" + std::to_string(i);
        big.nodes.push_back(n);
    }
    return big;
}

TEST(ChainPush, OnlyReachableReceiversAndChainsThatFit) {
    HubParts parts;
    auto& [dir, config, inv, hub] = parts;
    Receiver receiver(inv);
    Receiver sender(inv, kSender, 0);
    // A bare array of nodes parses as a chain without edges.
    auto small = chain_of(R"([{"node_id":"g","type":"gain"}])");
    EXPECT_FALSE(ks::push_effect_chain(hub, inv, "aaaaaaaa-0000-4000-8000-00000000000f", kSender, small)) << "unknown";
    EXPECT_FALSE(ks::push_effect_chain(hub, inv, kSender, kSender, small)) << "not a receiver";

    const ks::EffectChain big = too_big_for_a_datagram(small.nodes[0]);
    // The refusal is reported on stderr, which is captured here so the reason can be checked.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ks::push_effect_chain(hub, inv, kReceiver, kSender, big));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("too large for one datagram"), std::string::npos) << err;
    // Nothing reaches the receiver, not even a truncated part, and the sender node gets nothing
    // either.
    EXPECT_TRUE(receiver.socket.drain(300).empty()) << "never sent cut";
    EXPECT_TRUE(sender.socket.drain(0).empty());
}

// Callers can tell a chain that can never go out from a receiver that is away.
TEST(ChainPush, WhatBecameOfEachPush) {
    HubParts parts;
    auto& [dir, config, inv, hub] = parts;
    Receiver receiver(inv);
    const std::string away = "aaaaaaaa-0000-4000-8000-00000000000f";
    auto small = chain_of(R"([{"node_id":"g","type":"gain"}])");
    const ks::EffectChain big = too_big_for_a_datagram(small.nodes[0]);
    testing::internal::CaptureStderr();
    // The size is judged before reachability, so a chain that is too large is reported as
    // too_large even to a receiver that is away. A key that does not parse yields bad_key and
    // sends nothing.
    EXPECT_EQ(ks::send_effect_chain(hub, inv, kReceiver, kSender, small), ks::ChainPush::sent);
    EXPECT_EQ(ks::send_effect_chain(hub, inv, away, kSender, small), ks::ChainPush::not_reachable);
    EXPECT_EQ(ks::send_effect_chain(hub, inv, away, kSender, big), ks::ChainPush::too_large) << "also while away";
    EXPECT_EQ(ks::send_effect_chain(hub, inv, kReceiver, kSender + "#x", small), ks::ChainPush::bad_key);

    // Five chains are stored. kReceiver's small chain goes out, its #1 chain is too large, and
    // #70000 is past the channel bound. The away receiver holds one too-large chain and one small
    // one.
    config.set_effect_chain(kReceiver, kSender, small);
    config.set_effect_chain(kReceiver, kSender + "#1", big);
    config.set_effect_chain(away, kSender, big);
    config.set_effect_chain(away, kSender + "#2", small);
    config.set_effect_chain(kReceiver, kSender + "#70000", small);
    const auto unsent = ks::push_all_effect_chains(hub, config, inv);
    const std::string err = testing::internal::GetCapturedStderr();
    // The list keeps the too-large chains and the malformed key, the latter marked bad_key. The
    // away receiver's small chain is not listed, while its too-large one is.
    EXPECT_EQ(unsent, (std::vector<ks::UnsentChain>{{kReceiver, kSender + "#1"},
                                                    {kReceiver, kSender + "#70000", ks::ChainPush::bad_key},
                                                    {away, kSender}}));
    EXPECT_NE(err.find("#70000\" for " + kReceiver + " is malformed"), std::string::npos) << err;
    EXPECT_EQ(receiver.socket.drain().size(), 2u) << "the small chain, twice; never the malformed key";
}

// ---- Floating runs that become chains.

ks::EffectNode floating(const std::string& id, const std::string& sender, const std::string& receiver,
                        const std::string& prev, const std::string& next) {
    ks::EffectNode n;
    n.node_id = id;
    n.type = ks::effect_type::gain;
    n.pending_sender_uuid = sender;
    n.pending_receiver_uuid = receiver;
    n.pending_prev_node_id = prev;
    n.pending_next_node_id = next;
    return n;
}

TEST(PendingChains, CompleteRunsOnly) {
    // Only h, m and t form a run. A run starts at a node with a sender hint and no previous node,
    // follows the next ids, and ends at a node with a receiver hint. broken points at an absent
    // node, the loop never reaches a receiver, and lone has no sender hint.
    const std::vector<ks::EffectNode> pool = {
        floating("h", kSender, "", "", "m"),
        floating("m", "", "", "h", "t"),
        floating("t", "", kReceiver, "m", ""),
        floating("not-a-head", kSender, kReceiver, "h", ""),  // has a previous node
        floating("broken", kSender, "", "", "missing"),
        floating("loop1", kSender, "", "", "loop2"),
        floating("loop2", "", "", "", "loop1"),
        floating("lone", "", kReceiver, "", ""),  // no sender hint
    };
    auto jobs = ks::complete_pending_runs(pool);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].receiver, kReceiver);
    EXPECT_EQ(jobs[0].sender, kSender);
    EXPECT_EQ(node_ids(ks::EffectChain{jobs[0].nodes, {}}), (std::vector<std::string>{"h", "m", "t"}));
    // The job's nodes come back with every pending hint cleared.
    for (const auto& n : jobs[0].nodes) {
        EXPECT_TRUE(n.pending_sender_uuid.empty() && n.pending_receiver_uuid.empty() &&
                    n.pending_prev_node_id.empty() && n.pending_next_node_id.empty());
    }
}

TEST(PendingChains, ResolvedRunBecomesTheReceiversChain) {
    HubParts parts;
    auto& [dir, config, inv, hub] = parts;
    Receiver receiver(inv);
    Receiver sender_node(inv, kSender, 0);
    // kSender is only a fallback here, so taking the run must make it the primary and move
    // old_primary into the fallbacks.
    const std::string old_primary = "bbbbbbbb-0000-4000-8000-000000000001";
    ks::Route route;
    route.receiver_uuid = kReceiver;
    route.primary_sender_uuid = old_primary;
    route.fallback_sender_uuids = {kSender};
    config.put_route(route);
    config.put_floating_fx(floating("h", kSender, "", "", "m"));
    config.put_floating_fx(floating("m", "", "", "h", "t"));
    config.put_floating_fx(floating("t", "", kReceiver, "m", ""));
    config.put_floating_fx(floating("stay", kSender, "", "", "nowhere"));

    // Resolving stores the run as kReceiver's chain under kSender's key, with no edges. It removes
    // those nodes from the pool, keeps stay, whose run is incomplete, and saves the file.
    ks::resolve_pending_chains(hub, config, inv);
    auto r = config.find_route(kReceiver);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->primary_sender_uuid, kSender);
    EXPECT_EQ(r->fallback_sender_uuids, std::vector<std::string>{old_primary});
    const ks::EffectChain chain = config.get_effect_chain(kReceiver, kSender);
    EXPECT_EQ(node_ids(chain), (std::vector<std::string>{"h", "m", "t"}));
    EXPECT_TRUE(chain.edges.empty());
    ASSERT_EQ(config.all_floating_fx().size(), 1u);
    EXPECT_EQ(config.all_floating_fx()[0].node_id, "stay");
    EXPECT_NE(ks::test::read_file(dir.file("kestrune_hub.json")).find("\"primary_sender_uuid\": \"" + kSender),
              std::string::npos)
        << "saved";
    // The receiver is sent two messages, of types 18 and then 23.
    EXPECT_EQ(ks::test::types_of(receiver.socket.drain()), (std::vector<uint8_t>{18, 23}));

    const uint32_t gen = config.generation();
    // With no complete run left, a second resolve changes nothing and sends nothing.
    ks::resolve_pending_chains(hub, config, inv);
    EXPECT_EQ(config.generation(), gen) << "nothing complete: nothing changed";
    EXPECT_TRUE(receiver.socket.drain(300).empty());
}

// Runs whose route could not be read back from the file stay in the pool.
TEST(PendingChains, RunsTheRouteCannotTakeStay) {
    HubParts parts;
    auto& [dir, config, inv, hub] = parts;
    ks::Route full;
    full.receiver_uuid = kReceiver;
    full.primary_sender_uuid = "bbbbbbbb-0000-4000-8000-000000000000";
    // A primary plus seven fallbacks, so adding a run from kSender would need an eighth further
    // sender.
    for (int i = 1; i <= 7; ++i) full.fallback_sender_uuids.push_back("bbbbbbbb-0000-4000-8000-00000000000" + std::to_string(i));
    config.put_route(full);
    config.put_floating_fx(floating("a", kSender, kReceiver, "", ""));          // would be an 8th further sender
    config.put_floating_fx(floating("b", "not a uuid", kReceiver, "", ""));
    config.put_floating_fx(floating("c", kSender, "../../etc", "", ""));

    testing::internal::CaptureStderr();
    // Each run that stays comes back in left with its reason, and past_bound is false for the full
    // route.
    const ks::ResolvedRuns resolved = ks::resolve_pending_chains(hub, config, inv);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(resolved.made, 0u);
    ASSERT_EQ(resolved.left.size(), 3u) << "each run, with why it stays";
    EXPECT_EQ(resolved.left[0].why, "a route plays at most 7 further senders");
    EXPECT_FALSE(resolved.left[0].past_bound);
    EXPECT_EQ(config.all_floating_fx().size(), 3u);
    EXPECT_EQ(config.find_route(kReceiver)->fallback_sender_uuids.size(), 7u);
    EXPECT_NE(err.find("left in the pool"), std::string::npos);
    ks::HubConfig reread;
    // The runs stay in the saved file as well, so they survive a restart.
    reread.load(dir.file("kestrune_hub.json"));
    EXPECT_EQ(reread.all_floating_fx().size(), 3u);
}

}  // namespace
