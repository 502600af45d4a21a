/*
 * Reads the kernel's TCP socket table for this network namespace from /proc and turns each line
 * into a TcpTableRow. unread_by_clients counts the rows on the client side of a given server port
 * that hold received bytes.
 */
#include "tests/support/tcp_table.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace ks::test {

std::vector<TcpTableRow> tcp_table() {
    std::vector<TcpTableRow> rows;
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The fields are whitespace-separated. Addresses and the queues are hex pairs joined by a
        // colon ("IP:PORT", "unsent:unread").
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        unsigned local_port = 0, remote_port = 0, remote_ip = 0, unsent = 0, unread = 0;
        // %*x skips the local address; only its port is kept.
        std::sscanf(local.c_str(), "%*x:%x", &local_port);
        std::sscanf(remote.c_str(), "%x:%x", &remote_ip, &remote_port);
        std::sscanf(queues.c_str(), "%x:%x", &unsent, &unread);
        // The address is printed as the 32-bit number in memory order: little-endian here.
        char ip[16];
        std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", remote_ip & 0xff, (remote_ip >> 8) & 0xff, (remote_ip >> 16) & 0xff,
                      remote_ip >> 24);
        TcpTableRow row;
        row.local_port = static_cast<uint16_t>(local_port);
        row.remote_port = static_cast<uint16_t>(remote_port);
        row.remote_ip = ip;
        // The state codes are hex: 0A is listening, 01 established.
        row.listening = state == "0A";
        row.established = state == "01";
        row.unsent = unsent;
        row.unread = unread;
        // An inode of 0 means no open socket holds the connection, such as a connection not yet
        // accepted.
        row.held = inode != "0";
        rows.push_back(std::move(row));
    }
    return rows;
}

size_t unread_by_clients(uint16_t port) {
    size_t n = 0;
    // A matching remote port selects the clients' ends of connections to the server, and queued
    // received bytes are an answer they have not read.
    for (const TcpTableRow& row : tcp_table()) n += row.remote_port == port && row.unread > 0 ? 1 : 0;
    return n;
}

}  // namespace ks::test
