#include <gtest/gtest.h>

#include <cstring>

#include "common/wire/byte_order.h"
#include "common/wire/packet_header.h"

namespace {

KSPackedUuid bytes(std::initializer_list<uint8_t> list) {
    KSPackedUuid out{};
    size_t i = 0;
    for (uint8_t b : list) out[i++] = b;
    return out;
}

TEST(PacketHeader, WritesEveryFieldBigEndianAtItsOffset) {
    KSPacketHeader h = ks::make_header(KSPacketType::AUDIO);
    h.sample_type = 3;
    h.channels = 2;
    h.sample_rate = 48000;
    h.sequence = 0x01020304;
    h.frames = 175;
    h.payload_len = 1400;
    h.sender_uuid = ks::pack_uuid("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");

    uint8_t out[36];
    ks::write_packet_header(out, h);
    const uint8_t expected[36] = {'K', 'S', 'R', 'G', 2, 1, 3, 2, 0x00, 0x00, 0xBB, 0x80, 0x01, 0x02, 0x03, 0x04,
                                  0x00, 0xAF, 0x05, 0x78, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a, 0x7b,
                                  0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d};
    EXPECT_EQ(0, std::memcmp(out, expected, 36));

    KSPacketHeader back;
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
    KSPacketHeader h = ks::make_header(KSPacketType::HUB_CONTROL);
    ks::write_packet_header(buf, h);
    KSPacketHeader out;

    EXPECT_FALSE(ks::read_packet_header(buf, 35, out)) << "35 bytes";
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
    KSPacketHeader h = ks::make_header(KSPacketType::HUB_STATUS);
    uint8_t body[10] = {};
    auto msg = ks::build_message(h, body, sizeof body);
    ASSERT_EQ(msg.size(), 46u);
    KSPacketHeader out;
    ASSERT_TRUE(ks::read_packet_header(msg.data(), msg.size(), out));
    EXPECT_EQ(out.payload_len, 10);
    EXPECT_TRUE(ks::has_full_body(out, 46));
    EXPECT_FALSE(ks::has_full_body(out, 45));
}

TEST(PacketHeader, MessageTooLargeForLengthFieldIsNotBuilt) {
    std::vector<uint8_t> body(65536);
    EXPECT_TRUE(ks::build_message(ks::make_header(KSPacketType::HUB_SYNC), body.data(), body.size()).empty());
    body.resize(65535);
    EXPECT_EQ(ks::build_message(ks::make_header(KSPacketType::HUB_SYNC), body.data(), body.size()).size(),
              65535u + 36u);
}

TEST(PackUuid, TableOfTexts) {
    const KSPackedUuid expected =
        bytes({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a, 0x7b, 0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d});
    const KSPackedUuid zero{};
    struct Case {
        std::string text;
        KSPackedUuid packed;
    };
    const Case cases[] = {
        {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", expected},
        {"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", expected},
        {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d\n", expected},
        {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d\r\n", expected},
        {std::string("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d\0x", 38), expected},
        {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d ", zero},
        {"0a1b2c3d_4e5f-6a7b-8c9d-0e1f2a3b4c5d", zero},
        {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5", zero},
        {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5g", zero},
        {std::string("0a1b2c3d-4e5f-6a7b-8c9d\0-0e1f2a3b4c5d", 37), zero},
        {"", zero},
    };
    for (const auto& c : cases) EXPECT_EQ(ks::pack_uuid(c.text), c.packed) << '"' << c.text << '"';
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
    std::memset(field, 0xEE, sizeof field);
    ks::wire::put_text(field, 8, "abc");
    EXPECT_EQ(0, std::memcmp(field, "abc\0\0\0\0\0", 8));
    EXPECT_EQ(ks::wire::get_text(field, 8), "abc");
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
