// A JSON text the hub takes in is measured before it is read: its depth decides whether it is read
// at all, and the memory its parsed form takes is held to the server's budget before any of it is
// built. So the measure must never say less than parsing takes, whatever the text's shape, and not
// so much more that a configuration the hub wrote would be refused.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/json_nesting.h"
#include "tests/support/checked_build.h"

namespace {

// The sanitizers' allocators keep their own counts.
constexpr bool kHeapCounted = !ks::test::kAddressChecked && !ks::test::kThreadChecked;

size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// What the parsed form of `text` holds on the heap once parsed.
template <typename Json>
size_t parsed_heap(const std::string& text) {
    const size_t before = heap_in_use();
    const Json doc = Json::parse(text);
    return heap_in_use() - before;
}

// `item` repeated, comma-separated, in `open` ... `close`, to about `bytes`; a '#' in the item
// becomes its index (object keys must differ).
std::string repeated(const std::string& open, const std::string& item, const std::string& close, size_t bytes) {
    std::string text = open;
    for (size_t i = 0; text.size() < bytes; ++i) {
        if (i > 0) text += ',';
        std::string one = item;
        if (const size_t at = one.find('#'); at != std::string::npos) one.replace(at, 1, std::to_string(i));
        text += one;
    }
    return text + close;
}

struct Shape {
    const char* name;
    std::string open, item, close;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"empty arrays", "[", "[]", "]"},
        {"empty objects", "[", "{}", "]"},
        {"numbers", "[", "1", "]"},
        {"literals", "[", "true", "]"},
        {"empty strings", "[", "\"\"", "]"},
        {"long strings", "[", "\"a string that is not short\"", "]"},
        {"members", "{", "\"#\":1", "}"},
        {"members of objects", "{", "\"#\":{}", "}"},
        {"long keys", "{", "\"a key that is not short #\":null", "}"},
        {"nesting", "[", "[[[[[[[[[[1]]]]]]]]]]", "]"},
        {"nested objects", "[", "{\"a\":{\"a\":{\"a\":{\"a\":1}}}}", "]"},
        {"labels", "{\"labels\":{", "\"1abe1000-0000-4000-8000-00000000#\":\"Channel strip, left wing\"", "}}"},
        {"routes", "{\"routes\":[",
         "{\"receiver_uuid\":\"aaaaaaaa-0000-4000-8000-00000000#\",\"fallback_sender_uuids\":[],\"taps\":[{\"ch\":2}]}",
         "]}"},
    };
    return all;
}

// For every shape, small and large: at least what the parsed form holds (as nlohmann::json and as
// ordered_json, which the folder browser's answers are read as), and at most four times it.
TEST(JsonTextMeasure, SaysAtLeastWhatParsingTakesWhateverTheShape) {
    if (!kHeapCounted) GTEST_SKIP() << "the heap is counted by the sanitizer's allocator";
    for (const Shape& s : shapes()) {
        for (size_t bytes : {size_t{4096}, size_t{1} << 20}) {
            SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(bytes) + " bytes");
            const std::string text = repeated(s.open, s.item, s.close, bytes);
            const uint64_t measured = ks::measure_json_text(text).parsed_bytes;
            const size_t plain = parsed_heap<nlohmann::json>(text);
            const size_t ordered = parsed_heap<nlohmann::ordered_json>(text);
            EXPECT_GE(measured, plain);
            EXPECT_GE(measured, ordered);
            EXPECT_LE(measured, 4 * std::max<uint64_t>(plain, text.size()));
        }
    }
    // One value the size of the text: the reader holds it twice while it reads it.
    const std::string one_string = "\"" + std::string(1 << 20, 'a') + "\"";
    EXPECT_GE(ks::measure_json_text(one_string).parsed_bytes, 3u << 20);
}

// The depth counts objects and arrays, not brackets within strings (escaped quotes included), and
// a text nested deeper than the limit is refused by the parse as the library's own errors are.
TEST(JsonTextMeasure, DepthCountsBracketsOutsideStrings) {
    struct Case {
        const char* name;
        std::string text;
        size_t depth;
    };
    const std::vector<Case> cases = {
        {"a number", "1", 0},
        {"flat", "[1,2,{}]", 2},
        {"brackets in a string", R"(["[[[{{{"])", 1},
        {"an escaped quote before brackets", R"(["\"[[[", {"a":[]}])", 3},
        {"an escaped backslash ending a string", R"(["\\", [[]]])", 3},
        {"deep", std::string(100, '[') + std::string(100, ']'), 100},
        {"unclosed", "[[[", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ks::measure_json_text(c.text).depth, c.depth);
    }
    const std::string at_limit = std::string(ks::kMaxJsonNesting, '[') + std::string(ks::kMaxJsonNesting, ']');
    EXPECT_NO_THROW(ks::parse_json_within_nesting(at_limit));
    const std::string beyond = "[" + at_limit + "]";
    try {
        ks::parse_json_within_nesting(beyond);
        ADD_FAILURE() << "a text nested deeper than the limit was read";
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_NE(std::string(e.what()).find("nested deeper than 64 levels"), std::string::npos) << e.what();
    }
    EXPECT_THROW(ks::parse_json_within_nesting("[1,"), nlohmann::json::parse_error);
}

}  // namespace
