// The hub's UDP control loop and live meters under the nodes' reporting schedule (every 50 ms a
// status plus sources (receivers) or channels (senders) and what it applies, every 2 s a register).
//
// Google Benchmark cases:
//   BM_ControlLoopDirect feeds pre-encoded datagrams straight into handle_control_datagram, with a
//   meters pass every 25 ms of reports, as fast as it can, for 10, 100 and 1000 nodes and 0, 1 or
//   10 meter clients of which one never reads.
//
// Load run (`bench_hub_control_loop --load [--seconds S] [--probe-seconds S] [--cpu N | --no-pin]`):
// the real loop and meters thread on a UDP socket on 127.0.0.1, both pinned to one CPU (the last
// one this process may use, unless told otherwise), fed at the nodes'
// real rate by sender threads, with 10 meter clients on TCP (one never reads). First 1000 nodes for
// S seconds (30 by default), then 2000, 3000 and 4000 nodes for the probe time each until the
// kernel drops a datagram; the headroom is the largest multiple of the 1000-node load handled with
// no drop. The hub's node table holds 4096 nodes, so no larger load can be applied: a run whose
// nodes the table did not all take says so and counts for nothing. Printed per run: datagrams sent and dropped by the kernel, the CPU share
// of the control-loop and meters threads, and the meters' delivery latency (report sent to frame
// read by a reading client, p50 and p99).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/net/tcp_listener.h"
#include "common/net/udp_socket.h"
#include "common/wire/applied_digest.h"
#include "common/wire/hub_messages.h"
#include "common/wire/packet_header.h"
#include "common/wire/uuid_text.h"
#include "hub/hub_config.h"
#include "hub/hub_control_loop.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"
#include "hub/meter_board.h"
#include "hub/ws_server.h"
#include "tests/support/ws_frames.h"

namespace {

using Clock = std::chrono::steady_clock;
using Datagram = std::vector<uint8_t>;

constexpr int kTicksPerCycle = 40;  // 50 ms ticks in the 2 s register cycle
constexpr double kTickSeconds = 0.050;
constexpr int kBaseNodes = 1000;

std::string node_uuid(int i, bool receiver) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", receiver ? 0xaaaaaaaau : 0xbbbbbbbbu, i);
    return buf;
}

uint16_t level(int node, int salt) { return static_cast<uint16_t>((node * 977 + salt * 71) % 32768); }

// One node's four datagrams. Even nodes are receivers (status and sources), odd ones senders
// (status and eight-input channels); each says what it applies (a receiver that took no
// assignment yet: what the hub that leads sends it again).
struct NodeReports {
    Datagram reg, status, report, applied;
};

ks::KSHubStatusBody node_status(int n, uint16_t node_port, uint16_t peak_l) {
    const bool receiver = n % 2 == 0;
    ks::KSHubStatusBody st;
    st.uuid = node_uuid(n, receiver);
    st.role = receiver ? 1 : 0;
    st.state = 2;
    st.gain = 1 << 14;
    st.sample_rate = 48000;
    st.channels = 2;
    st.peer_ip = "127.0.0.1";
    st.peer_port = node_port;
    st.peak_l = peak_l;
    st.peak_r = level(n, 1);
    st.packets_rx = 12345;
    return st;
}

NodeReports node_reports(int n, int nodes, uint16_t node_port) {
    const bool receiver = n % 2 == 0;
    NodeReports r;
    ks::KSHubRegisterBody reg;
    reg.uuid = node_uuid(n, receiver);
    reg.role = receiver ? 1 : 0;
    reg.node_port = node_port;
    reg.hostname = "host" + std::to_string(n);
    reg.name = (receiver ? "Stage " : "Mic ") + std::to_string(n);
    r.reg = ks::encode_hub_register(reg);
    r.status = ks::encode_hub_status(node_status(n, node_port, level(n, 0)));
    ks::KSHubAppliedBody applied;
    applied.uuid = reg.uuid;
    applied.levels = ks::levels_digest({});
    if (receiver) {
        applied.assignment = 0;
        applied.chains = ks::chains_digest({});
    }
    r.applied = ks::encode_hub_applied(applied);
    if (receiver) {
        ks::KSHubSourcesBody s;
        s.uuid = reg.uuid;
        for (int k = 0; k < 2; ++k) {
            ks::KSHubSourcesBody::Entry e;
            e.source_uuid = ks::pack_uuid(node_uuid((n + 1 + 2 * k) % (nodes + 1), false));
            e.gain = 1 << 14;
            e.peak_l = level(n, 2 + k);
            e.peak_r = level(n, 4 + k);
            s.entries.push_back(e);
        }
        r.report = ks::encode_hub_sources(s);
    } else {
        ks::KSHubChannelsBody c;
        c.uuid = reg.uuid;
        for (uint16_t k = 0; k < 8; ++k) c.inputs.push_back({level(n, 10 + k), k, "In" + std::to_string(k + 1)});
        for (uint16_t k = 0; k < 2; ++k) c.outputs.push_back({0, k, "Out" + std::to_string(k + 1)});
        r.report = ks::encode_hub_channels(c);
    }
    return r;
}

// One 2 s cycle in send order: each tick every node's status and report, node i registering in
// tick i % 40. A null entry is node 0's status, which the sender writes itself (it carries the
// latency probe).
std::vector<const Datagram*> build_cycle(const std::vector<NodeReports>& nodes) {
    std::vector<const Datagram*> cycle;
    for (int tick = 0; tick < kTicksPerCycle; ++tick) {
        for (size_t n = 0; n < nodes.size(); ++n) {
            if (static_cast<int>(n % kTicksPerCycle) == tick) cycle.push_back(&nodes[n].reg);
            cycle.push_back(n == 0 ? nullptr : &nodes[n].status);
            cycle.push_back(&nodes[n].report);
            cycle.push_back(&nodes[n].applied);
        }
    }
    return cycle;
}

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
    int granted_buffer = 0;

    Hub() {
        char tmpl[] = "/tmp/ks_bench_hub_XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        if (!sock.open_on("127.0.0.1", 0, false) || !sink.open_on("127.0.0.1", 0, false)) std::abort();
        granted_buffer = sock.grow_recv_buffer(8 * 1024 * 1024);  // as the hub asks
        config.load((dir / "kestrune_hub.json").string());
        loop = std::make_unique<ks::ControlLoop>(sock, inventory, config, ha, ws);
    }
    ~Hub() {
        ws.stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void register_all(const std::vector<NodeReports>& nodes) {
        sockaddr_in from{};
        ks::make_ipv4_address("127.0.0.1", sink.local_port(), from);
        for (const auto& n : nodes) ks::handle_control_datagram(*loop, n.reg.data(), n.reg.size(), from);
    }
};

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Send times of the probe's sequence numbers (its status "pl" times 32767).
struct Probe {
    std::string uuid = node_uuid(0, true);
    std::vector<std::atomic<int64_t>> sent_ns = std::vector<std::atomic<int64_t>>(32768);
    std::vector<double> latencies_ms;  // reader thread only
};

// The load's own threads stand for nodes and browsers on other machines: they take the lowest
// real-time priority (as the hub's loop does) where allowed, so that other programs on a busy
// machine do not make them fall behind and then send in bursts.
void run_first(std::thread& t) {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    (void)pthread_setschedparam(t.native_handle(), SCHED_FIFO, &param);
}

// Meter clients on TCP, their reading ends drained by one thread; the first one never reads.
class MeterClients {
public:
    MeterClients(ks::WsHub& ws, int count, Probe* probe) : probe_(probe) {
        const int listener = ks::open_tcp_listener(0, "127.0.0.1", 64, "bench: ", false);
        if (listener < 0) std::abort();
        sockaddr_in to{};
        ks::make_ipv4_address("127.0.0.1", ks::bound_port(listener, 0), to);
        for (int i = 0; i < count; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
            const int hub_end = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (hub_end < 0 || !ws.attach("meters", hub_end, "127.0.0." + std::to_string(i + 1))) std::abort();
            ends_.push_back(s);
        }
        ::close(listener);
        if (ends_.size() > 1) {
            reader_ = std::thread([this] { drain(); });
            run_first(reader_);
        }
    }
    ~MeterClients() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        for (int fd : ends_) ::close(fd);
    }
    uint64_t bytes_read() const { return bytes_.load(); }
    std::vector<double> latencies() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        return probe_ ? probe_->latencies_ms : std::vector<double>{};
    }

private:
    void note_probe(std::string_view text) {
        if (!probe_ || text.rfind("{\"pl\":", 0) != 0 || text.find(probe_->uuid) == std::string_view::npos) return;
        const double pl = std::strtod(std::string(text.substr(6, 30)).c_str(), nullptr);
        const auto seq = static_cast<size_t>(std::lround(pl * 32767.0)) % probe_->sent_ns.size();
        const int64_t sent = probe_->sent_ns[seq].load();
        if (sent > 0) probe_->latencies_ms.push_back(static_cast<double>(now_ns() - sent) / 1e6);
    }
    void drain() {
        std::vector<pollfd> pfds;
        for (size_t i = 1; i < ends_.size(); ++i) pfds.push_back({ends_[i], POLLIN, 0});
        std::vector<char> buf(1 << 18);
        std::string stream;  // the first reading client's bytes, parsed for the probe
        while (!stop_) {
            if (::poll(pfds.data(), pfds.size(), 20) <= 0) continue;
            for (size_t i = 0; i < pfds.size(); ++i) {
                auto& p = pfds[i];
                if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) {
                    bytes_ += static_cast<uint64_t>(n);
                    if (i == 0) {
                        stream.append(buf.data(), static_cast<size_t>(n));
                        ks::test::each_ws_text_frame(stream, [&](unsigned char, std::string_view text) { note_probe(text); });
                    }
                } else if (n == 0) {
                    p.fd = -1;  // the hub dropped this client
                }
            }
        }
    }
    Probe* probe_;
    std::vector<int> ends_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> bytes_{0};
};

// ---- Google Benchmark: the loop's own cost.

void BM_ControlLoopDirect(benchmark::State& state) {
    const int nodes = static_cast<int>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    Hub hub;
    std::vector<NodeReports> reports;
    for (int n = 0; n < nodes; ++n) reports.push_back(node_reports(n, nodes, hub.sink.local_port()));
    hub.register_all(reports);
    const Datagram probe_status = ks::encode_hub_status(node_status(0, hub.sink.local_port(), 1));
    const auto cycle = build_cycle(reports);
    sockaddr_in from{};
    ks::make_ipv4_address("127.0.0.1", hub.sink.local_port(), from);
    MeterClients meters(hub.ws, clients, nullptr);
    ks::publish_meters(hub.loop->meters, hub.ws);
    const size_t before = hub.ws.size("meters");

    // One iteration is half a tick (25 ms of every node's reports) and one meters pass.
    const size_t per_pass = cycle.size() / (2 * kTicksPerCycle);
    size_t pos = 0, handled = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < per_pass; ++i, pos = (pos + 1) % cycle.size()) {
            const Datagram& d = cycle[pos] ? *cycle[pos] : probe_status;
            ks::handle_control_datagram(*hub.loop, d.data(), d.size(), from);
        }
        ks::publish_meters(hub.loop->meters, hub.ws);
        handled += per_pass;
    }
    state.SetItemsProcessed(static_cast<int64_t>(handled));
    state.counters["dgrams_per_s"] = benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
    state.counters["needed_per_s"] = static_cast<double>(cycle.size()) / (kTicksPerCycle * kTickSeconds);
    state.counters["clients_before"] = static_cast<double>(before);
    state.counters["clients_after"] = static_cast<double>(hub.ws.size("meters"));
}

void cases(benchmark::internal::Benchmark* b) {
    for (int nodes : {10, 100, 1000})
        for (int clients : {0, 1, 10}) b->Args({nodes, clients});
    b->ArgNames({"nodes", "clients"});
}

BENCHMARK(BM_ControlLoopDirect)->Apply(cases)->MinTime(0.2)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- The load run through the real socket.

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

// The time a thread has spent waiting on a run queue, from its schedstat line.
int64_t run_queue_delay_ns(const std::string& schedstat) {
    std::ifstream in(schedstat);
    int64_t run_ns = 0, wait_ns = 0;
    in >> run_ns >> wait_ns;
    return wait_ns;
}

double thread_cpu_seconds(pthread_t t) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void pin_to_cpu(std::thread& t, int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(t.native_handle(), sizeof set, &set);
}

void keep_off_cpu(std::thread& t, int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    if (pthread_getaffinity_np(t.native_handle(), sizeof set, &set) != 0) return;
    CPU_CLR(cpu, &set);
    if (CPU_COUNT(&set) > 0) pthread_setaffinity_np(t.native_handle(), sizeof set, &set);
}

struct LoadResult {
    int nodes = 0;
    double target_per_s = 0, sent_per_s = 0, seconds = 0;
    uint64_t sent = 0, send_failed = 0;
    int64_t dropped = 0;
    double loop_cpu = 0, meters_cpu = 0;  // shares of one core
    double p50_ms = 0, p99_ms = 0;
    size_t latency_samples = 0;
    int64_t queue_peak = 0;  // the most bytes the socket held at one look (every 2 ms)
    size_t behind_peak = 0;  // the most datagrams the sender owed at one wake (it was kept from running)
    double wait_ms = 0, wait_peak_ms = 0;  // the loop thread's time waiting for its CPU: in all, in the worst 100 ms
    size_t clients_before = 0, clients_after = 0;
    uint64_t meter_bytes = 0;
    size_t held = 0;  // nodes in the hub's table once all had registered
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Sends the datagrams of `cycle` at `rate`, spread evenly, until `seconds` have passed; node 0's
// status carries the probe's sequence number.
void send_load(const std::vector<const Datagram*>& cycle, double rate, double seconds, uint16_t hub_port,
               uint16_t node_port, Probe& probe, LoadResult& result) {
    ks::UdpSocket tx;
    if (!tx.open_on("127.0.0.1", 0, false)) std::abort();
    tx.set_send_buffer(4 * 1024 * 1024);
    sockaddr_in to{};
    ks::make_ipv4_address("127.0.0.1", hub_port, to);
    constexpr size_t kChunk = 64;
    std::vector<mmsghdr> msgs(kChunk);
    std::vector<iovec> iov(kChunk);
    Datagram probe_datagram;
    uint16_t seq = 0;
    const auto total = static_cast<size_t>(rate * seconds);
    const auto max_burst = std::max<size_t>(1, static_cast<size_t>(rate * 0.002));
    const auto start = Clock::now();
    size_t k = 0;
    while (k < total) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // A sender kept from running catches up in steps of at most 2 ms of reports per wake:
        // nodes are separate machines and never all send a backlog at once.
        const size_t owed = std::min(total, static_cast<size_t>(elapsed * rate) + 1);
        result.behind_peak = std::max(result.behind_peak, owed - k);
        const size_t due = std::min(owed, k + max_burst);
        while (k < due) {
            size_t count = 0;
            while (count < kChunk && k + count < due) {
                const Datagram* d = cycle[(k + count) % cycle.size()];
                const bool is_probe = d == nullptr;
                if (is_probe) {
                    if (count > 0) break;  // the probe goes out alone, so its send time is its own
                    seq = static_cast<uint16_t>(seq % 32767 + 1);
                    probe_datagram = ks::encode_hub_status(node_status(0, node_port, seq));
                    probe.sent_ns[seq].store(now_ns());
                    d = &probe_datagram;
                }
                iov[count] = {const_cast<uint8_t*>(d->data()), d->size()};
                msgs[count] = {};
                msgs[count].msg_hdr.msg_name = &to;
                msgs[count].msg_hdr.msg_namelen = sizeof to;
                msgs[count].msg_hdr.msg_iov = &iov[count];
                msgs[count].msg_hdr.msg_iovlen = 1;
                ++count;
                if (is_probe) break;
            }
            const int n = ::sendmmsg(tx.sock, msgs.data(), static_cast<unsigned>(count), 0);
            if (n <= 0) {
                ++result.send_failed;
                ++k;
                continue;
            }
            result.sent += static_cast<uint64_t>(n);
            k += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.sent_per_s = static_cast<double>(result.sent) / result.seconds;
}

LoadResult run_load(int nodes, int clients, double seconds, int cpu) {
    LoadResult result;
    result.nodes = nodes;
    Hub hub;
    const uint16_t node_port = hub.sink.local_port();
    std::vector<NodeReports> reports;
    for (int n = 0; n < nodes; ++n) reports.push_back(node_reports(n, nodes, node_port));
    hub.register_all(reports);
    result.held = hub.inventory.size();
    const auto cycle = build_cycle(reports);
    result.target_per_s = static_cast<double>(cycle.size()) / (kTicksPerCycle * kTickSeconds);

    Probe probe;
    MeterClients meters(hub.ws, clients, &probe);
    result.clients_before = hub.ws.size("meters");
    const uint16_t hub_port = hub.sock.local_port();
    const int64_t drops_before = udp_socket_drops(hub_port);

    std::atomic<bool> running{true};
    std::atomic<pid_t> loop_tid{0};
    std::thread loop_thread([&] {
        loop_tid = ::gettid();
        ks::run_control_loop(*hub.loop, running);
    });
    std::thread meters_thread([&] { ks::run_meters_loop(hub.loop->meters, hub.ws, running); });
    pin_to_cpu(loop_thread, cpu);
    pin_to_cpu(meters_thread, cpu);
    const double loop_cpu0 = thread_cpu_seconds(loop_thread.native_handle());
    const double meters_cpu0 = thread_cpu_seconds(meters_thread.native_handle());

    std::atomic<bool> sending{true};
    std::thread sender([&] {
        send_load(cycle, result.target_per_s, seconds, hub_port, node_port, probe, result);
        sending = false;
    });
    keep_off_cpu(sender, cpu);
    run_first(sender);
    // How full the socket's buffer gets: a peak near its size before a drop means a stall of the
    // loop (or a burst), a low one that the loop keeps up.
    // The same for the loop thread's waits for its CPU (run-queue delay): long waits while the
    // buffer fills mean the thread was kept from running, not that it was slow.
    while (loop_tid.load() == 0) std::this_thread::yield();
    const std::string schedstat = "/proc/self/task/" + std::to_string(loop_tid.load()) + "/schedstat";
    std::vector<int64_t> waits;  // run-queue delay at each look, ns
    while (sending) {
        result.queue_peak = std::max(result.queue_peak, udp_socket_queued(hub_port));
        waits.push_back(run_queue_delay_ns(schedstat));
        if (waits.size() > 50)
            result.wait_peak_ms = std::max(result.wait_peak_ms, (waits.back() - waits[waits.size() - 51]) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!waits.empty()) result.wait_ms = (waits.back() - waits.front()) / 1e6;
    sender.join();
    // Let the loop take what is still queued, then stop it.
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (udp_socket_queued(hub_port) > 0 && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last meters pass
    result.loop_cpu = (thread_cpu_seconds(loop_thread.native_handle()) - loop_cpu0) / result.seconds;
    result.meters_cpu = (thread_cpu_seconds(meters_thread.native_handle()) - meters_cpu0) / result.seconds;
    running = false;
    loop_thread.join();
    meters_thread.join();
    result.dropped = udp_socket_drops(hub_port) - drops_before;
    result.clients_after = hub.ws.size("meters");
    result.meter_bytes = meters.bytes_read();
    const auto lat = meters.latencies();
    result.latency_samples = lat.size();
    result.p50_ms = percentile(lat, 0.50);
    result.p99_ms = percentile(lat, 0.99);
    (void)hub.granted_buffer;
    return result;
}

void print(const LoadResult& r) {
    std::printf(
        "nodes %5d  target %7.0f/s  sent %7.0f/s over %.1f s  kernel drops %lld  loop CPU %5.1f%%  meters CPU %5.1f%%  "
        "meters latency p50 %.1f ms p99 %.1f ms (%zu samples)  clients %zu -> %zu  meter bytes read %.1f MB  "
        "queue peak %.2f MB  sender behind by up to %zu  loop waited for CPU %.0f ms (worst 100 ms: %.0f ms)\n",
        r.nodes, r.target_per_s, r.sent_per_s, r.seconds, static_cast<long long>(r.dropped), 100 * r.loop_cpu,
        100 * r.meters_cpu, r.p50_ms, r.p99_ms, r.latency_samples, r.clients_before, r.clients_after,
        static_cast<double>(r.meter_bytes) / 1e6, static_cast<double>(r.queue_peak) / 1e6, r.behind_peak, r.wait_ms, r.wait_peak_ms);
    if (r.held < static_cast<size_t>(r.nodes))
        std::printf("NOT APPLIED: the node table took %zu of the %d nodes; their reports were ignored\n", r.held,
                    r.nodes);
    std::fflush(stdout);
}

int run_load_mode(double seconds, double probe_seconds, int cpu) {
    {
        Hub probe_hub;
        std::printf("UDP receive buffer granted: %d bytes (asked 8388608)\n", probe_hub.granted_buffer);
    }
    double load[3] = {0, 0, 0};
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        std::fclose(f);
    }
    const std::string placement = cpu < 0 ? "not pinned" : "pinned to CPU " + std::to_string(cpu);
    std::printf("machine: %u CPUs, load average %.2f %.2f %.2f; hub threads %s, nice %d\n",
                std::thread::hardware_concurrency(), load[0], load[1], load[2], placement.c_str(), ::nice(0));
    const LoadResult base = run_load(kBaseNodes, 10, seconds, cpu);
    print(base);
    const bool sender_kept_up_base = base.sent_per_s >= 0.97 * base.target_per_s;
    double headroom = base.dropped == 0 && sender_kept_up_base ? 1.0 : 0.0;
    const int largest = static_cast<int>(ks::HubInventory::kMaxNodes) / kBaseNodes;
    if (headroom > 0) {
        for (int multiple = 2; multiple <= largest; ++multiple) {
            const LoadResult r = run_load(kBaseNodes * multiple, 10, probe_seconds, cpu);
            print(r);
            if (r.held < static_cast<size_t>(r.nodes)) break;
            if (r.sent_per_s < 0.97 * r.target_per_s) {
                std::printf("the sender fell behind at %dx: headroom not probed further\n", multiple);
                break;
            }
            if (r.dropped != 0) break;
            headroom = multiple;
        }
    }
    std::printf("RESULT 1000 nodes, 10 clients (1 stalled), %.0f s: kernel drops %lld, loop CPU %.1f%% of one core, "
                "meters CPU %.1f%%, meters latency p50 %.1f ms p99 %.1f ms; headroom %.0fx the 1000-node load%s\n",
                base.seconds, static_cast<long long>(base.dropped), 100 * base.loop_cpu, 100 * base.meters_cpu,
                base.p50_ms, base.p99_ms, headroom,
                headroom >= largest ? " (the largest probed: the node table holds 4096 nodes)" : "");
    return base.dropped == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool load = false;
    double seconds = 30, probe_seconds = 10;
    int cpu = -1;
    bool pin = true;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--load") load = true;
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--probe-seconds" && i + 1 < argc) probe_seconds = std::atof(argv[++i]);
        else if (a == "--cpu" && i + 1 < argc) cpu = std::atoi(argv[++i]);
        else if (a == "--no-pin") pin = false;
        else rest.push_back(argv[i]);
    }
    if (load) {
        if (cpu < 0 && pin) {
            cpu_set_t set;
            if (sched_getaffinity(0, sizeof set, &set) == 0)
                for (int c = CPU_SETSIZE - 1; c >= 0; --c)
                    if (CPU_ISSET(c, &set)) {
                        cpu = c;
                        break;
                    }
        }
        return run_load_mode(seconds, probe_seconds, cpu);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
