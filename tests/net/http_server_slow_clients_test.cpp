// Clients that hold connections open by sending their requests slowly keep no one else out: a
// connection waiting for its request costs the server no thread, one address holds only so many
// connections, and what the server holds stays bounded however many connections come.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/net/http_server.h"
#include "common/net/http_server_internal.h"
#include "tests/support/asked_again.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/slow_clients.h"
#include "tests/support/tcp_table.h"

namespace {

using namespace std::chrono_literals;

const std::string kVisitor = "127.0.0.100";

using ks::test::thread_count;

// Connections the server at `port` has accepted and still holds, by client address (dotted), read
// from the namespace's socket table. With `unsent`, only those holding answer bytes their client
// has not taken yet (not merely the close).
std::map<std::string, size_t> held_by_address(uint16_t port, bool unsent = false) {
    std::map<std::string, size_t> held;
    for (const ks::test::TcpTableRow& row : ks::test::tcp_table())
        if (row.local_port == port && row.held && !row.listening && (!unsent || (row.established && row.unsent > 0)))
            ++held[row.remote_ip];
    return held;
}

size_t total(const std::map<std::string, size_t>& by_address) {
    size_t n = 0;
    for (const auto& [address, count] : by_address) n += count;
    return n;
}

ks::test::RawReply ask_from(const std::string& source, uint16_t port, const std::string& path) {
    int sock = ks::test::connect_local_from(source, port);
    if (sock < 0) return {"<connect failed>", "", "", "", };
    ks::test::send_bytes(sock, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ks::test::RawReply r = ks::test::parse_reply(ks::test::read_to_end(sock));
    ::close(sock);
    return r;
}

// The dashboard document is a few hundred kilobytes.
const std::string kDashboard(300 * 1024, 'd');

void serve_health_and_dashboard(ks::HttpServer& server) {
    server.route("/api/health", [](const ks::HttpRequest&) { return ks::HttpResponse{200, "application/json", "{\"ok\":true}", {}}; });
    server.route("/", [](const ks::HttpRequest&) { return ks::HttpResponse{200, "text/html", kDashboard, {}}; });
}

// 500 slow connections from 5 addresses, against a server whose cap and table are far smaller:
// someone at another address is still answered at once, every time, and the server holds no more
// connections than its limits allow, on no more threads than its cap.
TEST(HttpServerSlowClients, ACrowdOfSlowConnectionsLocksNoOneOut) {
    ks::HttpServer server;
    ks::HttpServerLimits limits;
    limits.max_connections = 8;
    limits.max_waiting = 100;
    limits.max_per_address = 32;
    server.set_limits(limits);
    serve_health_and_dashboard(server);
    // Counted on a thread of its own, less that thread: a thread that a runtime starts with the
    // process's first (the race detector does) is there by then.
    size_t threads_before = 0;
    std::thread([&] { threads_before = thread_count() - 1; }).join();
    ASSERT_TRUE(server.start(0, "127.0.0.1"));

    ks::test::SlowClients crowd(server.port(), 500, 5, 100ms);
    // The crowd is in: every connection has been open long enough to send a few bytes, and the
    // server has taken all it will take.
    ASSERT_TRUE(ks::test::wait_until([&] { return crowd.counts().bytes >= 500 * 4; }, 60s));
    const size_t crowd_threads = 1;

    size_t health_ok = 0;
    const size_t probes = 50;
    ks::test::AskedAgain visitor({getpid()});
    const auto visit = [&](const std::string& path) {
        return visitor.ask([&] { return ask_from(kVisitor, server.port(), path); });
    };
    for (size_t i = 0; i < probes; ++i) {
        ks::test::RawReply r = visit("/api/health");
        EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << "probe " << i;
        health_ok += r.status_line == "HTTP/1.1 200 OK";
        if (i % 10 == 0) {
            ks::test::RawReply d = visit("/");
            EXPECT_EQ(d.status_line, "HTTP/1.1 200 OK");
            EXPECT_EQ(d.body.size(), kDashboard.size()) << "the dashboard arrives whole";
        }
        const auto held = held_by_address(server.port());
        for (const std::string& address : crowd.addresses()) {
            auto it = held.find(address);
            // Refused connections stay a moment while their refusal is read.
            EXPECT_LE(it == held.end() ? 0 : it->second, limits.max_per_address + ks::kMaxRefusing) << address;
        }
        // What the server may hold at most: those in handling, the waiting room with the places
        // of those that take a stranger's place, and the refusals being read (a busy machine's
        // clients take long to read them and close).
        EXPECT_LE(total(held),
                  limits.max_connections + limits.max_waiting + ks::kMaxDisplacing + ks::kMaxRefusing);
        EXPECT_LE(thread_count(), threads_before + crowd_threads + 1 + limits.max_connections)
            << "the watch thread and at most one thread per connection in handling";
    }
    EXPECT_EQ(health_ok, probes);
    visitor.expect_no_refusal_where_quiet();
    const auto counts = crowd.counts();
    EXPECT_GT(counts.answered, 0u) << "connections beyond the limits were refused";
    RecordProperty("crowd_connects", static_cast<int>(counts.connects));
}

// 600 slow connections from 40 addresses, each address within its share, fill the waiting room
// (the server's own limits): a request whose bytes keep coming, in pieces a little apart as a
// large configuration leaves a browser, still gets its place and its answer, every time.
TEST(HttpServerSlowClients, ARequestStillArrivingIsServedWhileStrangersFillTheWaitingRoom) {
    ks::HttpServer server;
    server.route("PUT", "/api/config", [](const ks::HttpRequest& req) {
        return ks::HttpResponse{200, "application/json", "{\"bytes\":" + std::to_string(req.body.size()) + "}", {}};
    });
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    const ks::HttpServerLimits limits;
    ks::test::SlowClients crowd(server.port(), 600, 40, 100ms);
    // The room is full once connections beyond it are refused.
    ASSERT_TRUE(ks::test::wait_until([&] { return crowd.counts().answered > 0; }, 60s));
    ASSERT_GT(total(held_by_address(server.port())), limits.max_waiting / 2);

    const std::string body(56 * 1024, 'c');
    const std::string whole = ks::test::request("PUT", "/api/config", body);
    const size_t third = whole.size() / 3;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const int sock = ks::test::connect_local_from(kVisitor, server.port());
        ASSERT_GE(sock, 0);
        ks::test::send_bytes(sock, whole.substr(0, third));
        std::this_thread::sleep_for(50ms);  // the client's pace, not a wait for the server
        ks::test::send_bytes(sock, whole.substr(third, third));
        std::this_thread::sleep_for(50ms);
        ks::test::send_bytes(sock, whole.substr(2 * third));
        const ks::test::RawReply r = ks::test::parse_reply(ks::test::read_to_end(sock));
        ::close(sock);
        EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.body, "{\"bytes\":" + std::to_string(body.size()) + "}");
    }
}

// Clients that never read their answers, too large for the kernel to hold for them, while
// requests still arriving fill the waiting room: no answer waits for its client on a thread, so a
// visitor from another address is answered at once, and its own large answer, which cannot go out
// at once either, still finds its place.
TEST(HttpServerSlowClients, AnswersNoOneReadsHoldNoThread) {
    // More than a loopback connection's buffers take (some megabytes).
    const std::string large(8 << 20, 'l');
    ks::HttpServer server;
    ks::HttpServerLimits limits;
    limits.max_connections = 4;
    limits.max_waiting = 20;
    // Far beyond the waits below: a server that kept an answer on its thread until the client took
    // it or the deadline passed would hold every thread throughout.
    limits.send_deadline_ms = 600000;
    server.set_limits(limits);
    serve_health_and_dashboard(server);
    server.route("/large", [&large](const ks::HttpRequest&) { return ks::HttpResponse{200, "text/plain", large, {}}; });
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    ks::test::SlowClients heads(server.port(), 30, 10, 100ms);
    // The room is full once requests beyond it are refused.
    ASSERT_TRUE(ks::test::wait_until([&] { return heads.counts().answered > 0; }, 60s));

    ks::test::CrowdPlan plan;
    plan.port = server.port();
    // As many as the server has threads: once each has its answer, no request is left to serve.
    for (size_t host = 20; host < 20 + limits.max_connections; ++host)
        plan.sources.push_back("127.0.0." + std::to_string(host));
    plan.count = plan.sources.size();
    plan.kinds = {ks::test::Slowness::unread};
    plan.unread_path = "/large";
    ks::test::SlowClients unread(plan);
    // As many answers wait for their clients as the server has threads.
    ASSERT_TRUE(ks::test::wait_until(
        [&] { return total(held_by_address(server.port(), true)) >= limits.max_connections; }, 60s));
    // The threads are free once they have handed the answers to the waiting room; until then every
    // one is in handling, and a request beyond the cap is refused as at any cap (on a slow machine,
    // building and handing over answers of megabytes takes a while).
    ASSERT_TRUE(ks::test::wait_until(
        [&] { return ask_from(kVisitor, server.port(), "/api/health").status_line == "HTTP/1.1 200 OK"; }, 60s))
        << "the answers no one reads hold the server's threads";

    ks::test::AskedAgain visitor({getpid()});
    const auto visit = [&](const std::string& path) {
        return visitor.ask([&] { return ask_from(kVisitor, server.port(), path); });
    };
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(visit("/api/health").status_line, "HTTP/1.1 200 OK");
        if (i % 4 == 0) {
            const ks::test::RawReply r = visit("/large");
            EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
            EXPECT_EQ(r.body.size(), large.size()) << "the large answer arrives whole";
        }
    }
    visitor.expect_no_refusal_where_quiet();
}

constexpr size_t kShare = 4;

// Starts `server` answering health and the dashboard, taking kShare connections from one address.
void start_with_small_share(ks::HttpServer& server) {
    ks::HttpServerLimits limits;
    limits.max_per_address = kShare;
    server.set_limits(limits);
    serve_health_and_dashboard(server);
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
}

// One address holds at most its share of connections; the next one is refused at once, while
// another address is served.
TEST(HttpServerSlowClients, OneAddressHoldsAtMostItsShare) {
    ks::HttpServer server;
    ASSERT_NO_FATAL_FAILURE(start_with_small_share(server));
    const std::string stranger = "127.0.0.7";
    std::vector<int> held;
    for (size_t i = 0; i < kShare; ++i) {
        held.push_back(ks::test::connect_local_from(stranger, server.port()));
        ASSERT_GE(held.back(), 0);
        ks::test::send_bytes(held.back(), "GET /api/health HTTP/1.1\r\n");
    }
    ASSERT_TRUE(ks::test::wait_until([&] { return held_by_address(server.port())[stranger] == kShare; }));

    ks::test::RawReply refused = ask_from(stranger, server.port(), "/api/health");
    EXPECT_EQ(refused.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(ask_from(kVisitor, server.port(), "/api/health").status_line, "HTTP/1.1 200 OK");

    // A held connection that ends gives its place back.
    ks::test::send_bytes(held.back(), "Host: h\r\n\r\n");
    EXPECT_EQ(ks::test::parse_reply(ks::test::read_to_end(held.back())).status_line, "HTTP/1.1 200 OK");
    EXPECT_TRUE(ks::test::wait_until(
        [&] { return ask_from(stranger, server.port(), "/api/health").status_line == "HTTP/1.1 200 OK"; }));
    for (int s : held) ::close(s);
}

// A connection whose answer has gone out whole no longer counts in its address's share, though
// the client keeps it open: a keep-alive client that sent its next request before reading the
// answer (the server reads that away until the client closes) is served on a new connection.
TEST(HttpServerSlowClients, AnAnsweredConnectionLeavesItsAddressesShare) {
    ks::HttpServer server;
    ASSERT_NO_FATAL_FAILURE(start_with_small_share(server));
    const std::string client = "127.0.0.8";
    const std::string twice = "GET /api/health HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"
                              "GET /api/health HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n";
    std::vector<int> kept_open;
    for (size_t i = 0; i < kShare + 2; ++i) {
        SCOPED_TRACE(i);
        kept_open.push_back(ks::test::connect_local_from(client, server.port()));
        ASSERT_GE(kept_open.back(), 0);
        ks::test::send_bytes(kept_open.back(), twice);
        EXPECT_EQ(ks::test::parse_reply(ks::test::read_to_end(kept_open.back())).status_line, "HTTP/1.1 200 OK");
    }
    for (int s : kept_open) ::close(s);
}

// Clients that close each connection once answered and open the next at once, as many as the
// share allows, are all served: a place comes free before its answer reaches the client.
TEST(HttpServerSlowClients, ClientsThatReconnectAtOnceStayWithinTheirShare) {
    ks::HttpServer server;
    ASSERT_NO_FATAL_FAILURE(start_with_small_share(server));
    // Each client closes once its answer is whole by its length, without waiting for the server's close.
    auto ask = [&](const std::string& path) {
        const int sock = ks::test::connect_local_from("127.0.0.9", server.port());
        if (sock < 0) return std::string("<connect failed>");
        ks::test::send_bytes(sock, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
        const std::string status = ks::test::parse_reply(ks::test::read_answer(sock)).status_line;
        ::close(sock);
        return status;
    };
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (size_t c = 0; c < kShare; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (ask(i % 2 ? "/api/health" : "/") != "HTTP/1.1 200 OK") ++refused;
        });
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(refused.load(), 0);
}

}  // namespace
