/*
 * Tracks the hub's latest assignment for this receiver and turns target lists into subscription
 * plans. feed_packet decodes a push outside the lock, then under the mutex filters by id and
 * updates freshness and digest, and the targets, flag and generation only on a real change; the
 * readers copy these out under the same mutex. hub_bootstrap_query is a separate one-shot
 * register-and-wait on its own socket.
 */
#include "receiver/assignment_client.h"

#include <algorithm>
#include <cstdio>

#include "common/base/clock.h"
#include "common/net/udp_socket.h"
#include "common/wire/applied_digest.h"
#include "common/wire/byte_order.h"
#include "common/wire/hub_messages.h"

namespace ks {

void HubAssignmentClient::set_id(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    id_ = id;
}

bool HubAssignmentClient::feed_packet(const KSPacketHeader& header, const uint8_t* body, unsigned body_len) {
    // Other packet types return false without touching any state, so a caller can offer every
    // packet.
    if (header.type != static_cast<uint8_t>(KSPacketType::HUB_ASSIGNMENT)) return false;
    KSHubAssignmentBody a;
    if (!parse_hub_assignment(body, body_len, a)) return false;
    std::vector<HubAssignmentTarget> decoded;
    for (const KSHubAssignmentBody::Entry& e : a.entries) {
        // Entries with no address or port 0 are dropped; wire channels are shifted down by one, so
        // channel 3 becomes 2 and 0 becomes -1, the whole sender or main mix.
        if (e.ip.empty() || e.port == 0) continue;
        decoded.push_back({e.ip, e.port, static_cast<int32_t>(e.channel) - 1, static_cast<int32_t>(e.out_channel) - 1});
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock because set_id may run concurrently; a push for another receiver
    // changes nothing, not even last_seen_.
    if (!id_.empty() && a.target != id_) return false;
    last_seen_ = std::chrono::steady_clock::now();
    seen_ = true;
    digest_ = assignment_digest(a);
    // generation_ != 0 makes the first assignment count as a change even when it equals the empty,
    // disabled defaults; a repeat of the same list and flag then leaves the generation at 1.
    if (generation_ != 0 && a.enabled == enabled_ && decoded == target_list_) return true;
    target_list_ = std::move(decoded);
    enabled_ = a.enabled;
    ++generation_;
    return true;
}

std::vector<HubAssignmentTarget> HubAssignmentClient::targets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return target_list_;
}

bool HubAssignmentClient::current_target(HubAssignmentTarget* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (target_list_.empty()) return false;
    if (out) *out = target_list_.front();
    return true;
}

bool HubAssignmentClient::enabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
}

uint64_t HubAssignmentClient::digest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return digest_;
}

uint64_t HubAssignmentClient::generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

int64_t HubAssignmentClient::last_seen_ms_ago() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!seen_) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_seen_)
        .count();
}

AppliedAssignment plan_assignment(const std::vector<HubAssignmentTarget>& targets) {
    AppliedAssignment a;
    for (const HubAssignmentTarget& t : targets) {
        sockaddr_in addr{};
        if (!make_ipv4_address(t.ip, t.port, addr)) continue;
        // Senders are matched by parsed address and port rather than by text; dests keeps the text
        // of the first target for each sender.
        const SenderAddress address{addr.sin_addr.s_addr, t.port};
        auto sender = std::find_if(a.senders.begin(), a.senders.end(),
                                   [&](const AssignedSender& s) { return s.address == address; });
        if (sender == a.senders.end()) {
            a.dests.emplace_back(t.ip, t.port);
            sender = a.senders.insert(a.senders.end(), AssignedSender{address, {}});
        }
        const Source::Placement p{t.channel, t.out_channel};
        // A placement repeated for one sender is kept once; e.g. targets A/2/-1, A/2/-1, A/-1/-1
        // give one sender with placements (2,-1) and (-1,-1).
        if (std::find(sender->placements.begin(), sender->placements.end(), p) == sender->placements.end())
            sender->placements.push_back(p);
    }
    return a;
}

HubBootstrapResult hub_bootstrap_query(const std::string& hub_ip, uint16_t hub_port, const std::string& uuid,
                                       const std::string& hostname, const std::string& name, int timeout_ms) {
    HubBootstrapResult result;
    UdpSocket sock;
    if (!sock.open(0, false)) {
        std::fprintf(stderr, "hub_bootstrap: socket open failed\n");
        return result;
    }
    sockaddr_in hub{};
    if (!make_ipv4_address(hub_ip, hub_port, hub)) {
        std::fprintf(stderr, "hub_bootstrap: invalid hub IP '%s'\n", hub_ip.c_str());
        return result;
    }
    KSHubRegisterBody reg;
    reg.role = static_cast<uint8_t>(KSRole::RECEIVER);
    reg.uuid = uuid;
    reg.hostname = hostname;
    reg.name = name;
    const std::vector<uint8_t> datagram = encode_hub_register(reg);
    // The register is sent once and its result is not checked, so a lost datagram ends in a
    // timeout.
    sock.send_to(hub, datagram.data(), datagram.size());
    // The short receive timeout lets the loop re-check the deadline even when nothing arrives.
    sock.set_recv_timeout_ms(200);

    const int64_t deadline = steady_now_ms() + timeout_ms;
    std::vector<uint8_t> buf(2048);
    while (steady_now_ms() < deadline) {
        RecvResult r = sock.recv_from(buf.data(), buf.size());
        if (r.status != RecvStatus::ok) continue;
        KSPacketHeader h;
        if (!read_packet_header(buf.data(), r.size, h) || h.type != static_cast<uint8_t>(KSPacketType::HUB_ASSIGNMENT))
            continue;
        const uint8_t* body = buf.data() + kPacketHeaderSize;
        // The body must reach at least the entries offset and be wholly received before its target
        // is read.
        if (h.payload_len < hub_wire::assignment::entries || !has_full_body(h, r.size)) continue;
        if (hub_push_target(body, h.payload_len) != uuid) continue;
        // An assignment for this uuid counts as success even with no usable entry; ip then stays
        // empty and port 0.
        result.ok = true;
        namespace w = hub_wire::assignment;
        const uint8_t count = wire::get_u8(body + w::count);
        // Only the first entry is read, and only when the count is in range and the payload holds
        // one whole entry.
        if (count >= 1 && count <= w::max_entries && h.payload_len >= w::entries + w::entry_size) {
            result.ip = wire::get_text(body + w::entries + w::e_ip, w::ip_width);
            result.port = wire::get_u16(body + w::entries + w::e_port);
        }
        return result;
    }
    return result;
}

}  // namespace ks
