#pragma once
// A crowd of clients that hold connections to an HTTP server open, from several client addresses,
// and connect again whenever the server closes one: what a stranger does who wants to keep
// everyone else out. A connection sends its request head one byte at a time, or a PUT's body one
// byte at a time, or a whole GET whose answer it never reads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_client.h"

namespace ks::test {

// Connects to 127.0.0.1:port from `source_ip` (any address of 127/8); -1 when refused. Reads and
// sends of the socket give up after 30 s.
int connect_local_from(const std::string& source_ip, uint16_t port);
// The same to `server_ip`:port from `source_ip`, any local address.
int connect_from(const std::string& source_ip, const std::string& server_ip, uint16_t port);
// Connects to 127.0.0.1:port from `source_ip`, sends `bytes` and reads the answer to the server's
// close; nothing when the connection is refused.
RawReply exchange_local_from(const std::string& source_ip, uint16_t port, const std::string& bytes);

// What one connection of a crowd does.
enum class Slowness {
    head,    // sends a request head one byte at a time, never ending it
    body,    // sends a PUT's head whole (and `body_burst` bytes of its body), then its body one byte
             // at a time, never ending it
    unread,  // sends a whole GET at once and never reads the answer (its receive buffer is the
             // smallest there is); it connects again after `unread_hold`
};

struct CrowdPlan {
    std::string server_ip = "127.0.0.1";
    uint16_t port = 0;
    std::vector<std::string> sources;  // the crowd's addresses
    // Connection i comes from sources[i % sources.size()] and does
    // kinds[(i / sources.size()) % kinds.size()]: each address holds its connections of each kind.
    size_t count = 0;
    std::vector<Slowness> kinds = {Slowness::head};
    std::chrono::milliseconds byte_interval{100};
    std::string body_path = "/api/config";    // what the slow bodies are PUT to
    size_t body_length = 60000;               // the length a slow body declares
    size_t body_burst = 0;                    // bytes of it sent at once, after the head
    std::string unread_path = "/api/config";  // what the unread answers are of
    std::chrono::milliseconds unread_hold{20000};
};

class SlowClients {
public:
    struct Counts {
        size_t open = 0;       // connections established now
        size_t connects = 0;   // connections established, ever
        size_t closed = 0;     // connections the server closed without answering
        size_t answered = 0;   // connections the server answered (a refusal) and closed
        size_t bytes = 0;      // request bytes sent, all connections together
    };

    // `count` connections spread evenly over the addresses 127.0.0.<first_host> onwards
    // (`addresses` of them), to 127.0.0.1:port; each sends one byte of a request head that never
    // ends every `byte_interval`. The crowd starts at once on a thread of its own.
    SlowClients(uint16_t port, size_t count, size_t addresses, std::chrono::milliseconds byte_interval,
                int first_host = 2);
    explicit SlowClients(CrowdPlan plan);
    ~SlowClients();  // closes every connection
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

    Counts counts() const;
    // The addresses the crowd sends from.
    std::vector<std::string> addresses() const;

private:
    struct Client {
        int sock = -1;
        std::string source;
        Slowness kind = Slowness::head;
        bool connected = false;
        size_t sent = 0;  // bytes of this connection
        std::string pending;  // of its opening, still to send
        std::chrono::steady_clock::time_point opened{};
    };
    void run();
    void tick(Client& c);
    void reopen(Client& c);
    // Whether the server answered or closed the connection (which is then opened again).
    bool server_ended(Client& c);

    const CrowdPlan plan_;
    std::vector<Client> clients_;
    mutable std::mutex mu_;
    Counts counts_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ks::test
