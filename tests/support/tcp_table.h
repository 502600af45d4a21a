#pragma once
// The TCP connections of this process's network namespace, as its socket table lists them: what a
// test reads to see how many connections a server holds and which of them wait for their client.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ks::test {

struct TcpTableRow {
    uint16_t local_port = 0;
    uint16_t remote_port = 0;
    std::string remote_ip;  // dotted
    bool listening = false;
    bool established = false;
    uint32_t unsent = 0;     // bytes sent that the other side has not taken yet
    uint32_t unread = 0;     // bytes received that this side has not read yet
    bool held = false;       // a process holds the socket (a server's side: once accepted)
};

std::vector<TcpTableRow> tcp_table();

// Clients' connections to a server's `port` with bytes from the server that they have not read
// (the server may have closed its side since): every request answered, where clients read nothing.
size_t unread_by_clients(uint16_t port);

}  // namespace ks::test
