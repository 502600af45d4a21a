#pragma once
// UUID text ("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d") and the 16 bytes the wire packs it into.
// Two packers, for the two kinds of text the programs meet: an identity that must be whole, and
// a UUID the hub's operator typed, of which every digit up to the first slip still counts.

#include <string>
#include <string_view>

#include "common/wire/packet_header.h"

namespace ks {

// Whole text only: 36 characters with dashes at 8, 13, 18 and 23, hexadecimal digits (either case)
// elsewhere, followed by nothing, a NUL, a carriage return or a line feed. Anything else gives 16
// zero bytes.
KSPackedUuid pack_uuid(std::string_view text);

// Packs the digits up to the first character out of place (a NUL, a missing dash, a
// non-hexadecimal digit, the end of the text) and leaves the rest zero.
KSPackedUuid pack_uuid_prefix(std::string_view text);

inline constexpr size_t kUuidTextLength = 36;

// The 36-character lower-case text of 16 packed bytes.
std::string uuid_text_from_packed(const KSPackedUuid& packed);
// The same text written to `out` (kUuidTextLength characters, no NUL).
void write_uuid_text(const KSPackedUuid& packed, char* out);

}  // namespace ks
