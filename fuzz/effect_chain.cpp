// Effect-chain JSON as an import, a sync or a hub push carries it: the chain, its nodes, and a
// patch applied to each node.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "effects/effect_chain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded()) return 0;
    ks::EffectChain chain;
    std::string error;
    if (!ks::parse_effect_chain(doc, chain, error)) return 0;
    nlohmann::json out;
    chain.to_json(out);
    (void)out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (auto& node : chain.nodes) (void)ks::apply_effect_node_patch(node, doc, error);
    return 0;
}
