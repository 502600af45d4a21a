// Request bodies larger than the server's usual limit, which some routes allow, take room in a
// budget the whole server shares, and one client address holds at most half of it: a client that
// declares large bodies and sends them slowly (or never) cannot make the server hold more memory
// than that, and a request that finds no room is answered 503 at once, to be sent again. The room
// comes back however a request ends.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/http_server.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/slow_clients.h"
#include "tests/support/tcp_table.h"

namespace {

using ks::test::exchange_local_from;
using ks::test::RawReply;

// Answers with the size of the body it got.
ks::HttpResponse body_size(const ks::HttpRequest& req) {
    return ks::HttpResponse{200, "text/plain", std::to_string(req.body.size()), {}};
}

// A PUT of `bytes` to `path`, by its length or in chunks of 8 KiB.
std::string put(const std::string& path, size_t bytes, bool chunked = false) {
    const std::string head = "PUT " + path + " HTTP/1.1\r\nHost: h\r\n";
    if (!chunked) return head + "Content-Length: " + std::to_string(bytes) + "\r\n\r\n" + std::string(bytes, 'b');
    std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t left = bytes; left > 0;) {
        const size_t n = std::min<size_t>(left, 8192);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        out += size_line + std::string(n, 'b') + "\r\n";
        left -= n;
    }
    return out + "0\r\n\r\n";
}

uint16_t local_port_of(int sock) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Whether the server at `port` has accepted the connection of `sock` and read all its client sent.
bool read_by_server(uint16_t port, int sock) {
    const uint16_t client_port = local_port_of(sock);
    bool taken = false, sent = false;
    for (const ks::test::TcpTableRow& row : ks::test::tcp_table()) {
        if (row.local_port == port && row.remote_port == client_port) taken = row.held && row.unread == 0;
        if (row.local_port == client_port && row.remote_port == port) sent = row.unsent == 0;
    }
    return taken && sent;
}

// Whether the server at `port` holds a connection from `address`; with `unsent`, one whose answer
// its client has not taken yet.
bool holds_from(uint16_t port, const std::string& address, bool unsent = false) {
    for (const ks::test::TcpTableRow& row : ks::test::tcp_table())
        if (row.local_port == port && row.held && !row.listening && row.remote_ip == address &&
            (!unsent || (row.established && row.unsent > 0)))
            return true;
    return false;
}

// A request from `address` of which only the first `first` bytes are sent; the rest follows on
// `finish`. Made once the server has read past those bytes, so that what it decides about the
// head (room for the body) is decided.
class PartlySent {
public:
    // `request` is shared: a client holding many large ones keeps one copy.
    PartlySent(uint16_t port, const std::string& address, std::shared_ptr<const std::string> request, size_t first)
        : port_(port), request_(std::move(request)), sent_(first + 1) {
        sock_ = ks::test::connect_local_from(address, port);
        if (sock_ < 0) return;
        // The head is read whole by the read that takes its first bytes; a byte sent once that
        // read is over is taken by a later read, after the server has dealt with the head.
        ks::test::send_bytes(sock_, request_->substr(0, first));
        held_ = ks::test::wait_until([&] { return read_by_server(port_, sock_); });
        ks::test::send_bytes(sock_, request_->substr(first, 1));
        held_ = held_ && ks::test::wait_until([&] { return read_by_server(port_, sock_); });
    }
    ~PartlySent() { leave(); }
    PartlySent(const PartlySent&) = delete;
    PartlySent& operator=(const PartlySent&) = delete;

    // Whether the server holds the request, read as far as it was sent.
    bool held() const { return held_; }
    // Whether the server has answered (it refused the request) before its end was sent.
    bool answered() const {
        pollfd p{sock_, POLLIN, 0};
        return sock_ >= 0 && ::poll(&p, 1, 0) > 0;
    }
    // The answer the server sent before the request's end was.
    RawReply answer() { return ks::test::parse_reply(ks::test::read_to_end(sock_)); }
    // Sends the rest and reads the answer.
    RawReply finish() {
        ks::test::send_bytes(sock_, request_->substr(sent_));
        return ks::test::parse_reply(ks::test::read_to_end(sock_));
    }
    // The client goes without the rest.
    void leave() {
        if (sock_ >= 0) ::close(sock_);
        sock_ = -1;
    }

private:
    uint16_t port_;
    std::shared_ptr<const std::string> request_;
    size_t sent_;
    int sock_ = -1;
    bool held_ = false;
};

// How much of `request` a held one sends: its head and 1 KiB of its body.
size_t head_and_part(const std::string& request) { return request.find("\r\n\r\n") + 4 + 1024; }

using Held = std::vector<std::unique_ptr<PartlySent>>;

// `count` PUTs of `bytes` to "/import" from `address`, each sending its head and part of its body.
Held hold_bodies(uint16_t port, const std::string& address, size_t count, size_t bytes) {
    const auto request = std::make_shared<const std::string>(put("/import", bytes));
    Held held;
    for (size_t i = 0; i < count; ++i)
        held.push_back(std::make_unique<PartlySent>(port, address, request, head_and_part(*request)));
    return held;
}

bool all_held(const Held& held) {
    return std::all_of(held.begin(), held.end(), [](const auto& h) { return h->held(); });
}

void expect_busy(const RawReply& r) {
    EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable") << r.raw.substr(0, 300);
    EXPECT_TRUE(r.has_line("Retry-After: 1")) << r.raw.substr(0, 300);
    EXPECT_TRUE(r.has_line("Access-Control-Expose-Headers: Retry-After")) << r.raw.substr(0, 300);
    EXPECT_EQ(r.body, R"({"error":"busy with other large requests; try again"})");
}

// With the server's own limits: an address that has declared eight bodies of 16 MiB (an import of
// the largest configuration, eight times) holds half of the 256 MiB budget, and its ninth is
// refused at once, while its small requests and another address's import are served. Once its
// eight go, it imports again.
TEST(HttpServerBodyBudget, OneAddressHoldsAtMostHalfOfTheBudget) {
    const size_t import_bytes = 16 << 20;
    ASSERT_EQ(ks::HttpServerLimits{}.room_bytes, 16 * import_bytes);
    ks::HttpServer server;
    server.route("PUT", "/import", body_size);
    server.allow_body("PUT", "/import", import_bytes);
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    const uint16_t port = server.port();
    const std::string stranger = "127.0.0.21", operator_address = "127.0.0.22";
    const std::string import = put("/import", import_bytes);

    Held held = hold_bodies(port, stranger, 8, import_bytes);
    ASSERT_TRUE(all_held(held));
    expect_busy(exchange_local_from(stranger, port, import.substr(0, head_and_part(import))));
    EXPECT_EQ(exchange_local_from(stranger, port, put("/import", 1024)).body, "1024");
    EXPECT_EQ(exchange_local_from(operator_address, port, import).body, std::to_string(import_bytes));

    held.clear();
    ASSERT_TRUE(ks::test::wait_until([&] { return !holds_from(port, stranger); }));
    EXPECT_EQ(exchange_local_from(stranger, port, import).body, std::to_string(import_bytes));
}

// A small budget, half of it for one address; the route allows as much as that half.
constexpr size_t kSmallBudget = 1 << 20;
constexpr size_t kAddressShare = kSmallBudget / 2;
constexpr size_t kLargeBody = kAddressShare / 2;  // two fill an address's share
// A budget for answers larger than the system's buffers of a connection take at once, and one
// that takes most of an address's share of it.
constexpr size_t kAnswerBudget = 16 << 20;
constexpr size_t kLongAnswer = kAnswerBudget / 2 - kAnswerBudget / 16;
const std::string kA = "127.0.0.31", kB = "127.0.0.32", kC = "127.0.0.33";

ks::HttpServerLimits small_budget(size_t bytes = kSmallBudget) {
    ks::HttpServerLimits limits;
    limits.room_bytes = bytes;
    return limits;
}

// A server with the small budget: "/import" takes bodies up to kAddressShare and answers their
// size, "/small" as large as any request may carry, "/wide" allows more than one address may hold, "/long" answers with more than a
// connection's buffers take (less than an address's share of kAnswerBudget), "/parse" takes room
// for as many bytes as its "X-Room" header says and answers "taken".
struct BudgetServer {
    explicit BudgetServer(size_t budget = kSmallBudget) {
        server.set_limits(small_budget(budget));
        server.route("PUT", "/import", body_size);
        server.allow_body("PUT", "/import", kAddressShare);
        server.route("PUT", "/small", body_size);  // what any request may carry
        server.route("PUT", "/wide", body_size);
        server.allow_body("PUT", "/wide", 4 * kSmallBudget);
        server.route("PUT", "/long", [this](const ks::HttpRequest&) {
            ++long_answers;
            return ks::HttpResponse{200, "text/plain", std::string(kLongAnswer, 'l'), {}};
        });
        server.allow_body("PUT", "/long", kAddressShare);
        server.route("PUT", "/parse", [](const ks::HttpRequest& req) {
            const auto room = req.headers.find("x-room");
            if (auto refusal = ks::take_request_room(req, std::stoull(room->second), "the document")) return *refusal;
            return ks::HttpResponse{200, "text/plain", "taken", {}};
        });
        started = server.start(0, "127.0.0.1");
    }
    uint16_t port() const { return server.port(); }

    ks::HttpServer server;
    std::atomic<int> long_answers{0};
    bool started = false;
};

// The bytes of `request` a client sends before it reads a refusal: the head and somewhat more
// than kMaxBody of its body, so that chunks too pass the point where they need room.
std::string until_refused(const std::string& request) {
    return request.substr(0, request.find("\r\n\r\n") + 4 + ks::HttpServer::kMaxBody + 16384);
}

// A body of `bytes` PUT to `path` from `from`, by its length or in chunks.
struct Probe {
    const char* name;
    std::string from;
    std::string path;
    size_t bytes;
    bool chunked;
    std::string status;  // "200": answered with the body's size; "503": refused as busy
};

void check_probes(uint16_t port, const std::vector<Probe>& probes) {
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.name);
        const std::string request = put(p.path, p.bytes, p.chunked);
        if (p.status == "503") {
            expect_busy(exchange_local_from(p.from, port, until_refused(request)));
        } else if (p.status == "200") {
            EXPECT_EQ(exchange_local_from(p.from, port, request).body, std::to_string(p.bytes));
        } else {
            const RawReply r = exchange_local_from(p.from, port, until_refused(request));
            EXPECT_EQ(r.status_line.substr(0, 12), "HTTP/1.1 " + p.status) << r.raw;
        }
    }
}

// Slow large bodies fill one address's share, then the whole budget: a large body beyond either
// is refused with 503 at once, declared or in chunks, while small bodies are served all along and
// a large one from another address is served while the budget has room. Once the first address's
// bodies go, the room is there again.
TEST(HttpServerBodyBudget, SlowLargeBodiesFillTheBudgetFromOneAddressThenFromSeveral) {
    BudgetServer s;
    ASSERT_TRUE(s.started);
    const uint16_t port = s.port();
    // Chunks take room for the route's whole allowance (an address's share) once past kMaxBody.
    const size_t chunks = ks::HttpServer::kMaxBody + 8192;
    Held from_a = hold_bodies(port, kA, 2, kLargeBody);
    ASSERT_TRUE(all_held(from_a));
    check_probes(port, {
        {"its third large body", kA, "/import", kLargeBody, false, "503"},
        {"its large body in chunks", kA, "/import", chunks, true, "503"},
        {"its small body", kA, "/import", 1024, false, "200"},
        {"its small body in chunks", kA, "/import", 1024, true, "200"},
        {"another address's large body", kB, "/import", kLargeBody, false, "200"},
        {"another address's large body in chunks", kB, "/import", chunks, true, "200"},
        {"a body larger than an address may hold", kC, "/wide", kAddressShare + 1, false, "413"},
    });

    Held from_b = hold_bodies(port, kB, 2, kLargeBody);
    ASSERT_TRUE(all_held(from_b));
    check_probes(port, {
        // As much as each of the others holds: no room is taken from them for it.
        {"a third address's large body in chunks, the budget full", kC, "/import", chunks, true, "503"},
        {"a third address's small body", kC, "/import", 1024, false, "200"},
        {"a third address's small body in chunks", kC, "/import", 1024, true, "200"},
    });

    from_a.clear();
    ASSERT_TRUE(ks::test::wait_until([&] { return !holds_from(port, kA); }));
    check_probes(port, {
        {"a third address's large body, once the first's have gone", kC, "/import", kLargeBody, false, "200"},
        {"a third address's large body in chunks", kC, "/import", chunks, true, "200"},
        {"the first address's large body", kA, "/import", kLargeBody, false, "200"},
    });
    for (auto& held : from_b) EXPECT_EQ(held->finish().body, std::to_string(kLargeBody));
}

// Both addresses take their whole share at once, each with one body: the budget is whole, and so
// is each address's share.
void expect_budget_whole(uint16_t port) {
    const std::string whole = put("/import", kAddressShare);
    PartlySent first(port, kA, std::make_shared<const std::string>(whole), head_and_part(whole));
    ASSERT_TRUE(first.held());
    EXPECT_EQ(exchange_local_from(kB, port, whole).body, std::to_string(kAddressShare));
    EXPECT_EQ(first.finish().body, std::to_string(kAddressShare));
}

// Each address declares a body of its whole share and sends its first bytes: the budget is full.
Held fill_budget(uint16_t port) {
    Held held = hold_bodies(port, kA, 1, kAddressShare);
    Held more = hold_bodies(port, kB, 1, kAddressShare);
    held.push_back(std::move(more.front()));
    EXPECT_TRUE(all_held(held));
    return held;
}

bool holds_from_either(uint16_t port) { return holds_from(port, kA) || holds_from(port, kB); }

// A chunked body that passes kMaxBody (so that it has taken room) and then breaks its framing.
std::string chunks_gone_bad() {
    std::string request = put("/import", ks::HttpServer::kMaxBody + 8192, true);
    return request.substr(0, request.size() - 5) + "zz\r\n";
}

struct Ending {
    const char* name;
    // Takes the whole budget (each address its share) by requests that end this way; returns the
    // connections to keep open while the budget is checked.
    std::function<std::vector<int>(BudgetServer&)> take_and_end;
};

// However a request with a large body ends, its room comes back whole (an answer that waits for its
// client holds room of its own: see UnreadAnswersHoldRoomUntilTheyGoOut).
TEST(HttpServerBodyBudget, EveryWayALargeRequestEndsGivesItsRoomBack) {
    const std::vector<Ending> endings = {
        {"answered", [](BudgetServer& s) {
             expect_budget_whole(s.port());
             return std::vector<int>{};
         }},
        {"refused for its broken chunks", [](BudgetServer& s) {
             for (const std::string& address : {kA, kB})
                 EXPECT_EQ(exchange_local_from(address, s.port(), chunks_gone_bad()).status_line,
                           "HTTP/1.1 400 Bad Request");
             return std::vector<int>{};
         }},
        {"refused for chunks beyond the route's allowance", [](BudgetServer& s) {
             for (const std::string& address : {kA, kB})
                 EXPECT_EQ(
                     exchange_local_from(address, s.port(), put("/import", kAddressShare + 8192, true)).status_line,
                     "HTTP/1.1 413 Payload Too Large");
             return std::vector<int>{};
         }},
        {"its client gone", [](BudgetServer& s) {
             fill_budget(s.port());
             EXPECT_TRUE(ks::test::wait_until([&] { return !holds_from_either(s.port()); }));
             return std::vector<int>{};
         }},
        {"its deadline passed", [](BudgetServer& s) {
             ks::HttpServerLimits limits = small_budget();
             limits.request_deadline_ms = 3000;
             s.server.set_limits(limits);
             auto held = fill_budget(s.port());
             EXPECT_TRUE(ks::test::wait_until([&] { return !holds_from_either(s.port()); }));
             s.server.set_limits(small_budget());
             return std::vector<int>{};
         }},
        {"the server stopped", [](BudgetServer& s) {
             auto held = fill_budget(s.port());
             s.server.stop();
             EXPECT_TRUE(s.server.start(0, "127.0.0.1"));
             return std::vector<int>{};
         }},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        BudgetServer s;
        ASSERT_TRUE(s.started);
        const std::vector<int> kept = e.take_and_end(s);
        expect_budget_whole(s.port());
        for (int sock : kept) ::close(sock);
    }
}

// A large answer holds room until its client has taken it (or gone): an address whose unread
// answer holds most of its share is answered 503 (in place of a second large answer) for another,
// while a small answer needs no room and another address's large one finds its own.
TEST(HttpServerBodyBudget, UnreadAnswersHoldRoomUntilTheyGoOut) {
    BudgetServer s(kAnswerBudget);
    ASSERT_TRUE(s.started);
    const uint16_t port = s.port();
    const int unread = ks::test::connect_local_from(kA, port);
    int small = 4096;
    ::setsockopt(unread, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ks::test::send_bytes(unread, put("/long", 1024));
    ASSERT_TRUE(ks::test::wait_until([&] { return s.long_answers.load() == 1 && holds_from(port, kA, true); }));

    const RawReply second = exchange_local_from(kA, port, put("/long", 1024));
    EXPECT_EQ(second.status_line, "HTTP/1.1 503 Service Unavailable") << second.raw.substr(0, 200);
    EXPECT_TRUE(second.has_line("Retry-After: 1"));
    EXPECT_EQ(exchange_local_from(kA, port, put("/import", 1024)).body, "1024");
    const RawReply other = exchange_local_from(kB, port, put("/long", 1024));
    EXPECT_EQ(other.body.size(), kLongAnswer) << other.status_line;

    // Its client gone, the answer's room comes back (once the server has seen it go).
    ::close(unread);
    const std::string long_answer = put("/long", 1024);
    EXPECT_TRUE(
        ks::test::wait_until([&] { return exchange_local_from(kA, port, long_answer).body.size() == kLongAnswer; }));
}

// Answers that wait for clients who do not read them hold at most half of the budget, a quarter
// for one address: the other half stays for what requests bring (bodies, the documents their
// handlers read), so that answers left unread from many addresses never keep an upload out. And
// an answer, once begun, goes out whole: it is never cut to make room for another request; one
// that finds no room is answered 503 with "Retry-After" before any of it goes.
TEST(HttpServerBodyBudget, UnreadAnswersLeaveRoomForUploadsAndAreNeverCut) {
    constexpr size_t kBudget = 64 << 20;
    constexpr size_t kAnswer = 7 << 20;  // more than a connection's buffers take at once
    constexpr size_t kUpload = 10 << 20;
    ks::HttpServer server;
    server.set_limits(small_budget(kBudget));
    std::atomic<int> asked{0};
    server.route("GET", "/answer", [&](const ks::HttpRequest&) {
        ++asked;
        return ks::HttpResponse{200, "text/plain", std::string(kAnswer, 'a'), {}};
    });
    server.route("PUT", "/import", body_size);
    server.allow_body("PUT", "/import", kUpload);
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    const uint16_t port = server.port();

    // Four addresses ask twice each and read nothing (as much as the whole budget, were answers
    // let take it).
    std::vector<int> unread;
    for (const std::string address : {"127.0.0.41", "127.0.0.42", "127.0.0.43", "127.0.0.44"}) {
        for (int i = 0; i < 2; ++i) {
            const int sock = ks::test::connect_local_from(address, port);
            ASSERT_GE(sock, 0);
            ks::test::send_bytes(sock, "GET /answer HTTP/1.1\r\nHost: h\r\n\r\n");
            unread.push_back(sock);
        }
    }
    auto begun = [&](int sock) {
        pollfd p{sock, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    ASSERT_TRUE(ks::test::wait_until([&] {
        return asked.load() == 8 && std::all_of(unread.begin(), unread.end(), begun);
    }));

    // A fresh address's upload finds room, and another's request for an answer is answered at
    // once, whole or refused.
    EXPECT_EQ(exchange_local_from("127.0.0.45", port, put("/import", kUpload)).body, std::to_string(kUpload));
    const RawReply fresh = exchange_local_from("127.0.0.46", port, "GET /answer HTTP/1.1\r\nHost: h\r\n\r\n");
    if (fresh.status_line == "HTTP/1.1 200 OK") EXPECT_EQ(fresh.body.size(), kAnswer);
    else expect_busy(fresh);

    // Every answer begun arrives whole once its client reads (all at once, well within the
    // server's send deadline); those that found no room said so before anything went.
    std::vector<RawReply> replies(unread.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < unread.size(); ++i)
        readers.emplace_back([&, i] {
            replies[i] = ks::test::parse_reply(ks::test::read_to_end(unread[i]));
            ::close(unread[i]);
        });
    for (std::thread& t : readers) t.join();
    int whole = 0;
    for (const RawReply& r : replies) {
        if (r.status_line == "HTTP/1.1 200 OK") {
            EXPECT_EQ(r.body.size(), kAnswer) << "an answer was cut";
            whole += r.body.size() == kAnswer ? 1 : 0;
        } else {
            expect_busy(r);
        }
    }
    EXPECT_GE(whole, 4);
}

// Not only large requests count: what a connection holds past a few kilobytes takes room, a body
// that any route may carry, and a head still arriving (for the largest a head may be). Slow
// requests with bodies of 48 KiB from one address fill its share, and its next is refused, body
// or long head; another address's is taken.
TEST(HttpServerBodyBudget, BodiesAndHeadsPastAFewKilobytesCount) {
    BudgetServer s;
    ASSERT_TRUE(s.started);
    const uint16_t port = s.port();
    constexpr size_t kSmall = 48 << 10;
    ASSERT_LT(kSmall, ks::HttpServer::kMaxBody);
    const auto small = std::make_shared<const std::string>(put("/small", kSmall));
    Held held;
    for (size_t i = 0; i < kAddressShare / kSmall; ++i)
        held.push_back(std::make_unique<PartlySent>(port, kA, small, head_and_part(*small)));
    ASSERT_TRUE(all_held(held));
    expect_busy(exchange_local_from(kA, port, *small));
    EXPECT_EQ(exchange_local_from(kB, port, *small).body, std::to_string(kSmall));
    const std::string long_head = "GET /small HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(16 << 10, 'x');
    expect_busy(exchange_local_from(kA, port, long_head));
    for (auto& h : held) EXPECT_EQ(h->finish().body, std::to_string(kSmall));
}

// What a handler takes room for (a document it parses) counts with the request's body within the
// budget and its address's share: more than a share alone is 413, more than is left while others
// hold the rest is 503, and the room comes back once the request is answered.
TEST(HttpServerBodyBudget, AHandlersRoomCountsWithTheBodies) {
    BudgetServer s;
    ASSERT_TRUE(s.started);
    const uint16_t port = s.port();
    auto parse = [](size_t room) {
        return "PUT /parse HTTP/1.1\r\nHost: h\r\nX-Room: " + std::to_string(room) + "\r\nContent-Length: 0\r\n\r\n";
    };
    const RawReply alone_too_much = exchange_local_from(kA, port, parse(kAddressShare + 1));
    EXPECT_EQ(alone_too_much.status_line, "HTTP/1.1 413 Payload Too Large") << alone_too_much.raw;
    EXPECT_EQ(exchange_local_from(kA, port, parse(kAddressShare)).body, "taken");

    Held held = hold_bodies(port, kA, 1, kLargeBody);
    ASSERT_TRUE(all_held(held));
    expect_busy(exchange_local_from(kA, port, parse(kAddressShare - kLargeBody + 1)));
    EXPECT_EQ(exchange_local_from(kA, port, parse(kAddressShare - kLargeBody)).body, "taken");
    EXPECT_EQ(exchange_local_from(kB, port, parse(kAddressShare)).body, "taken");
    EXPECT_EQ(held.front()->finish().body, std::to_string(kLargeBody));
    EXPECT_EQ(exchange_local_from(kA, port, parse(kAddressShare)).body, "taken");
}

// When the budget is full, a request from an address that, with it, would still hold less than
// another takes the room of that address's slowest connection still sending its request, which is
// refused with 503: the address that holds the most gives way, and no address that would then
// hold as much takes anything.
TEST(HttpServerBodyBudget, TheAddressThatHoldsTheMostGivesWay) {
    BudgetServer s;
    ASSERT_TRUE(s.started);
    const uint16_t port = s.port();
    const std::string kD = "127.0.0.34";
    Held from_a = hold_bodies(port, kA, 2, kLargeBody);  // its share
    Held from_b = hold_bodies(port, kB, 1, kLargeBody);
    Held from_d = hold_bodies(port, kD, 1, kLargeBody);
    ASSERT_TRUE(all_held(from_a) && all_held(from_b) && all_held(from_d));  // the budget is full

    // With it, B would hold as much as A: nothing gives way.
    expect_busy(exchange_local_from(kB, port, until_refused(put("/import", kLargeBody))));
    // C holds nothing: one of A's gives way.
    EXPECT_EQ(exchange_local_from(kC, port, put("/import", kLargeBody)).body, std::to_string(kLargeBody));
    auto refused = [&] {
        return std::count_if(from_a.begin(), from_a.end(), [](const auto& held) { return held->answered(); });
    };
    ASSERT_TRUE(ks::test::wait_until([&] { return refused() >= 1; }));
    EXPECT_EQ(refused(), 1);
    for (auto& held : from_a) {
        if (held->answered()) EXPECT_EQ(held->answer().status_line, "HTTP/1.1 503 Service Unavailable");
        else EXPECT_EQ(held->finish().body, std::to_string(kLargeBody));
    }
    EXPECT_EQ(from_b.front()->finish().body, std::to_string(kLargeBody));
    EXPECT_EQ(from_d.front()->finish().body, std::to_string(kLargeBody));
}

}  // namespace
