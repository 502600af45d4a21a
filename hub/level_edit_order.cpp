#include "hub/level_edit_order.h"

#include <algorithm>
#include <optional>

namespace ks {

LevelEditOrder::Outcome LevelEditOrder::send(const std::string& node, const std::string& source,
                                             HubConfig::Level level, int64_t made_ns,
                                             const std::function<bool()>& send) {
    const std::optional<std::string> stored_node = canonical_uuid(node);
    const std::optional<std::string> stored_source = source.empty() ? std::string() : canonical_uuid(source);
    std::lock_guard<std::mutex> lock(mu_);
    if (!stored_node || !stored_source) return send() ? Outcome::sent : Outcome::not_sent;
    const auto key = std::make_tuple(*stored_node, *stored_source, level);
    auto latest = made_.find(key);
    if (latest != made_.end() && made_ns < latest->second - kSameMomentNs) return Outcome::later_taken;
    if (!send()) return Outcome::not_sent;
    if (latest == made_.end()) made_.emplace(key, made_ns);
    else latest->second = std::max(latest->second, made_ns);
    return Outcome::sent;
}

}  // namespace ks
