#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/hub_chain_push.h"

namespace {

using nlohmann::json;

ks::EffectChain chain_of(const std::string& text) {
    ks::EffectChain c;
    std::string error;
    EXPECT_TRUE(ks::parse_effect_chain(json::parse(text), c, error)) << error;
    return c;
}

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
    EXPECT_EQ(j.dump().find("to_channel"), std::string::npos);
}

TEST(ChainPush, GroupIsReplacedByItsInnerChain) {
    auto c = chain_of(R"({"nodes":[{"node_id":"G","type":"chain_group","inner":{
        "nodes":[{"node_id":"a","type":"gain"},{"node_id":"b","type":"pan"}],
        "edges":[{"from":"__sender__","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"__receiver__"}]}}],
        "edges":[{"from":"__sender__","to":"G"},{"from":"G","to":"__receiver__"}]})");
    auto flat = ks::inline_chain_groups(c);
    EXPECT_EQ(node_ids(flat), (std::vector<std::string>{"__g_G_a", "__g_G_b"}));
    EXPECT_EQ(edge_list(flat),
              (std::vector<std::string>{"__g_G_a>__g_G_b", "__sender__>__g_G_a", "__g_G_b>__receiver__"}));
}

TEST(ChainPush, EmptyGroupIsBridged) {
    auto c = chain_of(R"({"nodes":[{"node_id":"x","type":"gain"},{"node_id":"E","type":"chain_group"},
        {"node_id":"y","type":"gain"}],
        "edges":[{"from":"__sender__","to":"x"},{"from":"x","to":"E"},{"from":"E","to":"y"},
                 {"from":"y","to":"__receiver__"}]})");
    auto flat = ks::inline_chain_groups(c);
    EXPECT_EQ(node_ids(flat), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(edge_list(flat), (std::vector<std::string>{"__sender__>x", "x>y", "y>__receiver__"}));
}

TEST(ChainPush, ChainKeyParts) {
    struct Case {
        const char* key;
        const char* sender;
        int channel, output;
    } cases[] = {
        {"S", "S", -1, -1}, {"S#3@1", "S", 3, 1}, {"S@0", "S", -1, 0}, {"S#2", "S", 2, -1}, {"S#x@y", "S", 0, 0},
    };
    for (const auto& c : cases) {
        auto p = ks::parse_chain_key(c.key);
        EXPECT_EQ(p.sender, c.sender) << c.key;
        EXPECT_EQ(p.channel, c.channel) << c.key;
        EXPECT_EQ(p.output, c.output) << c.key;
    }
}

}  // namespace
