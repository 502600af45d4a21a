/*
 * Turns interleaved 16-bit PCM into AAC with the FFmpeg encoder reached through ffmpeg::api(), and
 * wraps each packet in a 7-byte ADTS header. init checks the rate and channel count and opens the
 * encoder with a full-range layout. It then reads the encoder's AudioSpecificConfig to learn the
 * ADTS channel configuration and, for configuration 0, rebuilds the program config element that
 * prefixes every frame. encode buffers samples in pending_ and sends each whole encoder frame as
 * planar float. drain_packets frames every packet the encoder has released, and flush drains the
 * encoder at the end.
 */
#include "audio/aac_encoder.h"

#include <cstdio>
#include <cstring>

#include "audio/ffmpeg_loader.h"

namespace ks {

namespace {

// A rate's position in this table is its ADTS sampling-frequency index, so the order is part of
// the header format.
constexpr uint32_t kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};

constexpr int kElementIdPce = 5;  // program config element, in a raw data block

// Full-range layouts: the defaults of 6 channels and more put a low-frequency channel at index
// 3, which the encoder cuts to a narrow band, so the content of that input would be lost.
uint64_t discrete_layout_mask(uint8_t channels) {
    // init calls this only after aac_carries_channels accepted 1 to 7, so the default branch
    // serves exactly 7 channels.
    switch (channels) {
    case 1: return AV_CH_LAYOUT_MONO;
    case 2: return AV_CH_LAYOUT_STEREO;
    case 3: return AV_CH_LAYOUT_SURROUND;
    case 4: return AV_CH_LAYOUT_4POINT0;
    case 5: return AV_CH_LAYOUT_5POINT0_BACK;
    case 6: return AV_CH_LAYOUT_6POINT0;
    default: return AV_CH_LAYOUT_7POINT0;
    }
}

// nb_channels must equal the bits set in the mask; each mask from discrete_layout_mask has as many
// channels as its case number.
AVChannelLayout native_layout(uint64_t mask, uint8_t channels) {
    AVChannelLayout layout{};
    layout.order = AV_CHANNEL_ORDER_NATIVE;
    layout.nb_channels = channels;
    layout.u.mask = mask;
    return layout;
}

class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), bits_(size * 8) {}
    // The next `n` bits (at most 32); false once the data has run out.
    bool read(int n, uint32_t& value) {
        // Fails without consuming anything, so a short buffer leaves pos_ where it was.
        if (pos_ + static_cast<size_t>(n) > bits_) return false;
        value = 0;
        // Bits are taken most significant first: pos_ 10 reads byte 1, bit 5 (counting from 0 at
        // the low end).
        for (int i = 0; i < n; ++i, ++pos_) value = (value << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
        return true;
    }

private:
    const uint8_t* data_;
    size_t bits_;
    size_t pos_ = 0;
};

class BitWriter {
public:
    void write(int n, uint32_t value) {
        for (int i = n - 1; i >= 0; --i, ++pos_) {
            // A zero byte is appended whenever a byte boundary is crossed, and bits are then ORed
            // in from the top.
            if (pos_ % 8 == 0) bytes_.push_back(0);
            bytes_.back() |= static_cast<uint8_t>(((value >> i) & 1u) << (7 - pos_ % 8));
        }
    }
    void align() {
        // Only the position moves; the skipped low bits of the last byte stay zero, and the next
        // write starts a fresh byte.
        if (pos_ % 8 != 0) pos_ += 8 - pos_ % 8;
    }
    // pos_ is not reset, so a writer is meant for one element only.
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
};

// Copies the fields of a program config element from `in` to `out`, up to its byte alignment
// (the comment that follows is left out). False when the element is cut short.
bool copy_pce_fields(BitReader& in, BitWriter& out) {
    // Reads n bits and writes them back unchanged, optionally keeping the value for the counts
    // read later.
    auto copy = [&](int n, uint32_t* keep = nullptr) {
        uint32_t v = 0;
        if (!in.read(n, v)) return false;
        out.write(n, v);
        if (keep != nullptr) *keep = v;
        return true;
    };
    uint32_t front = 0, side = 0, back = 0, lfe = 0, assoc = 0, cc = 0, flag = 0;
    // Three leading fields, then the front, side and back element counts, the low-frequency,
    // associated-data and coupling counts; their widths fix how many tag fields follow.
    if (!copy(4) || !copy(2) || !copy(4) || !copy(4, &front) || !copy(4, &side) || !copy(4, &back) ||
        !copy(2, &lfe) || !copy(3, &assoc) || !copy(4, &cc))
        return false;
    for (int mixdown_bits : {4, 4, 3}) {  // mono mixdown, stereo mixdown, matrix mixdown
        // Each mixdown flag is followed by its field only when the flag is set.
        if (!copy(1, &flag) || (flag != 0 && !copy(mixdown_bits))) return false;
    }
    const uint32_t elements = front + side + back;
    for (uint32_t i = 0; i < elements; ++i)
        if (!copy(5)) return false;  // is_cpe and tag
    // Low-frequency and associated-data elements each carry a 4-bit tag.
    for (uint32_t i = 0; i < lfe + assoc; ++i)
        if (!copy(4)) return false;
    for (uint32_t i = 0; i < cc; ++i)
        if (!copy(5)) return false;
    return true;
}

// Reads the channel configuration from the encoder's AudioSpecificConfig; for configuration 0
// also builds the program config element every frame starts with. False when the description
// cannot be read.
bool read_stream_config(const uint8_t* asc, size_t size, uint8_t& channel_config, std::vector<uint8_t>& prefix) {
    BitReader in(asc, size);
    uint32_t object_type = 0, rate_index = 0, config = 0, frame_flags = 0;
    // Rate index 15 would be followed by an explicit rate, which this reader does not parse, so it
    // is rejected.
    if (!in.read(5, object_type) || !in.read(4, rate_index) || rate_index == 15 || !in.read(4, config)) return false;
    channel_config = static_cast<uint8_t>(config);
    prefix.clear();
    // A nonzero configuration is carried in the ADTS header itself, so frames need no prefix.
    if (config != 0) return true;
    // frame length, core coder and extension flags; then the program config element.
    if (!in.read(3, frame_flags) || (frame_flags & 2) != 0) return false;
    BitWriter out;
    // The element id, as the first syntax element of the raw data block.
    out.write(3, kElementIdPce);
    if (!copy_pce_fields(in, out)) return false;
    out.align();     // relative to the start of the raw data block, which the element opens
    out.write(8, 0);  // no comment
    // prefix is set only on full success; any earlier return leaves it cleared.
    prefix = out.take();
    return true;
}

}  // namespace

// Linear search: 48000 gives 3, 44100 gives 4.
int adts_sampling_index(uint32_t sample_rate) {
    for (int i = 0; i < static_cast<int>(std::size(kAdtsRates)); ++i) {
        if (kAdtsRates[i] == sample_rate) return i;
    }
    return -1;
}

void write_adts_header(uint8_t* out, size_t packet_size, int sampling_index, uint8_t channel_config) {
    // The 13-bit frame length counts the header too: a 300-byte payload gives 307.
    const size_t len = packet_size + kAdtsHeaderSize;
    out[0] = 0xFF;
    // Low sync bits, MPEG-4, layer 0, and protection absent (no CRC).
    out[1] = 0xF1;
    // 0x40 is profile 1 (AAC LC); next come the 4-bit rate index, a zero private bit, and the top
    // bit of the channel configuration.
    out[2] = static_cast<uint8_t>(0x40 | (sampling_index << 2) | ((channel_config >> 2) & 1));
    // Low two channel-configuration bits, four zero flag bits, then bits 12 to 11 of the length.
    out[3] = static_cast<uint8_t>((channel_config << 6) | ((len >> 11) & 3));
    // For length 307 (0x133) this byte is 0x26.
    out[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
    // Length 307 leaves 3 here, giving 0x7F; 0x1F starts the all-ones buffer fullness that marks
    // variable rate.
    out[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
    // The last six fullness bits, then zero for "one raw data block".
    out[6] = 0xFC;
}

// Five channels give 320000 bit/s.
int64_t AACEncoder::bit_rate(uint8_t channels) { return channels <= 2 ? 128000 : 64000 * int64_t{channels}; }

AACEncoder::~AACEncoder() { release(); }

// Each pointer is checked and nulled, so repeated calls do nothing further.
void AACEncoder::release() {
    const ffmpeg::Api& ff = ffmpeg::api();
    if (frame_ != nullptr) ff.av_frame_free(&frame_);
    if (packet_ != nullptr) ff.av_packet_free(&packet_);
    if (ctx_ != nullptr) ff.avcodec_free_context(&ctx_);
    frame_ = nullptr;
    packet_ = nullptr;
    ctx_ = nullptr;
}

int AACEncoder::frame_size() const { return ctx_ != nullptr ? ctx_->frame_size : 0; }

bool AACEncoder::init(uint32_t sample_rate, uint8_t channels) {
    int index = adts_sampling_index(sample_rate);
    if (index < 0) {
        std::fprintf(stderr, "AAC encoder: unsupported sample rate %u Hz (must be one of 7350..96000)\n", sample_rate);
        return false;
    }
    if (!aac_carries_channels(channels)) {
        std::fprintf(stderr, "AAC encoder: unsupported channel count %u (must be 1..7)\n", unsigned{channels});
        return false;
    }
    if (!ffmpeg::ffmpeg_available()) {
        std::fprintf(stderr, "AAC encoder: the FFmpeg libraries are not loaded\n");
        return false;
    }
    // A second init discards the previous encoder; if a later step fails, ctx_ stays null and
    // encode returns nothing.
    release();
    pending_.clear();
    sample_rate_ = sample_rate;
    channels_ = channels;
    sampling_index_ = index;

    const ffmpeg::Api& ff = ffmpeg::api();
    const AVCodec* codec = ff.avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) {
        std::fprintf(stderr, "AAC codec not found\n");
        return false;
    }
    AVCodecContext* ctx = ff.avcodec_alloc_context3(codec);
    if (ctx == nullptr) {
        std::fprintf(stderr, "avcodec_alloc_context3 failed\n");
        return false;
    }
    const uint64_t mask = discrete_layout_mask(channels);
    ctx->bit_rate = bit_rate(channels);
    ctx->sample_rate = static_cast<int>(sample_rate);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->ch_layout = native_layout(mask, channels);
    if (ff.avcodec_open2(ctx, codec, nullptr) < 0) {
        std::fprintf(stderr, "avcodec_open2 failed\n");
        ff.avcodec_free_context(&ctx);
        return false;
    }
    // Null extradata is read as zero bytes, which fails the read and so fails init.
    if (!read_stream_config(ctx->extradata, ctx->extradata != nullptr ? static_cast<size_t>(ctx->extradata_size) : 0,
                            channel_config_, frame_prefix_)) {
        std::fprintf(stderr, "AAC encoder: the encoder's stream description cannot be read\n");
        ff.avcodec_free_context(&ctx);
        return false;
    }
    AVFrame* frame = ff.av_frame_alloc();
    if (frame == nullptr) {
        std::fprintf(stderr, "av_frame_alloc failed\n");
        ff.avcodec_free_context(&ctx);
        return false;
    }
    frame->nb_samples = ctx->frame_size;
    frame->format = ctx->sample_fmt;
    frame->sample_rate = static_cast<int>(sample_rate);
    frame->ch_layout = native_layout(mask, channels);  // a plain mask needs no copy function
    if (ff.av_frame_get_buffer(frame, 0) < 0) {
        std::fprintf(stderr, "av_frame_get_buffer failed\n");
        ff.av_frame_free(&frame);
        ff.avcodec_free_context(&ctx);
        return false;
    }
    AVPacket* packet = ff.av_packet_alloc();
    if (packet == nullptr) {
        std::fprintf(stderr, "av_packet_alloc failed\n");
        ff.av_frame_free(&frame);
        ff.avcodec_free_context(&ctx);
        return false;
    }
    // The members are set only after every allocation has succeeded.
    ctx_ = ctx;
    frame_ = frame;
    packet_ = packet;
    // Room for four encoder frames of interleaved input.
    pending_.reserve(static_cast<size_t>(ctx->frame_size) * channels * 4);
    return true;
}

void AACEncoder::drain_packets(std::vector<uint8_t>& out) {
    const ffmpeg::Api& ff = ffmpeg::api();
    while (ff.avcodec_receive_packet(ctx_, packet_) == 0) {
        const size_t start = out.size();
        // The prefix is part of the payload, so the ADTS length covers it.
        const size_t payload = frame_prefix_.size() + static_cast<size_t>(packet_->size);
        out.resize(start + kAdtsHeaderSize + payload);
        uint8_t* at = out.data() + start;
        write_adts_header(at, payload, sampling_index_, channel_config_);
        at += kAdtsHeaderSize;
        if (!frame_prefix_.empty()) std::memcpy(at, frame_prefix_.data(), frame_prefix_.size());
        if (packet_->size > 0) std::memcpy(at + frame_prefix_.size(), packet_->data, packet_->size);
        // Releases the packet's data so the same packet can receive the next one.
        ff.av_packet_unref(packet_);
    }
}

std::vector<uint8_t> AACEncoder::encode(const int16_t* interleaved, uint32_t frames) {
    std::vector<uint8_t> out;
    if (ctx_ == nullptr || frame_ == nullptr) return out;
    pending_.insert(pending_.end(), interleaved, interleaved + static_cast<size_t>(frames) * channels_);

    const ffmpeg::Api& ff = ffmpeg::api();
    const size_t n = static_cast<size_t>(ctx_->frame_size);
    // In samples, not frames: 1024 frames of 2 channels is 2048.
    const size_t block = n * channels_;
    size_t sent = 0;  // samples taken from the front of pending_
    while (pending_.size() - sent >= block) {
        // Leaves the unsent blocks in pending_ for the next call.
        if (ff.av_frame_make_writable(frame_) < 0) break;
        const int16_t* src = pending_.data() + sent;
        for (uint8_t c = 0; c < channels_; ++c) {
            float* plane = reinterpret_cast<float*>(frame_->extended_data[c]);
            // Sample c of frame i sits at i*channels+c; scaling maps -32768 to -1.0 and 16384 to
            // 0.5.
            for (size_t i = 0; i < n; ++i) plane[i] = src[i * channels_ + c] * (1.0f / 32768.0f);
        }
        frame_->nb_samples = static_cast<int>(n);
        if (ff.avcodec_send_frame(ctx_, frame_) < 0) {
            std::fprintf(stderr, "avcodec_send_frame failed\n");
            break;
        }
        sent += block;
        drain_packets(out);
    }
    // One erase after the loop, instead of shifting the buffer after each block.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
    return out;
}

std::vector<uint8_t> AACEncoder::flush() {
    std::vector<uint8_t> out;
    if (ctx_ == nullptr) return out;
    // A null frame puts the encoder into draining, after which it releases its buffered packets.
    if (ffmpeg::api().avcodec_send_frame(ctx_, nullptr) < 0) {
        std::fprintf(stderr, "FF.avcodec_send_frame(nullptr) failed\n");
        return out;
    }
    drain_packets(out);
    return out;
}

}  // namespace ks
