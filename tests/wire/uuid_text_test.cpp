/*
 * Tests the text form of UUIDs. pack_uuid accepts only the full 36-character dashed form and gives
 * a zero-filled value otherwise. pack_uuid_prefix keeps whatever it read before the first
 * character out of place. uuid_text_from_packed writes lower-case dashed text.
 */
#include <gtest/gtest.h>

#include "common/wire/uuid_text.h"

namespace {

// Fills bytes from the front and leaves the rest zero, so a short list describes a prefix.
ks::KSPackedUuid bytes(std::initializer_list<uint8_t> list) {
    ks::KSPackedUuid out{};
    size_t i = 0;
    for (uint8_t b : list) out[i++] = b;
    return out;
}

TEST(PackUuid, TableOfTexts) {
    const ks::KSPackedUuid expected =
        bytes({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a, 0x7b, 0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d});
    const ks::KSPackedUuid zero{};
    struct Case {
        std::string text;
        ks::KSPackedUuid packed;
    };
    // Upper case, a trailing "\n" or "\r\n", and a NUL ending the text are accepted. A trailing
    // space, a wrong separator, a missing or non-hex digit, a NUL inside the text, and empty text
    // all give zero.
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

TEST(PackUuidPrefix, StopsAtFirstCharacterOutOfPlace) {
    const ks::KSPackedUuid full =
        bytes({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a, 0x7b, 0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d});
    const ks::KSPackedUuid first4 = bytes({0x0a, 0x1b, 0x2c, 0x3d});
    struct Case {
        std::string text;
        ks::KSPackedUuid packed;
    };
    // Without dashes the reader stops after eight digits, where it expects a dash. In "0a1b2" the
    // lone fifth digit becomes the high half of a third byte, 0x20.
    const Case cases[] = {
        {"0A1B2C3D-4e5f-6a7b-8c9d-0e1f2a3b4c5d", full},
        {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d trailing", full},
        {"0A1B2C3D 4e5f-6a7b-8c9d-0e1f2a3b4c5d", first4},
        {"0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d", first4},  // no dashes: eight digits
        {std::string("0a1b2c3d\0-4e5f", 14), first4},
        {"0a1b2", bytes({0x0a, 0x1b, 0x20})},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ks::pack_uuid_prefix(c.text), c.packed) << '"' << c.text << '"';
}

TEST(UuidText, PackedBytesReadBackAsLowerCaseText) {
    const std::string text = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
    EXPECT_EQ(ks::uuid_text_from_packed(ks::pack_uuid("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D")), text);
    EXPECT_EQ(ks::uuid_text_from_packed(ks::pack_uuid_prefix(text)), text);
    // The zero value prints as all zeros in the same dashed layout.
    EXPECT_EQ(ks::uuid_text_from_packed({}), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
