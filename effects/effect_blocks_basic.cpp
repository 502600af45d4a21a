/*
 * Converts the basic effect parameter blocks to node JSON and back, and holds the name tables
 * behind the type-code lookups. Each `to_json` writes the "type" name and then the block's keys
 * through the `jr` helpers. Each `from_json` reads keys in the guarded, defaulted or strict form
 * its header names; the float fields of delay, reverb and saturator are read through
 * member-pointer key tables. The hosted-plug-in and noise-removal blocks also get patch readers.
 * These use strict reads and replace a list only when an array arrives, while those blocks'
 * `from_json` always rebuilds the list.
 */
#include <array>

#include "effects/block_readers.h"
#include "effects/effect_blocks.h"
#include "effects/json_read.h"

namespace ks {

using jr::defaulted;
using jr::find;
using jr::guarded;
using jr::put;
using jr::strict;

namespace {

// Indexed by type code, so the order must match the `effect_type` constants. Entry 0 is the empty
// name of `none`, and both the name and the code lookups depend on this order.
constexpr std::array<const char*, effect_type::last + 1> kTypeNames = {
    "",          "gain",       "pan",         "hard_limiter", "compressor",
    "parametric_eq", "noise_gate", "de_esser", "delay",        "reverb",
    "saturator", "patch_point", "chain_group", "dynamics",     "multiband_compressor",
    "au_host",   "normalize",  "de_click",    "noise_removal", "mono"};

// Indexed by `eq_band_type` code in the same way, with entry 0 standing for `none`.
constexpr std::array<const char*, 6> kBandNames = {"",     "low_shelf", "high_shelf",
                                                   "peak", "low_pass",  "high_pass"};

// Searches linearly from index 1, so the empty entry at index 0 never matches. Example: "pan"
// matches at i = 2 and returns 2, while "Pan" matches nothing and returns 0.
template <size_t N>
uint8_t code_of(const std::array<const char*, N>& names, std::string_view name) {
    if (name.empty()) return 0;
    for (size_t i = 1; i < N; ++i)
        if (name == names[i]) return static_cast<uint8_t>(i);
    return 0;
}

// Reads one "params" element. A non-object element throws, so one bad element stops the whole list
// read. A fresh `p` means any key the element lacks leaves "" or 0.
EffectParam read_param(const json& el) {
    if (!el.is_object()) jr::throw_not_object(el);
    EffectParam p;
    defaulted(el, "id", p.id, "");
    defaulted(el, "v", p.value, 0.0f);
    return p;
}

}  // namespace

// Codes past `last` (19) fall outside the table and yield "" instead of an out-of-range read.
const char* effect_type_name(uint8_t code) {
    return code < kTypeNames.size() ? kTypeNames[code] : "";
}
uint8_t effect_type_code(std::string_view name) { return code_of(kTypeNames, name); }
// Band codes above 5 likewise yield "".
const char* eq_band_type_name(uint8_t code) {
    return code < kBandNames.size() ? kBandNames[code] : "";
}
uint8_t eq_band_type_code(std::string_view name) { return code_of(kBandNames, name); }

// ---- gain, pan ----

void GainEffect::to_json(json& j) const {
    j["type"] = "gain";
    put(j, "gain_db", gain_db);
}
void GainEffect::from_json(const json& j) { guarded(j, "gain_db", gain_db); }

void PanEffect::to_json(json& j) const {
    j["type"] = "pan";
    put(j, "pan", pan);
}
void PanEffect::from_json(const json& j) { guarded(j, "pan", pan); }

// ---- parametric EQ ----

void EQBand::to_json(json& j) const {
    put(j, "frequency", frequency);
    put(j, "gain_db", gain_db);
    put(j, "q", q);
    // A `none` or unknown band type is written as "". `from_json` ignores "" (code 0), so such a
    // band keeps its previous type when read back.
    j["type"] = eq_band_type_name(type);
}

void ParametricEQEffect::to_json(json& j) const {
    j["type"] = "parametric_eq";
    j["num_bands"] = static_cast<uint64_t>(num_bands);
    json arr = json::array();
    for (const EQBand& b : bands) {
        json o = json::object();
        b.to_json(o);
        arr.push_back(std::move(o));
    }
    j["bands"] = std::move(arr);
}

void ParametricEQEffect::from_json(const json& j) {
    // Any present "num_bands" resets the count to 5, whatever number it holds. The band list is
    // reset only when its size has drifted from 5: extra bands are dropped, new bands get the 1000
    // Hz default, and every band becomes a 0 dB peak with q 0.7 while surviving bands keep their
    // frequency.
    if (const json* n = find(j, "num_bands")) {
        // The count is fixed; the key only has to be a number.
        jr::require_number(*n);
        num_bands = kBandCount;
        if (bands.size() != kBandCount) {
            bands.resize(kBandCount);
            for (EQBand& b : bands) {
                b.type = eq_band_type::peak;
                b.gain_db = 0.0f;
                b.q = 0.7f;
            }
        }
    }
    const json* arr = find(j, "bands");
    // An absent or non-array "bands" leaves the bands unchanged. Only the leading bands are
    // updated. Example: with 5 bands, a 7-element array updates bands 0 to 4, and a 2-element
    // array updates bands 0 and 1.
    if (arr == nullptr || !arr->is_array()) return;
    for (size_t i = 0; i < arr->size() && i < bands.size(); ++i) {
        const json& el = (*arr)[i];
        // A non-object element skips its band but still uses up its index, so element i always
        // maps to band i.
        if (!el.is_object()) continue;
        EQBand& b = bands[i];
        // A "type" that is not a string, or that names no known band (code 0), leaves the band's
        // type unchanged rather than setting `none`.
        if (const json* t = find(el, "type"); t && t->is_string())
            if (uint8_t code = eq_band_type_code(t->get_ref<const std::string&>())) b.type = code;
        // A value of the wrong kind throws here, after the earlier bands and keys have already
        // been updated.
        strict(el, "frequency", b.frequency);
        strict(el, "gain_db", b.gain_db);
        strict(el, "q", b.q);
    }
}

// ---- delay, reverb, saturator ----

namespace {

using jr::FloatKey;

// Each table pairs a key with its float member; `put_all` and `guarded_all` walk the table in
// order. A float member missing from its table is neither saved nor loaded.
constexpr FloatKey<DelayEffect> kDelayKeys[] = {
    {"time_ms", &DelayEffect::time_ms},
    {"feedback", &DelayEffect::feedback},
    {"mix", &DelayEffect::mix},
};
constexpr FloatKey<ReverbEffect> kReverbKeys[] = {
    {"pre_delay_ms", &ReverbEffect::pre_delay_ms},
    {"room_size", &ReverbEffect::room_size},
    {"damping", &ReverbEffect::damping},
    {"width", &ReverbEffect::width},
    {"mix", &ReverbEffect::mix},
};
constexpr FloatKey<SaturatorEffect> kSaturatorKeys[] = {
    {"drive_db", &SaturatorEffect::drive_db},
    {"output_db", &SaturatorEffect::output_db},
    {"mix", &SaturatorEffect::mix},
};

}  // namespace

void DelayEffect::to_json(json& j) const {
    j["type"] = "delay";
    jr::put_all(j, *this, kDelayKeys);
    // `ping_pong` is a bool, so it cannot sit in the float key table and is written separately.
    j["ping_pong"] = ping_pong;
}
void DelayEffect::from_json(const json& j) {
    jr::guarded_all(j, *this, kDelayKeys);
    guarded(j, "ping_pong", ping_pong);
}

void ReverbEffect::to_json(json& j) const {
    j["type"] = "reverb";
    jr::put_all(j, *this, kReverbKeys);
}
void ReverbEffect::from_json(const json& j) { jr::guarded_all(j, *this, kReverbKeys); }

void SaturatorEffect::to_json(json& j) const {
    j["type"] = "saturator";
    jr::put_all(j, *this, kSaturatorKeys);
}
void SaturatorEffect::from_json(const json& j) { jr::guarded_all(j, *this, kSaturatorKeys); }

// ---- patch point, chain group ----

void PatchPointEffect::to_json(json& j) const {
    j["type"] = "patch_point";
    j["label"] = label;
}
void PatchPointEffect::from_json(const json& j) { guarded(j, "label", label); }

void ChainGroupEffect::to_json(json& j) const {
    j["type"] = "chain_group";
    j["name"] = name;
    // A null `inner` is written as an empty object, so a saved group always carries an object
    // under "inner".
    j["inner"] = inner.is_null() ? json::object() : inner;
}
void ChainGroupEffect::from_json(const json& j) {
    guarded(j, "name", name);
    // Only an object replaces `inner`. An absent key or any other kind keeps the current chain.
    if (const json* v = find(j, "inner"); v && v->is_object()) inner = *v;
}

// ---- hosted plug-in ----

void AuHostEffect::to_json(json& j) const {
    j["type"] = "au_host";
    j["au_type"] = static_cast<uint64_t>(au_type);
    j["au_subtype"] = static_cast<uint64_t>(au_subtype);
    j["au_manufacturer"] = static_cast<uint64_t>(au_manufacturer);
    j["name"] = name;
    // Empty state and an empty parameter list are left out of the node. `from_json` reads them
    // back as empty, so the round trip still holds.
    if (!state_b64.empty()) j["state_b64"] = state_b64;
    if (!params.empty()) {
        json arr = json::array();
        for (const EffectParam& p : params)
            arr.push_back(json{{"id", p.id}, {"v", static_cast<double>(p.value)}});
        j["params"] = std::move(arr);
    }
}

void AuHostEffect::from_json(const json& j) {
    // A non-object node leaves the block untouched. The list is cleared only after the scalar
    // reads, so a throw from one of those keeps the old parameters. A throw inside the loop leaves
    // only the elements read so far.
    if (!j.is_object()) return;
    defaulted(j, "au_type", au_type, 0u);
    defaulted(j, "au_subtype", au_subtype, 0u);
    defaulted(j, "au_manufacturer", au_manufacturer, 0u);
    defaulted(j, "name", name, "");
    defaulted(j, "state_b64", state_b64, "");
    params.clear();
    if (const json* arr = find(j, "params"); arr && arr->is_array())
        for (const json& el : *arr) params.push_back(read_param(el));
}

// Strict reads keep every key the patch lacks. The new list is built aside and moved in only after
// every element has been read, so a bad element throws with the old parameters intact. A non-array
// "params" also keeps them.
void detail::patch_au_host(AuHostEffect& b, const json& patch) {
    strict(patch, "au_type", b.au_type);
    strict(patch, "au_subtype", b.au_subtype);
    strict(patch, "au_manufacturer", b.au_manufacturer);
    strict(patch, "name", b.name);
    strict(patch, "state_b64", b.state_b64);
    if (const json* arr = find(patch, "params"); arr && arr->is_array()) {
        std::vector<EffectParam> params;
        for (const json& el : *arr) params.push_back(read_param(el));
        b.params = std::move(params);
    }
}

// ---- normalize, de-click ----

void NormalizeEffect::to_json(json& j) const {
    j["type"] = "normalize";
    put(j, "target_db", target_db);
    j["rms"] = rms;
}
void NormalizeEffect::from_json(const json& j) {
    // A non-object node leaves the block unchanged.
    if (!j.is_object()) return;
    defaulted(j, "target_db", target_db, -1.0f);
    defaulted(j, "rms", rms, false);
}

void DeClickEffect::to_json(json& j) const {
    j["type"] = "de_click";
    put(j, "sensitivity", sensitivity);
    put(j, "strength", strength);
}
// Values are stored as given; `process_de_click` acts only when `strength` is above 0.
void DeClickEffect::from_json(const json& j) {
    if (!j.is_object()) return;
    defaulted(j, "sensitivity", sensitivity, 5.0f);
    defaulted(j, "strength", strength, 1.0f);
}

// ---- noise removal ----

void NoiseRemovalEffect::to_json(json& j) const {
    j["type"] = "noise_removal";
    put(j, "amount", amount);
    j["profile_fft"] = static_cast<int64_t>(profile_fft);
    j["profile_name"] = profile_name;
    put(j, "reduce_db", reduce_db);
    if (!profile.empty()) j["profile"] = jr::float_array(profile);
}

void NoiseRemovalEffect::from_json(const json& j) {
    if (!j.is_object()) return;
    defaulted(j, "profile_fft", profile_fft, 2048);
    defaulted(j, "amount", amount, 0.8f);
    defaulted(j, "reduce_db", reduce_db, 18.0f);
    defaulted(j, "profile_name", profile_name, "");
    // The profile is cleared only after the scalar reads have succeeded. An absent or non-array
    // "profile" leaves it empty.
    profile.clear();
    if (const json* arr = find(j, "profile"); arr && arr->is_array())
        for (const json& el : *arr) profile.push_back(jr::to_float(el));
}

// The profile is built aside and moved in whole, so a bad element or a non-array "profile" keeps
// the captured noise profile.
void detail::patch_noise_removal(NoiseRemovalEffect& b, const json& patch) {
    strict(patch, "profile_fft", b.profile_fft);
    strict(patch, "amount", b.amount);
    strict(patch, "reduce_db", b.reduce_db);
    strict(patch, "profile_name", b.profile_name);
    if (const json* arr = find(patch, "profile"); arr && arr->is_array()) {
        std::vector<float> profile;
        for (const json& el : *arr) profile.push_back(jr::to_float(el));
        b.profile = std::move(profile);
    }
}

// ---- mono ----

void MonoEffect::to_json(json& j) const {
    j["type"] = "mono";
    put(j, "amount", amount);
}
// `amount` is stored unlimited; the mono processor caps it at 1 at run time.
void MonoEffect::from_json(const json& j) { guarded(j, "amount", amount); }

}  // namespace ks
