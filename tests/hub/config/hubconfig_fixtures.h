/*
 * Builds the shared inputs of the configuration store tests: fixed receiver and sender ids, reads
 * of golden files, and effect nodes and chains. Nodes and chains are made through the same JSON
 * reading the store uses. A comma-joined id string lets one assertion compare a whole chain.
 */
#pragma once
// Shared values of the configuration store tests.

#include <nlohmann/json.hpp>

#include <string>

#include "hub/hub_config.h"
#include "tests/support/temp_dir.h"

namespace ks::test {

inline const std::string kRecvA = "11111111-1111-4111-8111-111111111111";
inline const std::string kSendB = "22222222-2222-4222-8222-222222222222";
inline const std::string kSendC = "33333333-3333-4333-8333-333333333333";
inline const std::string kRecvD = "44444444-4444-4444-8444-444444444444";

// The directory comes from the KS_HUBCONFIG_GOLDEN_DIR macro the build defines, so the tests run
// from any working directory.
inline std::string golden(const std::string& name) { return read_file(std::string(KS_HUBCONFIG_GOLDEN_DIR) + "/" + name); }

// An effect node read from its JSON form, as the API and the file give it.
inline EffectNode node_from(const nlohmann::json& j) {
    EffectNode n;
    n.from_json(j);
    return n;
}

inline EffectNode gain_node(const std::string& id, double gain_db = 0.0) {
    // Every member is given, so the node does not rely on defaults that from_json might fill in.
    return node_from({{"node_id", id}, {"type", "gain"}, {"gain_db", gain_db}, {"bypassed", false},
                      {"pos_x", 0.0}, {"pos_y", 0.0}});
}

inline EffectChain chain_of(std::initializer_list<std::string> ids) {
    EffectChain c;
    for (const auto& id : ids) c.nodes.push_back(gain_node(id));
    // Called once after every node is pushed, so it sees the complete list rather than a partial
    // one.
    c.materialize_array_edges();
    return c;
}

inline std::string chain_ids(const EffectChain& c) {
    std::string out;
    // For a chain with nodes "a" then "b" this yields "a,b", with no leading or trailing comma.
    for (const auto& n : c.nodes) out += (out.empty() ? "" : ",") + n.node_id;
    return out;
}

}  // namespace ks::test
