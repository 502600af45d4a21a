/*
 * Builds and reads the WAV headers described in wav_format.h, byte by byte in little-endian order.
 * encode_wav_header lays out the RIFF, "fmt ", "bext" and "data" chunk headers in a zeroed buffer
 * and fills their bodies through write_fmt and write_bext. parse_wav_header walks the chunks in a
 * file's first bytes, checks "fmt " with read_fmt, copies "bext" fields with read_bext, and stops
 * at "data". wav_frames_held then turns a parsed header and the file's real length into a count of
 * whole frames, and trusts the header's sizes only when its RIFF size matches the file.
 */
#include "audio/wav_format.h"

#include <algorithm>
#include <cstring>

namespace ks {

namespace {

namespace L = wav_layout;

// The GUID of IEEE float samples in WAVE_FORMAT_EXTENSIBLE.
constexpr uint8_t kFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t get_u32(const uint8_t* p) {
    uint32_t v = 0;
    // Works from the highest byte down and shifts earlier bytes up, so p[0] ends as the lowest
    // byte.
    for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Copies at most `width` bytes of `text`; the rest of the field stays as it is (zero).
void put_text(uint8_t* p, size_t width, const std::string& text) {
    // Relies on the buffer from encode_wav_header being zeroed: a shorter text leaves zeros after
    // it, and a text of exactly `width` bytes has no terminator.
    std::memcpy(p, text.data(), std::min(width, text.size()));
}

std::string get_text(const uint8_t* p, size_t width) {
    // Stops at the first zero byte or at `width`, so a field filled to its full width still reads
    // back whole.
    size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// More than two channels take WAVE_FORMAT_EXTENSIBLE, which needs the longer 40-byte body.
bool is_extensible(unsigned channels) { return channels > 2; }

uint32_t fmt_size(unsigned channels) { return is_extensible(channels) ? L::fmt_extensible_size : L::fmt_plain_size; }

void write_fmt(uint8_t* p, const WavHeader& h) {
    const bool extensible = is_extensible(h.channels);
    put_u16(p, extensible ? L::format_extensible : L::format_ieee_float);
    put_u16(p + 2, h.channels);
    put_u32(p + 4, h.sample_rate);
    // This is the byte rate, and the next line is the block align. Each frame holds one 4-byte
    // float per channel, so 48000 Hz stereo gives 384000 bytes per second and 8-byte frames.
    put_u32(p + 8, h.sample_rate * h.channels * 4);
    put_u16(p + 12, static_cast<uint16_t>(h.channels * 4));
    put_u16(p + 14, L::bits_per_sample);
    if (!extensible) return;
    // 22 extension bytes after the 18 before them make the 40-byte extensible body.
    put_u16(p + 16, 22);  // size of the extension
    put_u16(p + 18, L::bits_per_sample);
    put_u32(p + 20, 0);  // no channel mask
    std::memcpy(p + 24, kFloatGuid, sizeof kFloatGuid);
}

void write_bext(uint8_t* p, const WavHeader& h) {
    put_text(p + L::bext_description, L::description_width, h.description);
    put_text(p + L::bext_originator, L::originator_width, h.originator);
    put_text(p + L::bext_originator_reference, L::originator_reference_width, h.originator_reference);
    put_text(p + L::bext_origination_date, L::date_width, h.origination_date);
    put_text(p + L::bext_origination_time, L::time_width, h.origination_time);
    put_u32(p + L::bext_time_reference, static_cast<uint32_t>(h.time_reference));
    // The 64-bit time reference is stored as its low 32 bits, then its high 32 bits.
    put_u32(p + L::bext_time_reference + 4, static_cast<uint32_t>(h.time_reference >> 32));
    put_u16(p + L::bext_version, 1);
    // UMID, loudness and reserved bytes stay zero.
}

bool read_fmt(const uint8_t* p, uint32_t size, WavHeader& out) {
    if (size < L::fmt_plain_size) return false;
    const uint16_t tag = get_u16(p);
    if (tag == L::format_extensible) {
        // An extensible format counts as float only when the sub-format GUID at body offset 24
        // matches kFloatGuid; any other sub-format is refused.
        if (size < L::fmt_extensible_size || std::memcmp(p + 24, kFloatGuid, sizeof kFloatGuid) != 0) return false;
    } else if (tag != L::format_ieee_float) {
        return false;
    }
    out.channels = get_u16(p + 2);
    out.sample_rate = get_u32(p + 4);
    // Zero channels, or any sample width but 32 bits, is refused; sample_rate is taken as it
    // stands.
    return out.channels != 0 && get_u16(p + 14) == L::bits_per_sample;
}

void read_bext(const uint8_t* p, WavHeader& out) {
    out.description = get_text(p + L::bext_description, L::description_width);
    out.originator = get_text(p + L::bext_originator, L::originator_width);
    out.originator_reference = get_text(p + L::bext_originator_reference, L::originator_reference_width);
    out.origination_date = get_text(p + L::bext_origination_date, L::date_width);
    out.origination_time = get_text(p + L::bext_origination_time, L::time_width);
    out.time_reference = get_u32(p + L::bext_time_reference) |
                         static_cast<uint64_t>(get_u32(p + L::bext_time_reference + 4)) << 32;
}

}  // namespace

size_t wav_header_size(unsigned channels) { return 12 + 8 + fmt_size(channels) + 8 + L::bext_size + 8; }

uint64_t wav_max_data_bytes(unsigned channels) {
    if (channels == 0) return 0;
    const uint64_t frame = channels * 4ull;
    // Takes the header's share of the RIFF size away and rounds down to whole frames. For 2
    // channels: (4294967295 - 646) / 8 * 8 = 4294966648 bytes.
    return (0xFFFFFFFFull - (wav_header_size(channels) - 8)) / frame * frame;
}

std::vector<uint8_t> encode_wav_header(const WavHeader& h) {
    // Zero-filled, so the UMID, loudness and reserved bytes and the tails of the text fields stay
    // zero.
    std::vector<uint8_t> out(wav_header_size(h.channels), 0);
    uint8_t* p = out.data();
    std::memcpy(p, "RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes. Keeping data_bytes within
    // wav_max_data_bytes keeps this sum inside 32 bits.
    put_u32(p + 4, static_cast<uint32_t>(h.data_bytes + out.size() - 8));
    std::memcpy(p + 8, "WAVE", 4);
    size_t at = 12;
    std::memcpy(p + at, "fmt ", 4);
    put_u32(p + at + 4, fmt_size(h.channels));
    write_fmt(p + at + 8, h);
    at += 8 + fmt_size(h.channels);
    std::memcpy(p + at, "bext", 4);
    put_u32(p + at + 4, L::bext_size);
    write_bext(p + at + 8, h);
    at += 8 + L::bext_size;
    std::memcpy(p + at, "data", 4);
    put_u32(p + at + 4, h.data_bytes);
    return out;
}

bool parse_wav_header(const uint8_t* data, size_t len, WavHeader& out) {
    if (data == nullptr || len < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
        return false;
    WavHeader h;
    h.riff_bytes = get_u32(data + 4);
    bool have_fmt = false;
    size_t at = 12;
    while (at + 8 <= len) {
        const uint8_t* chunk = data + at;
        const uint32_t size = get_u32(chunk + 4);
        // "data" is handled before the bound check below because its body lies beyond the header
        // bytes handed in. Its size is taken without checking it against `len`.
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_fmt) return false;
            h.data_bytes = size;
            h.data_offset = at + 8;
            out = std::move(h);
            return true;
        }
        // Written as len - at - 8 so a huge declared size cannot wrap the sum; the loop condition
        // keeps the subtraction from going below zero.
        if (size > len - at - 8) return false;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (!read_fmt(chunk + 8, size, h)) return false;
            have_fmt = true;
        } else if (std::memcmp(chunk, "bext", 4) == 0 && size >= L::bext_version + 2) {
            read_bext(chunk + 8, h);
        }
        at += 8 + size + (size & 1);  // chunks are padded to even sizes
    }
    return false;
}

uint64_t wav_frames_held(const WavHeader& h, uint64_t file_size) {
    if (h.channels == 0 || file_size <= h.data_offset) return 0;
    const uint64_t in_file = file_size - h.data_offset;
    // Widened to 64 bits so a RIFF size of 0xFFFFFFFF plus 8 cannot wrap.
    const bool up_to_date = uint64_t{h.riff_bytes} + 8 == file_size;
    // For stereo, data_offset 654 and a 1000654-byte file with a stale header: 1000000 bytes, or
    // 125000 frames. The division drops a torn last frame.
    const uint64_t bytes = up_to_date ? std::min<uint64_t>(h.data_bytes, in_file) : in_file;
    return bytes / (h.channels * 4ull);
}

}  // namespace ks
