#pragma once
// Key readers and writers shared by the block and chain code (internal to effects/).
// The three forms: guarded_* (present and of the kind, else untouched, never throws),
// strict_* (present is converted, may throw), defaulted_* (absent sets the default).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ks::jr {

using json = nlohmann::json;

// Conversions of the strict and defaulted forms; a value of another kind throws the library's
// type error 302 with its own message.
float to_float(const json& v);
int32_t to_int32(const json& v);
uint32_t to_uint32(const json& v);
bool to_bool(const json& v);
std::string to_string(const json& v);
// Throws the type error 302 unless `v` is a number or a boolean.
void require_number(const json& v);
// Throws the type error 306 that the library raises for value() on a non-object.
[[noreturn]] void throw_not_object(const json& v);

// The member `key` of object `obj`, or nullptr when absent (or `obj` is not an object).
const json* find(const json& obj, const char* key);

void guarded(const json& obj, const char* key, float& out);
void guarded(const json& obj, const char* key, double& out);
void guarded(const json& obj, const char* key, bool& out);
void guarded(const json& obj, const char* key, std::string& out);

void strict(const json& obj, const char* key, float& out);
void strict(const json& obj, const char* key, int32_t& out);
void strict(const json& obj, const char* key, uint32_t& out);
void strict(const json& obj, const char* key, bool& out);
void strict(const json& obj, const char* key, std::string& out);

template <class T, class D>
void defaulted(const json& obj, const char* key, T& out, D def) {
    if (find(obj, key) == nullptr)
        out = static_cast<T>(def);
    else
        strict(obj, key, out);
}

// Float members of a block with their keys, so each key is named once for reading and writing.
template <class B>
struct FloatKey {
    const char* key;
    float B::*member;
};

template <class B, size_t N>
void guarded_all(const json& obj, B& block, const FloatKey<B> (&keys)[N]) {
    for (const FloatKey<B>& k : keys) guarded(obj, k.key, block.*k.member);
}
template <class B, size_t N>
void strict_all(const json& obj, B& block, const FloatKey<B> (&keys)[N]) {
    for (const FloatKey<B>& k : keys) strict(obj, k.key, block.*k.member);
}

// Writes a 32-bit float as the exact value of the float widened to 64 bits.
inline void put(json& j, const char* key, float v) { j[key] = static_cast<double>(v); }
template <class B, size_t N>
void put_all(json& j, const B& block, const FloatKey<B> (&keys)[N]) {
    for (const FloatKey<B>& k : keys) put(j, k.key, block.*k.member);
}
inline json float_array(const std::vector<float>& values) {
    json a = json::array();
    for (float v : values) a.push_back(static_cast<double>(v));
    return a;
}

}  // namespace ks::jr
