/*
 * Plays one node's reporter socket against a hub under test. Sends go to the address set by
 * report_to, which must be called before any send. The send_* helpers overwrite identity fields
 * with this node's own. A receive thread records every well-formed datagram, from any sender, as a
 * Push under mu_. Queries take a copy through pushes(), then filter by type, take the latest, or
 * decode it with the nodes' parsers.
 */
#include "tests/support/fake_node.h"

#include "common/proc/process.h"

namespace ks::test {

FakeNode::FakeNode(std::string uuid, KSRole role, std::string name, const std::string& bind_ip)
    : uuid_(std::move(uuid)), role_(role) {
    // The registration is filled before the socket opens, so registration() is usable even when
    // ok() is false.
    registration_.role = static_cast<uint8_t>(role);
    registration_.node_port = 4464;
    registration_.uuid = uuid_;
    registration_.hostname = "fakehost";
    registration_.name = std::move(name);
    // An open failure leaves running_ false and no thread, and the destructor then skips the join.
    if (!sock_.open_on(bind_ip, 0, false)) return;
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

FakeNode::~FakeNode() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

void FakeNode::run() {
    std::vector<uint8_t> buf(65536);
    while (running_) {
        // Datagrams are not filtered by sender, so anything reaching this port is recorded once it
        // passes the header and length checks.
        RecvResult r = sock_.recv_from(buf.data(), buf.size(), 50);
        if (r.status != RecvStatus::ok) continue;
        Push p;
        if (!read_packet_header(buf.data(), r.size, p.header) || !has_full_body(p.header, r.size)) continue;
        // Safe only because has_full_body confirmed that the datagram holds payload_len bytes
        // after the header.
        p.body.assign(buf.begin() + kPacketHeaderSize, buf.begin() + kPacketHeaderSize + p.header.payload_len);
        p.from = r.from;
        std::lock_guard<std::mutex> lock(mu_);
        pushes_.push_back(std::move(p));
    }
}

// Until this is called, hub_ is the zeroed address it was constructed with.
void FakeNode::report_to(const std::string& hub_ip, uint16_t hub_port) { make_ipv4_address(hub_ip, hub_port, hub_); }

bool FakeNode::send_datagram(const std::vector<uint8_t>& datagram) {
    // An empty datagram is refused with false before the socket is touched.
    return !datagram.empty() && sock_.send_to(hub_, datagram.data(), datagram.size());
}

bool FakeNode::send_register() { return send_datagram(encode_hub_register(registration_)); }

bool FakeNode::send_status(KSHubStatusBody body) {
    // The caller's uuid and role are replaced, so a test cannot send a status as another node
    // through this helper.
    body.uuid = uuid_;
    body.role = static_cast<uint8_t>(role_);
    return send_datagram(encode_hub_status(body));
}

bool FakeNode::send_devices(KSHubDevicesBody body) {
    body.uuid = uuid_;
    return send_datagram(encode_hub_devices(body));
}

bool FakeNode::send_sources(KSHubSourcesBody body) {
    body.uuid = uuid_;
    return send_datagram(encode_hub_sources(body));
}

bool FakeNode::send_channels(KSHubChannelsBody body) {
    body.uuid = uuid_;
    return send_datagram(encode_hub_channels(body));
}

std::vector<FakeNode::Push> FakeNode::pushes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pushes_;
}

std::vector<FakeNode::Push> FakeNode::pushes_of(KSPacketType type) const {
    std::vector<Push> out;
    // Filters a snapshot, so pushes that arrive meanwhile are not seen. Moving out of the snapshot
    // leaves the stored list untouched.
    for (Push& p : pushes())
        if (p.header.type == static_cast<uint8_t>(type)) out.push_back(std::move(p));
    return out;
}

size_t FakeNode::count_of(KSPacketType type) const { return pushes_of(type).size(); }

void FakeNode::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    pushes_.clear();
}

bool FakeNode::wait_for(KSPacketType type, size_t count, std::chrono::milliseconds timeout) const {
    // Pushes from before the call count too. Use clear() first to wait only for new ones.
    return wait_until([&] { return count_of(type) >= count; }, timeout);
}

std::optional<FakeNode::Push> FakeNode::last_of(KSPacketType type) const {
    std::vector<Push> all = pushes_of(type);
    if (all.empty()) return std::nullopt;
    // Takes the newest push of the type. Whether it parses is left to the caller, so a malformed
    // latest push yields nullopt from the last_* readers.
    return std::move(all.back());
}

namespace {

template <typename Body>
std::optional<Body> parsed(const std::optional<FakeNode::Push>& p, bool (*parse)(const uint8_t*, size_t, Body&)) {
    Body b;
    if (!p || !parse(p->body.data(), p->body.size(), b)) return std::nullopt;
    return b;
}

}  // namespace

std::optional<KSHubControlBody> FakeNode::last_control() const {
    return parsed(last_of(KSPacketType::HUB_CONTROL), &parse_hub_control);
}
std::optional<KSHubAssignmentBody> FakeNode::last_assignment() const {
    return parsed(last_of(KSPacketType::HUB_ASSIGNMENT), &parse_hub_assignment);
}
std::optional<KSHubEffectsBody> FakeNode::last_effects() const {
    return parsed(last_of(KSPacketType::HUB_EFFECTS), &parse_hub_effects);
}
std::optional<KSHubRecordBody> FakeNode::last_record() const {
    return parsed(last_of(KSPacketType::HUB_RECORD), &parse_hub_record);
}

}  // namespace ks::test
