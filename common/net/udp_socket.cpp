/*
 * Wraps IPv4 UDP sockets and the address helpers around them. UdpSocket owns one descriptor in
 * sock, -1 when closed. Moves transfer it, and each operation checks sock first. Receives pass
 * MSG_TRUNC so the returned size is the datagram's real length, which is how oversize is told
 * apart from ok. DatagramBatch splits one flat buffer into count slots of capacity bytes. It fills
 * them with one recvmmsg after a poll and exposes the whole datagrams through taken_ until the
 * next receive.
 */
#include "common/net/udp_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/base/number_text.h"

namespace ks {

// out is written only when the text parses, so a failure leaves it as it was.
bool make_ipv4_address(const std::string& ip, uint16_t port, sockaddr_in& out) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return false;
    out = a;
    return true;
}

bool same_ipv4_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
    // Compares the network-order fields directly; the family is not looked at.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string ipv4_text(const sockaddr_in& addr) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
    return buf;
}

std::string local_ipv4_toward(const sockaddr_in& remote) {
    // Connecting a datagram socket sends nothing; it only asks the routing table for the way.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return {};
    sockaddr_in local{};
    socklen_t len = sizeof local;
    const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 &&
                    ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    ::close(s);
    return ok ? ipv4_text(local) : std::string();
}

void split_host_port(const std::string& text, uint16_t default_port, std::string& host, uint16_t& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        host = text;
        port = default_port;
        return;
    }
    host = text.substr(0, colon);
    // strtoul stops at the first non-digit, so text with no digits gives 0. The result is cast to
    // 16 bits.
    port = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
}

std::string host_port_problem(const std::string& text) {
    const size_t colon = text.rfind(':');
    // With no ':' the substring runs to the end, so the whole text is checked as the address.
    const std::string host = text.substr(0, colon);
    in_addr addr{};
    if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return "'" + host + "' is not an IPv4 address";
    if (colon == std::string::npos) return {};
    const std::string port = text.substr(colon + 1);
    if (!parse_decimal(port, 1, 65535)) return not_a_number_message("port", port, 1, 65535);
    return {};
}

UdpSocket::~UdpSocket() { close(); }

// The source is left at -1, so its destructor closes nothing.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : sock(std::exchange(other.sock, -1)) {}

// Self-move is skipped, since close would otherwise shut the descriptor being kept.
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        sock = std::exchange(other.sock, -1);
    }
    return *this;
}

bool UdpSocket::open(uint16_t port, bool reuse) { return open_on("0.0.0.0", port, reuse); }

bool UdpSocket::open_on(const std::string& bind_ip, uint16_t port, bool reuse) {
    // Any descriptor already held is closed first, so on failure sock stays -1.
    close();
    sockaddr_in addr{};
    if (!make_ipv4_address(bind_ip, port, addr)) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (reuse) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    sock = fd;
    return true;
}

void UdpSocket::close() {
    if (sock >= 0) {
        ::close(sock);
        sock = -1;
    }
}

void UdpSocket::shutdown() {
    // Only stops traffic; the descriptor is still held until close.
    if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
}

uint16_t UdpSocket::local_port() const {
    if (sock < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

bool UdpSocket::set_recv_timeout_ms(int ms) {
    timeval tv{};
    // 2500 ms becomes 2 s and 500000 µs.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return sock >= 0 && setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool UdpSocket::set_recv_buffer(int bytes) {
    return sock >= 0 && setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

int UdpSocket::grow_recv_buffer(int bytes) {
    if (sock < 0) return 0;
    // The forced form passes the system's limit for privileged processes; others get the limit.
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 &&
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        return 0;
    int granted = 0;
    socklen_t len = sizeof granted;
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return 0;
    // The system reports twice what it grants for data, the other half being its bookkeeping.
    return granted / 2;
}

bool UdpSocket::set_send_buffer(int bytes) {
    return sock >= 0 && setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool UdpSocket::set_broadcast(bool on) {
    int v = on ? 1 : 0;
    return sock >= 0 && setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0;
}

bool UdpSocket::send_to(const sockaddr_in& to, const void* data, size_t len) const {
    if (sock < 0) return false;
    for (;;) {
        // MSG_NOSIGNAL keeps a send error from raising a signal. An interrupted send is retried,
        // and a partial send counts as failure.
        ssize_t n = ::sendto(sock, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(len);
    }
}

RecvResult UdpSocket::recv_from(void* buf, size_t capacity) const {
    RecvResult r;
    if (sock < 0) {
        r.status = RecvStatus::closed;
        return r;
    }
    for (;;) {
        socklen_t alen = sizeof r.from;
        ssize_t n = ::recvfrom(sock, buf, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&r.from), &alen);
        if (n < 0) {
            if (errno == EINTR) continue;
            // When the socket's receive time-out expires, recvfrom fails with EAGAIN or
            // EWOULDBLOCK, reported here as timeout.
            r.status = (errno == EAGAIN || errno == EWOULDBLOCK) ? RecvStatus::timeout : RecvStatus::error;
            return r;
        }
        r.size = static_cast<size_t>(n);
        // For example, capacity 1500 and a 2000-byte datagram give size 2000 and oversize. The
        // datagram is gone from the queue.
        r.status = r.size > capacity ? RecvStatus::oversize : RecvStatus::ok;
        return r;
    }
}

RecvResult UdpSocket::recv_from(void* buf, size_t capacity, int timeout_ms) const {
    RecvResult r;
    if (sock < 0) {
        r.status = RecvStatus::closed;
        return r;
    }
    // The wait is done by poll, and the read that follows is non-blocking. If the datagram is gone
    // by then, the result is timeout rather than an unbounded wait.
    pollfd p{sock, POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.status = RecvStatus::error;
            return r;
        }
        if (n == 0) {
            r.status = RecvStatus::timeout;
            return r;
        }
        break;
    }
    for (;;) {
        socklen_t alen = sizeof r.from;
        ssize_t got = ::recvfrom(sock, buf, capacity, MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&r.from), &alen);
        if (got < 0) {
            if (errno == EINTR) continue;
            r.status = (errno == EAGAIN || errno == EWOULDBLOCK) ? RecvStatus::timeout : RecvStatus::error;
            return r;
        }
        r.size = static_cast<size_t>(got);
        r.status = r.size > capacity ? RecvStatus::oversize : RecvStatus::ok;
        return r;
    }
}

}  // namespace ks

namespace ks {

DatagramBatch::DatagramBatch(size_t count, size_t capacity)
    : capacity_(capacity), storage_(count * capacity), from_(count), iov_(count), headers_(count) {
    taken_.reserve(count);
}

size_t DatagramBatch::receive(const UdpSocket& sock, int timeout_ms) {
    // Cleared first, so a 0 return never leaves entries from the previous call visible.
    taken_.clear();
    if (sock.sock < 0) return 0;
    pollfd p{sock.sock, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        break;
    }
    // Headers are rebuilt every call because recvmmsg writes back the name lengths and flags.
    for (size_t i = 0; i < headers_.size(); ++i) {
        iov_[i] = {storage_.data() + i * capacity_, capacity_};
        headers_[i] = {};
        headers_[i].msg_hdr.msg_name = &from_[i];
        headers_[i].msg_hdr.msg_namelen = sizeof from_[i];
        headers_[i].msg_hdr.msg_iov = &iov_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
    }
    int got;
    // MSG_DONTWAIT takes only datagrams already queued. A failure other than EINTR leaves got
    // negative, so nothing is taken.
    do {
        got = ::recvmmsg(sock.sock, headers_.data(), static_cast<unsigned>(headers_.size()), MSG_DONTWAIT | MSG_TRUNC,
                         nullptr);
    } while (got < 0 && errno == EINTR);
    for (int i = 0; i < got; ++i) {
        const mmsghdr& h = headers_[static_cast<size_t>(i)];
        // With MSG_TRUNC, msg_len is the full length, so a datagram over capacity is skipped
        // rather than kept cut.
        if (h.msg_len > capacity_ || (h.msg_hdr.msg_flags & MSG_TRUNC)) continue;
        taken_.push_back({storage_.data() + static_cast<size_t>(i) * capacity_, h.msg_len, from_[static_cast<size_t>(i)]});
    }
    return taken_.size();
}

}  // namespace ks
