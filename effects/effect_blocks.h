#pragma once
// Parameter blocks of the effect types. Every effect node carries one block of each type; the
// node's type code selects the live one. Blocks are plain values: they store what they are given
// and limit nothing (ranges belong to the editor and the processors).
//
// Each block has `to_json(json&) const`, which adds "type" and every key of the block to a node
// object, and `from_json(const json&)`, which updates the block from a flat node object. Keys
// are read in one of three forms (see effect_chain.h); a strict or defaulted key of the wrong
// JSON kind throws nlohmann::json::type_error (302, or 306 for a list element that must be an
// object), leaving the block partly updated.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ks {

using json = nlohmann::json;

// Effect type codes (`EffectNode::type`) and the names of the "type" key.
namespace effect_type {
constexpr uint8_t none = 0;
constexpr uint8_t gain = 1;
constexpr uint8_t pan = 2;
constexpr uint8_t hard_limiter = 3;
constexpr uint8_t compressor = 4;
constexpr uint8_t parametric_eq = 5;
constexpr uint8_t noise_gate = 6;
constexpr uint8_t de_esser = 7;
constexpr uint8_t delay = 8;
constexpr uint8_t reverb = 9;
constexpr uint8_t saturator = 10;
constexpr uint8_t patch_point = 11;
constexpr uint8_t chain_group = 12;
constexpr uint8_t dynamics = 13;
constexpr uint8_t multiband_compressor = 14;
constexpr uint8_t au_host = 15;
constexpr uint8_t normalize = 16;
constexpr uint8_t de_click = 17;
constexpr uint8_t noise_removal = 18;
constexpr uint8_t mono = 19;
constexpr uint8_t last = mono;
}  // namespace effect_type

// "gain", ..., "mono" for codes 1 to 19; "" for 0 and any code above 19.
const char* effect_type_name(uint8_t code);
// The code of a type name (exact, case-sensitive); 0 for any other text.
uint8_t effect_type_code(std::string_view name);

// Band type codes of the parametric EQ (`EQBand::type`).
namespace eq_band_type {
constexpr uint8_t none = 0;
constexpr uint8_t low_shelf = 1;
constexpr uint8_t high_shelf = 2;
constexpr uint8_t peak = 3;
constexpr uint8_t low_pass = 4;
constexpr uint8_t high_pass = 5;
}  // namespace eq_band_type

// "low_shelf", ..., "high_pass" for codes 1 to 5; "" otherwise.
const char* eq_band_type_name(uint8_t code);
// The code of a band name (exact); 0 for any other text, "" included.
uint8_t eq_band_type_code(std::string_view name);

// ---- Basic blocks ----

struct GainEffect {
    float gain_db = 0.0f;
    void to_json(json& j) const;
    void from_json(const json& j);  // guarded
    bool operator==(const GainEffect&) const = default;
};

struct PanEffect {
    float pan = 0.0f;
    void to_json(json& j) const;
    void from_json(const json& j);  // guarded
    bool operator==(const PanEffect&) const = default;
};

struct EQBand {
    uint8_t type = eq_band_type::peak;
    float frequency = 1000.0f;
    float gain_db = 0.0f;
    float q = 0.7f;
    void to_json(json& j) const;
    bool operator==(const EQBand&) const = default;
};

struct ParametricEQEffect {
    static constexpr uint8_t kBandCount = 5;
    uint8_t num_bands = kBandCount;
    std::vector<EQBand> bands = std::vector<EQBand>(kBandCount);
    void to_json(json& j) const;
    // "num_bands" present (a number or boolean) forces exactly 5 bands; "bands" updates band i
    // from element i.
    void from_json(const json& j);
    bool operator==(const ParametricEQEffect&) const = default;
};

struct DelayEffect {
    float time_ms = 250.0f;
    float feedback = 0.35f;
    float mix = 0.3f;
    bool ping_pong = false;
    void to_json(json& j) const;
    void from_json(const json& j);  // guarded
    bool operator==(const DelayEffect&) const = default;
};

struct ReverbEffect {
    float pre_delay_ms = 20.0f;
    float room_size = 0.6f;
    float damping = 0.5f;
    float width = 1.0f;
    float mix = 0.25f;
    void to_json(json& j) const;
    void from_json(const json& j);  // guarded
    bool operator==(const ReverbEffect&) const = default;
};

struct SaturatorEffect {
    float drive_db = 6.0f;
    float output_db = 0.0f;
    float mix = 1.0f;
    void to_json(json& j) const;
    void from_json(const json& j);  // guarded
    bool operator==(const SaturatorEffect&) const = default;
};

struct PatchPointEffect {
    std::string label;
    void to_json(json& j) const;
    void from_json(const json& j);  // guarded
    bool operator==(const PatchPointEffect&) const = default;
};

// A node standing for a whole inner chain, kept as raw JSON ({"nodes": [...], "edges": [...]})
// and never parsed or checked here.
struct ChainGroupEffect {
    std::string name;
    json inner = json::object();
    void to_json(json& j) const;
    void from_json(const json& j);  // guarded; "inner" only when an object
    bool operator==(const ChainGroupEffect&) const = default;
};

struct EffectParam {
    std::string id;
    float value = 0.0f;
    bool operator==(const EffectParam&) const = default;
};

struct AuHostEffect {
    uint32_t au_type = 0;
    uint32_t au_subtype = 0;
    uint32_t au_manufacturer = 0;
    std::string name;
    std::string state_b64;  // plug-in state, carried opaque
    std::vector<EffectParam> params;
    void to_json(json& j) const;
    // Defaulted keys; the parameter list is always replaced (emptied when "params" is absent).
    void from_json(const json& j);
    bool operator==(const AuHostEffect&) const = default;
};

struct NormalizeEffect {
    float target_db = -1.0f;
    bool rms = false;
    void to_json(json& j) const;
    void from_json(const json& j);  // defaulted
    bool operator==(const NormalizeEffect&) const = default;
};

struct DeClickEffect {
    float sensitivity = 5.0f;
    float strength = 1.0f;
    void to_json(json& j) const;
    void from_json(const json& j);  // defaulted
    bool operator==(const DeClickEffect&) const = default;
};

struct NoiseRemovalEffect {
    std::vector<float> profile;
    int32_t profile_fft = 2048;
    float amount = 0.8f;
    float reduce_db = 18.0f;
    std::string profile_name;
    void to_json(json& j) const;
    // Defaulted keys; the profile is always replaced (emptied when "profile" is absent).
    void from_json(const json& j);
    bool operator==(const NoiseRemovalEffect&) const = default;
};

struct MonoEffect {
    float amount = 1.0f;
    void to_json(json& j) const;
    void from_json(const json& j);  // guarded
    bool operator==(const MonoEffect&) const = default;
};

// ---- Dynamics blocks ----

struct HardLimiterEffect {
    float threshold_db = -3.0f;
    float input_boost_db = 0.0f;
    float release_ms = 100.0f;
    float lookahead_ms = 7.0f;
    bool link_channels = true;
    void to_json(json& j) const;
    void from_json(const json& j);  // guarded
    bool operator==(const HardLimiterEffect&) const = default;
};

struct CompressorEffect {
    float threshold_db = -20.0f;
    float ratio = 4.0f;
    float attack_ms = 10.0f;
    float release_ms = 100.0f;
    float makeup_gain_db = 0.0f;
    float lookahead_ms = 0.0f;
    void to_json(json& j) const;
    void from_json(const json& j);  // strict
    bool operator==(const CompressorEffect&) const = default;
};

struct NoiseGateEffect {
    float threshold_db = -40.0f;
    float attack_ms = 2.0f;
    float hold_ms = 50.0f;
    float release_ms = 100.0f;
    float range_db = -60.0f;
    void to_json(json& j) const;
    void from_json(const json& j);  // guarded
    bool operator==(const NoiseGateEffect&) const = default;
};

struct DeEsserEffect {
    float frequency = 6500.0f;
    float q = 2.0f;
    float threshold_db = -20.0f;
    float reduction_db = -8.0f;
    void to_json(json& j) const;
    void from_json(const json& j);  // guarded
    bool operator==(const DeEsserEffect&) const = default;
};

struct DynamicsPoint {
    float in = 0.0f;   // input level, dB
    float out = 0.0f;  // output level, dB
    bool operator==(const DynamicsPoint&) const = default;
};

struct DynamicsEffect {
    std::vector<DynamicsPoint> points = {{-60.0f, -60.0f}, {0.0f, 0.0f}};
    float attack_ms = 10.0f;
    float release_ms = 100.0f;
    float makeup_gain_db = 0.0f;
    float ld_attack_ms = 0.5f;
    float ld_release_ms = 100.0f;
    float lookahead_ms = 0.0f;
    bool peak_detect = false;
    void to_json(json& j) const;
    // Strict keys. A "points" array replaces the curve, which then holds at least two points
    // (else the default curve) sorted by ascending input level.
    void from_json(const json& j);
    bool operator==(const DynamicsEffect&) const = default;
};

struct MultibandBand {
    float threshold_db = -24.0f;
    float ratio = 3.0f;
    float attack_ms = 10.0f;
    float release_ms = 120.0f;
    float makeup_db = 0.0f;
    bool bypass = false;
    bool solo = false;
    void to_json(json& j) const;
    void from_json(const json& j);  // strict
    bool operator==(const MultibandBand&) const = default;
};

struct MultibandCompressorEffect {
    std::vector<float> crossover_hz = {137.0f, 1147.0f, 8910.0f};
    std::vector<MultibandBand> bands = std::vector<MultibandBand>(4);
    float output_gain_db = 0.0f;
    bool limiter_on = true;
    float limiter_db = -0.3f;
    float limiter_release_ms = 500.0f;
    void to_json(json& j) const;
    // Strict keys; afterwards, always, exactly one band more than crossover frequencies.
    void from_json(const json& j);
    bool operator==(const MultibandCompressorEffect&) const = default;
};

}  // namespace ks
