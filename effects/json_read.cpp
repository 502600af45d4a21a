/*
 * Reads JSON members into the float, integer, bool and string fields of effect blocks, in the
 * guarded, strict and defaulted forms that the header declares. find returns a pointer to the
 * member without throwing. guarded converts only when the value already has the wanted kind.
 * strict hands whatever it finds to the to_* converters, which throw the library's type error for
 * a kind they cannot convert. The numeric converters take every JSON number kind and booleans too:
 * floats are clamped to the float range, and integers are wrapped to 32 bits.
 */
#include "effects/json_read.h"

#include <cfloat>
#include <cmath>

namespace ks::jr {

namespace {

// Out-of-range conversions are undefined in C++: a finite value beyond the float range keeps
// its sign at the largest float, so what was read can be written and read back as a number.
float narrow(double d) {
    // NaN reads as 0, because it has no sign to clamp toward.
    if (std::isnan(d)) return 0.0f;
    if (d > FLT_MAX) return FLT_MAX;
    if (d < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(d);
}

// Truncates toward zero and wraps modulo 2^32 (fmod is exact); non-finite values give 0.
uint32_t wrap32(double d) {
    if (!std::isfinite(d)) return 0;
    // fmod keeps the sign of the dividend, so r stays strictly between -2^32 and 2^32 and fits
    // int64. For example, -1.5 truncates to -1, stays -1, and converts to 4294967295; 4294967297.9
    // truncates to 4294967297 and wraps to 1.
    double r = std::fmod(std::trunc(d), 4294967296.0);
    return static_cast<uint32_t>(static_cast<int64_t>(r));
}

uint32_t wrap32(const json& v) {
    switch (v.type()) {
        case json::value_t::number_integer:
            // Conversion to uint32 is modular, so -1 gives 4294967295, which to_int32 turns back
            // into -1.
            return static_cast<uint32_t>(v.get_ref<const json::number_integer_t&>());
        case json::value_t::number_unsigned:
            return static_cast<uint32_t>(v.get_ref<const json::number_unsigned_t&>());
        case json::value_t::number_float:
            return wrap32(v.get_ref<const json::number_float_t&>());
        case json::value_t::boolean:
            return v.get_ref<const json::boolean_t&>() ? 1u : 0u;
        default:
            (void)v.get<double>();  // throws 302 "type must be number, but is ..."
            return 0;
    }
}

}  // namespace

float to_float(const json& v) {
    switch (v.type()) {
        case json::value_t::number_integer:
            return static_cast<float>(v.get_ref<const json::number_integer_t&>());
        case json::value_t::number_unsigned:
            return static_cast<float>(v.get_ref<const json::number_unsigned_t&>());
        case json::value_t::number_float:
            // The integer kinds always fit inside the float range, so only doubles need narrow.
            return narrow(v.get_ref<const json::number_float_t&>());
        case json::value_t::boolean:
            return v.get_ref<const json::boolean_t&>() ? 1.0f : 0.0f;
        default:
            (void)v.get<double>();  // throws 302
            return 0.0f;
    }
}

// The wrapped bits read as signed: 3000000000 becomes -1294967296.
int32_t to_int32(const json& v) { return static_cast<int32_t>(wrap32(v)); }
uint32_t to_uint32(const json& v) { return wrap32(v); }

// Unlike the numeric converters, a number here is not accepted: get<bool> throws 302 for it.
bool to_bool(const json& v) { return v.get<bool>(); }
std::string to_string(const json& v) { return v.get<std::string>(); }

void require_number(const json& v) {
    // Booleans pass as numbers, matching what to_float and wrap32 accept.
    if (!v.is_number() && !v.is_boolean()) (void)v.get<double>();
}

void throw_not_object(const json& v) {
    throw json::type_error::create(306, std::string("cannot use value() with ") + v.type_name(),
                                   &v);
}

const json* find(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

void guarded(const json& obj, const char* key, float& out) {
    // Only numbers pass here, not booleans, so a true under a float key leaves out untouched,
    // whereas strict would write 1.0.
    if (const json* v = find(obj, key); v && v->is_number()) out = to_float(*v);
}
void guarded(const json& obj, const char* key, double& out) {
    if (const json* v = find(obj, key); v && v->is_number()) out = v->get<double>();
}
void guarded(const json& obj, const char* key, bool& out) {
    if (const json* v = find(obj, key); v && v->is_boolean()) out = v->get<bool>();
}
void guarded(const json& obj, const char* key, std::string& out) {
    if (const json* v = find(obj, key); v && v->is_string()) out = v->get<std::string>();
}

void strict(const json& obj, const char* key, float& out) {
    // The converter throws before the assignment, so a member of the wrong kind leaves out
    // unchanged.
    if (const json* v = find(obj, key)) out = to_float(*v);
}
void strict(const json& obj, const char* key, int32_t& out) {
    if (const json* v = find(obj, key)) out = to_int32(*v);
}
void strict(const json& obj, const char* key, uint32_t& out) {
    if (const json* v = find(obj, key)) out = to_uint32(*v);
}
void strict(const json& obj, const char* key, bool& out) {
    if (const json* v = find(obj, key)) out = to_bool(*v);
}
void strict(const json& obj, const char* key, std::string& out) {
    if (const json* v = find(obj, key)) out = to_string(*v);
}

}  // namespace ks::jr
