#include "audio/aac_encoder.h"

#include <cstdio>
#include <cstring>

#include "audio/ffmpeg_loader.h"

namespace ks {

namespace {

constexpr uint32_t kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

int adts_sampling_index(uint32_t sample_rate) {
    for (int i = 0; i < static_cast<int>(std::size(kAdtsRates)); ++i) {
        if (kAdtsRates[i] == sample_rate) return i;
    }
    return -1;
}

void write_adts_header(uint8_t* out, size_t packet_size, int sampling_index, uint8_t channels) {
    const size_t len = packet_size + kAdtsHeaderSize;
    out[0] = 0xFF;
    out[1] = 0xF1;
    out[2] = static_cast<uint8_t>(0x40 | (sampling_index << 2) | ((channels >> 2) & 1));
    out[3] = static_cast<uint8_t>((channels << 6) | ((len >> 11) & 3));
    out[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
    out[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
    out[6] = 0xFC;
}

AACEncoder::~AACEncoder() { release(); }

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
    if (channels < 1 || channels > 7) {
        std::fprintf(stderr, "AAC encoder: unsupported channel count %u (must be 1..7)\n", unsigned{channels});
        return false;
    }
    if (!ffmpeg::ffmpeg_available()) {
        std::fprintf(stderr, "AAC encoder: the FFmpeg libraries are not loaded\n");
        return false;
    }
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
    ctx->bit_rate = kBitRate;
    ctx->sample_rate = static_cast<int>(sample_rate);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ff.av_channel_layout_default(&ctx->ch_layout, channels);
    if (ff.avcodec_open2(ctx, codec, nullptr) < 0) {
        std::fprintf(stderr, "avcodec_open2 failed\n");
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
    // The default layout is a plain channel mask, so setting it again equals copying the context's.
    ff.av_channel_layout_default(&frame->ch_layout, channels);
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
    ctx_ = ctx;
    frame_ = frame;
    packet_ = packet;
    pending_.reserve(static_cast<size_t>(ctx->frame_size) * channels * 4);
    return true;
}

void AACEncoder::drain_packets(std::vector<uint8_t>& out) {
    const ffmpeg::Api& ff = ffmpeg::api();
    while (ff.avcodec_receive_packet(ctx_, packet_) == 0) {
        size_t start = out.size();
        out.resize(start + kAdtsHeaderSize + static_cast<size_t>(packet_->size));
        write_adts_header(out.data() + start, static_cast<size_t>(packet_->size), sampling_index_, channels_);
        if (packet_->size > 0) std::memcpy(out.data() + start + kAdtsHeaderSize, packet_->data, packet_->size);
        ff.av_packet_unref(packet_);
    }
}

std::vector<uint8_t> AACEncoder::encode(const int16_t* interleaved, uint32_t frames) {
    std::vector<uint8_t> out;
    if (ctx_ == nullptr || frame_ == nullptr) return out;
    pending_.insert(pending_.end(), interleaved, interleaved + static_cast<size_t>(frames) * channels_);

    const ffmpeg::Api& ff = ffmpeg::api();
    const size_t n = static_cast<size_t>(ctx_->frame_size);
    const size_t block = n * channels_;
    size_t sent = 0;  // samples taken from the front of pending_
    while (pending_.size() - sent >= block) {
        if (ff.av_frame_make_writable(frame_) < 0) break;
        const int16_t* src = pending_.data() + sent;
        for (uint8_t c = 0; c < channels_; ++c) {
            float* plane = reinterpret_cast<float*>(frame_->extended_data[c]);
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
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
    return out;
}

std::vector<uint8_t> AACEncoder::flush() {
    std::vector<uint8_t> out;
    if (ctx_ == nullptr) return out;
    if (ffmpeg::api().avcodec_send_frame(ctx_, nullptr) < 0) {
        std::fprintf(stderr, "FF.avcodec_send_frame(nullptr) failed\n");
        return out;
    }
    drain_packets(out);
    return out;
}

}  // namespace ks
