/*
 * Advertises one service per process and browses for others over multicast DNS. An Advertiser runs
 * a thread that opens a socket joined on every multicast interface and announces its PTR record.
 * It then loops, receiving questions and sending the replies built by answer_query on the
 * interface each question came in on, while a second thread repeats the early announcements. The
 * advertiser lives in a process-wide slot that start_advertiser fills once and that
 * stop_advertising or exit empties. Browsing opens its own socket on the caller's thread and
 * repeats a PTR question until its deadline, feeding every datagram to a BrowseCollector, which
 * merges PTR, SRV, TXT and A records into services.
 */
#include "common/net/mdns_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/wire/byte_order.h"
#include "common/net/mdns_wire.h"
#include "common/net/net_addresses.h"
#include "common/net/udp_socket.h"
#include "common/base/utf8_text.h"

namespace ks::mdns {

namespace {

constexpr const char* kGroup = "224.0.0.251";
constexpr uint16_t kPort = 5353;
constexpr uint32_t kTtl = 60;
constexpr size_t kDatagramSize = 2048;
constexpr unsigned char kIpTtl = 255;  // every multicast DNS message (RFC 6762, section 11)
// A browse asks its question again this often while it waits: on a network that loses multicast,
// one lost question or answer must not hide a service.
constexpr int kRequeryMs = 100;
// A browse for hubs asks five times as often: a hub that starts must find one that leads within
// the second and a half it listens, even where half the multicast is lost each way (a question
// and its answer then both arrive one time in four), and the hubs of a network, which answer
// every question, are few.
constexpr int kHubRequeryMs = 20;

// An interface the responder answers on, with the address it answers with there.
struct McastInterface {
    unsigned index = 0;
    in_addr address{};
};

// Interfaces that are up, can multicast and have an IPv4 address; loopback only when there is no
// other (then only programs on this machine can hear anyway). One entry per interface: its first
// IPv4 address.
std::vector<McastInterface> multicast_interfaces() {
    // Loopback interfaces go into their own list, so they are returned only when no other
    // interface qualifies; within each list, a later address on an interface already seen is
    // skipped, keeping its first.
    std::vector<McastInterface> found, loopback;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = it->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_MULTICAST) == 0) continue;
        McastInterface iface;
        iface.index = ::if_nametoindex(it->ifa_name);
        iface.address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
        // An interface is skipped when its index is unknown or its address is the wildcard, since
        // both are used to join the group and to send from it.
        if (iface.index == 0 || iface.address.s_addr == htonl(INADDR_ANY)) continue;
        std::vector<McastInterface>& into = (flags & IFF_LOOPBACK) != 0 ? loopback : found;
        bool known = false;
        for (const McastInterface& f : into) known = known || f.index == iface.index;
        if (!known) into.push_back(iface);
    }
    ::freeifaddrs(list);
    return found.empty() ? loopback : found;
}

bool join_group_on(int fd, const McastInterface& iface) {
    ip_mreqn req{};
    // ip_mreqn names the interface by index as well as by address, unlike join_group below, which
    // names it by address only.
    inet_pton(AF_INET, kGroup, &req.imr_multiaddr);
    req.imr_address = iface.address;
    req.imr_ifindex = static_cast<int>(iface.index);
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0;
}

sockaddr_in group_address() {
    sockaddr_in a{};
    make_ipv4_address(kGroup, kPort, a);
    return a;
}

bool join_group(int fd, in_addr iface) {
    ip_mreq req{};
    inet_pton(AF_INET, kGroup, &req.imr_multiaddr);
    req.imr_interface = iface;
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0;
}

// One attempt at the multicast socket: address reuse, TTL 1, loop-back on, the group joined,
// bound to port 5353. -1 on failure, with nothing left open.
int open_mdns_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // SO_REUSEADDR lets this socket bind port 5353 alongside other sockets that also set it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    unsigned char ttl = kIpTtl, loop = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    // Loop-back on delivers this socket's own multicast sends to listeners on this same machine.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

    in_addr iface{};
    iface.s_addr = htonl(INADDR_ANY);
    // A wildcard interface leaves the choice of interface to the system's routing.
    bool joined = join_group(fd, iface);
    if (!joined) {
        // No multicast route: take the first local interface, loopback when there is no other.
        for (uint32_t addr : advertised_ipv4_addresses()) {
            iface.s_addr = addr;
            if ((joined = join_group(fd, iface))) break;
        }
    }
    if (!joined) {
        ::close(fd);
        return -1;
    }
    // Sends then go out through the interface the group was joined on.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);

    sockaddr_in bind_addr{};
    bind_addr.sin_family = AF_INET;
    bind_addr.sin_port = htons(kPort);
    bind_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(const UdpSocket& sock, const std::vector<std::vector<uint8_t>>& messages) {
    sockaddr_in to = group_address();
    // Empty messages are skipped and send results are ignored; a lost question is covered by the
    // browse asking again.
    for (const auto& m : messages)
        if (!m.empty()) sock.send_to(to, m.data(), m.size());
}

// The responder's socket: every multicast interface joined, the arrival interface of each
// datagram reported. -1 when no interface could be joined.
int open_responder_socket(const std::vector<McastInterface>& ifaces) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // IP_PKTINFO makes each received datagram carry its arrival interface, which receive_on reads
    // and answer uses to pick where to reply.
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    unsigned char ttl = kIpTtl, loop = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    bool joined = false;
    // The join is evaluated before `|| joined`, so every interface is tried even after one
    // succeeds; one success is enough to keep the socket.
    for (const McastInterface& iface : ifaces) joined = join_group_on(fd, iface) || joined;
    sockaddr_in bind_addr{};
    bind_addr.sin_family = AF_INET;
    bind_addr.sin_port = htons(kPort);
    bind_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!joined || ::bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One datagram with room for its packet-info ancillary data, for sendmsg and recvmsg.
struct PktinfoMessage {
    sockaddr_in peer{};
    iovec iov{};
    // Sized by CMSG_SPACE and aligned for cmsghdr, so one in_pktinfo control message fits as the
    // CMSG macros expect.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};

    PktinfoMessage(void* data, size_t len) : iov{data, len} {
        msg.msg_name = &peer;
        msg.msg_namelen = sizeof peer;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    // Copying is deleted because msg points into this object's own peer, iov and control; a copy
    // would still point at the original.
    PktinfoMessage(const PktinfoMessage&) = delete;
    PktinfoMessage& operator=(const PktinfoMessage&) = delete;
};

// Sends to the group out of `iface`, from its own address.
void send_on(int fd, const McastInterface& iface, const std::vector<uint8_t>& message) {
    if (message.empty()) return;
    // sendmsg only reads the buffer; the cast is needed because iovec's pointer is not const.
    PktinfoMessage m(const_cast<uint8_t*>(message.data()), message.size());
    m.peer = group_address();
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // The packet-info message picks the outgoing interface by index and the source address through
    // ipi_spec_dst, so each interface is answered from its own address.
    info.ipi_ifindex = static_cast<int>(iface.index);
    info.ipi_spec_dst = iface.address;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    // Retried only when a signal interrupts the call; any other failure drops the message, and
    // MSG_NOSIGNAL keeps a send error from raising SIGPIPE.
    while (::sendmsg(fd, &m.msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// Waits up to `timeout_ms` for a datagram; its size (0 for none, -1 on error) and the index of
// the interface it arrived on (0 when unknown).
ssize_t receive_on(int fd, uint8_t* buf, size_t capacity, int timeout_ms, unsigned& ifindex) {
    ifindex = 0;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    // A time-out and a signal interruption both count as no datagram (0), so the caller simply
    // loops; only other poll errors give -1.
    if (ready <= 0) return ready < 0 && errno != EINTR ? -1 : 0;
    PktinfoMessage m(buf, capacity);
    msghdr& msg = m.msg;
    // MSG_DONTWAIT keeps recvmsg from blocking if the datagram that poll saw is gone; that EAGAIN,
    // like EINTR, reads as no datagram.
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    if ((msg.msg_flags & MSG_TRUNC) != 0) return 0;  // larger than any query we answer
    // When no packet-info message is present, the index stays 0, which answer treats as unknown,
    // replying on every interface.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            ifindex = static_cast<unsigned>(info.ipi_ifindex);
        }
    }
    return n;
}

// --- the advertiser ----------------------------------------------------------------------------

class Advertiser {
public:
    explicit Advertiser(AdvertState state) : state_(std::move(state)) {
        // The thread starts in the constructor body, after every member is initialised, since
        // serve uses them all.
        thread_ = std::thread([this] { serve(); });
    }
    ~Advertiser() { stop(); }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The flag is set under the mutex, so a waiter in wait_stop cannot miss the notify
            // between testing the flag and sleeping.
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    // Waits up to `d`; true when a stop was asked for.
    bool wait_stop(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, d, [&] { return stopping_; });
    }
    bool stopping() {
        std::lock_guard<std::mutex> lock(mu_);
        return stopping_;
    }

    // Each interface is answered from its own address and with its own address in the A record,
    // as the machine's other responders (avahi) publish it there: one address on every interface
    // would contradict them and make them rename the host.
    void serve() {
        // Up to ten attempts 500 ms apart, rereading the interfaces each time so that ones which
        // come up meanwhile are joined; a stop during a wait ends serve with no socket.
        for (int attempt = 0; attempt < 10 && !sock_.is_open(); ++attempt) {
            if (attempt > 0 && wait_stop(std::chrono::milliseconds(500))) return;
            ifaces_ = multicast_interfaces();
            sock_.sock = open_responder_socket(ifaces_);
        }
        if (!sock_.is_open()) {
            std::fprintf(stderr, "[mdns] advertise: socket open failed after retries; mDNS advertisement disabled\n");
            return;
        }
        const std::vector<uint8_t> announcement = build_announcement(state_);
        announce(announcement);
        // Further announcements after 250, 500, 1000 and 2000 ms more.
        std::thread announcer([this, &announcement] {
            // The captured `announcement` stays alive because serve joins this thread before
            // returning; the delays 250 + 500 + 1000 + 2000 sum to 3750 ms, giving four
            // announcements after the first.
            for (int delay = 250; delay <= 2000; delay *= 2) {
                if (wait_stop(std::chrono::milliseconds(delay))) return;
                announce(announcement);
            }
        });
        std::vector<uint8_t> buf(kDatagramSize);
        int passes = 0;
        while (!stopping()) {
            unsigned ifindex = 0;
            // Each pass waits at most 250 ms, so a stop is noticed within about that time.
            ssize_t n = receive_on(sock_.sock, buf.data(), buf.size(), 250, ifindex);
            if (n > 0) answer(buf.data(), static_cast<size_t>(n), ifindex);
            // After a receive error the loop waits 250 ms before polling again, so a failing
            // socket does not spin.
            if (n < 0) wait_stop(std::chrono::milliseconds(250));
            // 120 passes take at least 30 s when nothing arrives (120 × 250 ms), and less when
            // datagrams end waits early, so the PTR record is repeated well within its 60 s TTL.
            if (++passes >= 120) {
                announce(announcement);
                passes = 0;
            }
        }
        // The announcer is joined before the socket closes, since it sends on that socket.
        announcer.join();
        sock_.close();
    }

    void announce(const std::vector<uint8_t>& announcement) {
        for (const McastInterface& iface : ifaces_) send_on(sock_.sock, iface, announcement);
    }

    // Answers on the interface the question came in on; on every interface when that is unknown.
    void answer(const uint8_t* data, size_t len, unsigned ifindex) {
        bool known = false;
        // An index of 0, or one not in ifaces_, leaves `known` false, and the loop below then
        // answers on every interface.
        for (const McastInterface& iface : ifaces_) known = known || iface.index == ifindex;
        for (const McastInterface& iface : ifaces_) {
            if (known && iface.index != ifindex) continue;
            AdvertState here = state_;
            // Each interface's replies carry only that interface's address, so the A record names
            // the address the question arrived on.
            here.addresses = {iface.address.s_addr};
            for (const auto& reply : answer_query(here, data, len)) send_on(sock_.sock, iface, reply);
        }
    }

    const AdvertState state_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<McastInterface> ifaces_;  // set before the announcer starts, then only read
    UdpSocket sock_;
    std::thread thread_;
};

// The one advertisement of the process; stopped and joined when the process exits.
struct AdvertiserSlot {
    std::mutex mu;
    std::unique_ptr<Advertiser> advertiser;
    // The static slot's destructor runs at exit, so a running advertiser is stopped and joined
    // then.
    ~AdvertiserSlot() { stop(); }
    void stop() {
        std::unique_ptr<Advertiser> a;
        {
            std::lock_guard<std::mutex> lock(mu);
            // The advertiser is taken out under the lock but destroyed after the lock is released,
            // so joining its thread does not hold the mutex that start_advertiser waits on.
            a = std::move(advertiser);
        }
        a.reset();
    }
};

AdvertiserSlot& slot() {
    static AdvertiserSlot s;
    return s;
}

bool start_advertiser(AdvertState state) {
    AdvertiserSlot& s = slot();
    std::lock_guard<std::mutex> lock(s.mu);
    // A second advertisement is refused; advertise and advertise_hub then return without logging.
    if (s.advertiser) return false;
    s.advertiser = std::make_unique<Advertiser>(std::move(state));
    return true;
}

// Keeps everything before the first dot, or the whole name when it has none:
// "studio._x._udp.local." gives "studio".
std::string first_label(const std::string& name) { return clean_utf8(name.substr(0, name.find('.'))); }

// The unsigned decimal number at the start of a TXT value.
uint32_t parse_txt_number(const std::string& key, const std::string& value) {
    uint32_t v = 0;
    // from_chars reads only the leading digits, so "48000Hz" gives 48000. An empty value, a sign
    // or a letter first throws invalid_argument, and a value beyond uint32_t throws out_of_range;
    // take_record catches both.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec == std::errc::result_out_of_range) throw std::out_of_range("TXT '" + key + "' value out of range");
    if (ec != std::errc() || end == value.data()) throw std::invalid_argument("TXT '" + key + "' value is not a number");
    return v;
}

std::vector<Service> browse_for(const std::string& service_type, int timeout_ms, int requery_ms) {
    UdpSocket sock;
    // Five attempts 200 ms apart, sleeping on the caller's thread; a browse that cannot open a
    // socket finds nothing.
    for (int attempt = 0; attempt < 5 && !sock.is_open(); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sock.sock = open_mdns_socket();
    }
    if (!sock.is_open()) {
        std::fprintf(stderr, "[mdns] browse: socket open failed after retries\n");
        return {};
    }
    // Flags 0 make this a query, in contrast with kFlagsResponse in the answers; its one question
    // asks for PTR records of the service type.
    DnsWriter writer(0, 0);
    writer.add_question(service_type, kTypePTR, kClassIN);
    const std::vector<uint8_t> query = writer.finish();

    BrowseCollector collector(service_type);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeout_ms);
    // The first question goes out before the loop, so a time-out of 0, whose deadline is already
    // past at the first check, still sends once.
    send_all(sock, {query});
    auto next_query = start + std::chrono::milliseconds(requery_ms);
    std::vector<uint8_t> buf(kDatagramSize);
    for (;;) {
        const auto now = clock::now();
        if (now >= deadline) break;
        if (now >= next_query) {
            send_all(sock, {query});
            // Counted from now: a loop that comes late (a busy machine) asks once, and never waits
            // for a time already past, which poll would take for no time-out at all.
            next_query = now + std::chrono::milliseconds(requery_ms);
        }
        const auto until = std::min(deadline, next_query);
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
        // Rounded up to whole milliseconds, so a wait under 1 ms is not 0, which would make the
        // loop spin: 2300 µs left gives (2300 + 999) / 1000 = 3 ms. Capped at 100 ms.
        int wait_ms = static_cast<int>(std::clamp<int64_t>((left + 999) / 1000, 0, 100));
        RecvResult r = sock.recv_from(buf.data(), buf.size(), wait_ms);
        // Only a received datagram (status ok) is fed; any other outcome goes round the loop until
        // the deadline.
        if (r.status == RecvStatus::ok) collector.feed(buf.data(), r.size);
    }
    return collector.results();
}

}  // namespace

// --- public ----------------------------------------------------------------------------------

std::string default_instance_name() {
    char buf[256] = {};
    // One byte is held back so the buffer stays null-terminated even when the name is cut; on
    // failure the name is empty and the fallback is used.
    if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = 0;
    std::string name(buf);
    // A dotted host name keeps only its first label: "studio.lan" becomes "studio".
    name = name.substr(0, name.find('.'));
    return name.empty() ? "Kestrune-host" : name;
}

std::vector<uint32_t> local_ipv4_addresses() {
    std::vector<uint32_t> out;
    for (const std::string& text : ks::local_ipv4_addresses(false)) {
        in_addr a{};
        // inet_pton writes network byte order, which AdvertState::addresses and the A record use;
        // text that does not parse is skipped.
        if (inet_pton(AF_INET, text.c_str(), &a) == 1) out.push_back(a.s_addr);
    }
    return out;
}

std::vector<uint32_t> advertised_ipv4_addresses() {
    std::vector<uint32_t> out = local_ipv4_addresses();
    if (!out.empty()) return out;
    // Reached only when no address came back above; the listing is then repeated with the flag
    // set, which yields the loopback addresses.
    for (const std::string& text : ks::local_ipv4_addresses(true)) {
        in_addr a{};
        if (inet_pton(AF_INET, text.c_str(), &a) == 1) out.push_back(a.s_addr);
    }
    return out;
}

AdvertState make_advert_state(const std::string& service_type, const std::string& instance_name, uint16_t port,
                              uint32_t sample_rate, uint8_t channels, std::vector<uint32_t> addresses) {
    AdvertState s;
    std::string instance = instance_name.empty() ? default_instance_name() : instance_name;
    s.service_type = service_type;
    // Instance "studio" with type "_x._udp.local." gives instance name "studio._x._udp.local." and
    // host name "studio.local.".
    s.instance_fqdn = instance + "." + service_type;
    s.host_fqdn = instance + ".local.";
    s.port = port;
    s.sample_rate = sample_rate;
    s.channels = channels;
    s.addresses = std::move(addresses);
    return s;
}

void advertise(uint16_t port, const std::string& instance_name, uint32_t sample_rate, uint8_t channels) {
    AdvertState s = make_advert_state(SERVICE_TYPE_SENDER, instance_name, port, sample_rate, channels,
                                      advertised_ipv4_addresses());
    // Cuts the type and its joining dot back off to get the instance for the log; this is done
    // before `s` is moved away.
    std::string instance = s.instance_fqdn.substr(0, s.instance_fqdn.size() - s.service_type.size() - 1);
    if (!start_advertiser(std::move(s))) return;
    std::fprintf(stderr, "[mdns] advertising as '%s' on port %u\n", instance.c_str(), static_cast<unsigned>(port));
}

void advertise_hub(uint16_t udp_port, const std::string& instance_name) {
    AdvertState s = make_advert_state(SERVICE_TYPE_HUB, instance_name, udp_port, 0, 0, advertised_ipv4_addresses());
    std::string instance = s.instance_fqdn.substr(0, s.instance_fqdn.size() - s.service_type.size() - 1);
    if (!start_advertiser(std::move(s))) return;
    std::fprintf(stderr, "[mdns] advertising hub as '%s' on UDP :%u\n", instance.c_str(),
                 static_cast<unsigned>(udp_port));
}

void stop_advertising() { slot().stop(); }

std::vector<Service> browse(int timeout_ms) { return browse_for(SERVICE_TYPE_SENDER, timeout_ms, kRequeryMs); }

std::vector<Service> browse_hub(int timeout_ms) { return browse_for(SERVICE_TYPE_HUB, timeout_ms, kHubRequeryMs); }

std::vector<std::string> txt_strings(const AdvertState& s) {
    // A hub is recognised only by rate and channels both being 0, as advertise_hub passes them.
    if (s.sample_rate == 0 && s.channels == 0) return {"role=hub"};
    return {"sr=" + std::to_string(s.sample_rate), "ch=" + std::to_string(s.channels), "fmt=pcm16", "role=sender"};
}

std::vector<uint8_t> build_announcement(const AdvertState& s) {
    DnsWriter w(0, kFlagsResponse);
    w.add_ptr(Section::answer, s.service_type, kTtl, s.instance_fqdn);
    return w.finish();
}

std::vector<std::vector<uint8_t>> answer_query(const AdvertState& s, const uint8_t* data, size_t len) {
    std::vector<std::vector<uint8_t>> replies;
    DnsReader reader(data, len);
    if (!reader.read_header()) return replies;
    DnsQuestion q;
    while (reader.next_question(q)) {
        // A question of any class other than IN or ANY stops the scan: it and every later question
        // in the datagram go unanswered.
        if (q.klass != kClassIN && q.klass != kClassANY) break;
        // Each answered question gets its own response message, so one datagram of three matching
        // questions yields three replies.
        DnsWriter w(0, kFlagsResponse);
        bool any = q.type == kTypeANY;
        bool answered = true;
        // A PTR question for the service type gets the full set, with SRV, A (first address only)
        // and TXT as additional records, so a browser learns port and address from one reply.
        if (q.type == kTypePTR && q.name == s.service_type) {
            w.add_ptr(Section::answer, s.service_type, kTtl, s.instance_fqdn);
            w.add_srv(Section::additional, s.instance_fqdn, kTtl, 0, 0, s.port, s.host_fqdn);
            if (!s.addresses.empty()) w.add_a(Section::additional, s.host_fqdn, kTtl, s.addresses.front());
            w.add_txt(Section::additional, s.instance_fqdn, kTtl, txt_strings(s));
        } else if (q.type == kTypeSRV && q.name == s.instance_fqdn) {
            w.add_srv(Section::answer, s.instance_fqdn, kTtl, 0, 0, s.port, s.host_fqdn);
        } else if (q.type == kTypeTXT && q.name == s.instance_fqdn) {
            w.add_txt(Section::answer, s.instance_fqdn, kTtl, txt_strings(s));
        } else if (any && q.name == s.instance_fqdn) {
            w.add_srv(Section::answer, s.instance_fqdn, kTtl, 0, 0, s.port, s.host_fqdn);
            w.add_txt(Section::additional, s.instance_fqdn, kTtl, txt_strings(s));
        } else if ((q.type == kTypeA || any) && q.name == s.host_fqdn && !s.addresses.empty()) {
            w.add_a(Section::answer, s.host_fqdn, kTtl, s.addresses.front());
        } else {
            answered = false;
        }
        if (answered) replies.push_back(w.finish());
    }
    return replies;
}

bool name_matches_filter(const std::string& name, const std::string& filter) {
    // A plain suffix test that keeps case: filter "_x._udp.local." matches "a._x._udp.local." but
    // not "a._X._udp.local.".
    return filter.empty() ||
           (name.size() >= filter.size() && name.compare(name.size() - filter.size(), filter.size(), filter) == 0);
}

void BrowseCollector::feed(const uint8_t* data, size_t len) {
    DnsReader reader(data, len);
    // Questions are skipped, not read; a bad header or question section drops the whole datagram.
    if (!reader.read_header() || !reader.skip_questions()) return;
    DnsRecord rec;
    // The first record that fails to parse ends this datagram; records taken before it stay.
    while (reader.next_record(rec))
        if (!take_record(reader, rec)) return;
}

bool BrowseCollector::take_record(const DnsReader& reader, const DnsRecord& rec) {
    const uint8_t* rdata = reader.data() + rec.rdata;
    switch (rec.type) {
    case kTypePTR: {
        std::string target;
        if (!reader.rdata_name(rec, target)) return false;
        // Matched when either the owner name or the target ends with the filter; the entry is
        // keyed by the target, the full instance name that the SRV and TXT records are owned by.
        if (name_matches_filter(rec.name, filter_) || name_matches_filter(target, filter_))
            services_[target].instance = first_label(target);
        return true;
    }
    case kTypeSRV: {
        if (!name_matches_filter(rec.name, filter_)) return true;
        Service& s = services_[rec.name];
        // The port follows the two-byte priority and weight; rdata of 7 bytes or fewer leaves port
        // 0, which keeps the service out of results.
        s.port = rec.rdata_len > 7 ? wire::get_u16(rdata + 4) : 0;
        // An SRV that comes before any PTR still creates the service and names it from its own
        // owner name.
        if (s.instance.empty()) s.instance = first_label(rec.name);
        return true;
    }
    case kTypeTXT: {
        if (!name_matches_filter(rec.name, filter_)) return true;
        Service& s = services_[rec.name];
        std::vector<std::string> strings;
        // Malformed TXT data ends the datagram, unlike a bad value below, which only skips the
        // rest of this record.
        if (!reader.rdata_txt(rec, strings, 8)) return false;
        try {
            for (const std::string& str : strings) {
                if (str.empty()) continue;
                size_t eq = str.find('=');
                std::string key = str.substr(0, eq);
                bool printable = true;
                // A key with a byte outside printable ASCII is skipped, not parsed.
                for (unsigned char c : key) printable = printable && c >= 0x20 && c <= 0x7E;
                if (!printable) continue;
                std::string value = eq == std::string::npos ? std::string() : str.substr(eq + 1);
                if (key == "sr") s.sample_rate = parse_txt_number(key, value);
                // Only the low 8 bits are kept: "ch=258" gives 2.
                if (key == "ch") s.channels = static_cast<uint8_t>(parse_txt_number(key, value));
            }
        } catch (const std::exception& e) {
            // A parse error skips the strings after it in this record, but the record still counts
            // as read, so later records of the datagram are taken.
            std::fprintf(stderr, "[mdns] callback exception: %s\n", e.what());
        }
        return true;
    }
    case kTypeA: {
        uint32_t addr = 0;
        // Rdata that is not exactly 4 bytes leaves the address 0.
        if (rec.rdata_len == 4) std::memcpy(&addr, rdata, 4);
        sockaddr_in a{};
        a.sin_addr.s_addr = addr;
        std::string ip = ipv4_text(a);
        std::string host = first_label(rec.name);
        // A host is matched to services by its first label, which equals the instance label as
        // make_advert_state builds the names; only services already known are filled, and the
        // first address seen wins.
        for (auto& [name, s] : services_)
            if (s.instance == host && s.ip.empty()) s.ip = ip;
        return true;
    }
    default:
        return true;
    }
}

std::vector<Service> BrowseCollector::results() const {
    std::vector<Service> out;
    // The map's order gives results sorted by full instance name; a service still missing its
    // address or port is left out.
    for (const auto& [name, s] : services_)
        if (!s.ip.empty() && s.port != 0) out.push_back(s);
    return out;
}

}  // namespace ks::mdns
