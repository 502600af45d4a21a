#pragma once
// One whole HTTP exchange on 127.0.0.1, as the system's clients make them: connect, send the
// request, read the answer until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace ks::bench {

// The whole answer; empty when the exchange failed.
inline std::string http_exchange(uint16_t port, const std::string& request) {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                      ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char buf[65536];
    while (sent) {
        ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(sock);
    return sent ? answer : std::string();
}

// True when the answer begins with the status line of a 200.
inline bool is_ok(const std::string& answer) { return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0; }

}  // namespace ks::bench
