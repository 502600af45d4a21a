/*
 * Orders edits of each level by when they were made. made_ maps each (node, source, level) key, in
 * stored UUID form, to the latest made time among the edits sent. send checks an edit's time
 * against that, with kSameMomentNs of slack, and runs the caller's sending and the recording under
 * mu_ as one step. send_all_levels holds the same mutex, so no single edit interleaves with it.
 */
#include "hub/level_edit_order.h"

#include <algorithm>
#include <optional>

namespace ks {

namespace {

// The level in its stored form; nothing for a node or source named by text that is no UUID.
std::optional<std::tuple<std::string, std::string, HubConfig::Level>> stored_key(const std::string& node,
                                                                                 const std::string& source,
                                                                                 HubConfig::Level level) {
    const std::optional<std::string> stored_node = canonical_uuid(node);
    // An empty source stands for the node's own level and stays empty rather than being
    // canonicalised.
    const std::optional<std::string> stored_source = source.empty() ? std::string() : canonical_uuid(source);
    if (!stored_node || !stored_source) return std::nullopt;
    return std::make_tuple(*stored_node, *stored_source, level);
}

}  // namespace

bool LevelEditOrder::would_take(const std::string& node, const std::string& source, HubConfig::Level level,
                                int64_t made_ns) {
    const auto key = stored_key(node, source, level);
    if (!key) return true;
    std::lock_guard<std::mutex> lock(mu_);
    auto latest = made_.find(*key);
    // With 5.0 s recorded, an edit made at 4.2 s is taken (4.2 ≥ 4.0), while one made at 3.9 s is
    // not.
    return latest == made_.end() || made_ns >= latest->second - kSameMomentNs;
}

LevelEditOrder::Outcome LevelEditOrder::send(const std::string& node, const std::string& source,
                                             HubConfig::Level level, int64_t made_ns,
                                             const std::function<bool()>& send) {
    const auto key = stored_key(node, source, level);
    std::lock_guard<std::mutex> lock(mu_);
    // A key that is not a UUID is sent without being recorded.
    if (!key) return send() ? Outcome::sent : Outcome::not_sent;
    auto latest = made_.find(*key);
    if (latest != made_.end() && made_ns < latest->second - kSameMomentNs) return Outcome::later_taken;
    if (!send()) return Outcome::not_sent;
    if (latest == made_.end()) made_.emplace(*key, made_ns);
    else latest->second = std::max(latest->second, made_ns);
    return Outcome::sent;
}

void LevelEditOrder::send_all_levels(const std::function<void()>& send) {
    std::lock_guard<std::mutex> lock(mu_);
    send();
}

}  // namespace ks
