// Datagrams per second of the hub's UDP control loop for 10, 100 and 1000 nodes reporting on the
// nodes' own schedule (every 50 ms a status plus sources (receivers) or channels (senders), every
// 2 s a register), with 0, 1 or 10 live-meter clients of which one never reads.
//
// BM_ControlLoopDirect feeds pre-encoded datagrams straight into handle_control_datagram as fast
// as it can. BM_ControlLoopSocket runs the real loop on a UDP socket on 127.0.0.1 fed by a sender
// thread at the nodes' real rate; "lost" is what the kernel dropped on the hub's socket.
// Counters: clients_before / clients_after are the "meters" topic sizes around the run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/wire/hub_messages.h"
#include "common/wire/packet_header.h"
#include "common/wire/uuid_text.h"
#include "common/net/udp_socket.h"
#include "hub/hub_config.h"
#include "hub/hub_control_loop.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"
#include "hub/ws_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTicksPerCycle = 40;         // 50 ms ticks in the 2 s register cycle
constexpr double kTickSeconds = 0.050;
constexpr double kSocketRunSeconds = 0.25;  // per socket-path case

std::string node_uuid(int i, bool receiver) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", receiver ? 0xaaaaaaaau : 0xbbbbbbbbu, i);
    return buf;
}

uint16_t level(int node, int tick, int salt) { return static_cast<uint16_t>((node * 977 + tick * 131 + salt * 71) % 32768); }

std::vector<uint8_t> register_datagram(int n, uint16_t node_port) {
    const bool receiver = n % 2 == 0;
    ks::KSHubRegisterBody reg;
    reg.uuid = node_uuid(n, receiver);
    reg.role = receiver ? 1 : 0;
    reg.node_port = node_port;
    reg.hostname = "host" + std::to_string(n);
    reg.name = (receiver ? "Stage " : "Mic ") + std::to_string(n);
    return ks::encode_hub_register(reg);
}

// One 2 s cycle of every node's reports in send order, one list per 50 ms tick: each node its
// status then sources or channels; node i registers in tick i % 40. Even nodes are receivers, odd
// ones senders.
using Tick = std::vector<std::vector<uint8_t>>;
std::vector<Tick> build_cycle(int nodes, uint16_t node_port) {
    std::vector<Tick> cycle(kTicksPerCycle);
    for (int tick = 0; tick < kTicksPerCycle; ++tick) {
        Tick& out = cycle[static_cast<size_t>(tick)];
        for (int n = 0; n < nodes; ++n) {
            const bool receiver = n % 2 == 0;
            const std::string uuid = node_uuid(n, receiver);
            if (n % kTicksPerCycle == tick) out.push_back(register_datagram(n, node_port));
            ks::KSHubStatusBody st;
            st.uuid = uuid;
            st.role = receiver ? 1 : 0;
            st.state = 2;
            st.gain = 1 << 14;
            st.sample_rate = 48000;
            st.channels = 2;
            st.peer_ip = "127.0.0.1";
            st.peer_port = node_port;
            st.peak_l = level(n, tick, 0);
            st.peak_r = level(n, tick, 1);
            st.packets_rx = static_cast<uint64_t>(tick) * 250;
            out.push_back(ks::encode_hub_status(st));
            if (receiver) {
                ks::KSHubSourcesBody s;
                s.uuid = uuid;
                for (int k = 0; k < 2; ++k) {
                    ks::KSHubSourcesBody::Entry e;
                    e.source_uuid = ks::pack_uuid(node_uuid((n + 1 + 2 * k) % (nodes + 1), false));
                    e.gain = 1 << 14;
                    e.peak_l = level(n, tick, 2 + k);
                    e.peak_r = level(n, tick, 4 + k);
                    s.entries.push_back(e);
                }
                out.push_back(ks::encode_hub_sources(s));
            } else {
                ks::KSHubChannelsBody c;
                c.uuid = uuid;
                for (uint16_t k = 0; k < 8; ++k)
                    c.inputs.push_back({level(n, tick, 10 + k), k, "In" + std::to_string(k + 1)});
                for (uint16_t k = 0; k < 2; ++k) c.outputs.push_back({0, k, "Out" + std::to_string(k + 1)});
                out.push_back(ks::encode_hub_channels(c));
            }
        }
    }
    return cycle;
}

size_t datagram_count(const std::vector<Tick>& cycle) {
    size_t n = 0;
    for (const Tick& t : cycle) n += t.size();
    return n;
}

// Reading ends of the meter clients, drained by one thread; the first one is the stalled client
// and is never read.
class MeterClients {
public:
    MeterClients(ks::WsHub& ws, int count) {
        for (int i = 0; i < count; ++i) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
            if (!ws.attach("meters", fds[0])) std::abort();
            ends_.push_back(fds[1]);
        }
        if (ends_.size() > 1) reader_ = std::thread([this] { drain(); });
    }
    ~MeterClients() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        for (int fd : ends_) ::close(fd);
    }
    uint64_t bytes_read() const { return bytes_.load(); }

private:
    void drain() {
        std::vector<pollfd> pfds;
        for (size_t i = 1; i < ends_.size(); ++i) pfds.push_back({ends_[i], POLLIN, 0});
        std::vector<char> buf(1 << 16);
        while (!stop_) {
            if (::poll(pfds.data(), pfds.size(), 20) <= 0) continue;
            for (auto& p : pfds) {
                if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) bytes_ += static_cast<uint64_t>(n);
                else if (n == 0) p.fd = -1;  // the hub dropped this client
            }
        }
    }
    std::vector<int> ends_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> bytes_{0};
};

// A whole hub with its configuration in a temporary folder and a sink for its pushes (register
// answers go to the sink port, which is never read).
struct Hub {
    std::filesystem::path dir;
    ks::UdpSocket sock;
    ks::UdpSocket sink;
    ks::HubInventory inventory{60000};
    ks::HubConfig config;
    ks::HubHA ha{"00000000-0000-4000-8000-000000000000"};
    ks::WsHub ws;
    std::unique_ptr<ks::ControlLoop> loop;

    Hub() {
        char tmpl[] = "/tmp/ks_bench_hub_XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        if (!sock.open_on("127.0.0.1", 0, false) || !sink.open_on("127.0.0.1", 0, false)) std::abort();
        config.load((dir / "kestrune_hub.json").string());
        loop = std::make_unique<ks::ControlLoop>(sock, inventory, config, ha, ws);
    }
    ~Hub() {
        ws.stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Nodes that were already there when the run starts, as on a running hub.
void register_all(Hub& hub, int nodes) {
    sockaddr_in from{};
    ks::make_ipv4_address("127.0.0.1", hub.sink.local_port(), from);
    for (int n = 0; n < nodes; ++n) {
        const auto d = register_datagram(n, hub.sink.local_port());
        ks::handle_control_datagram(*hub.loop, d.data(), d.size(), from);
    }
}

// Datagrams the kernel dropped on a local UDP socket (receive buffer full), from /proc/net/udp.
int64_t udp_socket_drops(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, st, queues, tr, retr, uid, timeout, inode, ref, ptr;
        int64_t drops = -1;
        f >> slot >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode >> ref >> ptr >> drops;
        if (local == want) return drops;
    }
    return -1;
}

// Bytes waiting in a local UDP socket's receive queue.
int64_t udp_socket_queued(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, st, queues;
        f >> slot >> local >> remote >> st >> queues;
        if (local == want) return std::strtoll(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
    }
    return -1;
}

void BM_ControlLoopDirect(benchmark::State& state) {
    const int nodes = static_cast<int>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    Hub hub;
    const auto cycle = build_cycle(nodes, hub.sink.local_port());
    register_all(hub, nodes);
    sockaddr_in from{};
    ks::make_ipv4_address("127.0.0.1", hub.sink.local_port(), from);
    MeterClients meters(hub.ws, clients);
    const size_t before = hub.ws.size("meters");

    // One iteration is one 50 ms tick of every node, the ticks taken in turn.
    size_t tick = 0, handled = 0;
    for (auto _ : state) {
        for (const auto& d : cycle[tick]) ks::handle_control_datagram(*hub.loop, d.data(), d.size(), from);
        handled += cycle[tick].size();
        tick = (tick + 1) % cycle.size();
    }

    state.SetItemsProcessed(static_cast<int64_t>(handled));
    state.counters["dgrams_per_s"] = benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
    state.counters["needed_per_s"] = static_cast<double>(datagram_count(cycle)) / (kTicksPerCycle * kTickSeconds);
    state.counters["clients_before"] = static_cast<double>(before);
    state.counters["clients_after"] = static_cast<double>(hub.ws.size("meters"));
    state.counters["nodes_known"] = static_cast<double>(hub.inventory.size());
}

void BM_ControlLoopSocket(benchmark::State& state) {
    const int nodes = static_cast<int>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    Hub hub;
    Tick stream;
    for (auto& tick : build_cycle(nodes, hub.sink.local_port()))
        for (auto& d : tick) stream.push_back(std::move(d));
    register_all(hub, nodes);
    const double rate = static_cast<double>(stream.size()) / (kTicksPerCycle * kTickSeconds);
    MeterClients meters(hub.ws, clients);
    const size_t before = hub.ws.size("meters");
    const uint16_t hub_port = hub.sock.local_port();
    sockaddr_in to{};
    ks::make_ipv4_address("127.0.0.1", hub_port, to);  // loopback only
    ks::UdpSocket tx;
    if (!tx.open_on("127.0.0.1", 0, false)) std::abort();

    for (auto _ : state) {
        const int64_t drops_before = udp_socket_drops(hub_port);
        std::atomic<bool> running{true};
        std::thread loop_thread([&] { ks::run_control_loop(*hub.loop, running); });

        // Each datagram goes out at its place in an even spread over the run.
        const auto total = static_cast<size_t>(rate * kSocketRunSeconds);
        size_t sent = 0, failed = 0;
        const auto start = Clock::now();
        for (size_t k = 0; k < total;) {
            const double due_s = std::chrono::duration<double>(Clock::now() - start).count();
            const auto due = std::min(total, static_cast<size_t>(due_s * rate) + 1);
            for (; k < due; ++k) {
                const auto& d = stream[k % stream.size()];
                if (tx.send_to(to, d.data(), d.size())) ++sent;
                else ++failed;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const double send_s = std::chrono::duration<double>(Clock::now() - start).count();
        // Let the loop take what is still queued, then stop it.
        const auto limit = Clock::now() + std::chrono::seconds(5);
        while (udp_socket_queued(hub_port) > 0 && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double drain_s = std::chrono::duration<double>(Clock::now() - start).count();
        running = false;
        loop_thread.join();
        const int64_t dropped = udp_socket_drops(hub_port) - drops_before;
        state.SetIterationTime(drain_s);

        state.counters["target_per_s"] = rate;
        state.counters["sent"] = static_cast<double>(sent);
        state.counters["send_failed"] = static_cast<double>(failed);
        state.counters["handled"] = static_cast<double>(static_cast<int64_t>(sent) - dropped);
        state.counters["lost"] = static_cast<double>(dropped);
        state.counters["sent_per_s"] = static_cast<double>(sent) / send_s;
    }
    state.counters["clients_before"] = static_cast<double>(before);
    state.counters["clients_after"] = static_cast<double>(hub.ws.size("meters"));
    state.counters["nodes_known"] = static_cast<double>(hub.inventory.size());
}

void cases(benchmark::internal::Benchmark* b) {
    for (int nodes : {10, 100, 1000})
        for (int clients : {0, 1, 10}) b->Args({nodes, clients});
    b->ArgNames({"nodes", "clients"});
}

BENCHMARK(BM_ControlLoopDirect)->Apply(cases)->MinTime(0.1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlLoopSocket)->Apply(cases)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
