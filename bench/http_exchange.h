#pragma once
// One whole HTTP exchange on 127.0.0.1, as the system's clients make them: connect, send the
// request, read the answer until the server closes; and what a hub's status lists.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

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

// A request that is its connection's only one, with `body` (JSON, or nothing) after the headers.
inline std::string request_text(const std::string& method, const std::string& path, const std::string& body = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// True when the answer begins with the status line of a 200.
inline bool is_ok(const std::string& answer) { return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0; }

// The nodes, senders and receivers, that the hub on `port` lists in "/api/status"; 0 when it does
// not answer.
inline size_t listed_nodes(uint16_t port) {
    const std::string answer =
        http_exchange(port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const size_t body = answer.find("\r\n\r\n");
    if (!is_ok(answer) || body == std::string::npos) return 0;
    const nlohmann::json doc = nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
    if (doc.is_discarded()) return 0;
    const nlohmann::json none = nlohmann::json::array();
    return doc.value("senders", none).size() + doc.value("receivers", none).size();
}

}  // namespace ks::bench
