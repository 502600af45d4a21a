// What a few client addresses can make a real hub spend: the time to read a body, whatever its
// shape; memory, whatever mix of large bodies and answers left unread they send; the room for
// large saves, which two addresses holding slow uploads must not take from everyone else; and no
// request, however it is framed, goes unanswered or is read in a way another server would not.
//
// The clients send from addresses of their own on the loopback of the test's namespace (127/8).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/checked_build.h"
#include "tests/support/core_time.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/slow_clients.h"
#include "tests/support/tcp_table.h"
#include "tests/support/timer_lateness.h"
#include "tests/system/loopback_hub.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ks::test::exchange_local_from;
using ks::test::RawReply;
using ks::test::unread_by_clients;

constexpr uint16_t kHubUdp = 4465;
const std::string kHubUuid = "0b0b0000-0000-4000-8000-0000000c0075";
const std::string kOperator = "127.0.0.2";  // who saves, or asks for the hub's health

const std::string kEmptyConfig = R"({"version":1,"routes":[]})";
const std::string kOk = "HTTP/1.1 200 OK";
const std::string kBadRequest = "HTTP/1.1 400 Bad Request";

std::string put_config(const std::string& body) {
    return ks::test::request("PUT", "/api/config", body, "Content-Type: application/json\r\n");
}

// A configuration of about `bytes` as an operator's could be within the store's bounds: a few
// routes, and plug-in effects in the pool whose saved states make up the rest (up to the 4 MiB the
// effects may take).
std::string config_of_size(size_t bytes) {
    std::string text = R"({"version":1,"routes":[)";
    char route[320];
    for (unsigned i = 0; i < 64; ++i) {
        std::snprintf(route, sizeof route,
                      R"(%s{"receiver_uuid":"aaaaaaaa-0000-4000-8000-%012x","receiver_name":"Stage box %u, left wing)"
                      R"( of the hall","primary_sender_uuid":"bbbbbbbb-0000-4000-8000-%012x",)"
                      R"("fallback_sender_uuids":["cccccccc-0000-4000-8000-%012x"]})",
                      i == 0 ? "" : ",", i, i, i, i);
        text += route;
    }
    text += R"(],"floating_fx":[)";
    constexpr size_t kState = 200 * 1024;
    for (unsigned i = 0; text.size() < bytes; ++i) {
        if (i > 0) text += ',';
        const size_t state = std::min(kState, bytes - text.size());
        text += R"({"node_id":"plugin)" + std::to_string(i) + R"(","type":"au_host","state_b64":")" +
                std::string(state, 'b') + R"("})";
    }
    return text + "]}";
}

// `open` + `item` repeated (comma-separated) to about `bytes` + `close`.
std::string repeated(const std::string& open, const std::string& item, const std::string& close, size_t bytes) {
    std::string text = open;
    text.reserve(bytes + item.size() + close.size() + 1);
    while (text.size() < bytes) {
        if (text.size() > open.size()) text += ',';
        text += item;
    }
    return text + close;
}

// Starts the hub on `config` and waits until it takes edits (once it knows it leads), which
// `edit` is sent to find out.
void start_hub(ks::test::LoopbackHub& hub, const std::string& config, const std::string& edit) {
    hub.write_config(config);
    ASSERT_NO_FATAL_FAILURE(hub.start());
    ASSERT_TRUE(ks::test::wait_until(
        [&] { return ks::test::patient_exchange(hub.http_port(), edit, kOperator).status_line == kOk; }, 60s))
        << hub.err();
}

// ---- Reading a body

// A body of objects costs the hub time by its size, as one of numbers does: sixteen mebibytes of
// them are answered within seconds (the text is refused once it is measured: parsed, it would take
// far more memory than a client may make the hub hold), one mebibyte is read whole, and
// meanwhile another address asks for the hub's health and is answered every time.
TEST(HubClientCosts, ABodyOfObjectsIsReadInTimeByItsSize) {
    const ks::test::TimerLateness lateness;
    ks::test::LoopbackHub hub(kHubUdp, kHubUuid, {});
    ASSERT_NO_FATAL_FAILURE(start_hub(hub, kEmptyConfig, put_config(kEmptyConfig)));
    const uint16_t port = hub.http_port();

    struct Body {
        const char* name;
        size_t bytes;
        std::string status;
    };
    for (const Body& b : {Body{"16 MiB", 16u << 20, "HTTP/1.1 413 Payload Too Large"}, Body{"1 MiB", 1u << 20, kOk}}) {
        SCOPED_TRACE(b.name);
        const std::string body = repeated(R"({"version":1,"routes":[],"x":[)", "{}", "]}", b.bytes - 16);
        std::atomic<bool> done{false};
        std::atomic<int> healthy{0}, unhealthy{0};
        std::thread health([&] {
            const std::string ask = ks::test::request("GET", "/api/health");
            do {
                ++(exchange_local_from("127.0.0.3", port, ask).status_line == kOk ? healthy : unhealthy);
                std::this_thread::sleep_for(20ms);  // a dashboard's pace, not a flood
            } while (!done.load());
        });
        const ks::test::CoreWaits waits({hub.pid()});
        const std::optional<std::chrono::milliseconds> cpu_before = ks::test::cpu_time(hub.pid());
        const auto sent = Clock::now();
        const RawReply r = exchange_local_from(kOperator, port, put_config(body));
        const auto took = Clock::now() - sent;
        const std::optional<std::chrono::milliseconds> cpu_after = ks::test::cpu_time(hub.pid());
        done = true;
        health.join();
        EXPECT_EQ(r.status_line, b.status) << r.body;
        // The hub took an hour for the larger body, squared in the number of objects: its own time
        // on the cores says so on any machine; the time to the answer, where the hub got its share.
        ASSERT_TRUE(cpu_before && cpu_after) << hub.err();
        const std::chrono::milliseconds cpu = *cpu_after - *cpu_before;
        EXPECT_LE(cpu, 10s) << b.name << " of {} took the hub " << cpu.count() << " ms of CPU time";
        lateness.expect_within(sent, took, 10s, std::string(b.name) + " of {} answered", ks::test::TimerLateness::kQuiet,
                               waits, 1s);
        EXPECT_GT(healthy.load(), 0);
        EXPECT_EQ(unhealthy.load(), 0);
        std::printf("%s of {}: answered in %.2f s (%.2f s of the hub's CPU time); health answered %d times meanwhile\n",
                    b.name, std::chrono::duration<double>(took).count(), std::chrono::duration<double>(cpu).count(),
                    healthy.load());
    }
}

// ---- Memory

// The hub's resident memory, in KiB: now, and its peak since `reset_peak` (or its start).
struct Resident {
    long now_kib = 0;
    long peak_kib = 0;
};

Resident resident(pid_t pid) {
    Resident r;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) r.now_kib = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) r.peak_kib = std::stol(line.substr(6));
    }
    return r;
}

// Starts the peak over from the resident size now; false where the system does not let it.
bool reset_peak(pid_t pid) {
    std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
    refs << "5";
    refs.flush();
    return static_cast<bool>(refs);
}

// What the README states the hub holds at most for what its clients send and leave unread, above
// what it holds for its own configuration: 256 MiB of room for large bodies, parsed documents and
// unread answers, and what each of its connections holds below 64 KiB.
constexpr long kClientBudgetMiB = 320;
// Under the address checker, its shadow takes an eighth more of what the hub holds.
constexpr long kClientBudgetHereMiB = ks::test::kAddressChecked ? kClientBudgetMiB * 9 / 8 : kClientBudgetMiB;

// Several addresses at once send four whole bodies of 16 MiB whose parsed form would be some twenty
// times the text, and ask for a configuration of 3.5 MiB 96 times without reading the answers (16
// at a time from four addresses, one from each of 32 more): once every request has been answered, the
// hub's memory has not grown by more than the README's budget at any time (it grew by a gigabyte).
TEST(HubClientCosts, MemoryStaysWithinItsBudgetWhateverTheMix) {
    constexpr size_t kConfigBytes = 3584u << 10;  // as large as the effects' bound lets it be
    ks::test::LoopbackHub hub(kHubUdp, kHubUuid, {});
    // In a build with the address checker, it keeps a quarter of a gigabyte of what a program frees
    // (to find a use after the free): the hub keeps none here, so that its memory is its own.
    const char* checker = std::getenv("ASAN_OPTIONS");
    hub.set_env("ASAN_OPTIONS", std::string(checker != nullptr ? checker : "") + ":quarantine_size_mb=0");
    hub.write_config(config_of_size(kConfigBytes));
    ASSERT_NO_FATAL_FAILURE(hub.start());
    const uint16_t port = hub.http_port();
    // One whole read first: what the hub keeps to serve its configuration is its own.
    RawReply first;
    const std::string get_config = ks::test::request("GET", "/api/config");
    ASSERT_TRUE(ks::test::wait_until(
        [&] { return (first = exchange_local_from(kOperator, port, get_config)).status_line == kOk; }, 60s))
        << hub.err();
    ASSERT_GT(first.body.size(), kConfigBytes);
    const Resident before = resident(hub.pid());
    const bool peak_kept = reset_peak(hub.pid());

    const std::string brackets = put_config(repeated("[", "[]", "]", (16u << 20) - 8));
    std::vector<std::thread> bodies;
    std::atomic<int> bodies_answered{0};
    for (int i = 0; i < 4; ++i)
        bodies.emplace_back([&, i] {
            const RawReply r = exchange_local_from(i % 2 == 0 ? "127.0.0.10" : "127.0.0.11", port, brackets);
            if (!r.status_line.empty()) ++bodies_answered;
        });
    ks::test::CrowdPlan few;
    few.port = port;
    few.sources = {"127.0.0.20", "127.0.0.21", "127.0.0.22", "127.0.0.23"};
    few.count = 64;
    few.kinds = {ks::test::Slowness::unread};
    few.unread_hold = 600s;
    ks::test::CrowdPlan many = few;
    many.sources.clear();
    for (int i = 1; i <= 32; ++i) many.sources.push_back("127.0.1." + std::to_string(i));
    many.count = 32;
    ks::test::SlowClients crowd_of_few(few), crowd_of_many(many);

    long peak_kib = before.now_kib;
    const auto began = Clock::now();
    const bool settled = ks::test::wait_until(
        [&] {
            peak_kib = std::max(peak_kib, resident(hub.pid()).now_kib);
            return bodies_answered.load() == 4 && unread_by_clients(port) >= few.count + many.count;
        },
        120s);
    for (std::thread& t : bodies) t.join();
    const Resident after = resident(hub.pid());
    if (peak_kept) peak_kib = std::max(peak_kib, after.peak_kib);
    const long grown_mib = (peak_kib - before.now_kib) / 1024;
    std::printf("hub memory: %ld MiB before, %ld MiB at most meanwhile (%s), grown by %ld MiB\n", before.now_kib / 1024,
                peak_kib / 1024, peak_kept ? "the system's peak" : "sampled", grown_mib);
    EXPECT_TRUE(settled) << unread_by_clients(port) << " requests answered, " << bodies_answered.load()
                         << " bodies, in " << std::chrono::duration<double>(Clock::now() - began).count() << " s";
    EXPECT_LE(grown_mib, kClientBudgetHereMiB);
}

// What one upload of the crowd below sends: the head whole, then its body at ~1.25 MiB/s (64 KiB
// every 50 ms), as a slow link would; then it reads the answer. The status line; when the hub
// closed the connection without one, "closed without an answer" and what the client saw of it.
std::string paced_upload(const std::string& source, uint16_t port, const std::string& body) {
    const auto began = Clock::now();
    const int sock = ks::test::connect_local_from(source, port);
    if (sock < 0) return "not connected";
    // The answer is waited for up to 4 minutes: a hub built with a sanitizer takes longer than the
    // usual client's 30 s to read, check and write such a document beside the others.
    timeval patience{240, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::string head = "PUT /api/config HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ks::test::send_bytes(sock, head);
    constexpr size_t kPiece = 64u << 10;
    auto next = Clock::now();
    size_t sent = 0;
    int send_error = 0;
    for (size_t at = 0; at < body.size(); at += kPiece) {
        std::this_thread::sleep_until(next);  // the pace of the link, not a wait for the hub
        next += 50ms;
        const std::string_view piece = std::string_view(body).substr(at, kPiece);
        const ssize_t n = ::send(sock, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        if (n != static_cast<ssize_t>(piece.size())) {
            send_error = n < 0 ? errno : 0;
            break;
        }
    }
    const auto sending_ended = Clock::now();
    errno = 0;  // an end of the stream leaves it so
    const RawReply r = ks::test::parse_reply(ks::test::read_to_end(sock));
    const int read_error = errno;
    ::close(sock);
    if (!r.status_line.empty()) return r.status_line;
    auto seconds = [&](Clock::time_point t) { return std::to_string(std::chrono::duration<double>(t - began).count()); };
    return "closed without an answer (" + std::to_string(sent) + " of " + std::to_string(body.size()) +
           " bytes sent, sending ended at " + seconds(sending_ended) + " s" +
           (send_error != 0 ? std::string(" by ") + std::strerror(send_error) : std::string()) + ", reading at " +
           seconds(Clock::now()) + " s" + (read_error != 0 ? std::string(" by ") + std::strerror(read_error) : std::string(", the stream ended")) + ")";
}

// Clients' connections to the hub's `port` that it has answered (bytes they have not read) or
// closed.
size_t answered_or_closed(uint16_t port) {
    size_t n = 0;
    for (const ks::test::TcpTableRow& row : ks::test::tcp_table())
        if (row.remote_port == port && !row.listening && (row.unread > 0 || !row.established)) ++n;
    return n;
}

// `text` (a JSON object) with spaces before its end, to `bytes` in all.
std::string padded(std::string text, size_t bytes) {
    text.insert(text.size() - 1, bytes - text.size(), ' ');
    return text;
}

// A document of `bytes` whose routes, each naming only its receiver, go far past their bound.
std::string routes_past_their_bound(size_t bytes) {
    std::string text = R"({"version":1,"routes":[)";
    char route[80];
    for (unsigned i = 0; text.size() < bytes; ++i) {
        std::snprintf(route, sizeof route, R"(%s{"receiver_uuid":"aaaaaaaa-0000-4000-8000-%012x"})", i == 0 ? "" : ",", i);
        text += route;
    }
    return text + "]}";
}

// However many addresses clients come from, what they make the hub hold stays within the README's
// bound: each of 16 or 32 addresses sends one upload at ~1.25 MiB/s (in turn the hub's own
// configuration padded to 16 MiB, which it takes; 6 MiB of routes far past their bound and 16 MiB
// of plug-in states past the effects' bound, which it reads and refuses), or each of 64 or 128 addresses asks
// for a configuration of 3.5 MiB eight times and reads none of the answers. Meanwhile and
// afterwards a fresh address is answered.
TEST(HubClientCosts, MemoryStaysWithinItsBudgetFromManyAddresses) {
    constexpr size_t kConfigBytes = 3584u << 10;
    const std::string config = config_of_size(kConfigBytes);
    enum class Kind { uploads, unread };
    struct Case {
        const char* name;
        Kind kind;
        int addresses;
    };
    const Case cases[] = {
        {"uploads from 16 addresses", Kind::uploads, 16},
        {"uploads from 32 addresses", Kind::uploads, 32},
        {"unread answers from 64 addresses", Kind::unread, 64},
        {"unread answers from 128 addresses", Kind::unread, 128},
    };
    constexpr size_t kUploadBytes = 16u << 20;
    const std::string uploads_in_turn[] = {
        padded(config, kUploadBytes),                             // taken
        routes_past_their_bound(6u << 20),                        // refused once read
        config_of_size(kUploadBytes - 64),                        // the effects past their bound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ks::test::LoopbackHub hub(kHubUdp, kHubUuid, {});
        const char* checker = std::getenv("ASAN_OPTIONS");
        hub.set_env("ASAN_OPTIONS", std::string(checker != nullptr ? checker : "") + ":quarantine_size_mb=0");
        // Once it takes edits, and has served its configuration once (what it keeps for that is
        // its own).
        ASSERT_NO_FATAL_FAILURE(start_hub(hub, config, put_config(config)));
        const uint16_t port = hub.http_port();
        const RawReply first = exchange_local_from(kOperator, port, ks::test::request("GET", "/api/config"));
        ASSERT_GT(first.body.size(), kConfigBytes) << first.status_line;
        const Resident before = resident(hub.pid());
        const bool peak_kept = reset_peak(hub.pid());
        auto source = [](int i) { return "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200); };

        long peak_kib = before.now_kib;
        std::vector<std::thread> uploads;
        std::vector<std::string> statuses(c.kind == Kind::uploads ? static_cast<size_t>(c.addresses) : 0);
        std::atomic<int> uploads_answered{0};
        std::optional<ks::test::SlowClients> crowd;
        size_t connections = 0;
        if (c.kind == Kind::uploads) {
            for (int i = 0; i < c.addresses; ++i)
                uploads.emplace_back([&, i] {
                    statuses[static_cast<size_t>(i)] = paced_upload(source(i), port, uploads_in_turn[i % 3]);
                    ++uploads_answered;
                });
        } else {
            ks::test::CrowdPlan plan;
            plan.port = port;
            for (int i = 0; i < c.addresses; ++i) plan.sources.push_back(source(i));
            plan.count = connections = 8 * static_cast<size_t>(c.addresses);
            plan.kinds = {ks::test::Slowness::unread};
            plan.unread_hold = 600s;
            crowd.emplace(plan);
        }
        // A fresh address meanwhile: its health is answered every time.
        int healthy = 0, unhealthy = 0;
        const std::string health = ks::test::request("GET", "/api/health");
        const auto began = Clock::now();
        const bool settled = ks::test::wait_until(
            [&] {
                peak_kib = std::max(peak_kib, resident(hub.pid()).now_kib);
                ++(exchange_local_from("127.0.0.3", port, health).status_line == kOk ? healthy : unhealthy);
                return c.kind == Kind::uploads ? uploads_answered.load() == c.addresses
                                               : crowd->counts().connects >= connections &&
                                                     answered_or_closed(port) >= connections;
            },
            300s);
        for (std::thread& t : uploads) t.join();
        const Resident after = resident(hub.pid());
        if (peak_kept) peak_kib = std::max(peak_kib, after.peak_kib);
        const long grown_mib = (peak_kib - before.now_kib) / 1024;
        std::map<std::string, int> answers;
        for (const std::string& s : statuses) ++answers[s];
        std::string told;
        for (const auto& [status, n] : answers) told += " " + std::to_string(n) + " × " + status + ";";
        std::printf("%s: hub memory %ld MiB before, %ld MiB at most meanwhile (%s), grown by %ld MiB;%s health %d/%d\n",
                    c.name, before.now_kib / 1024, peak_kib / 1024, peak_kept ? "the system's peak" : "sampled",
                    grown_mib, told.c_str(), healthy, healthy + unhealthy);
        EXPECT_TRUE(settled) << std::chrono::duration<double>(Clock::now() - began).count() << " s";
        EXPECT_LE(grown_mib, kClientBudgetHereMiB);
        EXPECT_EQ(unhealthy, 0);
        for (const std::string& s : statuses) EXPECT_EQ(s.find("closed without an answer"), std::string::npos) << s;
        // Afterwards a fresh address saves the configuration.
        const RawReply save = exchange_local_from("127.0.0.4", port, put_config(config));
        EXPECT_EQ(save.status_line, kOk) << save.body.substr(0, 300);
    }
}

// ---- Room for a save

// Two addresses hold slow uploads of 16 MiB (64 KiB sent, then a byte now and then), as many as
// the hub takes from them, and open another whenever one is refused or dropped: a third address
// that saves a configuration of 150 kB is answered 200 every time.
TEST(HubClientCosts, ASaveFindsRoomWhileTwoAddressesHoldSlowUploads) {
    ks::test::LoopbackHub hub(kHubUdp, kHubUuid, {});
    const std::string config = config_of_size(150000);
    ASSERT_NO_FATAL_FAILURE(start_hub(hub, config, put_config(config)));
    const uint16_t port = hub.http_port();

    ks::test::CrowdPlan uploads;
    uploads.port = port;
    uploads.sources = {"127.0.0.30", "127.0.0.31"};
    uploads.count = 2 * 9;  // more than the hub takes from one address
    uploads.kinds = {ks::test::Slowness::body};
    uploads.body_length = 16u << 20;
    uploads.body_burst = 64u << 10;
    uploads.byte_interval = 100ms;
    ks::test::SlowClients holders(uploads);
    // Both addresses have been refused an upload: each holds all the hub takes from it.
    ASSERT_TRUE(ks::test::wait_until([&] { return holders.counts().answered >= 4; }, 60s))
        << holders.counts().open << " open, " << holders.counts().answered << " refused";

    int saved = 0;
    std::string refusals;
    for (int i = 0; i < 10; ++i) {
        const RawReply r = exchange_local_from(kOperator, port, put_config(config));
        if (r.status_line == kOk) ++saved;
        else refusals += r.status_line + " " + r.body + "\n";
    }
    EXPECT_EQ(saved, 10) << refusals;
    std::printf("uploads: %zu open, %zu refused or given way; saves: %d of 10\n", holders.counts().open,
                holders.counts().answered + holders.counts().closed, saved);
}

// ---- Framing

// A request whose framing another server could read otherwise is refused at once with 400, and
// what it carries is not taken: chunks in an HTTP/1.0 request (which has no chunks), line ends of
// a bare line feed, anywhere in the head.
TEST(HubClientCosts, FaultyFramingIsRefusedAtOnce) {
    ks::test::LoopbackHub hub(kHubUdp, kHubUuid, {});
    ASSERT_NO_FATAL_FAILURE(start_hub(hub, kEmptyConfig, put_config(kEmptyConfig)));
    const uint16_t port = hub.http_port();
    const std::string labelled =
        R"({"version":1,"routes":[],"labels":{"aaaaaaaa-0000-4000-8000-000000000001":"Chunked"}})";
    char size_line[16];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", labelled.size());
    const std::string chunks = std::string(size_line) + labelled + "\r\n0\r\n\r\n";

    struct Case {
        const char* name;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"chunks in HTTP/1.0",
         "PUT /api/config HTTP/1.0\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks},
        {"chunks and a length in HTTP/1.0",
         "PUT /api/config HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: " + std::to_string(chunks.size()) +
             "\r\n\r\n" + chunks},
        {"bare line feeds", "GET /api/health HTTP/1.1\nHost: hub\n\n"},
        {"a bare line feed after the request line", "GET /api/health HTTP/1.1\nHost: hub\r\n\r\n"},
        {"a bare line feed ending the head", "GET /api/health HTTP/1.1\r\nHost: hub\r\n\n"},
        {"a bare line feed in a chunked save's head",
         "PUT /api/config HTTP/1.1\r\nHost: hub\nTransfer-Encoding: chunked\r\n\r\n" + chunks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RawReply r = exchange_local_from(kOperator, port, c.request);
        EXPECT_EQ(r.status_line, kBadRequest) << r.raw;
    }
    const RawReply now = exchange_local_from(kOperator, port, ks::test::request("GET", "/api/config"));
    EXPECT_EQ(now.body.find("Chunked"), std::string::npos) << now.body;
    // The same chunks in HTTP/1.1 are a save.
    EXPECT_EQ(exchange_local_from(kOperator, port,
                       "PUT /api/config HTTP/1.1\r\nHost: hub\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks)
                  .status_line,
              kOk);
}

}  // namespace
