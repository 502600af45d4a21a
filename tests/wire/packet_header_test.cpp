/*
 * Tests the 36-byte packet header: write_packet_header lays each field big-endian at a fixed
 * offset, and read_packet_header gets the fields back. build_message and has_full_body are checked
 * to agree on the body's length. The reader needs at least 36 bytes and the right magic, but
 * accepts any version. A few further checks cover hton64 and the byte_order helpers for text,
 * float and 64-bit fields.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/wire/byte_order.h"
#include "common/wire/packet_header.h"
#include "common/wire/uuid_text.h"

namespace {

TEST(PacketHeader, WritesEveryFieldBigEndianAtItsOffset) {
    ks::KSPacketHeader h = ks::make_header(ks::KSPacketType::AUDIO);
    h.sample_type = 3;
    h.channels = 2;
    h.sample_rate = 48000;
    h.sequence = 0x01020304;
    h.frames = 175;
    h.payload_len = 1400;
    h.sender_uuid = ks::pack_uuid("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");

    uint8_t out[36];
    ks::write_packet_header(out, h);
    // Offsets: magic 0–3, version 4, type 5, sample type 6, channels 7, sample rate 8–11 (48000 is
    // 0x0000BB80), sequence 12–15, frames 16–17 (175 is 0x00AF), payload_len 18–19 (1400 is
    // 0x0578), and the sender's 16 bytes at 20–35.
    const uint8_t expected[36] = {'K', 'S', 'R', 'G', 2, 1, 3, 2, 0x00, 0x00, 0xBB, 0x80, 0x01, 0x02, 0x03, 0x04,
                                  0x00, 0xAF, 0x05, 0x78, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a, 0x7b,
                                  0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d};
    EXPECT_EQ(0, std::memcmp(out, expected, 36));

    ks::KSPacketHeader back;
    ASSERT_TRUE(ks::read_packet_header(out, 36, back));
    EXPECT_EQ(back.type, 1);
    EXPECT_EQ(back.sample_rate, 48000u);
    EXPECT_EQ(back.sequence, 0x01020304u);
    EXPECT_EQ(back.frames, 175);
    EXPECT_EQ(back.payload_len, 1400);
    EXPECT_EQ(back.sender_uuid, h.sender_uuid);
}

TEST(PacketHeader, ReaderDropsShortOrForeignDatagramsAndIgnoresVersion) {
    uint8_t buf[64] = {};
    ks::KSPacketHeader h = ks::make_header(ks::KSPacketType::HUB_CONTROL);
    ks::write_packet_header(buf, h);
    ks::KSPacketHeader out;

    EXPECT_FALSE(ks::read_packet_header(buf, 35, out)) << "35 bytes";
    // With payload_len 0, has_full_body needs only the 36 header bytes, so the header alone is a
    // whole message.
    EXPECT_TRUE(ks::read_packet_header(buf, 36, out)) << "36 bytes with payload_len 0";
    EXPECT_TRUE(ks::has_full_body(out, 36));

    buf[4] = 3;  // a later version is read the same way
    ASSERT_TRUE(ks::read_packet_header(buf, 36, out));
    EXPECT_EQ(out.version, 3);
    EXPECT_EQ(out.type, 0x15);

    buf[0] = 'X';
    EXPECT_FALSE(ks::read_packet_header(buf, 36, out)) << "wrong magic";
}

TEST(PacketHeader, BodyLongerThanDatagramIsDetected) {
    ks::KSPacketHeader h = ks::make_header(ks::KSPacketType::HUB_STATUS);
    uint8_t body[10] = {};
    auto msg = ks::build_message(h, body, sizeof body);
    // This is 36 header bytes plus the 10-byte body; payload_len is set from the body size, so
    // has_full_body holds at 46 bytes and fails at 45.
    ASSERT_EQ(msg.size(), 46u);
    ks::KSPacketHeader out;
    ASSERT_TRUE(ks::read_packet_header(msg.data(), msg.size(), out));
    EXPECT_EQ(out.payload_len, 10);
    EXPECT_TRUE(ks::has_full_body(out, 46));
    EXPECT_FALSE(ks::has_full_body(out, 45));
}

TEST(PacketHeader, MessageTooLargeForLengthFieldIsNotBuilt) {
    std::vector<uint8_t> body(65536);
    // payload_len has 16 bits, so a 65536-byte body cannot be stated and build_message returns an
    // empty vector; 65535 still fits, giving 65571 bytes.
    EXPECT_TRUE(ks::build_message(ks::make_header(ks::KSPacketType::HUB_SYNC), body.data(), body.size()).empty());
    body.resize(65535);
    EXPECT_EQ(ks::build_message(ks::make_header(ks::KSPacketType::HUB_SYNC), body.data(), body.size()).size(),
              65535u + 36u);
}

TEST(Hton64, LaysBytesOutMostSignificantFirst) {
    uint64_t v = ks::hton64(0x0102030405060708ull);
    uint8_t mem[8];
    std::memcpy(mem, &v, 8);
    const uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, std::memcmp(mem, expected, 8));
}

TEST(ByteOrder, TextFieldsArePaddedTruncatedAndReadToFirstZero) {
    uint8_t field[8];
    // The 0xEE fill shows that put_text clears every byte after the text, not only the first one.
    std::memset(field, 0xEE, sizeof field);
    ks::wire::put_text(field, 8, "abc");
    EXPECT_EQ(0, std::memcmp(field, "abc\0\0\0\0\0", 8));
    EXPECT_EQ(ks::wire::get_text(field, 8), "abc");
    // Ten characters in an eight-byte field keep the first eight with no terminating zero, and
    // get_text stops at the field's end.
    ks::wire::put_text(field, 8, "0123456789");
    EXPECT_EQ(ks::wire::get_text(field, 8), "01234567");
    uint8_t f[8];
    ks::wire::put_f32(f, 0.5f);
    EXPECT_EQ(ks::wire::get_f32(f), 0.5f);
    ks::wire::put_u64(f, 0x1122334455667788ull);
    EXPECT_EQ(f[0], 0x11);
    EXPECT_EQ(ks::wire::get_u64(f), 0x1122334455667788ull);
}

}  // namespace
