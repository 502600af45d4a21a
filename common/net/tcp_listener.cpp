/*
 * Opens a non-blocking, close-on-exec IPv4 TCP listening socket on a port and address. Each
 * failure is reported to stderr with the caller's tag prefix, and the descriptor is closed before
 * returning -1. bound_port reads back the actual port, which matters when port 0 was asked for.
 */
#include "common/net/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace ks {

bool binds_every_interface(const std::string& bind_ip) { return bind_ip.empty() || bind_ip == "0.0.0.0"; }

int open_tcp_listener(uint16_t port, const std::string& bind_ip, int backlog, const char* tag,
                      bool report_socket_failure) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (report_socket_failure) std::fprintf(stderr, "%ssocket failed\n", tag);
        return -1;
    }
    // The result is ignored; a failure here still lets the bind be tried.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (binds_every_interface(bind_ip)) {
        // INADDR_ANY is converted to network order like any other address.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, bind_ip.c_str(), &addr.sin_addr) != 1) {
        std::fprintf(stderr, "%sinvalid bind IP: %s\n", tag, bind_ip.c_str());
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "%sbind failed on port %u\n", tag, static_cast<unsigned>(port));
        ::close(fd);
        return -1;
    }
    // backlog is passed straight to listen.
    if (::listen(fd, backlog) != 0) {
        std::fprintf(stderr, "%slisten failed\n", tag);
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t bound_port(int sock, uint16_t fallback) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // Useful after opening on port 0, when the system chose the port.
    return ::getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) == 0 ? ntohs(bound.sin_port) : fallback;
}

}  // namespace ks
