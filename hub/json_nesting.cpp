#include "hub/json_nesting.h"

#include <algorithm>

namespace ks {

namespace {

// What the parsed form costs on the heap (libstdc++ and glibc, 64-bit; each block of the heap
// rounded up to 16 bytes with 8 of its own). A value is 16 bytes wherever it sits; an array keeps
// its elements in a vector that may have grown to twice their number, a member is a tree node of
// its key, its value and the node's links (ordered_json: a pair in a vector, that may have grown
// as far).
constexpr uint64_t kArraySlotBytes = 32;
constexpr uint64_t kMemberBytes = 96;
constexpr uint64_t kObjectBytes = 64;       // the map
constexpr uint64_t kArrayBytes = 48;        // the vector and its block's own bytes
constexpr uint64_t kStringValueBytes = 48;  // a string value's std::string
constexpr uint64_t kShortString = 15;       // held within the std::string
constexpr uint64_t kFixedBytes = 1024;      // the reader's own, whatever the text

// A heap block of a string of `length` bytes beyond the short ones, with its terminating zero.
uint64_t string_block(uint64_t length) { return length <= kShortString ? 0 : (length + 1 + 8 + 15) / 16 * 16; }

struct Counts {
    uint64_t objects = 0, arrays = 0, strings = 0, colons = 0, scalars = 0;
    uint64_t string_blocks = 0;  // of every string, key or value
    uint64_t longest = 0;        // token: the reader holds one whole, twice
    size_t depth = 0, deepest = 0;
};

// The index of the closing quote of the string whose content begins at `i`, or the text's end.
size_t string_end(std::string_view text, size_t i) {
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') return i;
        i += c == '\\' ? 2 : 1;
    }
    return text.size();
}

uint64_t parsed_bytes(const Counts& c) {
    // Signed: a text that is no JSON may have more colons than anything else.
    const int64_t values = static_cast<int64_t>(c.objects + c.arrays + c.strings + c.scalars);
    const int64_t members = static_cast<int64_t>(c.colons);
    const int64_t slots = std::max<int64_t>(values - 2 * members, 0);  // the keys are no values
    const int64_t string_values = std::max<int64_t>(static_cast<int64_t>(c.strings) - members, 0);
    return kFixedBytes + static_cast<uint64_t>(slots) * kArraySlotBytes + c.colons * kMemberBytes +
           c.objects * kObjectBytes + c.arrays * kArrayBytes +
           static_cast<uint64_t>(string_values) * kStringValueBytes + c.string_blocks + 2 * c.longest;
}

}  // namespace

JsonTextMeasure measure_json_text(std::string_view text) {
    Counts c;
    size_t scalar_start = std::string_view::npos;  // of the number or literal being passed
    auto end_scalar = [&](size_t at) {
        if (scalar_start == std::string_view::npos) return;
        c.longest = std::max<uint64_t>(c.longest, at - scalar_start);
        scalar_start = std::string_view::npos;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '"': {
                end_scalar(i);
                const size_t end = string_end(text, i + 1);
                const uint64_t length = end - (i + 1);
                ++c.strings;
                c.string_blocks += string_block(length);
                c.longest = std::max(c.longest, length);
                i = end;
                break;
            }
            case '{':
            case '[':
                end_scalar(i);
                ++(text[i] == '{' ? c.objects : c.arrays);
                c.deepest = std::max(c.deepest, ++c.depth);
                break;
            case '}':
            case ']':
                end_scalar(i);
                if (c.depth > 0) --c.depth;
                break;
            case ':': end_scalar(i); ++c.colons; break;
            case ',':
            case ' ':
            case '\t':
            case '\n':
            case '\r': end_scalar(i); break;
            default:
                if (scalar_start == std::string_view::npos) {
                    scalar_start = i;
                    ++c.scalars;
                }
                break;
        }
    }
    end_scalar(text.size());
    return JsonTextMeasure{c.deepest, parsed_bytes(c)};
}

nlohmann::json parse_json_within_nesting(const std::string& text, const JsonTextMeasure* measured) {
    using json = nlohmann::json;
    // The library's parse with a callback, which could have watched the depth, looks through the
    // whole enclosing object or array after each object ends: time that grows with the square of
    // the number of objects. So the depth is measured first, and the text parsed without one.
    const size_t depth = measured != nullptr ? measured->depth : measure_json_text(text).depth;
    if (depth > static_cast<size_t>(kMaxJsonNesting))
        throw json::parse_error::create(101, 0, "nested deeper than " + std::to_string(kMaxJsonNesting) + " levels",
                                        nullptr);
    return json::parse(text);
}

}  // namespace ks
