/*
 * A test endpoint owning a UdpSocket bound at construction; drain and collect_for read into one 64
 * KiB buffer per call and keep only datagrams that read_message accepts, split into type, whole
 * datagram and body.
 */
#include "tests/support/udp_endpoint.h"

#include <chrono>

#include "common/wire/packet_header.h"

namespace ks::test {

namespace {

bool read_message(const std::vector<uint8_t>& buf, const RecvResult& r, UdpMessage& out) {
    KSPacketHeader h;
    // A datagram that read_packet_header rejects makes this return false, and the callers drop it.
    if (!read_packet_header(buf.data(), r.size, h)) return false;
    out.type = h.type;
    out.datagram.assign(buf.begin(), buf.begin() + static_cast<long>(r.size));
    out.body.assign(buf.begin() + kPacketHeaderSize, buf.begin() + static_cast<long>(r.size));
    out.from = r.from;
    return true;
}

}  // namespace

UdpEndpoint::UdpEndpoint(std::string bind_ip, uint16_t port) : ip(std::move(bind_ip)) { sock.open_on(ip, port, false); }

sockaddr_in UdpEndpoint::addr() const {
    sockaddr_in a{};
    make_ipv4_address(ip, sock.local_port(), a);
    return a;
}

std::vector<UdpMessage> UdpEndpoint::drain(int first_wait_ms) {
    std::vector<UdpMessage> out;
    std::vector<uint8_t> buf(65536);
    int wait = first_wait_ms;
    for (;;) {
        const RecvResult r = sock.recv_from(buf.data(), buf.size(), wait);
        // Timeout, error or a closed socket ends the drain with what was gathered; any other
        // status is skipped.
        if (r.status == RecvStatus::timeout || r.status == RecvStatus::error || r.status == RecvStatus::closed)
            return out;
        UdpMessage m;
        if (r.status == RecvStatus::ok && read_message(buf, r, m)) out.push_back(std::move(m));
        // After the first read every wait is 200 ms, so the drain ends 200 ms after the last
        // datagram.
        wait = 200;
    }
}

std::vector<UdpMessage> UdpEndpoint::collect_for(int ms) {
    std::vector<UdpMessage> out;
    std::vector<uint8_t> buf(65536);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The wait is recomputed on each pass from the fixed end, so the window stays `ms` long
        // however many datagrams arrive; any status but ok just loops until it closes.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return out;
        const RecvResult r = sock.recv_from(buf.data(), buf.size(), static_cast<int>(left.count()));
        UdpMessage m;
        if (r.status == RecvStatus::ok && read_message(buf, r, m)) out.push_back(std::move(m));
    }
}

std::vector<uint8_t> types_of(const std::vector<UdpMessage>& msgs) {
    std::vector<uint8_t> t;
    for (const auto& m : msgs) t.push_back(m.type);
    return t;
}

}  // namespace ks::test
