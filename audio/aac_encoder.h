#pragma once
// Interleaved 16-bit PCM in, ADTS-framed AAC-LC out, through the FFmpeg libraries that
// ks::ffmpeg::ffmpeg_load found.
//
//   ks::AACEncoder enc;
//   if (enc.init(48000, 2)) {
//       std::vector<uint8_t> adts = enc.encode(samples, frames);  // whole ADTS frames, maybe none
//   }
//
// Input is collected until a whole encoder frame (1024 frames for AAC) is there; every output
// packet gets our own 7-byte ADTS header, so the bytes can be written to a file or a stream as
// they come. Every input channel is a full-range channel of its own (no low-frequency channel).
// Layouts that ADTS has no configuration number for (6 and 7 channels) carry their description
// (a program config element) in every frame, so a client may start reading at any frame. One
// thread at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace ks {

constexpr size_t kAdtsHeaderSize = 7;

// ADTS sampling-frequency index of `sample_rate` (0 for 96000 ... 12 for 7350); -1 when ADTS
// cannot carry the rate.
int adts_sampling_index(uint32_t sample_rate);

// Writes the 7-byte ADTS header (MPEG-4, AAC LC, no CRC, variable rate, one raw data block) of a
// packet of `packet_size` bytes. `channel_config` is the ADTS channel configuration (0: the frame
// describes its channels itself).
void write_adts_header(uint8_t* out, size_t packet_size, int sampling_index, uint8_t channel_config);

// AAC (and so the preview stream) carries 1 to 7 channels.
inline constexpr unsigned kAacMaxChannels = 7;
inline bool aac_carries_channels(unsigned channels) { return channels >= 1 && channels <= kAacMaxChannels; }

class AACEncoder {
public:
    // 128 kbit/s for one or two channels, 64 kbit/s per channel above that.
    static int64_t bit_rate(uint8_t channels);

    AACEncoder() = default;
    ~AACEncoder();
    AACEncoder(const AACEncoder&) = delete;
    AACEncoder& operator=(const AACEncoder&) = delete;

    // Sets up the encoder for one of the 13 ADTS rates and 1 to 7 channels. False after one
    // message on standard error (also when the FFmpeg libraries are not loaded).
    bool init(uint32_t sample_rate, uint8_t channels);

    // Adds `frames` interleaved frames and returns the ADTS frames of every packet the encoder
    // released, in order (often none). Before a successful init the input is dropped.
    std::vector<uint8_t> encode(const int16_t* interleaved, uint32_t frames);

    // Ends the stream: returns the encoder's last packets as ADTS frames. Pending input of less
    // than one encoder frame is not encoded. No encode after this.
    std::vector<uint8_t> flush();

    bool initialised() const { return ctx_ != nullptr; }
    // The ADTS channel configuration of the stream, as the opened encoder describes it.
    uint8_t channel_config() const { return channel_config_; }
    // Frames per encoder frame (1024 for AAC); 0 before init.
    int frame_size() const;
    // Input frames waiting for a whole encoder frame.
    size_t pending_frames() const { return channels_ == 0 ? 0 : pending_.size() / channels_; }

private:
    void drain_packets(std::vector<uint8_t>& out);
    void release();

    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    uint32_t sample_rate_ = 0;
    uint8_t channels_ = 0;
    int sampling_index_ = -1;
    uint8_t channel_config_ = 0;
    // The program config element (element id included, ending byte-aligned) that starts every
    // frame when the channel configuration is 0; empty otherwise.
    std::vector<uint8_t> frame_prefix_;
    std::vector<int16_t> pending_;
};

}  // namespace ks
