/*
 * Tests the subscribe and subscribe-ack messages, which reuse the 36-byte packet header and put
 * their values into its fields. A subscribe is the header alone with the audio port in
 * payload_len. An ack carries the format, a slot in the frames field, the sender in the UUID field
 * and a name as its body. Parsers check the magic, the type and the 36-byte minimum but not the
 * version. make_audio_header's payload_len is checked against frames, channels and four-byte float
 * samples.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/wire/byte_order.h"
#include "common/wire/stream_messages.h"
#include "common/wire/uuid_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(StreamMessages, SubscribeCarriesTheAudioPortInTheLengthField) {
    // Ports 0 and 0xFFFF are the two ends of the 16-bit field; back starts at 1, so parsing port 0
    // must overwrite it.
    for (uint16_t port : {uint16_t{0}, uint16_t{6000}, uint16_t{0xFFFF}}) {
        Bytes d = ks::encode_subscribe({port});
        ASSERT_EQ(d.size(), ks::kPacketHeaderSize);
        EXPECT_EQ(d[5], static_cast<uint8_t>(ks::KSPacketType::SUBSCRIBE));
        EXPECT_EQ(ks::wire::get_u16(d.data() + 18), port);
        ks::KSSubscribe back{1};
        ASSERT_TRUE(ks::parse_subscribe(d.data(), d.size(), back));
        EXPECT_EQ(back.audio_port, port);
    }
}

TEST(StreamMessages, ParsersRefuseOtherDatagrams) {
    const Bytes sub = ks::encode_subscribe({6000});
    const Bytes ack = ks::encode_subscribe_ack({2, 48000, 1, "In"});
    Bytes bad_magic = sub;
    bad_magic[0] ^= 1;
    ks::KSSubscribe s;
    ks::KSSubscribeAck a;
    // A well-formed ack is refused by parse_subscribe because its type byte differs, not because
    // of its length.
    EXPECT_FALSE(ks::parse_subscribe(ack.data(), ack.size(), s));
    EXPECT_FALSE(ks::parse_subscribe(bad_magic.data(), bad_magic.size(), s));
    EXPECT_FALSE(ks::parse_subscribe(sub.data(), ks::kPacketHeaderSize - 1, s));
    EXPECT_FALSE(ks::parse_subscribe_ack(sub.data(), sub.size(), a));
    Bytes other_version = sub;
    other_version[4] = 9;
    // Version 9 still parses: like read_packet_header, the parsers ignore the version byte.
    EXPECT_TRUE(ks::parse_subscribe(other_version.data(), other_version.size(), s));
}

TEST(StreamMessages, SubscribeAckCarriesFormatSlotNameAndSender) {
    const ks::KSPackedUuid sender = ks::pack_uuid("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
    Bytes d = ks::encode_subscribe_ack({3, 44100, 7, "Test Tone", sender});
    // "Test Tone" is 9 bytes, which is also the value carried by payload_len at offset 18.
    ASSERT_EQ(d.size(), ks::kPacketHeaderSize + 9);
    EXPECT_EQ(d[5], static_cast<uint8_t>(ks::KSPacketType::SUBSCRIBE_ACK));
    EXPECT_EQ(d[6], ks::kSampleTypeFloat32);
    EXPECT_EQ(d[7], 3);
    EXPECT_EQ(ks::wire::get_u32(d.data() + 8), 44100u);
    EXPECT_EQ(ks::wire::get_u16(d.data() + 16), 7) << "slot in the frames field";
    EXPECT_EQ(ks::wire::get_u16(d.data() + 18), 9);
    EXPECT_EQ(std::string(d.begin() + 36, d.end()), "Test Tone");
    EXPECT_TRUE(std::equal(sender.begin(), sender.end(), d.begin() + 20)) << "the sender field";
    ks::KSSubscribeAck back;
    ASSERT_TRUE(ks::parse_subscribe_ack(d.data(), d.size(), back));
    EXPECT_EQ(back.sender, sender);
    EXPECT_EQ(back.channels, 3);
    EXPECT_EQ(back.sample_rate, 44100u);
    EXPECT_EQ(back.slot, 7);
    EXPECT_EQ(back.name, "Test Tone");

    // A cut datagram gives what it holds of the name.
    ASSERT_TRUE(ks::parse_subscribe_ack(d.data(), d.size() - 5, back));
    // Dropping 5 of the 9 name bytes leaves "Test", even though payload_len still says 9, so the
    // parser does not demand the full body.
    EXPECT_EQ(back.name, "Test");
}

TEST(StreamMessages, SubscribeAckNameIsCutAndCleaned) {
    Bytes d = ks::encode_subscribe_ack({2, 48000, 1, std::string(300, 'y')});
    // A 300-byte name is cut to kSubscribeAckMaxName bytes when it is encoded.
    EXPECT_EQ(d.size(), ks::kPacketHeaderSize + ks::kSubscribeAckMaxName);
    d = ks::encode_subscribe_ack({2, 48000, 1, "a\xff"});
    ks::KSSubscribeAck back;
    ASSERT_TRUE(ks::parse_subscribe_ack(d.data(), d.size(), back));
    // The stray 0xFF byte is not valid UTF-8 and comes back as U+FFFD, encoded EF BF BD.
    EXPECT_EQ(back.name, "a\xEF\xBF\xBD");
}

TEST(StreamMessages, AudioHeaderDescribesItsSamples) {
    const ks::KSPackedUuid uuid = ks::pack_uuid("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
    ks::KSPacketHeader h = ks::make_audio_header(2, 48000, 77, 175, uuid);
    uint8_t out[36];
    ks::write_packet_header(out, h);
    ks::KSPacketHeader back;
    ASSERT_TRUE(ks::read_packet_header(out, sizeof out, back));
    EXPECT_EQ(back.type, static_cast<uint8_t>(ks::KSPacketType::AUDIO));
    EXPECT_EQ(back.sample_type, ks::kSampleTypeFloat32);
    EXPECT_EQ(back.channels, 2);
    EXPECT_EQ(back.sample_rate, 48000u);
    EXPECT_EQ(back.sequence, 77u);
    EXPECT_EQ(back.frames, 175);
    // 175 frames × 2 channels × 4 bytes per float32 sample = 1400.
    EXPECT_EQ(back.payload_len, 175 * 2 * 4);
    EXPECT_EQ(back.sender_uuid, uuid);
}

}  // namespace
