// The bounded HTTP client against scripted servers on loopback: whole answers, and every way a
// server can stretch or spoil an exchange ends within the limits with the outcome named.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/net/http_client.h"
#include "common/net/tcp_listener.h"
#include "common/net/udp_socket.h"

namespace {

using Outcome = ks::HttpClientAnswer::Outcome;
using Clock = std::chrono::steady_clock;

// Takes one connection, reads the request head, then writes `answer` and closes, or keeps the
// connection open without a word when `hold` is set (until the test ends).
class ScriptedServer {
public:
    // The listener binds port 0 on loopback so the system picks a free port, and bound_port reads
    // it back. The thread starts last, once fd_ and port_ are set.
    ScriptedServer(std::string answer, bool hold = false) : answer_(std::move(answer)), hold_(hold) {
        fd_ = ks::open_tcp_listener(0, "127.0.0.1", 4, "test: ", true);
        port_ = ks::bound_port(fd_, 0);
        thread_ = std::thread([this] { serve(); });
    }
    // done_ is set before the join. serve checks it every 50 ms while polling and every 20 ms
    // while holding, so the join returns soon after. The listener is closed only once the thread
    // can no longer use it.
    ~ScriptedServer() {
        done_ = true;
        thread_.join();
        ::close(fd_);
    }
    sockaddr_in addr() const {
        sockaddr_in a{};
        ks::make_ipv4_address("127.0.0.1", port_, a);
        return a;
    }
    std::string request() const { return request_; }

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms poll timeout lets a server that is never connected to still end when the test
        // sets done_.
        while (!done_ && ::poll(&p, 1, 50) <= 0) {
        }
        if (done_) return;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        // Reads until the blank line that ends the head, stopping early on close or error with
        // what arrived.
        while (request_.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request_.append(buf, static_cast<size_t>(n));
        }
        // send may take part of the answer, so it loops. MSG_NOSIGNAL turns a write to a client
        // that has closed into an error return rather than a SIGPIPE that would end the test
        // process.
        if (!hold_) {
            for (size_t sent = 0; sent < answer_.size();) {
                const ssize_t n = ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
        }
        while (hold_ && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(c);
    }

    std::string answer_;
    bool hold_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string request_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// connect_ms is 1 s and deadline_ms 1.5 s. Bodies may be at most 100 bytes, so the cases of 101
// bytes are over the limit by one.
ks::HttpClientLimits limits() {
    ks::HttpClientLimits l;
    l.connect_ms = 1000;
    l.deadline_ms = 1500;
    l.max_body = 100;
    return l;
}

TEST(HttpClient, AnswersAndFaultsOfTheServer) {
    const std::string body = R"({"ok":true})";
    // For every outcome but ok, the client must report status 0 and an empty body.
    struct Case {
        const char* name;
        std::string answer;
        Outcome outcome;
        int status;
        std::string body;
    } cases[] = {
        {"whole answer", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n" + body,
         Outcome::ok, 200, body},
        {"header name in other case, bytes after the body", "HTTP/1.1 200 OK\r\ncontent-LENGTH:  4\r\n\r\nabcdXYZ",
         Outcome::ok, 200, "abcd"},
        {"no length: the body ends where the server closes", "HTTP/1.0 404 Not Found\r\n\r\nnope", Outcome::ok, 404,
         "nope"},
        {"length above the limit", "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x'),
         Outcome::too_large, 0, ""},
        {"no length, body above the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(101, 'x'), Outcome::too_large, 0,
         ""},
        {"head without end", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'h'), Outcome::too_large, 0, ""},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nabc", Outcome::unreachable, 0, ""},
        {"closed without a word", "", Outcome::unreachable, 0, ""},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", Outcome::malformed, 0, ""},
        {"status of one digit", "HTTP/1.1 2 0 OK\r\nContent-Length: 2\r\n\r\n{}", Outcome::malformed, 0, ""},
        {"negative status", "HTTP/1.1 -20 OK\r\nContent-Length: 2\r\n\r\n{}", Outcome::malformed, 0, ""},
        {"status with a leading zero", "HTTP/1.1 020 OK\r\nContent-Length: 2\r\n\r\n{}", Outcome::malformed, 0, ""},
        {"status of four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\n{}", Outcome::malformed, 0, ""},
        {"two lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x",
         Outcome::malformed, 0, ""},
        {"a signed length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\n{}", Outcome::malformed, 0, ""},
        {"a list for a length", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\n{}", Outcome::malformed, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server is made for each case, since a ScriptedServer takes one connection only.
        ScriptedServer server(c.answer);
        const ks::HttpClientAnswer a = ks::http_get(server.addr(), "/api/config", limits());
        EXPECT_EQ(a.outcome, c.outcome) << ks::outcome_text(a.outcome);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        if (c.outcome == Outcome::ok) {
            // rfind at 0 is a prefix test: the request starts with the request line and a Host of
            // the loopback address. The port is left unchecked because it differs from run to run.
            EXPECT_EQ(server.request().rfind("GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << server.request();
        }
    }
}

// The reader on its own, given an answer in one piece, byte by byte, and with the close apart from
// the last bytes: the same answer each time.
TEST(HttpAnswerReader, ReadsTheSameHoweverTheBytesArrive) {
    // The cases cover the end of the body set by length, by close or by the limit, and a head that
    // never ends or is too long.
    struct Case {
        const char* name;
        std::string answer;
        Outcome outcome;
        std::string body;
    } cases[] = {
        {"length, then more than the limit after it",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd" + std::string(200, 'x'), Outcome::ok, "abcd"},
        {"no length, body until the close", "HTTP/1.1 200 OK\r\n\r\n" + std::string(100, 'y'), Outcome::ok,
         std::string(100, 'y')},
        {"no length, body beyond the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(101, 'y'),
         Outcome::too_large, ""},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabcd", Outcome::unreachable, ""},
        {"head only", "HTTP/1.1 200 OK\r\n", Outcome::malformed, ""},
        {"head beyond its limit, blank line and all",
         "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'p') + "\r\nContent-Length: 2\r\n\r\n{}",
         Outcome::too_large, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three readers with a body limit of 100: one gets the whole answer with the close, one
        // gets it byte by byte, and one gets the close apart.
        std::vector<ks::HttpAnswerReader> readers(3, ks::HttpAnswerReader(100));
        readers[0].add(c.answer, true);
        for (size_t i = 0; i < c.answer.size() && !readers[1].done(); ++i)
            readers[1].add(std::string_view(c.answer).substr(i, 1), i + 1 == c.answer.size());
        readers[2].add(c.answer, false);
        // An empty piece carries the close by itself. The cases without a length can only end
        // here.
        readers[2].add("", true);
        for (const ks::HttpAnswerReader& reader : readers) {
            ASSERT_TRUE(reader.done());
            EXPECT_EQ(reader.answer().outcome, c.outcome) << ks::outcome_text(reader.answer().outcome);
            EXPECT_EQ(reader.answer().body, c.body);
        }
    }
}

// A server that takes the connection and never answers holds the client for the deadline, no longer.
TEST(HttpClient, SilentServerEndsAtTheDeadline) {
    // With hold set, the server accepts and reads the head but never answers.
    ScriptedServer server("", true);
    const auto t0 = Clock::now();
    const ks::HttpClientAnswer a = ks::http_get(server.addr(), "/", limits());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_EQ(a.outcome, Outcome::timed_out);
    // At least 1400 ms shows the client waited until close to its 1500 ms deadline rather than
    // ending early.
    EXPECT_GE(took, 1400);
    EXPECT_LT(took, 10000) << "bounded by the deadline, with room for a loaded machine";
}

TEST(HttpClient, NobodyListening) {
    // The listener is made only to get a free port number. Connecting after it is closed is
    // refused at once.
    int fd = ks::open_tcp_listener(0, "127.0.0.1", 1, "test: ", true);
    const uint16_t port = ks::bound_port(fd, 0);
    ::close(fd);  // the port is free again: nothing listens there
    sockaddr_in to{};
    ks::make_ipv4_address("127.0.0.1", port, to);
    // A refused connection is reported as unreachable, not timed_out.
    EXPECT_EQ(ks::http_get(to, "/", limits()).outcome, Outcome::unreachable);
}

}  // namespace
