// The rules every JSON route shares: answer texts, body parsing, typed member reads, the standby
// refusal, label cutting.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "common/base/utf8_text.h"
#include "common/net/udp_socket.h"
#include "hub/api/api_conventions.h"
#include "hub/hub_ha.h"

namespace ks {
namespace {

using json = nlohmann::json;

// Doubles always keep a fractional part ("1.0"), print the shortest digits that read back exactly,
// and the largest uint64 prints without loss.
TEST(ApiConventions, CompactTexts) {
    struct Case {
        json value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-1.0, "-1.0"},
        {32767.0 / 16384.0, "1.99993896484375"},
        {0.5, "0.5"},
        {json(static_cast<double>(0.1f)), "0.10000000149011612"},  // a float widened, as peaks are
        {-1, "-1"},
        {uint64_t{18446744073709551615ull}, "18446744073709551615"},
        // Keys in ascending byte order, raw UTF-8, no spaces.
        {json({{"b", 1}, {"a", {{"z", true}, {"Z", false}}}, {"\xc3\xa9", "\xe2\x82\xac"}}),
         "{\"a\":{\"Z\":false,\"z\":true},\"b\":1,\"\xc3\xa9\":\"\xe2\x82\xac\"}"},
        // A stray byte is replaced instead of failing the answer.
        {json("ok\xff"), "\"ok\xef\xbf\xbd\""},
    };
    // The cases cover key order, raw UTF-8, no spaces and replacement of a stray byte, as the
    // inline notes say.
    for (const Case& c : cases) EXPECT_EQ(compact_json(c.value), c.text);

    // error_answer wraps the message as the single "error" member of a JSON object and adds no
    // headers.
    HttpResponse r = error_answer(404, "receiver not in inventory or unreachable");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, R"({"error":"receiver not in inventory or unreachable"})");
    EXPECT_TRUE(r.headers.empty());
}

// Surrounding whitespace is accepted. Trailing text, comments, single quotes, numbers beyond a
// double and invalid UTF-8 are all refusals.
TEST(ApiConventions, StrictBodyParsing) {
    struct Case {
        const char* body;
        bool parses;
    } cases[] = {
        {R"({"a":1})", true},
        {" [1, 2] ", true},
        {"{", false},
        {"", false},
        {"{\"a\":1} x", false},
        {"{\"a\":1}/* note */", false},
        {"// note\n{}", false},
        {"{'a':1}", false},
        {"1e400", false},  // beyond a double
        {"\"\xff\"", false},
    };
    for (const Case& c : cases) {
        HttpRequest req;
        req.body = c.body;
        ParsedBody parsed = parse_json_body(req);
        // An empty error means the body parsed.
        EXPECT_EQ(!parsed.error, c.parses) << c.body;
        if (parsed.error) {
            EXPECT_EQ(parsed.error->status, 400);
            EXPECT_EQ(parsed.error->content_type, "application/json");
            const json body = json::parse(parsed.error->body);
            EXPECT_EQ(body.size(), 1u);
            // rfind with position 0 returns 0 only when the message begins with the prefix.
            EXPECT_EQ(body["error"].get<std::string>().rfind("invalid JSON: ", 0), 0u) << parsed.error->body;
        }
    }
}

// Each reader goes by the JSON type alone and never converts, so the string "1.0" is no number and
// 2.0 is no integer.
TEST(ApiConventions, MembersByJsonType) {
    const json body = json::parse(R"({"s":"1.0","t":true,"i":2,"n":-5,"f":2.0,"e":1e2,"big":18446744073709551615,
                                     "neg":-9223372036854775808,"z":null,"o":{},"a":[]})");
    // Presence is compared as int so gtest can print mismatches.
    auto p = [](Presence presence) { return static_cast<int>(presence); };
    const int absent = p(Presence::absent), ok = p(Presence::ok), wrong = p(Presence::wrong_type);
    struct Case {
        const char* key;
        int as_string, as_bool, as_number, as_integer;
    } cases[] = {
        {"s", ok, wrong, wrong, wrong},  // a numeric string is no number
        {"t", wrong, ok, wrong, wrong},  // a boolean is no number
        {"i", wrong, wrong, ok, ok},
        {"n", wrong, wrong, ok, ok},
        {"f", wrong, wrong, ok, wrong},  // 2.0 has a fraction
        {"e", wrong, wrong, ok, wrong},  // and 1e2 an exponent
        {"big", wrong, wrong, ok, ok},
        {"z", wrong, wrong, wrong, wrong},
        {"o", wrong, wrong, wrong, wrong},
        {"a", wrong, wrong, wrong, wrong},
        {"missing", absent, absent, absent, absent},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p(string_member(body, c.key).presence), c.as_string) << c.key;
        EXPECT_EQ(p(bool_member(body, c.key).presence), c.as_bool) << c.key;
        EXPECT_EQ(p(number_member(body, c.key).presence), c.as_number) << c.key;
        EXPECT_EQ(p(integer_member(body, c.key).presence), c.as_integer) << c.key;
    }
    EXPECT_EQ(string_member(body, "s").value, "1.0");
    EXPECT_EQ(number_member(body, "i").value, 2.0);
    EXPECT_EQ(integer_member(body, "n").value, -5);
    // The value exceeds int64_t, so integer_member clamps it to the maximum, while
    // -9223372036854775808 fits exactly at the minimum.
    EXPECT_EQ(integer_member(body, "big").value, std::numeric_limits<int64_t>::max());  // saturated
    EXPECT_EQ(integer_member(body, "neg").value, std::numeric_limits<int64_t>::min());
    // or_default falls back on a wrong type as well as on absence.
    EXPECT_EQ(integer_member(body, "f").or_default(-1), -1);
    EXPECT_TRUE(bool_member(body, "t").or_default(false));

    // A body that is not an object has no members.
    for (const json& other : {json::array({1}), json("s"), json(3), json(nullptr)})
        EXPECT_EQ(string_member(other, "s").presence, Presence::absent) << other.dump();

    // A refusal comes only from wrong_type; ok and absent both give none.
    EXPECT_FALSE(wrong_type_refusal(string_member(body, "s"), "s", "a string"));
    EXPECT_FALSE(wrong_type_refusal(string_member(body, "missing"), "missing", "a string"));
    auto refusal = wrong_type_refusal(bool_member(body, "s"), "s", "true or false");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 400);
    EXPECT_EQ(refusal->body, R"({"error":"\"s\" must be true or false"})");
}

TEST(ApiConventions, StandbyRefusal) {
    int64_t now = 0;
    HubHA ha("11111111-0000-4000-8000-000000000000", [&] { return now; });
    // Just started: it does not know yet which hub leads.
    for (StandbyText which : {StandbyText::edit, StandbyText::control, StandbyText::config, StandbyText::cleanup}) {
        auto refusal = refuse_on_standby(ha, which);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->status, 503);
        EXPECT_EQ(refusal->body,
                  R"({"error":"this hub does not know yet which hub leads (it has just started, or was held up); try again"})");
        EXPECT_EQ(refusal->headers.at("Retry-After"), "1");
        EXPECT_EQ(refusal->headers.at("Access-Control-Expose-Headers"), "Retry-After");
    }
    EXPECT_TRUE(refuse_while_starting(ha));
    // With the clock at the settle time and no peer heard, this hub leads and nothing is refused.
    now = HubHA::kSettleMs * 1000000;  // listened, and alone: it leads
    EXPECT_FALSE(refuse_on_standby(ha, StandbyText::edit));
    EXPECT_FALSE(refuse_while_starting(ha));
    sockaddr_in addr{};
    make_ipv4_address("127.0.0.9", 4465, addr);
    // A configured peer with a lower UUID is noted, so this hub becomes standby.
    ha.add_configured_hub(addr);
    const std::string leader = "00000000-0000-4000-8000-000000000000";  // ranks first by its UUID
    ha.note_peer(leader, true, 1, addr, false);
    ASSERT_FALSE(ha.is_leader());
    // Edit and control get short texts. Config and cleanup name the leader's UUID, all with status
    // 409.
    struct Case {
        StandbyText which;
        std::string text;
    } cases[] = {
        {StandbyText::edit, "standby; edit on the leader"},
        {StandbyText::control, "standby; control on the leader"},
        {StandbyText::config, "this hub is a standby; edit routes on the leader (" + leader + ")"},
        {StandbyText::cleanup, "this hub is a standby; clean up on the leader (" + leader + ")"},
    };
    for (const Case& c : cases) {
        auto refusal = refuse_on_standby(ha, c.which);
        ASSERT_TRUE(refusal) << c.text;
        EXPECT_EQ(refusal->status, 409);
        EXPECT_EQ(refusal->content_type, "application/json");
        // Building the expected body with compact_json keeps its escaping identical to the
        // route's.
        EXPECT_EQ(refusal->body, compact_json({{"error", c.text}}));
    }
}

// utf8_prefix keeps at most max bytes, backing up to a character boundary. For "a€" with max 3,
// 'a' plus the 3-byte euro needs 4 bytes, so only "a" fits.
TEST(ApiConventions, Utf8PrefixKeepsWholeCharacters) {
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    } cases[] = {
        {"abc", 64, "abc"},
        {"abcdef", 3, "abc"},
        {"ab\xc3\xa9", 3, "ab"},            // é would be cut
        {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
        {"a\xe2\x82\xac", 2, "a"},          // € (3 bytes)
        {"a\xe2\x82\xac", 3, "a"},
        {"\xf0\x9f\x8e\xb5x", 3, ""},       // a 4-byte character at the start
        {std::string(100, 'x'), 64, std::string(64, 'x')},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.expected) << c.text << " " << c.max;
}

}  // namespace
}  // namespace ks
