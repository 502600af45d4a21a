/*
 * Converts the dynamics-family parameter blocks to node JSON and back. Float fields go through
 * member-pointer key tables with `put_all` and either `guarded_all` or `strict_all`. Booleans, the
 * dynamics curve and the multiband lists are handled by hand. The readers also repair shape: a new
 * curve is sorted and holds at least two points, and the multiband band list is resized to match
 * the crossover count.
 */
#include <algorithm>

#include "effects/effect_blocks.h"
#include "effects/json_read.h"

namespace ks {

using jr::find;
using jr::guarded;
using jr::strict;

namespace {

using jr::FloatKey;

// Each entry points at a float member, and `put_all` writes the keys in table order. Boolean
// fields stay outside the tables and are read and written one by one.
constexpr FloatKey<HardLimiterEffect> kLimiterKeys[] = {
    {"threshold_db", &HardLimiterEffect::threshold_db},
    {"input_boost_db", &HardLimiterEffect::input_boost_db},
    {"release_ms", &HardLimiterEffect::release_ms},
    {"lookahead_ms", &HardLimiterEffect::lookahead_ms},
};
constexpr FloatKey<CompressorEffect> kCompressorKeys[] = {
    {"threshold_db", &CompressorEffect::threshold_db},
    {"ratio", &CompressorEffect::ratio},
    {"attack_ms", &CompressorEffect::attack_ms},
    {"release_ms", &CompressorEffect::release_ms},
    {"makeup_gain_db", &CompressorEffect::makeup_gain_db},
    {"lookahead_ms", &CompressorEffect::lookahead_ms},
};
constexpr FloatKey<NoiseGateEffect> kGateKeys[] = {
    {"threshold_db", &NoiseGateEffect::threshold_db},
    {"attack_ms", &NoiseGateEffect::attack_ms},
    {"hold_ms", &NoiseGateEffect::hold_ms},
    {"release_ms", &NoiseGateEffect::release_ms},
    {"range_db", &NoiseGateEffect::range_db},
};
constexpr FloatKey<DeEsserEffect> kDeEsserKeys[] = {
    {"frequency", &DeEsserEffect::frequency},
    {"q", &DeEsserEffect::q},
    {"threshold_db", &DeEsserEffect::threshold_db},
    {"reduction_db", &DeEsserEffect::reduction_db},
};
constexpr FloatKey<DynamicsEffect> kDynamicsKeys[] = {
    {"attack_ms", &DynamicsEffect::attack_ms},
    {"release_ms", &DynamicsEffect::release_ms},
    {"makeup_gain_db", &DynamicsEffect::makeup_gain_db},
    {"ld_attack_ms", &DynamicsEffect::ld_attack_ms},
    {"ld_release_ms", &DynamicsEffect::ld_release_ms},
    {"lookahead_ms", &DynamicsEffect::lookahead_ms},
};
constexpr FloatKey<MultibandBand> kBandKeys[] = {
    {"threshold_db", &MultibandBand::threshold_db},
    {"ratio", &MultibandBand::ratio},
    {"attack_ms", &MultibandBand::attack_ms},
    {"release_ms", &MultibandBand::release_ms},
    {"makeup_db", &MultibandBand::makeup_db},
};
constexpr FloatKey<MultibandCompressorEffect> kMultibandKeys[] = {
    {"output_gain_db", &MultibandCompressorEffect::output_gain_db},
    {"limiter_db", &MultibandCompressorEffect::limiter_db},
    {"limiter_release_ms", &MultibandCompressorEffect::limiter_release_ms},
};

}  // namespace

void HardLimiterEffect::to_json(json& j) const {
    j["type"] = "hard_limiter";
    jr::put_all(j, *this, kLimiterKeys);
    j["link_channels"] = link_channels;
}
void HardLimiterEffect::from_json(const json& j) {
    jr::guarded_all(j, *this, kLimiterKeys);
    guarded(j, "link_channels", link_channels);
}

void CompressorEffect::to_json(json& j) const {
    j["type"] = "compressor";
    jr::put_all(j, *this, kCompressorKeys);
}
// Uses the strict form, where the limiter, gate and de-esser readers use the guarded one.
void CompressorEffect::from_json(const json& j) { jr::strict_all(j, *this, kCompressorKeys); }

void NoiseGateEffect::to_json(json& j) const {
    j["type"] = "noise_gate";
    jr::put_all(j, *this, kGateKeys);
}
void NoiseGateEffect::from_json(const json& j) { jr::guarded_all(j, *this, kGateKeys); }

void DeEsserEffect::to_json(json& j) const {
    j["type"] = "de_esser";
    jr::put_all(j, *this, kDeEsserKeys);
}
void DeEsserEffect::from_json(const json& j) { jr::guarded_all(j, *this, kDeEsserKeys); }

// ---- dynamics ----

void DynamicsEffect::to_json(json& j) const {
    j["type"] = "dynamics";
    json arr = json::array();
    for (const DynamicsPoint& p : points)
        arr.push_back(json{{"in", static_cast<double>(p.in)}, {"out", static_cast<double>(p.out)}});
    j["points"] = std::move(arr);
    jr::put_all(j, *this, kDynamicsKeys);
    j["peak_detect"] = peak_detect;
}

void DynamicsEffect::from_json(const json& j) {
    // A "points" array replaces the whole curve, while an absent or non-array key keeps it. A
    // non-object element throws with the curve already cleared and partly refilled.
    if (const json* arr = find(j, "points"); arr && arr->is_array()) {
        points.clear();
        for (const json& el : *arr) {
            if (!el.is_object()) jr::throw_not_object(el);
            DynamicsPoint p;
            jr::defaulted(el, "in", p.in, 0.0f);
            jr::defaulted(el, "out", p.out, 0.0f);
            points.push_back(p);
        }
        // An array with fewer than two usable points, such as a single point, falls back to the
        // default curve from -60 to 0 dB, which is then sorted like any other.
        if (points.size() < 2) points = DynamicsEffect().points;
        // The stable sort keeps points with equal input in their array order. Example: inputs -10
        // (a), -40, -10 (b) become -40, -10 (a), -10 (b).
        std::stable_sort(points.begin(), points.end(),
                         [](const DynamicsPoint& a, const DynamicsPoint& b) { return a.in < b.in; });
    }
    // Scalar keys are read after the curve, so a throw here leaves the new curve in place.
    jr::strict_all(j, *this, kDynamicsKeys);
    strict(j, "peak_detect", peak_detect);
}

// ---- multiband compressor ----

void MultibandBand::to_json(json& j) const {
    jr::put_all(j, *this, kBandKeys);
    j["bypass"] = bypass;
    j["solo"] = solo;
}
void MultibandBand::from_json(const json& j) {
    jr::strict_all(j, *this, kBandKeys);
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
    jr::put_all(j, *this, kMultibandKeys);
    j["limiter_on"] = limiter_on;
}

void MultibandCompressorEffect::from_json(const json& j) {
    if (const json* arr = find(j, "crossover_hz"); arr && arr->is_array()) {
        std::vector<float> values;  // a bad element keeps the previous list whole
        for (const json& el : *arr) values.push_back(jr::to_float(el));
        crossover_hz = std::move(values);
    }
    // Each element starts from a default band. A non-object element becomes an all-default band
    // rather than being skipped, so element i still maps to band i. A throw from a band's strict
    // read leaves the list cleared and partly rebuilt.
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
    // Runs at the end of every read that does not throw, even when neither list key is present.
    // Example: 3 crossovers and 6 bands trim to 4 bands, and 3 crossovers with 2 bands gain two
    // default bands.
    bands.resize(crossover_hz.size() + 1);
}

}  // namespace ks
