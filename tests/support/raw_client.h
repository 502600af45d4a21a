#pragma once
// A raw TCP client for driving HTTP servers on 127.0.0.1 (or a test's other machine) byte for byte.

#include <cstdint>
#include <string>

namespace ks::test {

// Connects to 127.0.0.1:port; -1 when refused.
int connect_local(uint16_t port);

// The same in two steps, for a test that must create the socket before it connects.
int new_tcp_socket();
bool connect_socket(int sock, uint16_t port);  // false when refused
bool connect_socket(int sock, const std::string& ip, uint16_t port);

// Sends every byte it can (the server may close early; errors are ignored).
void send_bytes(int sock, const std::string& bytes);

// Reads until the server closes (or resets) the connection; gives up after 30 s.
std::string read_to_end(int sock);
// Reads one answer until its body is whole by its Content-Length, as a client that keeps or
// leaves the connection itself does, without waiting for the server's close (read to the close
// when the answer gives no length); gives up after 30 s.
std::string read_answer(int sock);

struct RawReply {
    std::string raw;          // everything received; empty: closed without an answer
    std::string status_line;  // "HTTP/1.1 200 OK"
    std::string head;         // the header lines after the status line, "\r\n"-separated
    std::string body;
    bool has_line(const std::string& line) const;  // an exact header line, e.g. "Connection: close"
};

RawReply parse_reply(const std::string& raw);

// Connects, sends `bytes`, optionally shuts the sending side, reads the whole answer, closes.
RawReply exchange(uint16_t port, const std::string& bytes, bool shut_write = false);
// The same with a server at another address (a test's other machine).
RawReply exchange_at(const std::string& ip, uint16_t port, const std::string& bytes, bool shut_write = false);

// Connects to 127.0.0.1:port (from `source`, another address of 127/8, when one is given), sends
// `bytes` and reads the whole answer, waiting for it up to 4 minutes: a hub built with a sanitizer
// takes longer than the usual 30 s to read, check and write a document of several MiB on a busy
// machine. Given up sooner, the client would leave that work running and send the next request
// behind it.
RawReply patient_exchange(uint16_t port, const std::string& bytes, const std::string& source = "");

// A connection to 127.0.0.1:port from `source`, another address of 127/8 (a page elsewhere on the
// network), kept open for one request after another; -1 when it could not be made.
int connect_from(const std::string& source, uint16_t port);

// A complete request with a Content-Length for `body`.
std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& extra_headers = "");

}  // namespace ks::test
