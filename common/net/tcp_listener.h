#pragma once
// A listening TCP socket for the system's HTTP servers: non-blocking, address reuse on, bound to
// one IPv4 address ("" or "0.0.0.0" = all interfaces) and port (0 = ephemeral).

#include <cstdint>
#include <string>

namespace ks {

// Whether `bind_ip` names every interface ("" or "0.0.0.0").
bool binds_every_interface(const std::string& bind_ip);

// The listening descriptor, or -1. Failures print "<tag>invalid bind IP: %s", "<tag>bind failed
// on port %u" or "<tag>listen failed"; a failed socket() prints "<tag>socket failed" only when
// `report_socket_failure`.
int open_tcp_listener(uint16_t port, const std::string& bind_ip, int backlog, const char* tag,
                      bool report_socket_failure);

// The port a socket is bound to, or `fallback` when it cannot be read.
uint16_t bound_port(int sock, uint16_t fallback);

}  // namespace ks
