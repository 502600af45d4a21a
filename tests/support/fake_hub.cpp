#include "tests/support/fake_hub.h"

#include "common/wire/byte_order.h"

namespace ks::test {

std::string FakeHub::Report::uuid() const {
    // Register bodies hold the UUID at hub_wire::reg::uuid; every other report type is read from
    // byte 0. A body too short for the whole UUID width gives an empty string, so such a report
    // matches only an empty uuid filter.
    size_t offset = header.type == static_cast<uint8_t>(KSPacketType::HUB_REGISTER) ? hub_wire::reg::uuid : 0;
    if (body.size() < offset + hub_wire::kUuidTextWidth) return {};
    return wire::get_text(body.data() + offset, hub_wire::kUuidTextWidth);
}

FakeHub::FakeHub(uint16_t port, const std::string& bind_ip) : ip_(bind_ip) {
    // When the socket cannot be opened, no thread starts. ok() is then false, port() stays 0, and
    // the destructor has nothing to join.
    if (!sock_.open_on(bind_ip, port, false)) return;
    port_ = sock_.local_port();
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

FakeHub::~FakeHub() {
    running_ = false;
    // The receive loop sees running_ cleared only after its current recv_from returns, so the join
    // can wait up to one receive wait.
    if (thread_.joinable()) thread_.join();
}

void FakeHub::run() {
    std::vector<uint8_t> buf(65536);
    while (running_) {
        RecvResult r = sock_.recv_from(buf.data(), buf.size(), 50);
        // Anything other than a received datagram, such as a wait that ended empty, just loops
        // back to check running_ again.
        if (r.status != RecvStatus::ok) continue;
        KSPacketHeader h;
        if (!read_packet_header(buf.data(), r.size, h) || !has_full_body(h, r.size)) continue;
        Report rep;
        rep.header = h;
        // The body copy relies on has_full_body having checked that r.size covers the header plus
        // payload_len.
        rep.body.assign(buf.begin() + kPacketHeaderSize, buf.begin() + kPacketHeaderSize + h.payload_len);
        rep.from = r.from;
        rep.at = std::chrono::steady_clock::now();

        std::vector<KSHubListBody::Entry> list;
        std::function<void(const KSHubRegisterBody&, const sockaddr_in&)> hook;
        {
            std::lock_guard<std::mutex> lock(mu_);
            reports_.push_back(rep);
            list = hub_list_;
            hook = on_register_;
        }
        if (h.type != static_cast<uint8_t>(KSPacketType::HUB_REGISTER)) continue;
        // Order per register: record it, answer with HUB_LIST when a list is set, then call the
        // hook.
        if (!list.empty()) send_to(r.from, encode_hub_list(KSHubListBody{list}));
        KSHubRegisterBody reg;
        // The hook runs only when the register body parses; otherwise the report is still
        // recorded.
        if (hook && parse_hub_register(rep.body.data(), rep.body.size(), reg)) hook(reg, r.from);
    }
}

std::vector<FakeHub::Report> FakeHub::reports() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
}

std::vector<FakeHub::Report> FakeHub::reports_of(KSPacketType type) const {
    std::vector<Report> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (const Report& r : reports_)
        if (r.header.type == static_cast<uint8_t>(type)) out.push_back(r);
    return out;
}

size_t FakeHub::count_of(KSPacketType type) const {
    size_t n = 0;
    std::lock_guard<std::mutex> lock(mu_);
    for (const Report& r : reports_)
        if (r.header.type == static_cast<uint8_t>(type)) ++n;
    return n;
}

void FakeHub::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.clear();
}

bool FakeHub::wait_for(KSPacketType type, size_t count, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&](const std::vector<Report>& all) {
            size_t n = 0;
            for (const Report& r : all)
                if (r.header.type == static_cast<uint8_t>(type)) ++n;
            return n >= count;
        },
        timeout);
}

bool FakeHub::wait_until(const std::function<bool(const std::vector<Report>&)>& pred,
                         std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The predicate is tested before the deadline check, so even a zero timeout gets one look.
        // After that it polls every 5 ms on a fresh copy of the reports.
        if (pred(reports())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<FakeHub::Report> FakeHub::last_of(KSPacketType type, const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(mu_);
    // Searches newest first, so the most recent match wins. An empty uuid accepts any node.
    for (auto it = reports_.rbegin(); it != reports_.rend(); ++it) {
        if (it->header.type != static_cast<uint8_t>(type)) continue;
        if (!uuid.empty() && it->uuid() != uuid) continue;
        return *it;
    }
    return std::nullopt;
}

namespace {

template <typename Body>
std::optional<Body> decode(const std::optional<FakeHub::Report>& r,
                           bool (*parse)(const uint8_t*, size_t, Body&)) {
    Body b;
    // When the latest report of the type fails to parse, the result is nullopt even if an earlier
    // report of that type would parse.
    if (!r || !parse(r->body.data(), r->body.size(), b)) return std::nullopt;
    return b;
}

}  // namespace

std::optional<KSHubRegisterBody> FakeHub::last_register(const std::string& uuid) const {
    return decode(last_of(KSPacketType::HUB_REGISTER, uuid), &parse_hub_register);
}
std::optional<KSHubStatusBody> FakeHub::last_status(const std::string& uuid) const {
    return decode(last_of(KSPacketType::HUB_STATUS, uuid), &parse_hub_status);
}
std::optional<KSHubDevicesBody> FakeHub::last_devices(const std::string& uuid) const {
    return decode(last_of(KSPacketType::HUB_DEVICES, uuid), &parse_hub_devices);
}
std::optional<KSHubSourcesBody> FakeHub::last_sources(const std::string& uuid) const {
    return decode(last_of(KSPacketType::HUB_SOURCES, uuid), &parse_hub_sources);
}
std::optional<KSHubChannelsBody> FakeHub::last_channels(const std::string& uuid) const {
    return decode(last_of(KSPacketType::HUB_CHANNELS, uuid), &parse_hub_channels);
}

std::optional<sockaddr_in> FakeHub::node_address(const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = reports_.rbegin(); it != reports_.rend(); ++it)
        if (uuid.empty() || it->uuid() == uuid) return it->from;
    return std::nullopt;
}

bool FakeHub::send_to(const sockaddr_in& to, const std::vector<uint8_t>& datagram) const {
    // An empty datagram is refused with false and nothing is sent.
    if (datagram.empty()) return false;
    return sock_.send_to(to, datagram.data(), datagram.size());
}

bool FakeHub::push(const std::vector<uint8_t>& datagram, const std::string& uuid) const {
    std::optional<sockaddr_in> to = node_address(uuid);
    return to && send_to(*to, datagram);
}

void FakeHub::set_hub_list(std::vector<KSHubListBody::Entry> hubs) {
    std::lock_guard<std::mutex> lock(mu_);
    // The receive thread picks this up at the next datagram it records. A register already being
    // handled keeps the copy it took.
    hub_list_ = std::move(hubs);
}

void FakeHub::on_register(std::function<void(const KSHubRegisterBody&, const sockaddr_in&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    on_register_ = std::move(fn);
}

}  // namespace ks::test
