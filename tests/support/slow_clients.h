#pragma once
// A crowd of clients that hold connections to an HTTP server open by sending their request one
// byte at a time, from several loopback addresses (all of 127/8 is local), and connect again
// whenever the server closes one: what a stranger does who wants to keep everyone else out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ks::test {

// Connects to 127.0.0.1:port from `source_ip` (any address of 127/8); -1 when refused. Reads and
// sends of the socket give up after 30 s.
int connect_local_from(const std::string& source_ip, uint16_t port);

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
    // (`addresses` of them); each sends one byte of a request head that never ends every
    // `byte_interval`. The crowd starts at once on a thread of its own.
    SlowClients(uint16_t port, size_t count, size_t addresses, std::chrono::milliseconds byte_interval,
                int first_host = 2);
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
        bool connected = false;
        size_t sent = 0;  // bytes of this connection
    };
    void run();
    void tick(Client& c);
    void reopen(Client& c);

    const uint16_t port_;
    const std::chrono::milliseconds interval_;
    std::vector<Client> clients_;
    std::vector<std::string> sources_;
    mutable std::mutex mu_;
    Counts counts_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ks::test
