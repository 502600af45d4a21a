#pragma once
// A thin POSIX UDP socket: IPv4, binds to a port (0 = ephemeral), sends whole datagrams, receives
// with a time-out and recognises datagrams larger than the caller's buffer instead of cutting them.

#include <netinet/in.h>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ks {

// Parses dotted IPv4 text and a port into a socket address. False when the text is not dotted IPv4.
bool make_ipv4_address(const std::string& ip, uint16_t port, sockaddr_in& out);

// Dotted text of an address, without the port.
std::string ipv4_text(const sockaddr_in& addr);

// True when both name the same IPv4 address and port.
bool same_ipv4_endpoint(const sockaddr_in& a, const sockaddr_in& b);

// The local address this machine would send from to reach `remote`; empty when there is no route.
std::string local_ipv4_toward(const sockaddr_in& remote);

// Splits "ip[:port]": everything before the last ':' is the address, the decimal number after it
// the port; without ':' the whole text is the address and the port is `default_port`.
void split_host_port(const std::string& text, uint16_t default_port, std::string& host, uint16_t& port);

// Why "ip[:port]" cannot name a peer: the address is not dotted IPv4, or the port is not a number
// from 1 to 65535. Empty when the text is usable.
std::string host_port_problem(const std::string& text);

enum class RecvStatus { ok, timeout, oversize, error, closed };

struct RecvResult {
    RecvStatus status = RecvStatus::error;
    size_t size = 0;  // bytes of the datagram (for `oversize`: its real size)
    sockaddr_in from{};
};

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;

    // Opens an IPv4 datagram socket bound to all interfaces on `port` (0 = ephemeral). With
    // `reuse`, sets SO_REUSEADDR first. On failure nothing stays open and `sock` is -1.
    bool open(uint16_t port, bool reuse);
    // Same, bound to one local address.
    bool open_on(const std::string& bind_ip, uint16_t port, bool reuse);
    void close();
    bool is_open() const { return sock >= 0; }

    // The port the socket is bound to, 0 when closed.
    uint16_t local_port() const;

    bool set_recv_timeout_ms(int ms);
    bool set_recv_buffer(int bytes);
    // Asks for a receive buffer of `bytes` (beyond the system's limit when the process may) and
    // returns what the system granted, in the same terms; 0 on failure.
    int grow_recv_buffer(int bytes);
    bool set_send_buffer(int bytes);
    bool set_broadcast(bool on);

    // Sends one datagram; false when it was not handed to the system whole.
    bool send_to(const sockaddr_in& to, const void* data, size_t len) const;

    // Waits for one datagram up to the socket's receive time-out. A datagram larger than
    // `capacity` is consumed and reported as `oversize`, never delivered cut.
    RecvResult recv_from(void* buf, size_t capacity) const;
    // Same, waiting at most `timeout_ms` (poll-based; -1 waits forever).
    RecvResult recv_from(void* buf, size_t capacity, int timeout_ms) const;

    // Wakes a thread blocked in a receive (used before `close` on shutdown).
    void shutdown();

    int sock = -1;
};

struct ReceivedDatagram {
    const uint8_t* data = nullptr;
    size_t size = 0;
    sockaddr_in from{};
};

// Buffers for taking a burst of datagrams with one system call.
class DatagramBatch {
public:
    // Room for `count` datagrams of at most `capacity` bytes each.
    DatagramBatch(size_t count, size_t capacity);
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Waits up to `timeout_ms` for a datagram, then takes every one already waiting, up to the
    // batch's count. Datagrams larger than the capacity are consumed and left out, never cut.
    // Returns how many were taken (0 on time-out or error); they stay valid until the next call.
    size_t receive(const UdpSocket& sock, int timeout_ms);
    ReceivedDatagram operator[](size_t i) const { return taken_[i]; }

private:
    size_t capacity_;
    std::vector<uint8_t> storage_;
    std::vector<sockaddr_in> from_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> headers_;
    std::vector<ReceivedDatagram> taken_;
};

}  // namespace ks
