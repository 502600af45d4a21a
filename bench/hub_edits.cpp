// An operator's edits, posted to a real ks_hub as fast as it answers them, for bench/hub_edits.sh:
// each of C connections in turn (one request a connection, "Connection: close", as the dashboard
// posts them) edits the nodes of the studio bench_hub_nodes runs with N nodes, every edit a
// change of what the store holds, so that every one is written:
//
//   label   POST /api/label           a node's label, "Label <n>" (every node in turn)
//   layout  POST /api/layout          a node's card position (every node in turn)
//   gain    POST /api/gain            a receiver's level, two values taken in turn
//   tap     POST /api/select_channel  a channel tap of a routed receiver added, then removed
//
// Each connection edits nodes of its own, so that no edit of one overtakes another's of the same
// level. Counts only 200 answers as edits; any other answer, or none, is an error (the first one's
// body goes to standard error).
//
//   bench_hub_edits --kind label|layout|gain|tap --nodes N --seconds S [--count E] [--connections 4]
//                   [--http-port 4466]
//
// With --count E it stops after E requests, or once the time is over. Prints "edits E errors X
// seconds T" at the end.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/http_exchange.h"
#include "bench/hub_studio.h"
#include "hub/store_bounds.h"

namespace {

using Clock = std::chrono::steady_clock;
using ks::bench::studio_node_uuid;

struct Options {
    std::string kind;
    int nodes = 0;
    double seconds = 0;
    long count = -1;  // requests in all; no limit when negative
    int connections = 4;
    uint16_t http_port = 4466;
};

// The node a connection edits at its n-th request: every node (or every receiver) in turn, each
// connection's own; and how many times it edited that node before.
struct Target {
    int index = 0;
    int visit = 0;
};

Target target(int connection, int connections, int count, long n) {
    const int own = (count - connection + connections - 1) / connections;  // nodes of this connection
    return {connection + connections * static_cast<int>(n % own), static_cast<int>(n / own)};
}

std::string node_of_studio(int index) {
    return studio_node_uuid(index % 2 == 0 ? ks::KSRole::SENDER : ks::KSRole::RECEIVER, index / 2);
}

// The n-th request of `connection`; empty for an unknown kind.
std::string edit_request(const Options& o, int connection, long n) {
    using nlohmann::json;
    if (o.kind == "label" || o.kind == "layout") {
        const Target t = target(connection, o.connections, o.nodes, n);
        const std::string uuid = node_of_studio(t.index);
        if (o.kind == "label")
            return ks::bench::request_text("POST", "/api/label",
                                           json{{"uuid", uuid}, {"name", "Label " + std::to_string(n)}}.dump());
        return ks::bench::request_text("POST", "/api/layout",
                                       json{{"uuid", uuid}, {"x", 40 * (n % 500)}, {"y", 30 * t.index}}.dump());
    }
    // The receivers; taps only of those routed (the first kMaxRoutes), as a new route may be refused.
    const int receivers = o.kind == "tap" ? std::min<int>(o.nodes / 2, static_cast<int>(ks::kMaxRoutes)) : o.nodes / 2;
    const Target t = target(connection, o.connections, receivers, n);
    const std::string receiver = studio_node_uuid(ks::KSRole::RECEIVER, t.index);
    if (o.kind == "gain")
        return ks::bench::request_text("POST", "/api/gain",
                                       json{{"receiver_uuid", receiver}, {"gain", t.visit % 2 == 0 ? 0.5 : 0.75}}.dump());
    if (o.kind == "tap")
        return ks::bench::request_text("POST", "/api/select_channel",
                                       json{{"receiver_uuid", receiver},
                                            {"sender_uuid", studio_node_uuid(ks::KSRole::SENDER, t.index)},
                                            {"channel", 1},
                                            {"remove", t.visit % 2 == 1}}
                                           .dump());
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--kind") o.kind = argv[i + 1];
        else if (option == "--nodes") o.nodes = std::atoi(argv[i + 1]);
        else if (option == "--seconds") o.seconds = std::atof(argv[i + 1]);
        else if (option == "--count") o.count = std::atol(argv[i + 1]);
        else if (option == "--connections") o.connections = std::atoi(argv[i + 1]);
        else if (option == "--http-port") o.http_port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    }
    if (o.nodes < 2 || o.seconds <= 0 || o.connections < 1 || o.connections > o.nodes / 2 ||
        edit_request(o, 0, 0).empty()) {
        std::fprintf(stderr,
                     "usage: bench_hub_edits --kind label|layout|gain|tap --nodes N --seconds S [--count E] "
                     "[--connections C] [--http-port 4466] (N >= 2, 1 <= C <= N/2)\n");
        return 2;
    }
    std::atomic<long> edits{0}, errors{0}, issued{0};
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> connections;
    for (int c = 0; c < o.connections; ++c)
        connections.emplace_back([&, c] {
            for (long n = 0; Clock::now() < until && (o.count < 0 || issued++ < o.count); ++n) {
                const std::string answer = ks::bench::http_exchange(o.http_port, edit_request(o, c, n));
                if (ks::bench::is_ok(answer)) {
                    ++edits;
                } else if (errors++ == 0) {
                    std::fprintf(stderr, "bench_hub_edits: the first error: %s\n",
                                 answer.empty() ? "no answer" : answer.substr(answer.find("\r\n\r\n") + 4).c_str());
                }
            }
        });
    for (std::thread& t : connections) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("edits %ld errors %ld seconds %.3f\n", edits.load(), errors.load(), seconds);
    return 0;
}
