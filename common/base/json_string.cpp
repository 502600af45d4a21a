#include "common/base/json_string.h"

#include <cstdint>

namespace ks {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What a UTF-8 lead byte asks to follow: the count of continuation bytes and the range the first
// of them must fall in (narrower after E0, ED, F0 and F4, which rules out overlong forms,
// surrogates and code points above U+10FFFF). A count of 0: the byte starts no sequence.
struct Lead {
    size_t follow;
    uint8_t lo, hi;
};

Lead lead_of(uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

// At a byte of 0x80 or above: the length of the valid sequence that starts there, or 0 with
// `broken` set to the bytes that one replacement stands for (the lead byte and the continuation
// bytes that fitted; up to the end when the text stops inside the sequence).
size_t utf8_sequence(std::string_view s, size_t i, size_t& broken) {
    const Lead lead = lead_of(static_cast<uint8_t>(s[i]));
    if (lead.follow == 0) {
        broken = 1;
        return 0;
    }
    for (size_t k = 1; k <= lead.follow; ++k) {
        if (i + k >= s.size()) {
            broken = k;
            return 0;
        }
        const auto b = static_cast<uint8_t>(s[i + k]);
        const uint8_t lo = k == 1 ? lead.lo : 0x80;
        const uint8_t hi = k == 1 ? lead.hi : 0xBF;
        if (b < lo || b > hi) {
            broken = k;
            return 0;
        }
    }
    return lead.follow + 1;
}

void append_escaped_control(std::string& out, uint8_t b) {
    switch (b) {
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    size_t plain_from = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
            ++i;
            continue;
        }
        if (b >= 0x80) {
            size_t broken = 0;
            const size_t length = utf8_sequence(text, i, broken);
            if (length != 0) {
                i += length;
                continue;
            }
            out.append(text.substr(plain_from, i - plain_from));
            out += kReplacement;
            i += broken;
        } else {
            out.append(text.substr(plain_from, i - plain_from));
            append_escaped_control(out, b);
            ++i;
        }
        plain_from = i;
    }
    out.append(text.substr(plain_from));
    out += '"';
}

}  // namespace ks
