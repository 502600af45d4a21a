/*
 * Small blocking TCP client helpers that send raw bytes to a loopback or given IPv4 server, mostly
 * for HTTP tests. new_tcp_socket makes a socket, and connect_socket connects it and sets 30-second
 * send and receive timeouts. exchange and patient_exchange send a request, read until the peer
 * closes, and split the bytes into a RawReply with parse_reply. read_answer can stop early, once a
 * body of known Content-Length has fully arrived. request builds the HTTP/1.1 text these functions
 * send.
 */
#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace ks::test {

int new_tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool connect_socket(int sock, uint16_t port) { return connect_socket(sock, "127.0.0.1", port); }

bool connect_socket(int sock, const std::string& ip, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return false;
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    // Set only after a successful connect. A recv that times out returns -1 with an errno other
    // than EINTR, which ends the read loops below.
    timeval tv{30, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return true;
}

int connect_local(uint16_t port) {
    int sock = new_tcp_socket();
    if (sock < 0) return -1;
    if (!connect_socket(sock, port)) {
        ::close(sock);
        return -1;
    }
    return sock;
}

void send_bytes(int sock, const std::string& bytes) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE. Any error other
    // than EINTR, or a zero return, ends the send with the rest unsent and nothing reported.
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(sock, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::string read_to_end(int sock) {
    std::string out;
    char buf[4096];
    for (;;) {
        // Returns what has arrived once the peer closes, an error occurs, or the receive timeout
        // passes.
        ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string read_answer(int sock) {
    std::string out;
    char buf[4096];
    // The head is read once it is whole; the body's length is known from then on, so a large
    // answer is not searched and copied again at every read.
    size_t whole = std::string::npos;
    for (;;) {
        if (whole == std::string::npos) {
            const size_t head_end = out.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                // r.head starts after the status line, so "\r\n" is put in front to let the first
                // header match the key. For example, "HTTP/1.1 200 OK\r\nContent-Length:
                // 5\r\n\r\n" has head_end 34, so whole = 34 + 4 + 5 = 43. stoul stops at the \r
                // after the digits. The key is matched case-sensitively, with one space.
                const RawReply r = parse_reply(out.substr(0, head_end + 4));
                const std::string key = "\r\nContent-Length: ";
                const size_t at = ("\r\n" + r.head).find(key);
                // Without a length, the answer runs until the peer closes.
                if (at == std::string::npos) return out + read_to_end(sock);
                whole = head_end + 4 + std::stoul(("\r\n" + r.head).substr(at + key.size()));
            }
        }
        // Bytes received beyond `whole` are returned along with the rest.
        if (out.size() >= whole) return out;
        ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool RawReply::has_line(const std::string& line) const {
    // Putting CRLF around both strings makes only whole header lines match, the first and last
    // lines included.
    return ("\r\n" + head + "\r\n").find("\r\n" + line + "\r\n") != std::string::npos;
}

RawReply parse_reply(const std::string& raw) {
    RawReply r;
    r.raw = raw;
    // With no blank line, all of the text is head and body stays empty. A head without any CRLF
    // yields only a status line.
    size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    size_t line_end = head.find("\r\n");
    r.status_line = head.substr(0, line_end);
    if (line_end != std::string::npos) r.head = head.substr(line_end + 2);
    if (end != std::string::npos) r.body = raw.substr(end + 4);
    return r;
}

RawReply exchange(uint16_t port, const std::string& bytes, bool shut_write) {
    return exchange_at("127.0.0.1", port, bytes, shut_write);
}

RawReply exchange_at(const std::string& ip, uint16_t port, const std::string& bytes, bool shut_write) {
    int sock = new_tcp_socket();
    // A failed connect closes the socket, so both failures end up as sock -1 and return the same
    // marker reply.
    if (sock >= 0 && !connect_socket(sock, ip, port)) {
        ::close(sock);
        sock = -1;
    }
    if (sock < 0) return RawReply{"<connect failed>", "", "", ""};
    send_bytes(sock, bytes);
    // Shutting the write side tells servers that read until end of stream that the request is
    // complete.
    if (shut_write) ::shutdown(sock, SHUT_WR);
    std::string raw = read_to_end(sock);
    ::close(sock);
    return parse_reply(raw);
}

RawReply patient_exchange(uint16_t port, const std::string& bytes, const std::string& source) {
    const int sock = source.empty() ? connect_local(port) : connect_from(source, port);
    if (sock < 0) return RawReply{"<connect failed>", "", "", ""};
    // Replaces the 30-second receive timeout from connect_socket with 240 seconds, for answers
    // that take long.
    timeval patience{240, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    send_bytes(sock, bytes);
    const RawReply reply = parse_reply(read_to_end(sock));
    ::close(sock);
    return reply;
}

int connect_from(const std::string& source, uint16_t port) {
    int sock = new_tcp_socket();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // Binding to `source` with port 0 fixes the local address the server sees, such as another
    // loopback address, and leaves the port to the kernel. The connection itself always goes to
    // 127.0.0.1.
    if (sock < 0 || ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 || !connect_socket(sock, port)) {
        if (sock >= 0) ::close(sock);
        return -1;
    }
    return sock;
}

std::string request(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& extra_headers) {
    // Content-Length is always sent, 0 for an empty body. Each line in extra_headers must end with
    // its own CRLF.
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace ks::test
