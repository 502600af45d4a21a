/*
 * Reads and writes an effect chain as JSON. Each node keeps every field of its JSON object, with
 * its id read out, and each edge links two node ids, optionally to one input channel.
 * EffectChain::from_json takes either a bare array of nodes or an object with "nodes" and,
 * optionally, "edges". When no edges array is given, it builds a straight path from "__sender__"
 * through the nodes in order to "__receiver__". to_json always writes the object form with both
 * arrays, so a chain read from a bare array is written back with its derived edges.
 */
#pragma once
// Stand-in for the effect chain model until effects/ provides it: nodes are kept as their JSON
// objects, with the node id and the chain's edges read out. Removed once the model is built.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ks {

struct EffectEdge {
    std::string from;
    std::string to;
    // -1 means no channel is named: a negative value read in is turned into -1, and to_json leaves
    // the field out then.
    int32_t to_channel = -1;

    bool from_json(const nlohmann::json& j) {
        if (!j.is_object()) return false;
        if (j.contains("from") && j["from"].is_string()) from = j["from"].get<std::string>();
        if (j.contains("to") && j["to"].is_string()) to = j["to"].get<std::string>();
        if (j.contains("to_channel") && j["to_channel"].is_number_integer()) {
            to_channel = static_cast<int32_t>(j["to_channel"].get<int64_t>());
            if (to_channel < 0) to_channel = -1;
        }
        // The edge counts only when both ends are named; a field that is absent or of another type
        // keeps what the edge held before.
        return !from.empty() && !to.empty();
    }
};

struct EffectNode {
    std::string node_id;
    nlohmann::json raw = nlohmann::json::object();

    void from_json(const nlohmann::json& j) {
        // Anything other than a non-empty object leaves the node as it was, with an empty id for a
        // new node.
        if (!j.is_object() || j.empty()) return;
        if (j.contains("node_id")) node_id = j["node_id"].get<std::string>();
        // Every key, node_id included, is merged over what raw already holds.
        for (auto it = j.begin(); it != j.end(); ++it) raw[it.key()] = it.value();
    }
    void to_json(nlohmann::json& out) const {
        if (!out.is_object()) out = nlohmann::json::object();
        for (auto it = raw.begin(); it != raw.end(); ++it) out[it.key()] = it.value();
        // Written after the raw copy, so the parsed id overrides whatever raw holds under that
        // key.
        out["node_id"] = node_id;
    }
};

struct EffectChain {
    std::vector<EffectNode> nodes;
    std::vector<EffectEdge> edges;

    // Example: nodes a, b give __sender__→a, a→b, b→__receiver__; no nodes give the single edge
    // __sender__→__receiver__.
    void materialize_array_edges() {
        edges.clear();
        std::string prev = "__sender__";
        for (const auto& n : nodes) {
            edges.push_back({prev, n.node_id, -1});
            prev = n.node_id;
        }
        edges.push_back({prev, "__receiver__", -1});
    }
    bool from_json(const nlohmann::json& j) {
        nodes.clear();
        edges.clear();
        const nlohmann::json* list = nullptr;
        if (j.is_array()) list = &j;
        else if (!j.is_object()) return false;
        else if (j.contains("nodes") && j["nodes"].is_array()) list = &j["nodes"];
        if (list != nullptr) {
            for (const auto& e : *list) {
                EffectNode n;
                n.from_json(e);
                // A node is pushed even when its element was not an object, as a node with an
                // empty id.
                nodes.push_back(n);
            }
        }
        if (j.is_object() && j.contains("edges") && j["edges"].is_array()) {
            for (const auto& e : j["edges"]) {
                EffectEdge edge;
                if (edge.from_json(e)) edges.push_back(edge);
            }
        } else {
            // Also reached for an object whose "edges" is missing or not an array; an empty
            // "edges" array gives no edges and derives none.
            materialize_array_edges();
        }
        // False only for JSON that is neither an array nor an object.
        return true;
    }
    void to_json(nlohmann::json& out) const {
        out = nlohmann::json::object();
        out["nodes"] = nlohmann::json::array();
        for (const auto& n : nodes) {
            nlohmann::json o;
            n.to_json(o);
            out["nodes"].push_back(o);
        }
        out["edges"] = nlohmann::json::array();
        for (const auto& e : edges) {
            nlohmann::json o = {{"from", e.from}, {"to", e.to}};
            if (e.to_channel >= 0) o["to_channel"] = e.to_channel;
            out["edges"].push_back(o);
        }
    }
};

}  // namespace ks
