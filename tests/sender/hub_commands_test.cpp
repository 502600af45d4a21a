/*
 * Builds hub command bodies byte by byte and checks how apply_hub_control and parse_record_packet
 * read them, and how record_folder maps a recording path to the folder whose free space is
 * reported. Control bodies are 56 bytes. Record bodies are an 84-byte fixed part followed by JSON
 * whose length the fixed part states. Messages naming another sender UUID or an unknown op, and
 * short or malformed bodies, are refused.
 */
#include <gtest/gtest.h>

#include "common/wire/byte_order.h"
#include "sender/hub_commands.h"
#include "tests/support/temp_dir.h"

namespace ks {
namespace {

const std::string kUuid = "11111111-2222-3333-4444-555555555555";

// Layout: target UUID text in the first 36 bytes, op at 36, 16-bit value at 38.
std::vector<uint8_t> control_body(const std::string& target, uint8_t op, uint16_t value) {
    std::vector<uint8_t> b(56, 0);
    wire::put_text(b.data(), 36, target);
    b[36] = op;
    wire::put_u16(b.data() + 38, value);
    return b;
}

// Layout: target UUID text at 0, op at 52, channel plus one at 56, start time in ns at 68, JSON
// length at 76, JSON from 84.
std::vector<uint8_t> record_body(const std::string& target, uint8_t op, uint16_t channel_plus_one, const std::string& json,
                                 uint64_t start_ns = 0) {
    std::vector<uint8_t> b(84 + json.size(), 0);
    wire::put_text(b.data(), 36, target);
    b[52] = op;
    wire::put_u16(b.data() + 56, channel_plus_one);
    wire::put_u64(b.data() + 68, start_ns);
    wire::put_u32(b.data() + 76, static_cast<uint32_t>(json.size()));
    std::copy(json.begin(), json.end(), b.begin() + 84);
    return b;
}

TEST(HubControl, MuteAndGainForThisInputOnly) {
    SenderState st;
    // One SenderState runs through all cases, so each refused body must leave the mute and gain
    // set by the case before it.
    struct Case {
        std::vector<uint8_t> body;
        bool applied;
        bool muted;
        uint16_t gain;
    } cases[] = {
        {control_body(kUuid, 2, 1), true, true, 0x4000},
        {control_body(kUuid, 2, 0), true, false, 0x4000},
        {control_body(kUuid, 3, 0xffff), true, false, 0x7fff},
        {control_body(kUuid, 3, 0x2000), true, false, 0x2000},
        {control_body("99999999-2222-3333-4444-555555555555", 2, 1), false, false, 0x2000},
        {control_body(kUuid, 1, 1), false, false, 0x2000},
        {control_body(kUuid, 4, 1), false, false, 0x2000},
    };
    // Op 2 sets mute from a nonzero value; op 3 sets the Q14 gain, with 0xffff brought down to
    // 0x7fff. Ops 1 and 4 and another UUID change nothing.
    for (auto& c : cases) {
        EXPECT_EQ(apply_hub_control(st, kUuid, c.body.data(), uint32_t(c.body.size())), c.applied);
        EXPECT_EQ(st.muted.load(), c.muted);
        EXPECT_EQ(st.gain_q14.load(), c.gain);
    }
    auto short_body = control_body(kUuid, 2, 1);
    // One byte short of the 56-byte body is refused.
    EXPECT_FALSE(apply_hub_control(st, kUuid, short_body.data(), 55));
}

TEST(HubRecord, ReadsSlotTapPathAndStartTime) {
    auto b = record_body(kUuid, 1, 2, R"({"node":"n","path":"/r/s/a.wav","session":"S1","tap":""})", 123456789);
    auto cmd = parse_record_packet(b.data(), uint32_t(b.size()), kUuid);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->op, 1);
    // Channel plus one of 2 selects slot 1, and the empty tap name becomes ch2.
    EXPECT_EQ(cmd->slot, 1);
    EXPECT_EQ(cmd->tap, "ch2");
    EXPECT_EQ(cmd->path, "/r/s/a.wav");
    EXPECT_EQ(cmd->session, "S1");
    EXPECT_EQ(cmd->start_unix_ns, 123456789u);

    // Channels 0 and 33 both mean the whole input, though 33 keeps the name ch33; values 1 to 32
    // map to slots 0 to 31.
    struct Case {
        uint16_t channel_plus_one;
        int slot;
        const char* tap;
    } slots[] = {{0, kWholeInputSlot, "all"}, {33, kWholeInputSlot, "ch33"}, {1, 0, "ch1"}, {32, 31, "ch32"}};
    for (auto c : slots) {
        auto body = record_body(kUuid, 2, c.channel_plus_one, "");
        auto r = parse_record_packet(body.data(), uint32_t(body.size()), kUuid);
        ASSERT_TRUE(r) << c.channel_plus_one;
        EXPECT_EQ(r->slot, c.slot);
        EXPECT_EQ(r->tap, c.tap);
        EXPECT_EQ(r->path, "");
    }
    // A tap named in the JSON is kept as given.
    auto named = record_body(kUuid, 0, 0, R"({"path":"x.wav","tap":"vox"})");
    EXPECT_EQ(parse_record_packet(named.data(), uint32_t(named.size()), kUuid)->tap, "vox");
}

TEST(HubRecord, IgnoredMessages) {
    // Refused: channel 34, another target, cut-off JSON, a JSON array, a non-string path and a
    // null tap.
    std::vector<std::vector<uint8_t>> ignored = {
        record_body(kUuid, 1, 34, R"({"path":"a.wav"})"),
        record_body("other", 1, 0, R"({"path":"a.wav"})"),
        record_body(kUuid, 2, 0, R"({"path":)"),
        record_body(kUuid, 1, 0, R"(["path"])"),
        record_body(kUuid, 1, 0, R"({"path":5})"),
        record_body(kUuid, 1, 0, R"({"tap":null,"path":"a.wav"})"),
    };
    for (auto& b : ignored) EXPECT_FALSE(parse_record_packet(b.data(), uint32_t(b.size()), kUuid));
    auto cut = record_body(kUuid, 1, 0, R"({"path":"a.wav"})");
    EXPECT_FALSE(parse_record_packet(cut.data(), uint32_t(cut.size() - 1), kUuid)) << "JSON longer than the body";
    // 83 bytes cannot hold the 84-byte fixed part.
    EXPECT_FALSE(parse_record_packet(cut.data(), 83, kUuid));
}

// The folder whose free space the status reports: where the path lands below the recording
// folders; nothing for a path that is refused there.
TEST(HubRecord, FolderOfPath) {
    test::TempDir dir;
    const RecordRoots roots = RecordRoots::open({dir.path()}, nullptr);
    EXPECT_EQ(record_folder(dir.path() + "/s1/a.wav", roots), dir.path() + "/s1");
    EXPECT_EQ(record_folder("a.wav", roots), dir.path());
    EXPECT_EQ(record_folder("C:\\rec\\a.wav", roots), dir.path()) << "a backslash is no separator";
    // Relative paths land below the root; paths that leave the roots, whether absolute or through
    // .., give an empty folder.
    EXPECT_EQ(record_folder("/rec/s1/a.wav", roots), "");
    EXPECT_EQ(record_folder("../a.wav", roots), "");
}

}  // namespace
}  // namespace ks
