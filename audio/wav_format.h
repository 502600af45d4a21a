#pragma once
// The WAV layout the recorder writes and the tools read: RIFF/WAVE with a "fmt " chunk for 32-bit
// float samples (plain IEEE float for 1 or 2 channels, WAVE_FORMAT_EXTENSIBLE for more), a "bext"
// broadcast-extension chunk, then the "data" chunk. Little-endian throughout.
//
//   ks::WavHeader h;  h.sample_rate = 48000; h.channels = 2; h.data_bytes = n;  ...
//   std::vector<uint8_t> bytes = ks::encode_wav_header(h);          // writer
//   ks::WavHeader back; ks::parse_wav_header(p, len, back);          // reader

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ks {

namespace wav_layout {
constexpr uint16_t format_ieee_float = 3;
constexpr uint16_t format_extensible = 0xFFFE;
constexpr uint16_t bits_per_sample = 32;
constexpr uint32_t fmt_plain_size = 16;
constexpr uint32_t fmt_extensible_size = 40;
constexpr uint32_t bext_size = 602;
// Offsets inside the "bext" chunk's body.
constexpr size_t bext_description = 0, bext_originator = 256, bext_originator_reference = 288,
                 bext_origination_date = 320, bext_origination_time = 330, bext_time_reference = 338,
                 bext_version = 346;
constexpr size_t description_width = 256, originator_width = 32, originator_reference_width = 32,
                 date_width = 10, time_width = 8;
}  // namespace wav_layout

struct WavHeader {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint32_t data_bytes = 0;
    // Broadcast extension.
    std::string description;           // at most 256 bytes
    std::string originator;            // at most 32 bytes
    std::string originator_reference;  // at most 32 bytes
    std::string origination_date;      // "YYYY-MM-DD"
    std::string origination_time;      // "HH:MM:SS"
    uint64_t time_reference = 0;       // samples since midnight
    // Filled by the reader: where the samples start, and the RIFF chunk's size (the file's length
    // less 8 in a header that is up to date).
    size_t data_offset = 0;
    uint32_t riff_bytes = 0;
};

// Header bytes before the audio data: 654 for 1 or 2 channels, 678 for more.
size_t wav_header_size(unsigned channels);

// Largest data chunk a WAV can describe: its RIFF size (data + header - 8) must fit 32 bits.
uint64_t wav_max_data_bytes(unsigned channels);

// The header for `h`, wav_header_size(h.channels) bytes; texts longer than their fields are cut.
std::vector<uint8_t> encode_wav_header(const WavHeader& h);

// Reads a header from the start of a file: the format (32-bit float only), the "bext" chunk when
// there is one, and where the "data" chunk starts. Chunks may come in any order before "data";
// unknown chunks are skipped. False for anything else, or when "data" is not reached within `len`.
bool parse_wav_header(const uint8_t* data, size_t len, WavHeader& out);

// The whole frames of audio a file of `file_size` bytes holds, `h` read from its start. A header
// whose RIFF size is the file's is up to date: its data size counts (chunks may follow the data).
// Any other counts every byte from the data offset to the file's end: a recorder brings the sizes
// up to date only now and then while it records, so the header of a take cut short (a crash, a
// kill, a power cut) lags the audio written after it, and one that claims more than the file
// holds is cut. A torn frame at the end does not count.
uint64_t wav_frames_held(const WavHeader& h, uint64_t file_size);

}  // namespace ks
