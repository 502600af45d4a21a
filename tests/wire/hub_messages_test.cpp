/*
 * Checks the byte layout of the hub and node message bodies. Each test fills a body, encodes it,
 * checks the shared 36-byte header through body_of, and reads fields back at fixed offsets. It
 * then parses the encoded body and feeds the parser cut-short bodies and counts above each list's
 * cap. Encoders cap lists and truncate text fields, and some return an empty vector when the
 * result would not fit one datagram. Older, shorter forms, such as a status without tails or
 * hellos of 44, 52 and 64 bytes, must still parse, with defaults for the fields they lack.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/wire/byte_order.h"
#include "common/wire/hub_messages.h"
#include "common/wire/hub_peer_messages.h"
#include "common/wire/uuid_text.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Exactly 36 characters, so it fills the 36-byte UUID field at the start of most bodies with no
// terminator left over.
const std::string kUuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";

// Checks the common header of a node or hub message and returns its body.
Bytes body_of(const Bytes& d, ks::KSPacketType type, size_t body_size) {
    EXPECT_EQ(d.size(), ks::kPacketHeaderSize + body_size);
    if (d.size() < ks::kPacketHeaderSize) return {};
    // Every message starts with the same 32-bit value read through get_u32, and byte 4 is 2 for
    // every message tested here.
    EXPECT_EQ(ks::wire::get_u32(d.data()), 0x4B535247u);
    EXPECT_EQ(d[4], 2);
    EXPECT_EQ(d[5], static_cast<uint8_t>(type));
    for (size_t i = 6; i < 18; ++i) EXPECT_EQ(d[i], 0) << "header byte " << i;
    // Bytes 18 and 19 carry the body length. With kPacketHeaderSize at 36, a 40-byte body makes
    // the 76-byte datagram checked in AssignmentLayout.
    EXPECT_EQ(ks::wire::get_u16(d.data() + 18), body_size);
    for (size_t i = 20; i < 36; ++i) EXPECT_EQ(d[i], 0) << "header byte " << i;
    return Bytes(d.begin() + ks::kPacketHeaderSize, d.end());
}

// Checks the half-open range [from, to). An empty range counts as all zero.
bool all_zero(const Bytes& b, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (b[i] != 0) return false;
    return true;
}

// level_to_wire clamps to 0..1, multiplies by 32767 and truncates. So 0.25 gives 8191.75, written
// as 8191, and 0.5 gives 16383. NaN and values below 0 give 0, while +infinity and 1.7 give 32767.
// level_from_wire divides by 32767.
TEST(HubMessages, LevelScaling) {
    struct Case {
        float in;
        uint16_t out;
    } cases[] = {{1.7f, 32767}, {-0.2f, 0}, {0.25f, 8191}, {1.0f, 32767}, {0.5f, 16383}, {0.0f, 0},
                 {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 32767},
                 {-std::numeric_limits<float>::infinity(), 0}};
    for (const auto& c : cases) EXPECT_EQ(ks::level_to_wire(c.in), c.out) << c.in;
    EXPECT_EQ(ks::level_from_wire(32767), 1.0);
    EXPECT_EQ(ks::level_from_wire(0), 0.0);
    EXPECT_EQ(ks::level_from_wire(16384), 16384 / 32767.0);
}

// Role byte 0 is a sender and 1 a receiver, and 2 matches neither. The receiver byte must survive
// an encode and parse of a register body.
TEST(HubMessages, RoleBytes) {
    EXPECT_TRUE(ks::is_role(0, ks::KSRole::SENDER));
    EXPECT_TRUE(ks::is_role(1, ks::KSRole::RECEIVER));
    EXPECT_FALSE(ks::is_role(1, ks::KSRole::SENDER));
    EXPECT_FALSE(ks::is_role(2, ks::KSRole::SENDER));
    EXPECT_FALSE(ks::is_role(2, ks::KSRole::RECEIVER));
    ks::KSHubRegisterBody r;
    r.role = static_cast<uint8_t>(ks::KSRole::RECEIVER);
    const auto d = ks::encode_hub_register(r);
    ks::KSHubRegisterBody back;
    ASSERT_TRUE(ks::parse_hub_register(d.data() + ks::kPacketHeaderSize, d.size() - ks::kPacketHeaderSize, back));
    EXPECT_TRUE(ks::is_role(back.role, ks::KSRole::RECEIVER));
}

// Register body of 188 bytes: role at 0, AAC flag at 1, node port at 2, UUID at 4..40, a 48-byte
// host name at 40..88, a 96-byte name at 88..184, the second port at 184 and zero padding at
// 186..188.
TEST(HubMessages, RegisterLayoutAndTextFields) {
    ks::KSHubRegisterBody r;
    r.role = 1;
    r.aac_available = true;
    r.node_port = 4464;
    r.uuid = kUuid;
    r.hostname = std::string(47, 'h');
    r.name = std::string(120, 'n');
    r.fs_port = 0xBEEF;
    Bytes b = body_of(ks::encode_hub_register(r), ks::KSPacketType::HUB_REGISTER, 188);
    ASSERT_EQ(b.size(), 188u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(ks::wire::get_u16(&b[2]), 4464);
    EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 40), kUuid);
    EXPECT_EQ(std::string(b.begin() + 40, b.begin() + 87), std::string(47, 'h'));
    // A 47-byte host name leaves the last byte of its 48-byte field as zero. A 120-byte name is
    // cut to 96 bytes, which fill the field with no terminator.
    EXPECT_EQ(b[87], 0) << "a 47-byte host name keeps one zero byte";
    EXPECT_EQ(std::string(b.begin() + 88, b.begin() + 184), std::string(96, 'n')) << "no terminator";
    EXPECT_EQ(ks::wire::get_u16(&b[184]), 0xBEEF);
    EXPECT_TRUE(all_zero(b, 186, 188));

    ks::KSHubRegisterBody back;
    ASSERT_TRUE(ks::parse_hub_register(b.data(), b.size(), back));
    EXPECT_EQ(back.role, 1);
    EXPECT_TRUE(back.aac_available);
    EXPECT_EQ(back.node_port, 4464);
    EXPECT_EQ(back.uuid, kUuid);
    EXPECT_EQ(back.hostname, std::string(47, 'h'));
    EXPECT_EQ(back.name, std::string(96, 'n'));
    EXPECT_EQ(back.fs_port, 0xBEEF);
    // One byte short of 188 is refused.
    EXPECT_FALSE(ks::parse_hub_register(b.data(), 187, back));

    // A shorter name is zero-padded, so after the single 'x' at 88 the rest of the name field
    // reads as zero.
    r.aac_available = false;
    r.name = "x";
    b = body_of(ks::encode_hub_register(r), ks::KSPacketType::HUB_REGISTER, 188);
    EXPECT_EQ(b[1], 0);
    EXPECT_TRUE(all_zero(b, 89, 184));
}

TEST(HubMessages, ParsedTextsAreCleanedToUtf8) {
    ks::KSHubRegisterBody r;
    r.uuid = kUuid;
    // 0xFF and 0xFE are never valid in UTF-8, so each must come back as its own replacement
    // character.
    r.name = "Studio \xff\xfe A";
    // A two-byte character cut by the field's end becomes one replacement character.
    r.hostname = std::string(47, 'h').append("\xc3\xa9");
    ks::KSHubRegisterBody back;
    Bytes b = body_of(ks::encode_hub_register(r), ks::KSPacketType::HUB_REGISTER, 188);
    ASSERT_TRUE(ks::parse_hub_register(b.data(), b.size(), back));
    // EF BF BD is the UTF-8 form of U+FFFD. Two bad bytes give two replacements.
    EXPECT_EQ(back.name, "Studio \xEF\xBF\xBD\xEF\xBF\xBD A");
    // 49 bytes do not fit the 48-byte field. The field keeps 47 'h' and the lead byte 0xC3, and
    // that lone lead byte is read as one replacement character.
    EXPECT_EQ(back.hostname, std::string(47, 'h').append("\xEF\xBF\xBD"));
}

// Status body of 96 bytes: UUID 0..36, role 36, state 37, gain 38, sample rate 40, channels 44,
// peer port 46, a 16-byte peer address at 48..64, peaks at 64 and 66, selected device at 68, flags
// at 70, then received packets, lost packets and free disk as u64 at 72, 80 and 88.
TEST(HubMessages, StatusLayout) {
    ks::HubStatusSnapshot s;
    s.role = ks::KSRole::RECEIVER;
    s.state = 2;
    s.sample_rate = 48000;
    s.channels = 2;
    s.current_peer_ip = "192.168.100.200";
    s.current_peer_port = 4464;
    s.peak_l = 1.7f;
    s.peak_r = 0.25f;
    s.packets_rx = 0x0102030405060708ull;
    s.packets_lost = 7;
    s.muted = true;
    s.device_lost = true;
    s.gain = 0x4000;
    s.free_disk_bytes = 1ull << 40;
    // The third argument is the selected device index, written at offset 68.
    ks::KSHubStatusBody body = ks::make_status_body(kUuid, s, 3);
    Bytes b = body_of(ks::encode_hub_status(body), ks::KSPacketType::HUB_STATUS, 96);
    ASSERT_EQ(b.size(), 96u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 36), kUuid);
    EXPECT_EQ(b[36], 1);
    EXPECT_EQ(b[37], 2);
    EXPECT_EQ(ks::wire::get_u16(&b[38]), 0x4000);
    EXPECT_EQ(ks::wire::get_u32(&b[40]), 48000u);
    EXPECT_EQ(b[44], 2);
    EXPECT_EQ(b[45], 0);
    EXPECT_EQ(ks::wire::get_u16(&b[46]), 4464);
    EXPECT_EQ(std::string(b.begin() + 48, b.begin() + 63), "192.168.100.200");
    // A 15-character address leaves one zero byte in its 16-byte field.
    EXPECT_EQ(b[63], 0);
    // Peaks go through level_to_wire: 1.7 clamps to 32767 and 0.25 gives 8191.
    EXPECT_EQ(ks::wire::get_u16(&b[64]), 32767);
    EXPECT_EQ(ks::wire::get_u16(&b[66]), 8191);
    EXPECT_EQ(ks::wire::get_u16(&b[68]), 3);
    // The flag bits are 0x1 muted, 0x2 device lost and 0x4 gain reported.
    EXPECT_EQ(ks::wire::get_u16(&b[70]), 0x0007) << "muted, device lost, gain reported";
    const uint8_t rx[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Bytes 1 to 8 in this order show that a u64 is written most significant byte first.
    EXPECT_TRUE(std::equal(rx, rx + 8, &b[72]));
    EXPECT_EQ(ks::wire::get_u64(&b[80]), 7u);
    EXPECT_EQ(ks::wire::get_u64(&b[88]), 1ull << 40);

    ks::KSHubStatusBody back;
    ASSERT_TRUE(ks::parse_hub_status(b.data(), b.size(), back));
    EXPECT_EQ(back.uuid, kUuid);
    EXPECT_EQ(back.peer_ip, "192.168.100.200");
    EXPECT_EQ(back.peak_l, 32767);
    EXPECT_TRUE(back.muted);
    EXPECT_TRUE(back.device_lost);
    EXPECT_EQ(back.packets_rx, 0x0102030405060708ull);
    // 95 bytes, one short of the fixed status, are refused.
    EXPECT_FALSE(ks::parse_hub_status(b.data(), 95, back));
}

// Failed recordings ride after the fixed status only while there are any: a count, then each
// entry's three lengths and texts; a hub that reads 96 bytes sees the status it always saw.
TEST(HubMessages, StatusRecordFailuresTail) {
    // Six failures go in and make_status_body keeps the first four. Entry 0 carries texts longer
    // than their caps of 1024, 64 and 160 bytes.
    ks::HubStatusSnapshot s;
    for (int i = 0; i < 6; ++i) s.record_failures.push_back({"/r/t" + std::to_string(i) + ".wav", "ch1", "why"});
    s.record_failures[0] = {std::string(1030, 'p'), std::string(70, 't'), std::string(200, 'r') + "\xc3\xa9"};
    const ks::KSHubStatusBody body = ks::make_status_body(kUuid, s, 0);
    ASSERT_EQ(body.record_failures.size(), 4u);
    const std::vector<uint8_t> datagram = ks::encode_hub_status(body);
    // Each entry is a u16 length for the first text, one length byte for each of the other two,
    // and then the three texts. Entry 0 is 4 + 1024 + 64 + 160 bytes after truncation, and
    // "/r/t1.wav", "ch1" and "why" make 4 + 9 + 3 + 3.
    const size_t first = 4 + 1024 + 64 + 160, other = 4 + 9 + 3 + 3;
    Bytes b = body_of(datagram, ks::KSPacketType::HUB_STATUS, 97 + first + 3 * other);
    // The tail starts at 96 with the count byte, so a reader that stops at 96 sees only the fixed
    // status.
    EXPECT_EQ(b[96], 4);
    EXPECT_EQ(ks::wire::get_u16(&b[97]), 1024);
    EXPECT_EQ(b[99], 64);
    EXPECT_EQ(b[100], 160);
    // The second entry's texts follow its four length bytes back to back, with no separators.
    EXPECT_EQ(std::string(b.begin() + 97 + first + 4, b.begin() + 97 + first + other), "/r/t1.wavch1why");

    ks::KSHubStatusBody back;
    ASSERT_TRUE(ks::parse_hub_status(b.data(), b.size(), back));
    ASSERT_EQ(back.record_failures.size(), 4u);
    // Truncation happens on encode: 1024 'p', 64 't', and 160 'r' with the trailing two-byte
    // character dropped with the rest.
    EXPECT_EQ(back.record_failures[0], (ks::KSRecordFailure{std::string(1024, 'p'), std::string(64, 't'),
                                                            std::string(160, 'r')}));
    EXPECT_EQ(back.record_failures[3], (ks::KSRecordFailure{"/r/t3.wav", "ch1", "why"}));
    // Exactly 96 bytes parse as a status with no tail, and the failures from the previous parse
    // are cleared.
    EXPECT_TRUE(ks::parse_hub_status(b.data(), 96, back)) << "an older node's status";
    EXPECT_TRUE(back.record_failures.empty());
    EXPECT_FALSE(ks::parse_hub_status(b.data(), b.size() - 1, back)) << "cut short";
    // A count of 5 is above the four a status carries and is refused, even though the bytes that
    // follow are well formed.
    b[96] = 5;
    EXPECT_FALSE(ks::parse_hub_status(b.data(), b.size(), back)) << "more entries than a status carries";
    // An empty snapshot writes no tail at all, so the body stays at 96 bytes.
    EXPECT_EQ(body_of(ks::encode_hub_status(ks::make_status_body(kUuid, {}, 0)), ks::KSPacketType::HUB_STATUS, 96)
                  .size(),
              96u);
}

// The recordings a node runs ride after the failures tail (an empty one when none failed): four
// failures and forty recordings of the longest texts still make one datagram; what runs beyond
// forty is flagged, not listed.
TEST(HubMessages, StatusRecordingsTail) {
    // 45 recordings with texts over every cap, plus four failures at their longest, form the
    // largest status that can be built. make_status_body keeps 40 recordings and sets
    // more_recordings.
    ks::HubStatusSnapshot s;
    for (int i = 0; i < 45; ++i) {
        ks::KSRecording r;
        r.start_unix_ns = 1'700'000'000'000'000'000ull + static_cast<uint64_t>(i);
        r.channel = static_cast<uint16_t>(i + 1);
        r.out_channel = 3;
        r.fx_tap = i % 2 == 1;
        r.source = ks::pack_uuid(kUuid);
        r.path = std::string(1100, 'p');
        r.session = std::string(300, 's');
        r.tap = std::string(70, 't');
        r.node_id = std::string(70, 'n');
        s.recordings.push_back(r);
    }
    // Recording 1 gets short texts, so a round trip can compare it whole. The fields in order are
    // start time 42, channel 2, output channel 0, effects tap, source, path, session, tap name and
    // node id.
    s.recordings[1] = {42, 2, 0, true, ks::pack_uuid(kUuid), "./Gig/Desk_ch2_42.wav", "Gig", "ch2", "eq1"};
    for (int i = 0; i < 4; ++i) s.record_failures.push_back({std::string(1030, 'f'), std::string(70, 't'), std::string(200, 'r')});
    const ks::KSHubStatusBody body = ks::make_status_body(kUuid, s, 0);
    ASSERT_EQ(body.recordings.size(), 40u);
    EXPECT_TRUE(body.more_recordings);
    const std::vector<uint8_t> datagram = ks::encode_hub_status(body);
    // encode_hub_status returns an empty vector when the result exceeds a datagram, so a non-empty
    // result proves the worst case fits.
    ASSERT_FALSE(datagram.empty()) << "the longest status does not fit one datagram";
    ks::KSPacketHeader h;
    // The body length is taken from the header rather than computed, since it depends on how the
    // recordings tail is laid out.
    ASSERT_TRUE(ks::read_packet_header(datagram.data(), datagram.size(), h));
    const uint8_t* p = datagram.data() + ks::kPacketHeaderSize;
    ks::KSHubStatusBody back;
    ASSERT_TRUE(ks::parse_hub_status(p, h.payload_len, back));
    ASSERT_EQ(back.record_failures.size(), 4u);
    ASSERT_EQ(back.recordings.size(), 40u);
    EXPECT_TRUE(back.more_recordings);
    EXPECT_EQ(back.recordings[1], s.recordings[1]);
    const ks::KSRecording& longest = back.recordings[0];
    // Caps on the recording texts: path 1024 bytes, session 255, tap 64 and node id 64.
    EXPECT_EQ(longest.path, std::string(1024, 'p'));
    EXPECT_EQ(longest.session, std::string(255, 's'));
    EXPECT_EQ(longest.tap, std::string(64, 't'));
    EXPECT_EQ(longest.node_id, std::string(64, 'n'));
    EXPECT_EQ(longest.start_unix_ns, s.recordings[0].start_unix_ns);
    EXPECT_EQ(longest.channel, 1);
    EXPECT_EQ(longest.out_channel, 3);
    EXPECT_FALSE(longest.fx_tap);
    EXPECT_FALSE(ks::parse_hub_status(p, h.payload_len - 1, back)) << "cut short";

    // Recordings without failures: an empty failures tail first, which an older hub reads as such.
    ks::HubStatusSnapshot one;
    // A single recording with no failures gives an empty failures tail (count 0 at 96), then the
    // recordings count at 97, the flags byte at 98 and the entries from 99.
    one.recordings = {s.recordings[1]};
    const ks::KSHubStatusBody small = ks::make_status_body(kUuid, one, 0);
    EXPECT_FALSE(small.more_recordings);
    // 34 fixed bytes per entry, then the 21-byte path "./Gig/Desk_ch2_42.wav" and the three 3-byte
    // texts "Gig", "ch2" and "eq1".
    const size_t entry = 34 + 21 + 3 + 3 + 3;
    Bytes b = body_of(ks::encode_hub_status(small), ks::KSPacketType::HUB_STATUS, 96 + 1 + 2 + entry);
    EXPECT_EQ(b[96], 0);
    EXPECT_EQ(b[97], 1);
    EXPECT_EQ(b[98], 0);
    // The entry opens with its start time as a u64: 42.
    EXPECT_EQ(ks::wire::get_u64(&b[99]), 42u);
    ASSERT_TRUE(ks::parse_hub_status(b.data(), b.size(), back));
    EXPECT_TRUE(back.record_failures.empty());
    ASSERT_EQ(back.recordings.size(), 1u);
    EXPECT_EQ(back.recordings[0], s.recordings[1]);
    // 41 recordings is over the cap of 40 and is refused.
    b[97] = 41;
    EXPECT_FALSE(ks::parse_hub_status(b.data(), b.size(), back)) << "more entries than a status carries";
    // 98 bytes hold the recordings count but not the flags byte at 98, so the tail is incomplete.
    EXPECT_FALSE(ks::parse_hub_status(b.data(), 98, back)) << "a tail without its flags";
}

TEST(HubMessages, StatusSelectedDeviceAndFlags) {
    struct Case {
        std::optional<int> selected;
        uint16_t wire;
    } cases[] = {{std::nullopt, 0xFFFF}, {-1, 0xFFFF}, {0, 0}, {3, 3}, {65534, 65534}, {65535, 0xFFFF}, {70000, 0xFFFF}};
    for (const auto& c : cases) {
        ks::KSHubStatusBody body = ks::make_status_body(kUuid, {}, c.selected);
        Bytes b = body_of(ks::encode_hub_status(body), ks::KSPacketType::HUB_STATUS, 96);
        EXPECT_EQ(ks::wire::get_u16(&b[68]), c.wire);
        // make_status_body sets the gain-reported bit in each case here, even for a default
        // snapshot.
        EXPECT_EQ(ks::wire::get_u16(&b[70]), 0x0004) << "only the gain-reported flag";
    }
    ks::HubStatusSnapshot s;
    s.device_lost = true;
    Bytes b = body_of(ks::encode_hub_status(ks::make_status_body(kUuid, s, 0)), ks::KSPacketType::HUB_STATUS, 96);
    // 0x2 for the lost device plus 0x4 for the reported gain.
    EXPECT_EQ(ks::wire::get_u16(&b[70]), 0x0006);
}

// A fader at the bottom is a gain of 0 that the node reports; an older node's 0 without the flag
// still means that it reports no gain.
TEST(HubMessages, StatusGainZeroIsReportedOnlyWithItsFlag) {
    // The parser treats gain as reported when the 0x4 flag is set or when the gain is non-zero.
    // That makes a zero gain without the flag unreported, and a non-zero gain without the flag
    // reported.
    struct Case {
        uint16_t gain;
        bool flag;
        bool reported;
    } cases[] = {{0, true, true}, {0, false, false}, {0x2000, false, true}, {0x2000, true, true}};
    for (const auto& c : cases) {
        ks::KSHubStatusBody body;
        body.uuid = kUuid;
        body.gain = c.gain;
        body.gain_reported = c.flag;
        Bytes b = body_of(ks::encode_hub_status(body), ks::KSPacketType::HUB_STATUS, 96);
        ks::KSHubStatusBody back;
        ASSERT_TRUE(ks::parse_hub_status(b.data(), b.size(), back));
        EXPECT_EQ(back.gain_reported, c.reported) << "gain " << c.gain << " flag " << c.flag;
        EXPECT_EQ(back.gain, c.gain);
    }
    // make_status_body sets the flag itself, so a snapshot whose gain is 0 still parses as
    // reported.
    ks::HubStatusSnapshot bottom;
    bottom.gain = 0;
    ks::KSHubStatusBody back;
    Bytes b = body_of(ks::encode_hub_status(ks::make_status_body(kUuid, bottom, 0)), ks::KSPacketType::HUB_STATUS, 96);
    ASSERT_TRUE(ks::parse_hub_status(b.data(), b.size(), back));
    EXPECT_TRUE(back.gain_reported) << "a node at the bottom of its fader reports gain 0";
}

// Devices body: UUID 0..36, count 36, selected index 37, zero 38..40, then 66-byte entries made of
// a 64-byte name, a number byte and a default flag. 17 devices are cut to 16.
TEST(HubMessages, DevicesLayoutLimitsAndSelection) {
    std::vector<ks::HubDeviceInfo> devs;
    for (int i = 0; i < 17; ++i) devs.push_back({"Device " + std::to_string(i), static_cast<uint8_t>(i + 1), i == 2});
    // A 70-byte name is truncated to fill the 64-byte name field.
    devs[0].name = std::string(70, 'd');
    ks::KSHubDevicesBody body = ks::make_devices_body(kUuid, devs, 16);
    Bytes b = body_of(ks::encode_hub_devices(body), ks::KSPacketType::HUB_DEVICES, 40 + 66 * 16);
    ASSERT_EQ(b.size(), 40u + 66 * 16);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 36), kUuid);
    EXPECT_EQ(b[36], 16) << "seventeen devices travel as sixteen";
    // A selected index of 16 points past the sixteen entries written, so it goes out as 255.
    EXPECT_EQ(b[37], 255) << "index 16 is beyond the sixteen sent";
    EXPECT_TRUE(all_zero(b, 38, 40));
    EXPECT_EQ(std::string(b.begin() + 40, b.begin() + 104), std::string(64, 'd'));
    EXPECT_EQ(b[104], 1);
    EXPECT_EQ(b[105], 0);
    // Names are zero-padded, so a short name can be read as a C string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[40 + 66 * 2])), "Device 2");
    EXPECT_EQ(b[104 + 66 * 2], 3);
    EXPECT_EQ(b[105 + 66 * 2], 1);

    struct Case {
        std::optional<int> selected;
        size_t devices;
        uint8_t wire;
    } cases[] = {{3, 1, 255}, {-1, 1, 255}, {std::nullopt, 1, 255}, {0, 1, 0}, {2, 3, 2}};
    for (const auto& c : cases) {
        std::vector<ks::HubDeviceInfo> d(devs.begin(), devs.begin() + c.devices);
        Bytes x = body_of(ks::encode_hub_devices(ks::make_devices_body(kUuid, d, c.selected)),
                          ks::KSPacketType::HUB_DEVICES, 40 + 66 * c.devices);
        EXPECT_EQ(x[37], c.wire);
    }

    ks::KSHubDevicesBody back;
    ASSERT_TRUE(ks::parse_hub_devices(b.data(), b.size(), back));
    ASSERT_EQ(back.entries.size(), 16u);
    EXPECT_EQ(back.entries[0].name, std::string(64, 'd'));
    EXPECT_TRUE(back.entries[2].is_default);
    EXPECT_EQ(back.selected, 255);
    // One byte short of 16 entries is refused.
    EXPECT_FALSE(ks::parse_hub_devices(b.data(), b.size() - 1, back)) << "too short for its count";
    Bytes bad = b;
    // 17 is over the cap of 16 and is refused even with room for 17 entries.
    bad[36] = 17;
    bad.resize(40 + 66 * 17);
    EXPECT_FALSE(ks::parse_hub_devices(bad.data(), bad.size(), back)) << "count over 16";
    // A 40-byte all-zero body is a valid list with no devices.
    Bytes empty(40, 0);
    ASSERT_TRUE(ks::parse_hub_devices(empty.data(), empty.size(), back));
    EXPECT_TRUE(back.entries.empty());
}

// Sources body: UUID 0..36, count 36, zero 37..40, then 28-byte entries of a packed UUID, gain,
// muted, two peaks, state and pan, each u16 after the UUID. Nine sources are cut to eight.
TEST(HubMessages, SourcesLayoutAndLimit) {
    std::vector<ks::HubSourceInfo> src(9);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i].source_uuid = ks::pack_uuid(kUuid);
        src[i].source_uuid[15] = static_cast<uint8_t>(i);
        src[i].gain = static_cast<uint16_t>(0x1000 + i);
        src[i].muted = i % 2 == 1;
        src[i].peak_l = 0.5f;
        src[i].peak_r = -3.0f;
        src[i].state = static_cast<uint16_t>(i % 4);
        src[i].pan = static_cast<uint16_t>(0x8000 + i);
    }
    Bytes b = body_of(ks::encode_hub_sources(ks::make_sources_body(kUuid, src)), ks::KSPacketType::HUB_SOURCES,
                      40 + 28 * 8);
    ASSERT_EQ(b.size(), 40u + 28 * 8);
    EXPECT_EQ(b[36], 8) << "nine sources travel as the first eight";
    EXPECT_TRUE(all_zero(b, 37, 40));
    // Entry 1: the UUID with last byte 1, gain 0x1001, muted 1, peak 0.5 written as 16383, peak
    // -3.0 clamped to 0, state 1 and pan 0x8001.
    const uint8_t* e = &b[40 + 28];
    ks::KSPackedUuid expect = ks::pack_uuid(kUuid);
    expect[15] = 1;
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), e));
    EXPECT_EQ(ks::wire::get_u16(e + 16), 0x1001);
    EXPECT_EQ(ks::wire::get_u16(e + 18), 1);
    EXPECT_EQ(ks::wire::get_u16(e + 20), 16383);
    EXPECT_EQ(ks::wire::get_u16(e + 22), 0);
    EXPECT_EQ(ks::wire::get_u16(e + 24), 1);
    EXPECT_EQ(ks::wire::get_u16(e + 26), 0x8001);

    ks::KSHubSourcesBody back;
    ASSERT_TRUE(ks::parse_hub_sources(b.data(), b.size(), back));
    ASSERT_EQ(back.entries.size(), 8u);
    EXPECT_TRUE(back.entries[1].muted);
    EXPECT_FALSE(back.entries[2].muted);
    EXPECT_EQ(back.entries[7].pan, 0x8007);

    // An empty list still makes the 40-byte fixed part, with count 0.
    Bytes empty = body_of(ks::encode_hub_sources(ks::make_sources_body(kUuid, {})), ks::KSPacketType::HUB_SOURCES, 40);
    EXPECT_EQ(empty[36], 0);
}

TEST(HubMessages, ChannelsSplitLimitAndLabels) {
    struct Case {
        int inputs, outputs, want_in, want_out;
    } cases[] = {{20, 20, 20, 12}, {40, 0, 32, 0}, {40, 5, 32, 0}, {0, 40, 0, 32}, {0, 0, 0, 0}, {2, 2, 2, 2}};
    for (const auto& c : cases) {
        std::vector<ks::HubChannelInfo> ch;
        // Interleave outputs among inputs: order within each group must be kept.
        for (int i = 0; i < std::max(c.inputs, c.outputs); ++i) {
            // Outputs are numbered from 100 so that their place in the written order shows whether
            // their own order was kept.
            if (i < c.outputs) ch.push_back({static_cast<uint16_t>(100 + i), "o", 0.9f, true});
            if (i < c.inputs) ch.push_back({static_cast<uint16_t>(i), "i", 1.0f, false});
        }
        // Each entry is 8 bytes after the 40-byte fixed part. Input and output counts sit at 36
        // and 37.
        size_t n = c.want_in + c.want_out;
        Bytes b = body_of(ks::encode_hub_channels(ks::make_channels_body(kUuid, ch)), ks::KSPacketType::HUB_CHANNELS,
                          40 + 8 * n);
        ASSERT_EQ(b.size(), 40 + 8 * n);
        EXPECT_EQ(b[36], c.want_in);
        EXPECT_EQ(b[37], c.want_out);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* e = &b[40 + 8 * i];
            bool input = static_cast<int>(i) < c.want_in;
            // The first u16 of an entry is 32767 for each input here and 0 for each output. The
            // second is the channel number, with outputs following inputs in their original order.
            EXPECT_EQ(ks::wire::get_u16(e), input ? 32767 : 0);
            EXPECT_EQ(ks::wire::get_u16(e + 2), input ? i : 100 + (i - c.want_in));
        }
    }
    // Labels take 4 bytes at entry offset 4, truncated and zero-padded. "0123456789" keeps "0123"
    // and "L" is followed by three zeros.
    std::vector<ks::HubChannelInfo> labels = {
        {0, "ABCD", 0.0f, false}, {1, "L", 0.0f, false}, {2, "0123456789", 0.0f, false}};
    Bytes b = body_of(ks::encode_hub_channels(ks::make_channels_body(kUuid, labels)), ks::KSPacketType::HUB_CHANNELS,
                      40 + 24);
    EXPECT_EQ(std::string(b.begin() + 44, b.begin() + 48), "ABCD");
    EXPECT_EQ(std::string(b.begin() + 52, b.begin() + 56), std::string("L\0\0\0", 4));
    EXPECT_EQ(std::string(b.begin() + 60, b.begin() + 64), "0123");

    ks::KSHubChannelsBody back;
    ASSERT_TRUE(ks::parse_hub_channels(b.data(), b.size(), back));
    ASSERT_EQ(back.inputs.size(), 3u);
    EXPECT_EQ(back.inputs[0].label, "ABCD");
    EXPECT_EQ(back.inputs[2].label, "0123");
    // 30 inputs and 3 outputs make 33 entries, over the cap of 32.
    Bytes bad = b;
    bad[36] = 30;
    bad[37] = 3;
    bad.resize(40 + 8 * 33);
    EXPECT_FALSE(ks::parse_hub_channels(bad.data(), bad.size(), back)) << "more than 32 entries";
    // One byte short of three entries is refused.
    EXPECT_FALSE(ks::parse_hub_channels(b.data(), b.size() - 1, back));
}

// Assignment body: target 0..36, entry count 36, enabled 37, zero 38..40, then 22-byte entries of
// a 16-byte address, port, channel and output channel.
TEST(HubMessages, AssignmentLayout) {
    ks::KSHubAssignmentBody a;
    a.target = kUuid;
    a.enabled = true;
    a.entries = {{"10.0.0.5", 4464, 4, 2}, {"192.168.100.200", 5000, 0, 0}};
    Bytes b = body_of(ks::encode_hub_assignment(a), ks::KSPacketType::HUB_ASSIGNMENT, 40 + 44);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 36), kUuid);
    EXPECT_EQ(b[36], 2);
    EXPECT_EQ(b[37], 1);
    EXPECT_TRUE(all_zero(b, 38, 40));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[40])), "10.0.0.5");
    EXPECT_TRUE(all_zero(b, 48, 56));
    EXPECT_EQ(ks::wire::get_u16(&b[56]), 4464);
    EXPECT_EQ(ks::wire::get_u16(&b[58]), 4);
    EXPECT_EQ(ks::wire::get_u16(&b[60]), 2);
    // The second entry starts at 62, so its port sits at 62 + 16.
    EXPECT_EQ(ks::wire::get_u16(&b[62 + 16]), 5000);

    ks::KSHubAssignmentBody back;
    ASSERT_TRUE(ks::parse_hub_assignment(b.data(), b.size(), back));
    EXPECT_EQ(back.target, kUuid);
    EXPECT_TRUE(back.enabled);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[1].ip, "192.168.100.200");
    EXPECT_EQ(back.entries[0].channel, 4);
    EXPECT_EQ(back.entries[0].out_channel, 2);

    // An empty assignment: 76-byte datagram, enabled 0.
    Bytes none = ks::encode_hub_assignment(ks::KSHubAssignmentBody{kUuid, false, {}});
    // 36 header bytes plus the 40-byte fixed part.
    EXPECT_EQ(none.size(), 76u);
    // Any non-zero enabled byte is enabled.
    Bytes odd = b;
    odd[37] = 7;
    ASSERT_TRUE(ks::parse_hub_assignment(odd.data(), odd.size(), back));
    EXPECT_TRUE(back.enabled);
    // A count of 9, or a count of 2 in a 60-byte body, is refused.
    Bytes nine(40 + 22 * 9, 0);
    nine[36] = 9;
    EXPECT_FALSE(ks::parse_hub_assignment(nine.data(), nine.size(), back));
    // Count 2 needs 40 + 44 bytes, so 60 is too short. 39 is short of even the fixed part.
    EXPECT_FALSE(ks::parse_hub_assignment(b.data(), 60, back));
    EXPECT_FALSE(ks::parse_hub_assignment(b.data(), 39, back));
    // At most 8 entries are written.
    a.entries.assign(10, {"10.0.0.1", 1, 0, 0});
    // Ten entries are cut to the cap of 8: 76 + 8 × 22 bytes.
    EXPECT_EQ(ks::encode_hub_assignment(a).size(), 76u + 22 * 8);
}

// Control body of 56 bytes: target 0..36, op 36, zero 37, value 38 and packed source UUID 40..56.
// SET_INPUT_PAN is op 6.
TEST(HubMessages, ControlLayout) {
    ks::KSHubControlBody c;
    c.target = kUuid;
    c.op = static_cast<uint8_t>(ks::KSHubControlOp::SET_INPUT_PAN);
    c.value = 0xFFFF;
    c.source = ks::pack_uuid(kUuid);
    Bytes d = ks::encode_hub_control(c);
    EXPECT_EQ(d.size(), 92u);
    Bytes b = body_of(d, ks::KSPacketType::HUB_CONTROL, 56);
    EXPECT_EQ(b[36], 6);
    EXPECT_EQ(b[37], 0);
    EXPECT_EQ(ks::wire::get_u16(&b[38]), 0xFFFF);
    // pack_uuid turns the 32 hex digits of kUuid, in text order, into 16 bytes.
    const uint8_t packed[16] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a, 0x7b,
                                0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d};
    EXPECT_TRUE(std::equal(packed, packed + 16, &b[40]));
    ks::KSHubControlBody back;
    ASSERT_TRUE(ks::parse_hub_control(b.data(), b.size(), back));
    EXPECT_EQ(back.target, kUuid);
    EXPECT_EQ(back.op, 6);
    EXPECT_EQ(back.value, 0xFFFF);
    EXPECT_EQ(back.source, c.source);
    EXPECT_FALSE(ks::parse_hub_control(b.data(), 55, back));

    // A 36-character target fills the field; a short one is zero-padded and read up to the zero.
    c.target = "short";
    b = body_of(ks::encode_hub_control(c), ks::KSPacketType::HUB_CONTROL, 56);
    EXPECT_TRUE(all_zero(b, 5, 36));
    // hub_push_target reads the target field up to its first zero byte.
    EXPECT_EQ(ks::hub_push_target(b.data(), b.size()), "short");
}

// Effects body: target 0..36, packed sender 36..52, JSON length as u32 at 52, channel 56, output
// channel 58, then the JSON text from 60.
TEST(HubMessages, EffectsLayout) {
    ks::KSHubEffectsBody e;
    e.target = kUuid;
    e.sender = ks::pack_uuid(kUuid);
    e.channel = 3;
    e.out_channel = 2;
    e.json = R"({"edges":[],"nodes":[]})";
    Bytes b = body_of(ks::encode_hub_effects(e), ks::KSPacketType::HUB_EFFECTS, 60 + e.json.size());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 36), kUuid);
    EXPECT_TRUE(std::equal(e.sender.begin(), e.sender.end(), &b[36]));
    EXPECT_EQ(ks::wire::get_u32(&b[52]), e.json.size());
    EXPECT_EQ(ks::wire::get_u16(&b[56]), 3);
    EXPECT_EQ(ks::wire::get_u16(&b[58]), 2);
    EXPECT_EQ(std::string(b.begin() + 60, b.end()), e.json);

    ks::KSHubEffectsBody back;
    ASSERT_TRUE(ks::parse_hub_effects(b.data(), b.size(), back));
    EXPECT_EQ(back.json, e.json);
    EXPECT_EQ(back.channel, 3);
    EXPECT_FALSE(ks::parse_hub_effects(b.data(), 59, back));
    // Dropping one byte leaves the stated JSON length beyond the end of the body.
    EXPECT_FALSE(ks::parse_hub_effects(b.data(), b.size() - 1, back)) << "JSON length beyond the body";
    Bytes huge = b;
    // A length of 0xFFFFFFFF must be refused, not allowed to wrap a bounds check.
    ks::wire::put_u32(&huge[52], 0xFFFFFFFFu);
    EXPECT_FALSE(ks::parse_hub_effects(huge.data(), huge.size(), back));

    // A chain longer than 1952 bytes still makes one datagram; one beyond a datagram is not built.
    e.json = std::string(5000, ' ');
    // 36 header bytes plus the 60-byte fixed part make the 96 added to the JSON.
    EXPECT_EQ(ks::encode_hub_effects(e).size(), 96u + 5000);
    // 65507 bytes is the largest datagram an encoder builds. One JSON byte more than that leaves
    // an empty result, while exactly 65507 is built.
    e.json = std::string(65507 - 96 + 1, ' ');
    EXPECT_TRUE(ks::encode_hub_effects(e).empty());
    e.json = std::string(65507 - 96, ' ');
    EXPECT_EQ(ks::encode_hub_effects(e).size(), 65507u);
}

// Record body: target 0..36, source 36..52, op 52, zero 53..55, effects tap 55, channel 56, output
// channel 58, zero 60..68, start time as u64 at 68, JSON length at 76, zero 80..84 and JSON from
// 84.
TEST(HubMessages, RecordLayout) {
    ks::KSHubRecordBody r;
    r.target = kUuid;
    r.source = ks::pack_uuid(kUuid);
    r.op = 1;
    r.fx_tap = 1;
    r.channel = 3;
    r.out_channel = 2;
    r.start_unix_ns = 0x1122334455667788ull;
    r.json = R"({"node":"n","path":"/tmp/x.wav","session":"s","tap":"t"})";
    Bytes d = ks::encode_hub_record(r);
    EXPECT_EQ(d.size(), 120u + r.json.size());
    Bytes b = body_of(d, ks::KSPacketType::HUB_RECORD, 84 + r.json.size());
    EXPECT_TRUE(std::equal(r.source.begin(), r.source.end(), &b[36]));
    EXPECT_EQ(b[52], 1);
    EXPECT_TRUE(all_zero(b, 53, 55));
    EXPECT_EQ(b[55], 1);
    EXPECT_EQ(ks::wire::get_u16(&b[56]), 3);
    EXPECT_EQ(ks::wire::get_u16(&b[58]), 2);
    EXPECT_TRUE(all_zero(b, 60, 68));
    EXPECT_EQ(ks::wire::get_u64(&b[68]), 0x1122334455667788ull);
    EXPECT_EQ(ks::wire::get_u32(&b[76]), r.json.size());
    EXPECT_TRUE(all_zero(b, 80, 84));
    EXPECT_EQ(std::string(b.begin() + 84, b.end()), r.json);

    ks::KSHubRecordBody back;
    ASSERT_TRUE(ks::parse_hub_record(b.data(), b.size(), back));
    EXPECT_EQ(back.start_unix_ns, r.start_unix_ns);
    EXPECT_EQ(back.json, r.json);
    EXPECT_EQ(back.fx_tap, 1);
    // 83 is short of the fixed part. One byte off the full body leaves the JSON length beyond its
    // end.
    EXPECT_FALSE(ks::parse_hub_record(b.data(), 83, back));
    EXPECT_FALSE(ks::parse_hub_record(b.data(), b.size() - 1, back));
    // Fields in order are target, source, op, effects tap, channel, output channel, start time and
    // JSON. An empty JSON gives a valid 84-byte body.
    Bytes empty_json = body_of(ks::encode_hub_record(ks::KSHubRecordBody{kUuid, {}, 2, 0, 0, 0, 0, ""}),
                               ks::KSPacketType::HUB_RECORD, 84);
    ASSERT_TRUE(ks::parse_hub_record(empty_json.data(), empty_json.size(), back));
    EXPECT_EQ(back.op, 2);
    EXPECT_TRUE(back.json.empty());
}

// Hub list body: count at 0, zero 1..4, then 18-byte entries of a 16-byte address and a port. Ten
// hubs are cut to eight: 36 + 4 + 8 × 18 = 184.
TEST(HubMessages, HubListLayout) {
    ks::KSHubListBody l;
    for (int i = 0; i < 10; ++i) l.entries.push_back({"10.0.0." + std::to_string(i), static_cast<uint16_t>(4465 + i)});
    Bytes d = ks::encode_hub_list(l);
    EXPECT_EQ(d.size(), 184u) << "ten known hubs travel as eight";
    Bytes b = body_of(d, ks::KSPacketType::HUB_LIST, 4 + 18 * 8);
    EXPECT_EQ(b[0], 8);
    EXPECT_TRUE(all_zero(b, 1, 4));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[4])), "10.0.0.0");
    EXPECT_EQ(ks::wire::get_u16(&b[4 + 16]), 4465);
    EXPECT_EQ(ks::wire::get_u16(&b[4 + 18 * 7 + 16]), 4472);
    // An empty list encodes to no datagram at all.
    EXPECT_TRUE(ks::encode_hub_list({}).empty());

    ks::KSHubListBody back;
    ASSERT_TRUE(ks::parse_hub_list(b.data(), b.size(), back));
    ASSERT_EQ(back.entries.size(), 8u);
    EXPECT_EQ(back.entries[3].ip, "10.0.0.3");
    EXPECT_EQ(back.entries[3].port, 4468);
    // A count of 9 is refused; a count of 2 with payload 39 is refused.
    Bytes nine(4 + 18 * 9, 0);
    nine[0] = 9;
    EXPECT_FALSE(ks::parse_hub_list(nine.data(), nine.size(), back));
    Bytes two = b;
    two[0] = 2;
    // Count 2 needs 4 + 36 = 40 bytes. 39 is refused and 40 accepted, and 3 lacks even the count's
    // 4-byte field.
    EXPECT_FALSE(ks::parse_hub_list(two.data(), 39, back));
    EXPECT_TRUE(ks::parse_hub_list(two.data(), 40, back));
    EXPECT_FALSE(ks::parse_hub_list(two.data(), 3, back));
    // An address field of 16 characters without terminator is read as its 16 bytes.
    Bytes full = two;
    std::fill(full.begin() + 4, full.begin() + 20, '1');
    ASSERT_TRUE(ks::parse_hub_list(full.data(), 40, back));
    EXPECT_EQ(back.entries[0].ip, std::string(16, '1'));
}

// The body is only the 36-byte target. The message type byte at header offset 5 is 0x23.
TEST(HubMessages, AskRegisterLayout) {
    Bytes d = ks::encode_hub_ask_register({kUuid});
    EXPECT_EQ(d.size(), 72u);
    Bytes b = body_of(d, ks::KSPacketType::HUB_ASK_REGISTER, 36);
    EXPECT_EQ(d[5], 0x23);
    EXPECT_EQ(std::string(b.begin(), b.end()), kUuid);
    ks::KSHubAskRegisterBody back;
    ASSERT_TRUE(ks::parse_hub_ask_register(b.data(), b.size(), back));
    EXPECT_EQ(back.target, kUuid);
    EXPECT_FALSE(ks::parse_hub_ask_register(b.data(), 35, back));
    // Null data is refused even with a length that would otherwise be enough.
    EXPECT_FALSE(ks::parse_hub_ask_register(nullptr, 36, back));
}

// Applied body of 80 bytes: UUID 0..36, presence bits 36, zero 37..40, followed hub 40..56, then
// assignment, levels and chains digests as u64 at 56, 64 and 72.
TEST(HubMessages, AppliedLayout) {
    ks::KSHubAppliedBody a;
    a.uuid = kUuid;
    a.follows = ks::pack_uuid(kUuid);
    a.assignment = 0x0102030405060708ULL;
    a.chains = 9;
    Bytes b = body_of(ks::encode_hub_applied(a), ks::KSPacketType::HUB_APPLIED, 80);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 36), kUuid);
    EXPECT_EQ(b[36], 0x1 | 0x4);  // an assignment and chains, no levels
    EXPECT_TRUE(all_zero(b, 37, 40));
    EXPECT_TRUE(std::equal(a.follows.begin(), a.follows.end(), &b[40]));
    EXPECT_EQ(ks::wire::get_u64(&b[56]), 0x0102030405060708ULL);
    // Levels were not given, so their slot stays zero and parses as nullopt.
    EXPECT_TRUE(all_zero(b, 64, 72));
    EXPECT_EQ(ks::wire::get_u64(&b[72]), 9u);
    ks::KSHubAppliedBody back;
    ASSERT_TRUE(ks::parse_hub_applied(b.data(), b.size(), back));
    EXPECT_EQ(back.uuid, kUuid);
    EXPECT_EQ(back.follows, a.follows);
    EXPECT_EQ(back.assignment, a.assignment);
    EXPECT_EQ(back.levels, std::nullopt);
    EXPECT_EQ(back.chains, std::optional<uint64_t>(9));
    EXPECT_FALSE(ks::parse_hub_applied(b.data(), 79, back));
    // A later node may say more: what this one knows is read all the same.
    Bytes longer = b;
    longer.resize(120, 0xEE);
    // Bytes past 80 are ignored, so a longer body still parses.
    EXPECT_TRUE(ks::parse_hub_applied(longer.data(), longer.size(), back));
}

// Lead body of 64 bytes: target 0..36, packed hub 36..52, flags 52 (0x1 leads, 0x2 hears you),
// follower count 53, and the edit time as u64 at 56.
TEST(HubMessages, LeadLayout) {
    ks::KSHubLeadBody l{kUuid, ks::pack_uuid(kUuid), true, true, 3, 1'700'000'000'123ULL};
    Bytes b = body_of(ks::encode_hub_lead(l), ks::KSPacketType::HUB_LEAD, 64);
    EXPECT_EQ(b[52], 0x3);
    EXPECT_EQ(b[53], 3);
    EXPECT_EQ(ks::wire::get_u64(&b[56]), 1'700'000'000'123ULL);
    ks::KSHubLeadBody back;
    ASSERT_TRUE(ks::parse_hub_lead(b.data(), b.size(), back));
    EXPECT_EQ(back.target, kUuid);
    EXPECT_EQ(back.hub, l.hub);
    EXPECT_TRUE(back.leads && back.hears_you);
    EXPECT_EQ(back.followers, 3);
    EXPECT_EQ(back.edited_at, l.edited_at);
    b[52] = 0x2;  // hears it, no longer leads
    ASSERT_TRUE(ks::parse_hub_lead(b.data(), b.size(), back));
    EXPECT_FALSE(back.leads);
    EXPECT_TRUE(back.hears_you);
    EXPECT_FALSE(ks::parse_hub_lead(b.data(), 63, back));
}

// Levels body: target 0..36, own gain 36, own mute 38, source count 40, then 22-byte entries of
// packed UUID, gain, pan and mute. The own pan is not written, and it reads back as centre.
TEST(HubMessages, LevelsLayoutAndLimits) {
    ks::KSHubLevelsBody l;
    l.target = kUuid;
    l.levels.own = {0x7FFF + 1, ks::kCentrePan, true};  // above the largest gain: written as that
    const ks::KSPackedUuid first = ks::pack_uuid("00000000-0000-4000-8000-000000000001");
    const ks::KSPackedUuid second = ks::pack_uuid("00000000-0000-4000-8000-000000000002");
    l.levels.sources[second] = {100, 0, false};
    l.levels.sources[first] = {0x4000, 0xFFFF, true};
    // The sources map is ordered by UUID, so first is written before second even though it was
    // inserted later.
    Bytes b = body_of(ks::encode_hub_levels(l), ks::KSPacketType::HUB_LEVELS, 42 + 2 * 22);
    EXPECT_EQ(ks::wire::get_u16(&b[36]), 0x7FFF);
    EXPECT_EQ(ks::wire::get_u16(&b[38]), 1);
    EXPECT_EQ(ks::wire::get_u16(&b[40]), 2);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), &b[42]));  // in UUID order
    // Entry 0's pan field at entry offset 18.
    EXPECT_EQ(ks::wire::get_u16(&b[42 + 18]), 0xFFFF);
    EXPECT_EQ(ks::wire::get_u16(&b[42 + 22 + 16]), 100);
    ks::KSHubLevelsBody back;
    ASSERT_TRUE(ks::parse_hub_levels(b.data(), b.size(), back));
    EXPECT_EQ(back.target, kUuid);
    EXPECT_EQ(back.levels.own, (ks::KSLevel{0x7FFF, ks::kCentrePan, true}));
    EXPECT_EQ(back.levels.sources, l.levels.sources);
    EXPECT_FALSE(ks::parse_hub_levels(b.data(), b.size() - 1, back));
    // A gain above the largest on the wire is read as the largest.
    ks::wire::put_u16(&b[42 + 16], 0xFFFF);
    ASSERT_TRUE(ks::parse_hub_levels(b.data(), b.size(), back));
    EXPECT_EQ(back.levels.sources[first].gain, 0x7FFF);
    // More than 256 sources are never written, nor read.
    for (int i = 0; i < 257; ++i) {
        ks::KSPackedUuid u{};
        u[14] = static_cast<uint8_t>(i >> 8);
        u[15] = static_cast<uint8_t>(i);
        l.levels.sources[u] = {};
    }
    EXPECT_TRUE(ks::encode_hub_levels(l).empty());
    Bytes many(42 + 22 * 257, 0);
    ks::wire::put_u16(&many[40], 257);
    EXPECT_FALSE(ks::parse_hub_levels(many.data(), many.size(), back));
}

// Chain keys body: target 0..36, slot count as u16 at 36, then 20-byte slots of a packed UUID and
// two u16 values.
TEST(HubMessages, ChainKeysLayoutAndLimits) {
    ks::KSHubChainKeysBody k{kUuid, {{ks::pack_uuid(kUuid), 2, 0}, {ks::pack_uuid(kUuid), 0, 3}}};
    Bytes b = body_of(ks::encode_hub_chain_keys(k), ks::KSPacketType::HUB_CHAIN_KEYS, 40 + 2 * 20);
    EXPECT_EQ(ks::wire::get_u16(&b[36]), 2);
    EXPECT_EQ(ks::wire::get_u16(&b[40 + 16]), 2);
    // The second slot starts at 60, and its second number sits at 60 + 18.
    EXPECT_EQ(ks::wire::get_u16(&b[60 + 18]), 3);
    ks::KSHubChainKeysBody back;
    ASSERT_TRUE(ks::parse_hub_chain_keys(b.data(), b.size(), back));
    EXPECT_EQ(back.target, kUuid);
    EXPECT_EQ(back.slots, k.slots);
    EXPECT_FALSE(ks::parse_hub_chain_keys(b.data(), b.size() - 1, back));
    // None held: the receiver keeps none.
    Bytes none = body_of(ks::encode_hub_chain_keys({kUuid, {}}), ks::KSPacketType::HUB_CHAIN_KEYS, 40);
    ASSERT_TRUE(ks::parse_hub_chain_keys(none.data(), none.size(), back));
    EXPECT_TRUE(back.slots.empty());
    // 2049 slots are too many to encode, so an empty vector comes back.
    k.slots.assign(2049, {});
    EXPECT_TRUE(ks::encode_hub_chain_keys(k).empty());
}

// What a node takes only from the hub it follows: what to play, as against a device selection, a
// record command, a hub list or a question.
TEST(HubMessages, SettingPushesAreTheAssignmentChainsAndLevels) {
    // Builds a control datagram with only the op set, so the op is all that separates these cases.
    auto control = [](ks::KSHubControlOp op) {
        ks::KSHubControlBody c;
        c.target = kUuid;
        c.op = static_cast<uint8_t>(op);
        return ks::encode_hub_control(c);
    };
    struct Case {
        const char* what;
        Bytes datagram;
        bool setting;
    } cases[] = {
        {"assignment", ks::encode_hub_assignment({kUuid, true, {}}), true},
        {"effects", ks::encode_hub_effects({kUuid, {}, 0, 0, "[]"}), true},
        {"levels", ks::encode_hub_levels({kUuid, {}}), true},
        {"chain keys", ks::encode_hub_chain_keys({kUuid, {}}), true},
        {"gain", control(ks::KSHubControlOp::SET_GAIN), true},
        {"mute", control(ks::KSHubControlOp::SET_MUTE), true},
        {"input gain", control(ks::KSHubControlOp::SET_INPUT_GAIN), true},
        {"input mute", control(ks::KSHubControlOp::SET_INPUT_MUTE), true},
        {"input pan", control(ks::KSHubControlOp::SET_INPUT_PAN), true},
        {"device selection", control(ks::KSHubControlOp::SELECT_DEVICE), false},
        {"record", ks::encode_hub_record({kUuid, {}, 1, 0, 0, 0, 0, "{}"}), false},
        {"hub list", ks::encode_hub_list({{{"10.0.0.1", 4465}}}), false},
        {"ask to register", ks::encode_hub_ask_register({kUuid}), false},
        {"lead", ks::encode_hub_lead({kUuid, {}, true, true, 0, 0}), false},
    };
    // Each datagram's header is read first, because is_setting_push decides from the header's type
    // and, for control, from the body's op.
    for (const Case& c : cases) {
        ks::KSPacketHeader h;
        ASSERT_TRUE(ks::read_packet_header(c.datagram.data(), c.datagram.size(), h)) << c.what;
        EXPECT_EQ(ks::is_setting_push(h, c.datagram.data() + ks::kPacketHeaderSize, h.payload_len), c.setting) << c.what;
    }
}

// Hello, fourth form of 104 bytes: UUID 0..36, leader 36, preferred 37, port 38, config generation
// 40, preferred-since generation 44, HTTP port 48, replica fault 50, edit time 52, hears you 60,
// claim discounted 64, leaving 65, save-failed time 72, set-aside time 80, and seven u16 holds at
// 88..102.
TEST(HubMessages, HelloLayout) {
    ks::KSHubHelloBody h;
    h.uuid = kUuid;
    h.leader = true;
    h.preferred = true;
    h.port = 4465;
    h.config_gen = 0x01020304;
    h.preferred_since_gen = 0x0A0B0C0D;
    h.http_port = 4466;
    h.replica_fault = ks::ReplicaFault::not_fetched;
    h.edited_at = 0x0102030405060708ull;
    h.hears_you = false;
    h.your_claim_discounted = true;
    h.leaving = true;
    h.save_failed_since = 0x1112131415161718ull;
    h.set_aside_at = 0x2122232425262728ull;
    // Holds 0x0301 to 0x0307, so each slot's position is checked by value.
    for (size_t i = 0; i < h.set_aside_holds.size(); ++i) h.set_aside_holds[i] = static_cast<uint16_t>(0x0301 + i);
    Bytes b = body_of(ks::encode_hub_hello(h), ks::KSPacketType::HUB_HELLO, 104);
    EXPECT_EQ(ks::wire::get_text(b.data(), 36), kUuid);
    EXPECT_EQ(b[36], 1);
    EXPECT_EQ(b[37], 1);
    EXPECT_EQ(ks::wire::get_u16(&b[38]), 4465);
    EXPECT_EQ(ks::wire::get_u32(&b[40]), 0x01020304u);
    EXPECT_EQ(ks::wire::get_u32(&b[44]), 0x0A0B0C0Du);
    EXPECT_EQ(ks::wire::get_u16(&b[48]), 4466);
    EXPECT_EQ(b[50], 1);
    EXPECT_EQ(b[51], 0);
    EXPECT_EQ(ks::wire::get_u64(&b[52]), 0x0102030405060708ull);
    EXPECT_EQ(b[60], 0) << "does not hear the hub it goes to";
    EXPECT_EQ(b[61], 0);
    EXPECT_EQ(b[62], 0);
    EXPECT_EQ(b[63], 0);
    EXPECT_EQ(b[64], 1) << "the claim of the hub it goes to does not count";
    EXPECT_EQ(b[65], 1) << "it leaves";
    for (size_t i = 66; i < 72; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(ks::wire::get_u64(&b[72]), 0x1112131415161718ull);
    EXPECT_EQ(ks::wire::get_u64(&b[80]), 0x2122232425262728ull);
    EXPECT_EQ(ks::wire::get_u16(&b[88]), 0x0301) << ks::kOperatorSections[0];
    EXPECT_EQ(ks::wire::get_u16(&b[100]), 0x0307) << ks::kOperatorSections[6];
    EXPECT_EQ(b[102], 0);
    EXPECT_EQ(b[103], 0);
    ks::KSHubHelloBody back;
    ASSERT_TRUE(ks::parse_hub_hello(b.data(), b.size(), back));
    EXPECT_EQ(back.uuid, kUuid);
    EXPECT_TRUE(back.leader);
    EXPECT_TRUE(back.preferred);
    EXPECT_EQ(back.port, 4465);
    EXPECT_EQ(back.config_gen, 0x01020304u);
    EXPECT_EQ(back.preferred_since_gen, 0x0A0B0C0Du);
    EXPECT_EQ(back.http_port, 4466);
    EXPECT_EQ(back.replica_fault, ks::ReplicaFault::not_fetched);
    EXPECT_EQ(back.edited_at, 0x0102030405060708ull);
    EXPECT_FALSE(back.hears_you);
    EXPECT_TRUE(back.your_claim_discounted);
    EXPECT_TRUE(back.leaving);
    EXPECT_EQ(back.save_failed_since, 0x1112131415161718ull);
    EXPECT_EQ(back.set_aside_at, 0x2122232425262728ull);
    EXPECT_EQ(back.set_aside_holds, h.set_aside_holds);
    // An unknown replica fault byte parses as refused rather than failing the whole message.
    b[50] = 7;
    ASSERT_TRUE(ks::parse_hub_hello(b.data(), b.size(), back));
    EXPECT_EQ(back.replica_fault, ks::ReplicaFault::refused) << "a fault of a kind this hub does not know";
    h.hears_you = true;
    b = body_of(ks::encode_hub_hello(h), ks::KSPacketType::HUB_HELLO, 104);
    EXPECT_EQ(b[60], 1);

    // The third form, 64 bytes: every claim counts, no hub leaves, no save failure, no copy aside.
    ASSERT_TRUE(ks::parse_hub_hello(b.data(), 64, back));
    EXPECT_TRUE(back.hears_you);
    EXPECT_EQ(back.edited_at, 0x0102030405060708ull);
    EXPECT_FALSE(back.your_claim_discounted);
    EXPECT_FALSE(back.leaving);
    EXPECT_EQ(back.save_failed_since, 0u);
    EXPECT_EQ(back.set_aside_at, 0u);
    EXPECT_EQ(back.set_aside_holds, decltype(back.set_aside_holds){});
    ASSERT_TRUE(ks::parse_hub_hello(b.data(), 103, back)) << "anything short of the fourth form is the third";
    EXPECT_FALSE(back.leaving);

    // The second form, 52 bytes: no time of an edit, and the hub it goes to taken as heard.
    b[60] = 0;
    ASSERT_TRUE(ks::parse_hub_hello(b.data(), 52, back));
    EXPECT_EQ(back.preferred_since_gen, 0x0A0B0C0Du);
    EXPECT_EQ(back.http_port, 4466);
    EXPECT_EQ(back.replica_fault, ks::ReplicaFault::not_fetched);
    EXPECT_EQ(back.edited_at, 0u);
    EXPECT_TRUE(back.hears_you);
    ASSERT_TRUE(ks::parse_hub_hello(b.data(), 63, back)) << "anything short of the third form is the second";
    EXPECT_EQ(back.edited_at, 0u);
    EXPECT_TRUE(back.hears_you);

    // The first form, 44 bytes, from hubs that send no more: a pin counts from its generation.
    ASSERT_TRUE(ks::parse_hub_hello(b.data(), 44, back));
    EXPECT_EQ(back.config_gen, 0x01020304u);
    EXPECT_EQ(back.preferred_since_gen, 0x01020304u);
    EXPECT_EQ(back.http_port, 0);
    EXPECT_EQ(back.replica_fault, ks::ReplicaFault::none);
    EXPECT_EQ(back.edited_at, 0u);
    EXPECT_TRUE(back.hears_you);
    // With preferred cleared, the first form gives a preferred-since generation of 0.
    b[37] = 0;
    ASSERT_TRUE(ks::parse_hub_hello(b.data(), 50, back)) << "anything short of the second form is the first";
    EXPECT_EQ(back.preferred_since_gen, 0u) << "not pinned";
    // 43 bytes is short of the first form and is refused.
    EXPECT_FALSE(ks::parse_hub_hello(b.data(), 43, back));
}

// Sync body: UUID 0..36, config generation 40, no, at 36, JSON length at 40, and the JSON from 44.
TEST(HubMessages, SyncLayoutAndLengthChecks) {
    ks::KSHubSyncBody s;
    s.uuid = kUuid;
    s.config_gen = 9;
    s.json = R"({"version":1})";
    Bytes b = body_of(ks::encode_hub_sync(s), ks::KSPacketType::HUB_SYNC, 44 + s.json.size());
    EXPECT_EQ(ks::wire::get_u32(&b[36]), 9u);
    EXPECT_EQ(ks::wire::get_u32(&b[40]), s.json.size());
    EXPECT_EQ(std::string(b.begin() + 44, b.end()), s.json);
    ks::KSHubSyncBody back;
    ASSERT_TRUE(ks::parse_hub_sync(b.data(), b.size(), back));
    EXPECT_EQ(back.uuid, kUuid);
    EXPECT_EQ(back.config_gen, 9u);
    EXPECT_EQ(back.json, s.json);
    // One byte short leaves the stated JSON length beyond the body.
    EXPECT_FALSE(ks::parse_hub_sync(b.data(), b.size() - 1, back)) << "body shorter than its JSON length";
    // The largest length must be refused, not allowed to wrap the bounds check.
    ks::wire::put_u32(&b[40], 0xFFFFFFFFu);
    EXPECT_FALSE(ks::parse_hub_sync(b.data(), b.size(), back));
    // A JSON as long as kMaxDatagram cannot fit once the header and fixed part are added, so
    // nothing is encoded.
    s.json.assign(ks::hub_wire::kMaxDatagram, 'x');
    EXPECT_TRUE(ks::encode_hub_sync(s).empty()) << "too large for one datagram";
}

}  // namespace
