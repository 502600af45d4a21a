// A studio of N nodes that report to a real ks_hub as the programs' reporters do, for benchmarks
// that measure the hub itself (bench/http_vs_nginx.sh). Half are senders (a two-channel input,
// its levels), half receivers (the sender routed to each, its levels, two outputs). Each node has
// a UDP socket of its own and sends its register and devices at once, every 2 s for the first
// 30 s and every 30 s after, and its status with its sources or channels every 50 ms, the levels
// moving as audio does; the nodes' reports are spread evenly over each 50 ms. What the hub pushes
// back is read and dropped. One thread does all of it.
//
//   bench_hub_nodes --nodes N [--udp-port 4465] [--http-port 4466]
//
// Once the hub leads, the program sets up one route a receiver, as many as a configuration holds
// (the first ks::kMaxRoutes receivers; PUT /api/config), waits until
// "/api/status" lists every node and prints "ready N nodes"; it runs until its standard input
// ends. Run it inside the same loopback-only network namespace as the hub.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/http_exchange.h"
#include "bench/hub_studio.h"
#include "common/net/udp_socket.h"
#include "common/wire/hub_messages.h"
#include "common/wire/uuid_text.h"
#include "hub/store_bounds.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStatusInterval = 50ms;
constexpr auto kRegisterFast = 2s;
constexpr auto kFastPhase = 30s;
constexpr auto kRegisterSlow = 30s;

struct Node {
    ks::KSRole role;
    int pair;  // a receiver plays the sender of the same pair
    std::string uuid;
    ks::UdpSocket sock;
    Clock::time_point last_register{};
};

// A level that moves like programme material: 0..1, a little different for every node.
float level_at(double t, int node, int channel) {
    const double v = 0.45 + 0.4 * std::sin(t * (1.3 + 0.01 * node) + channel * 0.7 + node);
    return static_cast<float>(std::fabs(v));
}

void send(const Node& node, const sockaddr_in& hub, const std::vector<uint8_t>& datagram) {
    node.sock.send_to(hub, datagram.data(), datagram.size());
}

void send_register(Node& node, const sockaddr_in& hub, Clock::time_point now) {
    ks::KSHubRegisterBody reg;
    reg.role = static_cast<uint8_t>(node.role);
    reg.node_port = static_cast<uint16_t>(20000 + node.pair);
    reg.uuid = node.uuid;
    reg.hostname = "studio-" + std::to_string(node.pair);
    reg.name = (node.role == ks::KSRole::SENDER ? "Input " : "Monitor ") + std::to_string(node.pair);
    send(node, hub, ks::encode_hub_register(reg));
    const std::vector<ks::HubDeviceInfo> devices = {{"Built-in Audio Analog Stereo", 2, true},
                                                    {"USB Audio Interface", 8, false}};
    send(node, hub, ks::encode_hub_devices(ks::make_devices_body(node.uuid, devices, 0)));
    node.last_register = now;
}

void send_reports(const Node& node, const sockaddr_in& hub, double t) {
    ks::HubStatusSnapshot s;
    s.role = node.role;
    s.state = 2;
    s.sample_rate = 48000;
    s.channels = 2;
    s.peak_l = level_at(t, node.pair, 0);
    s.peak_r = level_at(t, node.pair, 1);
    s.packets_rx = static_cast<uint64_t>(t * 1000);
    s.free_disk_bytes = 200'000'000'000ull;
    if (node.role == ks::KSRole::RECEIVER) {
        s.current_peer_ip = "127.0.0.1";
        s.current_peer_port = static_cast<uint16_t>(20000 + node.pair);
    }
    send(node, hub, ks::encode_hub_status(ks::make_status_body(node.uuid, s, 0)));
    if (node.role == ks::KSRole::RECEIVER) {
        ks::HubSourceInfo source;
        source.source_uuid = ks::pack_uuid(ks::bench::studio_node_uuid(ks::KSRole::SENDER, node.pair));
        source.peak_l = s.peak_l;
        source.peak_r = s.peak_r;
        send(node, hub, ks::encode_hub_sources(ks::make_sources_body(node.uuid, {source})));
        send(node, hub,
             ks::encode_hub_channels(ks::make_channels_body(node.uuid, {{0, "L", 0.0f, true}, {1, "R", 0.0f, true}})));
    } else {
        send(node, hub, ks::encode_hub_channels(ks::make_channels_body(
                            node.uuid, {{0, "L", s.peak_l, false}, {1, "R", s.peak_r, false}})));
    }
}

// Reads and drops what the hub sent the nodes.
void drain(const std::vector<std::unique_ptr<Node>>& nodes) {
    static uint8_t buf[65536];
    for (const auto& node : nodes)
        while (::recv(node->sock.sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
}

bool input_ended() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c[256];
    return ::read(STDIN_FILENO, c, sizeof c) <= 0;
}

// What the benchmark waits for while the nodes keep reporting: the routes, then every node listed.
enum class Setup { routes, listing, ready };

}  // namespace

int main(int argc, char** argv) {
    int count = 0;
    uint16_t udp_port = 4465, http_port = 4466;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--nodes") count = std::atoi(argv[i + 1]);
        else if (option == "--udp-port") udp_port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
        else if (option == "--http-port") http_port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    }
    if (count < 2) {
        std::fprintf(stderr, "usage: bench_hub_nodes --nodes N [--udp-port 4465] [--http-port 4466] (N >= 2)\n");
        return 2;
    }
    // A socket a node.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    sockaddr_in hub{};
    ks::make_ipv4_address("127.0.0.1", udp_port, hub);
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < count; ++i) {
        auto node = std::make_unique<Node>();
        node->role = i % 2 == 0 ? ks::KSRole::SENDER : ks::KSRole::RECEIVER;
        node->pair = i / 2;
        node->uuid = ks::bench::studio_node_uuid(node->role, node->pair);
        if (!node->sock.open_on("127.0.0.1", 0, false)) {
            std::fprintf(stderr, "no socket for node %d\n", i);
            return 1;
        }
        nodes.push_back(std::move(node));
    }

    const auto start = Clock::now();
    for (auto& node : nodes) send_register(*node, hub, start);
    // The routes go in once the hub takes edits (it listens for other hubs first); until then it
    // refuses them, and asking again meanwhile is harmless.
    nlohmann::json routes = nlohmann::json::array();
    for (int pair = 0; pair < std::min<int>(count / 2, static_cast<int>(ks::kMaxRoutes)); ++pair)
        routes.push_back({{"receiver_uuid", ks::bench::studio_node_uuid(ks::KSRole::RECEIVER, pair)},
                          {"primary_sender_uuid", ks::bench::studio_node_uuid(ks::KSRole::SENDER, pair)}});
    const std::string config = nlohmann::json{{"version", 1}, {"routes", routes}}.dump();
    Setup setup = Setup::routes;
    auto next_setup_step = start;

    // Each status interval is cut into slices of 1 ms; every node reports in its own slice.
    constexpr int kSlices = static_cast<int>(kStatusInterval / 1ms);
    auto slice_at = start;
    for (int slice = 0;; slice = (slice + 1) % kSlices) {
        slice_at += 1ms;
        const timespec until{static_cast<time_t>(slice_at.time_since_epoch().count() / 1'000'000'000),
                             static_cast<long>(slice_at.time_since_epoch().count() % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        const auto now = Clock::now();
        const double t = std::chrono::duration<double>(now - start).count();
        const auto register_every = now - start < kFastPhase ? kRegisterFast : kRegisterSlow;
        for (size_t i = static_cast<size_t>(slice); i < nodes.size(); i += kSlices) {
            Node& node = *nodes[i];
            send_reports(node, hub, t);
            if (now - node.last_register >= register_every) send_register(node, hub, now);
        }
        if (slice != 0) continue;
        // Once per 50 ms: what the hub sent, standard input, the set-up (at most every 500 ms).
        drain(nodes);
        if (input_ended()) return 0;
        if (setup == Setup::ready || now < next_setup_step) continue;
        next_setup_step = now + 500ms;
        if (setup == Setup::routes && ks::bench::is_ok(ks::bench::http_exchange(http_port, ks::bench::request_text("PUT", "/api/config", config))))
            setup = Setup::listing;
        if (setup == Setup::listing && ks::bench::listed_nodes(http_port) == nodes.size()) {
            setup = Setup::ready;
            std::printf("ready %zu nodes\n", nodes.size());
            std::fflush(stdout);
        }
    }
}
