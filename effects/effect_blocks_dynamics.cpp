#include <algorithm>

#include "effects/effect_blocks.h"
#include "effects/json_read.h"

namespace ks {

using jr::find;
using jr::guarded;
using jr::put;
using jr::strict;

// ---- hard limiter ----

void HardLimiterEffect::to_json(json& j) const {
    j["type"] = "hard_limiter";
    put(j, "threshold_db", threshold_db);
    put(j, "input_boost_db", input_boost_db);
    put(j, "release_ms", release_ms);
    put(j, "lookahead_ms", lookahead_ms);
    j["link_channels"] = link_channels;
}
void HardLimiterEffect::from_json(const json& j) {
    guarded(j, "threshold_db", threshold_db);
    guarded(j, "input_boost_db", input_boost_db);
    guarded(j, "release_ms", release_ms);
    guarded(j, "lookahead_ms", lookahead_ms);
    guarded(j, "link_channels", link_channels);
}

// ---- compressor ----

void CompressorEffect::to_json(json& j) const {
    j["type"] = "compressor";
    put(j, "threshold_db", threshold_db);
    put(j, "ratio", ratio);
    put(j, "attack_ms", attack_ms);
    put(j, "release_ms", release_ms);
    put(j, "makeup_gain_db", makeup_gain_db);
    put(j, "lookahead_ms", lookahead_ms);
}
void CompressorEffect::from_json(const json& j) {
    strict(j, "threshold_db", threshold_db);
    strict(j, "ratio", ratio);
    strict(j, "attack_ms", attack_ms);
    strict(j, "release_ms", release_ms);
    strict(j, "makeup_gain_db", makeup_gain_db);
    strict(j, "lookahead_ms", lookahead_ms);
}

// ---- noise gate ----

void NoiseGateEffect::to_json(json& j) const {
    j["type"] = "noise_gate";
    put(j, "threshold_db", threshold_db);
    put(j, "attack_ms", attack_ms);
    put(j, "hold_ms", hold_ms);
    put(j, "release_ms", release_ms);
    put(j, "range_db", range_db);
}
void NoiseGateEffect::from_json(const json& j) {
    guarded(j, "threshold_db", threshold_db);
    guarded(j, "attack_ms", attack_ms);
    guarded(j, "hold_ms", hold_ms);
    guarded(j, "release_ms", release_ms);
    guarded(j, "range_db", range_db);
}

// ---- de-esser ----

void DeEsserEffect::to_json(json& j) const {
    j["type"] = "de_esser";
    put(j, "frequency", frequency);
    put(j, "q", q);
    put(j, "threshold_db", threshold_db);
    put(j, "reduction_db", reduction_db);
}
void DeEsserEffect::from_json(const json& j) {
    guarded(j, "frequency", frequency);
    guarded(j, "q", q);
    guarded(j, "threshold_db", threshold_db);
    guarded(j, "reduction_db", reduction_db);
}

// ---- dynamics ----

void DynamicsEffect::to_json(json& j) const {
    j["type"] = "dynamics";
    json arr = json::array();
    for (const DynamicsPoint& p : points)
        arr.push_back(json{{"in", static_cast<double>(p.in)}, {"out", static_cast<double>(p.out)}});
    j["points"] = std::move(arr);
    put(j, "attack_ms", attack_ms);
    put(j, "release_ms", release_ms);
    put(j, "makeup_gain_db", makeup_gain_db);
    put(j, "ld_attack_ms", ld_attack_ms);
    put(j, "ld_release_ms", ld_release_ms);
    put(j, "lookahead_ms", lookahead_ms);
    j["peak_detect"] = peak_detect;
}

void DynamicsEffect::from_json(const json& j) {
    if (const json* arr = find(j, "points"); arr && arr->is_array()) {
        points.clear();
        for (const json& el : *arr) {
            if (!el.is_object()) jr::throw_not_object(el);
            DynamicsPoint p;
            jr::defaulted(el, "in", p.in, 0.0f);
            jr::defaulted(el, "out", p.out, 0.0f);
            points.push_back(p);
        }
        if (points.size() < 2) points = DynamicsEffect().points;
        std::stable_sort(points.begin(), points.end(),
                         [](const DynamicsPoint& a, const DynamicsPoint& b) { return a.in < b.in; });
    }
    strict(j, "attack_ms", attack_ms);
    strict(j, "release_ms", release_ms);
    strict(j, "makeup_gain_db", makeup_gain_db);
    strict(j, "ld_attack_ms", ld_attack_ms);
    strict(j, "ld_release_ms", ld_release_ms);
    strict(j, "lookahead_ms", lookahead_ms);
    strict(j, "peak_detect", peak_detect);
}

// ---- multiband compressor ----

void MultibandBand::to_json(json& j) const {
    put(j, "threshold_db", threshold_db);
    put(j, "ratio", ratio);
    put(j, "attack_ms", attack_ms);
    put(j, "release_ms", release_ms);
    put(j, "makeup_db", makeup_db);
    j["bypass"] = bypass;
    j["solo"] = solo;
}
void MultibandBand::from_json(const json& j) {
    strict(j, "threshold_db", threshold_db);
    strict(j, "ratio", ratio);
    strict(j, "attack_ms", attack_ms);
    strict(j, "release_ms", release_ms);
    strict(j, "makeup_db", makeup_db);
    strict(j, "bypass", bypass);
    strict(j, "solo", solo);
}

void MultibandCompressorEffect::to_json(json& j) const {
    j["type"] = "multiband_compressor";
    j["crossover_hz"] = jr::float_array(crossover_hz);
    json arr = json::array();
    for (const MultibandBand& b : bands) {
        json o = json::object();
        b.to_json(o);
        arr.push_back(std::move(o));
    }
    j["bands"] = std::move(arr);
    put(j, "output_gain_db", output_gain_db);
    j["limiter_on"] = limiter_on;
    put(j, "limiter_db", limiter_db);
    put(j, "limiter_release_ms", limiter_release_ms);
}

void MultibandCompressorEffect::from_json(const json& j) {
    if (const json* arr = find(j, "crossover_hz"); arr && arr->is_array()) {
        std::vector<float> values;  // a bad element keeps the previous list whole
        for (const json& el : *arr) values.push_back(jr::to_float(el));
        crossover_hz = std::move(values);
    }
    if (const json* arr = find(j, "bands"); arr && arr->is_array()) {
        bands.clear();
        for (const json& el : *arr) {
            MultibandBand b;
            if (el.is_object()) b.from_json(el);
            bands.push_back(b);
        }
    }
    strict(j, "output_gain_db", output_gain_db);
    strict(j, "limiter_on", limiter_on);
    strict(j, "limiter_db", limiter_db);
    strict(j, "limiter_release_ms", limiter_release_ms);
    bands.resize(crossover_hz.size() + 1);
}

}  // namespace ks
