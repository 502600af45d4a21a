#pragma once
// How a hub's "/api/status" lists a node: the entry itself, and whether it is listed as a node that
// reports (as the dashboard draws it live) rather than as a placeholder for one a route names.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace ks::test {

// The node's entry among the status's senders and receivers; null when it is not listed.
inline nlohmann::json listed_node(const nlohmann::json& status, const std::string& uuid) {
    if (!status.is_object()) return nullptr;
    for (const char* list : {"senders", "receivers"}) {
        if (!status.contains(list) || !status[list].is_array()) continue;
        for (const nlohmann::json& n : status[list])
            if (n.value("uuid", "") == uuid) return n;
    }
    return nullptr;
}

// Listed as a node that reports, heard within the last second.
inline bool is_live(const nlohmann::json& node) {
    if (!node.is_object() || node.value("placeholder", false)) return false;
    const int64_t ago = node.value("last_seen_ms_ago", int64_t{-1});
    return ago >= 0 && ago <= 1000;
}

}  // namespace ks::test
