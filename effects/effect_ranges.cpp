/*
 * Checks an effect node's parameters against fixed inclusive ranges and returns the first one
 * outside as a message. The node is first written out with its own to_json, so the check sees the
 * block exactly as the writer emits it. Flat keys are matched against the type's table, and for
 * the equalizer, dynamics and multiband types, each list element is matched against a per-element
 * table as well. Types with no table report no flat fault.
 */
#include "effects/effect_ranges.h"

#include <cstdio>
#include <span>

namespace ks {

namespace {

// One inclusive bound pair, looked up by key name in the block's JSON.
struct Range {
    const char* key;
    double lo;
    double hi;
};


// Levels in dB the controls offer, and times the processors hold.
constexpr Range kEqBand[] = {{"frequency", 20, 20000}, {"gain_db", -24, 24}, {"q", 0.1, 10}};
// Applied to each element of the multiband block's "bands" list, named "bands[i].".
constexpr Range kMultibandBand[] = {{"threshold_db", -80, 0}, {"ratio", 1, 20}, {"attack_ms", 0.1, 1000},
                                    {"release_ms", 1, 5000},  {"makeup_db", -24, 24}};
// Applied to each element of the dynamics block's "points" list.
constexpr Range kDynamicsPoint[] = {{"in", -120, 24}, {"out", -120, 24}};

// The ranges of the flat keys of each type's block.
std::span<const Range> flat_ranges(uint8_t type) {
    // The tables are static, so the spans returned stay valid after the function returns.
    static constexpr Range gain[] = {{"gain_db", -24, 24}};
    static constexpr Range pan[] = {{"pan", -1, 1}};
    static constexpr Range limiter[] = {
        {"threshold_db", -24, 0}, {"input_boost_db", 0, 24}, {"release_ms", 1, 5000}, {"lookahead_ms", 0, 1000}};
    static constexpr Range compressor[] = {{"threshold_db", -60, 0},  {"ratio", 1, 20},
                                           {"attack_ms", 0.1, 200},   {"release_ms", 10, 1000},
                                           {"makeup_gain_db", 0, 24}, {"lookahead_ms", 0, 1000}};
    static constexpr Range gate[] = {{"threshold_db", -80, 0}, {"attack_ms", 0.1, 50}, {"hold_ms", 0, 500},
                                     {"release_ms", 5, 1000},  {"range_db", -80, -6}};
    static constexpr Range de_esser[] = {
        {"frequency", 2000, 12000}, {"q", 0.5, 8}, {"threshold_db", -60, 0}, {"reduction_db", -24, 0}};
    static constexpr Range delay[] = {{"time_ms", 1, 2000}, {"feedback", 0, 0.95}, {"mix", 0, 1}};
    static constexpr Range reverb[] = {
        {"pre_delay_ms", 0, 200}, {"room_size", 0, 1}, {"damping", 0, 1}, {"width", 0, 1}, {"mix", 0, 1}};
    static constexpr Range saturator[] = {{"drive_db", 0, 30}, {"output_db", -24, 12}, {"mix", 0, 1}};
    static constexpr Range dynamics[] = {{"attack_ms", 0, 1000},   {"release_ms", 0, 5000},
                                         {"makeup_gain_db", -24, 24}, {"ld_attack_ms", 0, 1000},
                                         {"ld_release_ms", 0, 5000}, {"lookahead_ms", 0, 1000}};
    static constexpr Range multiband[] = {
        {"output_gain_db", -24, 24}, {"limiter_db", -24, 0}, {"limiter_release_ms", 1, 5000}};
    static constexpr Range normalize[] = {{"target_db", -60, 0}};
    static constexpr Range de_click[] = {{"sensitivity", 0, 10}, {"strength", 0, 1}};
    static constexpr Range noise_removal[] = {{"amount", 0, 1}, {"reduce_db", 0, 60}};
    static constexpr Range mono[] = {{"amount", 0, 1}};
    switch (type) {
        case effect_type::gain: return gain;
        case effect_type::pan: return pan;
        case effect_type::hard_limiter: return limiter;
        case effect_type::compressor: return compressor;
        case effect_type::noise_gate: return gate;
        case effect_type::de_esser: return de_esser;
        case effect_type::delay: return delay;
        case effect_type::reverb: return reverb;
        case effect_type::saturator: return saturator;
        case effect_type::dynamics: return dynamics;
        case effect_type::multiband_compressor: return multiband;
        case effect_type::normalize: return normalize;
        case effect_type::de_click: return de_click;
        case effect_type::noise_removal: return noise_removal;
        case effect_type::mono: return mono;
        // An empty span makes fault_in loop zero times.
        default: return {};
    }
}

std::string number_text(double v) {
    char text[32];
    // %g keeps messages short: 0.1 prints as "0.1", 20000 as "20000", and 0.95 as "0.95".
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The first key of `object` (written by a block) outside its range; `prefix` goes before its name.
std::optional<std::string> fault_in(const json& object, std::span<const Range> ranges, const std::string& prefix) {
    for (const Range& r : ranges) {
        const auto it = object.find(r.key);
        // Absent or non-numeric keys are skipped, not treated as faults.
        if (it == object.end() || !it->is_number()) continue;
        const double v = it->get<double>();
        // A NaN fails both comparisons and is reported. Faults follow the table's order, not the
        // object's key order.
        if (v >= r.lo && v <= r.hi) continue;
        return "\"" + prefix + r.key + "\" must be within " + number_text(r.lo) + ".." + number_text(r.hi);
    }
    return std::nullopt;
}

std::optional<std::string> fault_in_list(const json& block, const char* list, std::span<const Range> ranges) {
    const auto it = block.find(list);
    // An absent list or one that is not an array reports no fault.
    if (it == block.end() || !it->is_array()) return std::nullopt;
    for (size_t i = 0; i < it->size(); ++i)
        if (auto fault = fault_in((*it)[i], ranges, std::string(list) + "[" + std::to_string(i) + "]."))
            return fault;
    return std::nullopt;
}

std::optional<std::string> fault_of(const EffectNode& node) {
    json block = json::object();
    // Writing the block out gives one uniform key lookup for every block type.
    node.to_json(block);
    // The flat keys are checked first, so a flat fault is reported before any list fault.
    if (auto fault = fault_in(block, flat_ranges(node.type), "")) return fault;
    switch (node.type) {
        case effect_type::parametric_eq: return fault_in_list(block, "bands", kEqBand);
        case effect_type::dynamics: return fault_in_list(block, "points", kDynamicsPoint);
        case effect_type::multiband_compressor: {
            const json& crossovers = block["crossover_hz"];
            for (size_t i = 0; i < crossovers.size(); ++i) {
                const double hz = crossovers[i].get<double>();
                // Negated so a NaN is refused too. Example: 15 Hz at index 0 gives
                // "\"crossover_hz[0]\" must be within 20..20000", and the band checks are then
                // skipped.
                if (!(hz >= 20 && hz <= 20000))
                    return "\"crossover_hz[" + std::to_string(i) + "]\" must be within 20..20000";
            }
            return fault_in_list(block, "bands", kMultibandBand);
        }
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> effect_range_fault(const EffectNode& node) {
    std::optional<std::string> fault = fault_of(node);
    // The id is appended in full. Example: pan 1.5 on node a gives "\"pan\" must be within -1..1
    // (node \"a\")".
    if (fault) *fault += " (node \"" + node.node_id + "\")";
    return fault;
}

}  // namespace ks
