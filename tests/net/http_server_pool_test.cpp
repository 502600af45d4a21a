// The HTTP server's pool of connection threads: threads are reused, never more than the
// connection cap, more are added only while a handler holds one, those a burst added end once it
// is over, and stop ends every thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/net/http_server.h"
#include "tests/support/gate.h"
#include "tests/support/joined_thread.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"

namespace {

using ks::test::exchange;
using namespace std::chrono_literals;

using ks::test::thread_count;

using ks::test::Gate;

const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

// Starts `server` with `limits`, its "/x" answering "done" once the gate opens; `before` is the
// process's thread count just before the server started.
void start_through(ks::HttpServer& server, Gate& gate, const ks::HttpServerLimits& limits, size_t& before) {
    server.set_limits(limits);
    server.route("/x", [&gate](const ks::HttpRequest&) {
        gate.wait();
        return ks::HttpResponse{200, "text/plain", "done", {}};
    });
    before = thread_count();
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
}

TEST(HttpServerPool, SequentialConnectionsReuseOneThread) {
    ks::HttpServer server;
    server.route("/x", [](const ks::HttpRequest&) { return ks::HttpResponse{200, "text/plain", "ok", {}}; });
    const size_t before = thread_count();
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(exchange(server.port(), kGet).body, "ok");
    // The watch thread and a few workers: a client may connect again while the worker that
    // served it is still finishing its close, and on a loaded machine that happens now and then,
    // but the threads stay far below one per connection.
    EXPECT_LE(thread_count(), before + 1 + 20);
    server.stop();
    EXPECT_TRUE(ks::test::wait_until([&] { return thread_count() == before; })) << "stop ends every thread of the server";
}

TEST(HttpServerPool, ThreadsStayWithinTheCapAndAreReusedForTheNextWave) {
    Gate gate;
    ks::HttpServer server;
    ks::HttpServerLimits limits;
    limits.max_connections = 4;
    size_t before = 0;
    ASSERT_NO_FATAL_FAILURE(start_through(server, gate, limits, before));

    // One client thread per answer slot, each writing its status line there.
    auto wave = [&](std::vector<std::string>& answers) {
        std::vector<ks::test::JoinedThread> threads;
        for (auto& answer : answers)
            threads.emplace_back([&server, &answer] { answer = exchange(server.port(), kGet).status_line; },
                                 [&gate] { gate.release(); });
        return threads;
    };
    std::vector<std::string> first_answers(10);
    auto first = wave(first_answers);
    ASSERT_TRUE(ks::test::wait_until([&] { return gate.waiting.load() == 4; }));
    const size_t busy = thread_count() - 10;  // less the client threads
    EXPECT_LE(busy, before + 1 + 4) << "watch thread and at most one worker per admitted connection";
    gate.release();
    for (auto& t : first) t.join();
    int served = 0, refused = 0;
    for (const auto& a : first_answers) {
        served += a == "HTTP/1.1 200 OK";
        refused += a == "HTTP/1.1 503 Service Unavailable";
    }
    EXPECT_GE(served, 4);
    EXPECT_EQ(served + refused, 10);

    gate.close();
    // A first-wave connection still closing holds its slot for a moment: a client of the second
    // wave refused in that moment tries again.
    std::vector<std::string> second_answers(4);
    std::vector<ks::test::JoinedThread> second;
    for (auto& answer : second_answers)
        second.emplace_back(
            [&server, &answer] {
                for (int tries = 0; tries < 1000; ++tries) {
                    answer = exchange(server.port(), kGet).status_line;
                    if (answer != "HTTP/1.1 503 Service Unavailable") break;
                }
            },
            [&gate] { gate.release(); });
    ASSERT_TRUE(ks::test::wait_until([&] { return gate.waiting.load() == 4; }));
    EXPECT_TRUE(ks::test::wait_until([&] { return thread_count() - 4 <= before + 1 + 4; }))
        << "the second wave runs on the same workers";
    gate.release();
    for (auto& t : second) t.join();
    for (const auto& a : second_answers) EXPECT_EQ(a, "HTTP/1.1 200 OK");
    server.stop();
    EXPECT_TRUE(ks::test::wait_until([&] { return thread_count() == before; }));
}

// A handler that takes long holds only its own thread: quick requests that come meanwhile are
// served, and then by one more thread rather than one each.
TEST(HttpServerPool, AHandlerThatTakesLongDoesNotHoldUpTheOthers) {
    Gate gate;
    ks::HttpServer server;
    server.route("/slow", [&](const ks::HttpRequest&) {
        gate.wait();
        return ks::HttpResponse{200, "text/plain", "done", {}};
    });
    server.route("/x", [](const ks::HttpRequest&) { return ks::HttpResponse{200, "text/plain", "ok", {}}; });
    const size_t before = thread_count();
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    std::string slow_answer;
    ks::test::JoinedThread slow([&] { slow_answer = exchange(server.port(), "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n").body; },
                                [&] { gate.release(); });
    ASSERT_TRUE(ks::test::wait_until([&] { return gate.waiting.load() == 1; }));
    int served = 0;
    while (served < 50 && exchange(server.port(), kGet).body == "ok") ++served;
    EXPECT_EQ(served, 50);
    EXPECT_LE(thread_count(), before + 1 + 20);
    gate.release();
    slow.join();
    EXPECT_EQ(slow_answer, "done");
    server.stop();
    EXPECT_TRUE(ks::test::wait_until([&] { return thread_count() == before; }));
}

// Requests that each take a little while, more of them at once than one thread serves in that
// time: the pool grows, even though its one thread never stops taking connections.
TEST(HttpServerPool, RequestsBeyondWhatOneThreadServesAddThreads) {
    ks::HttpServer server;
    server.route("/x", [](const ks::HttpRequest&) {
        std::this_thread::sleep_for(1500us);  // the handler's work
        return ks::HttpResponse{200, "text/plain", "ok", {}};
    });
    const size_t before = thread_count();
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 40; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < 5; ++i) served += exchange(server.port(), kGet).body == "ok";
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(served.load(), 200);
    EXPECT_GE(thread_count(), before + 1 + 2) << "the watch thread and more than one connection thread";
    server.stop();
    EXPECT_TRUE(ks::test::wait_until([&] { return thread_count() == before; }));
}

// stop() returns only once the handler that runs has answered, and the worker ends with it.
TEST(HttpServerPool, StopWaitsForTheRunningHandlerAndEndsTheWorkers) {
    Gate gate;
    std::atomic<bool> handler_done{false};
    ks::HttpServer server;
    const size_t before = thread_count();
    server.route("/x", [&](const ks::HttpRequest&) {
        gate.wait();
        handler_done = true;
        return ks::HttpResponse{200, "text/plain", "done", {}};
    });
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    std::string answer;
    ks::test::JoinedThread client([&] { answer = exchange(server.port(), kGet).body; }, [&] { gate.release(); });
    ASSERT_TRUE(ks::test::wait_until([&] { return gate.waiting.load() == 1; }));

    std::atomic<bool> stopped{false};
    ks::test::JoinedThread stopper(
        [&] {
            server.stop();
            stopped = true;
        },
        [&] { gate.release(); });
    // stop() cannot finish while the handler waits; it finishes once the handler returns.
    ASSERT_TRUE(ks::test::wait_until([&] { return !server.running(); }));
    EXPECT_FALSE(stopped.load());
    gate.release();
    stopper.join();
    EXPECT_TRUE(handler_done.load());
    client.join();
    EXPECT_EQ(answer, "done");
    EXPECT_TRUE(ks::test::wait_until([&] { return thread_count() == before; }));
}

// A burst grows the pool; once it is over, the threads it added end after their idle time, down
// to the one that waits for the next connection, and that one serves as before.
TEST(HttpServerPool, ThreadsABurstAddedEndOnceItIsOver) {
    Gate gate;
    ks::HttpServer server;
    ks::HttpServerLimits limits;
    limits.idle_thread_ms = 200;
    size_t before = 0;
    ASSERT_NO_FATAL_FAILURE(start_through(server, gate, limits, before));
    constexpr size_t kBurst = 6;
    std::vector<std::string> answers(kBurst);
    {
        std::vector<ks::test::JoinedThread> clients;
        for (auto& answer : answers)
            clients.emplace_back([&server, &answer] { answer = exchange(server.port(), kGet).body; },
                                 [&gate] { gate.release(); });
        ASSERT_TRUE(ks::test::wait_until([&] { return gate.waiting.load() == kBurst; }));
        EXPECT_GE(thread_count(), before + 1 + kBurst + kBurst) << "the watch thread, a worker a handler, the clients";
        gate.release();
    }
    for (const auto& a : answers) EXPECT_EQ(a, "done");
    EXPECT_TRUE(ks::test::wait_until([&] { return thread_count() == before + 2; }, 60s))
        << thread_count() - before << " threads of the server: the watch thread and one worker stay";
    EXPECT_EQ(exchange(server.port(), kGet).body, "done");
    server.stop();
    EXPECT_TRUE(ks::test::wait_until([&] { return thread_count() == before; }));
}

}  // namespace
