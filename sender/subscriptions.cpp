/*
 * Serves an input's control socket: each SUBSCRIBE datagram adds or renews a listener and is
 * answered with a SUBSCRIBE_ACK built from the sender's state. The control loop also expires
 * silent listeners every receive time-out.
 */
#include "sender/subscriptions.h"

#include <cstring>

#include "common/wire/stream_messages.h"
#include "common/node/console.h"

namespace ks {

std::vector<uint8_t> handle_subscribe(SenderState& st, const uint8_t* data, size_t len, const sockaddr_in& from,
                                      int64_t now_ms) {
    KSSubscribe sub;
    // Oversized or unparsable datagrams yield an empty reply, so the loop sends nothing back.
    if (len > kSubscribeMaxSize || !parse_subscribe(data, len, sub)) return {};

    sockaddr_in dest = from;
    // The listener is kept at the sender's address but on the audio port it asked for, or on our
    // control port when it gave 0.
    dest.sin_port = htons(sub.audio_port != 0 ? sub.audio_port : st.ctrl_port);
    KSSubscribeAck ack;
    ack.channels = st.channels;
    ack.sample_rate = st.sample_rate;
    ack.slot = static_cast<uint16_t>(st.listeners.subscribe(dest, now_ms));
    ack.sender = st.uuid_bytes;
    {
        // The input name is guarded by meter_mutex; strnlen caps the copy at kSubscribeAckMaxName
        // even without a terminator.
        std::lock_guard<std::mutex> lock(st.meter_mutex);
        if (st.meter != nullptr)
            ack.name.assign(st.meter->input_name, strnlen(st.meter->input_name, kSubscribeAckMaxName));
    }
    return encode_subscribe_ack(ack);
}

void ctrl_loop(SenderState& st, const std::atomic<bool>& running) {
    uint8_t buf[kSubscribeMaxSize];
    // Swept on the clock, not only when the socket falls quiet: steady subscribe traffic from one
    // receiver must not keep the silent ones alive.
    int64_t next_sweep_ms = steady_now_ms() + kCtrlRecvTimeoutMs;
    while (running.load()) {
        RecvResult r = st.ctrl_sock.recv_from(buf, sizeof buf, kCtrlRecvTimeoutMs);
        // A closed socket ends the thread even while running is still set.
        if (r.status == RecvStatus::closed) return;
        const int64_t now_ms = steady_now_ms();
        if (r.status == RecvStatus::ok && r.size != 0) {
            std::vector<uint8_t> reply = handle_subscribe(st, buf, r.size, r.from, now_ms);
            if (!reply.empty()) st.ctrl_sock.send_to(r.from, reply.data(), reply.size());
        }
        if (now_ms >= next_sweep_ms) {
            st.listeners.sweep(now_ms);
            next_sweep_ms = now_ms + kCtrlRecvTimeoutMs;
        }
    }
}

// Runs until the global g_running is cleared.
void ctrl_loop(SenderState& st) { ctrl_loop(st, g_running); }

}  // namespace ks
