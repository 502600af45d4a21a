// The start of a WAV file as the tools read it: format, broadcast extension and where the samples
// start. What is read must lie inside the bytes given, the audio counted in such a file too, and a
// header written from it must read back the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/wav_format.h"
#include "fuzz/fuzz_input.h"

using ks::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ks::WavHeader h;
    if (!ks::parse_wav_header(data, size, h)) return 0;
    require(h.channels != 0 && h.data_offset >= 20 && h.data_offset <= size);
    require(h.description.size() <= ks::wav_layout::description_width &&
            h.originator.size() <= ks::wav_layout::originator_width &&
            h.originator_reference.size() <= ks::wav_layout::originator_reference_width &&
            h.origination_date.size() <= ks::wav_layout::date_width &&
            h.origination_time.size() <= ks::wav_layout::time_width);
    require(ks::wav_frames_held(h, size) * h.channels * 4 <= size - h.data_offset);

    const std::vector<uint8_t> written = ks::encode_wav_header(h);
    require(written.size() == ks::wav_header_size(h.channels));
    ks::WavHeader back;
    require(ks::parse_wav_header(written.data(), written.size(), back));
    require(back.sample_rate == h.sample_rate && back.channels == h.channels && back.data_bytes == h.data_bytes &&
            back.description == h.description && back.originator == h.originator &&
            back.originator_reference == h.originator_reference && back.origination_date == h.origination_date &&
            back.origination_time == h.origination_time && back.time_reference == h.time_reference &&
            back.data_offset == written.size());
    return 0;
}
