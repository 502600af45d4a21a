/*
 * Converts between UUID text and 16 packed bytes. Both packers share pack_digits, which walks the
 * 36 positions, demands dashes at the four fixed places and packs two hexadecimal digits per byte.
 * pack_uuid then throws away any partial result or one followed by stray text, while
 * pack_uuid_prefix keeps whatever was packed before the first slip.
 */
#include "common/wire/uuid_text.h"

#include <cstdio>

#include "common/base/number_text.h"

namespace ks {

namespace {

bool is_dash_position(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Packs from the start of `text` until a character is out of place or the 36 characters are
// read; true when all 36 were in place.
bool pack_digits(std::string_view text, KSPackedUuid& out) {
    out = {};
    size_t nibble = 0;
    for (size_t i = 0; i < kUuidTextLength; ++i) {
        if (i >= text.size()) return false;
        const char c = text[i];
        if (is_dash_position(i)) {
            if (c != '-') return false;
            continue;
        }
        const int v = hex_digit_value(c);
        if (v < 0) return false;
        // Even-numbered digits set a byte's high nibble and odd-numbered ones add its low nibble:
        // the text "0a" makes out[0] = 0x0a.
        if (nibble % 2 == 0)
            out[nibble / 2] = static_cast<uint8_t>(v << 4);
        else
            out[nibble / 2] |= static_cast<uint8_t>(v);
        ++nibble;
    }
    return true;
}

bool ends_text(char c) { return c == '\r' || c == '\n' || c == '\0'; }

}  // namespace

KSPackedUuid pack_uuid(std::string_view text) {
    KSPackedUuid out;
    if (!pack_digits(text, out)) return {};
    // Longer text is accepted only when the character right after the 36th ends a line or a C
    // string.
    if (text.size() > kUuidTextLength && !ends_text(text[kUuidTextLength])) return {};
    return out;
}

KSPackedUuid pack_uuid_prefix(std::string_view text) {
    KSPackedUuid out;
    pack_digits(text, out);
    return out;
}

void write_uuid_text(const KSPackedUuid& b, char* out) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < b.size(); ++i) {
        // Dashes written before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23,
        // where pack_uuid expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = kHex[b[i] >> 4];
        *out++ = kHex[b[i] & 0x0F];
    }
}

std::string uuid_text_from_packed(const KSPackedUuid& b) {
    std::string out(kUuidTextLength, '\0');
    write_uuid_text(b, out.data());
    return out;
}

}  // namespace ks
