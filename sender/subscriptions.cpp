#include "sender/subscriptions.h"

#include <cstring>

#include "common/wire/byte_order.h"
#include "common/node/console.h"

namespace ks {

std::vector<uint8_t> build_subscribe_ack(uint8_t channels, uint32_t sample_rate, uint16_t slot, const std::string& name) {
    size_t name_len = std::min<size_t>(name.size(), 127);
    KSPacketHeader h = make_header(KSPacketType::SUBSCRIBE_ACK);
    h.sample_type = kSampleTypeFloat32;
    h.channels = channels;
    h.sample_rate = sample_rate;
    h.frames = slot;
    h.payload_len = static_cast<uint16_t>(name_len);
    std::vector<uint8_t> out(kPacketHeaderSize + name_len);
    write_packet_header(out.data(), h);
    std::memcpy(out.data() + kPacketHeaderSize, name.data(), name_len);
    return out;
}

std::vector<uint8_t> build_subscribe(uint16_t audio_port) {
    KSPacketHeader h = make_header(KSPacketType::SUBSCRIBE);
    h.payload_len = audio_port;
    std::vector<uint8_t> out(kPacketHeaderSize);
    write_packet_header(out.data(), h);
    return out;
}

std::vector<uint8_t> handle_subscribe(SenderState& st, const uint8_t* data, size_t len, const sockaddr_in& from,
                                      int64_t now_ms) {
    if (len < kPacketHeaderSize || len > kSubscribeMaxSize) return {};
    if (wire::get_u32(data + header_offset::magic) != kPacketMagic) return {};
    if (data[header_offset::type] != static_cast<uint8_t>(KSPacketType::SUBSCRIBE)) return {};

    uint16_t audio_port = wire::get_u16(data + header_offset::payload_len);
    sockaddr_in dest = from;
    dest.sin_port = htons(audio_port != 0 ? audio_port : st.ctrl_port);
    int slot = st.listeners.subscribe(dest, now_ms);

    std::string name;
    {
        std::lock_guard<std::mutex> lock(st.meter_mutex);
        if (st.meter != nullptr) name.assign(st.meter->input_name, strnlen(st.meter->input_name, 127));
    }
    return build_subscribe_ack(st.channels, st.sample_rate, static_cast<uint16_t>(slot), name);
}

void ctrl_loop(SenderState& st, const std::atomic<bool>& running) {
    uint8_t buf[kSubscribeMaxSize];
    while (running.load()) {
        RecvResult r = st.ctrl_sock.recv_from(buf, sizeof buf, kCtrlRecvTimeoutMs);
        if (r.status != RecvStatus::ok || r.size == 0) {
            if (r.status == RecvStatus::closed) return;
            st.listeners.sweep(steady_ms());
            continue;
        }
        std::vector<uint8_t> reply = handle_subscribe(st, buf, r.size, r.from, steady_ms());
        if (!reply.empty()) st.ctrl_sock.send_to(r.from, reply.data(), reply.size());
    }
}

void ctrl_loop(SenderState& st) { ctrl_loop(st, g_running); }

}  // namespace ks
