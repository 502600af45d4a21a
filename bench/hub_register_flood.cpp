// A real ks_hub flooded with registers under ever new UUIDs, as anyone on the network can send
// them: the hub's resident memory before and after, and the time "/api/status" takes while the
// flood goes on.
//
//   tests/netns_run.sh build-test/bin/bench_hub_register_flood [--registers N] [--hub PATH]
//
// Run it inside a loopback-only network namespace (the hub announces itself by mDNS; its fixed
// ports 4465 and 4466 are free there). The hub runs from a copy in a temporary folder with an
// identity and configuration of its own. The flood goes out in bursts of 500 datagrams with a
// 25 ms pause between them (about 20,000 a second), while a thread asks for "/api/status" every
// 50 ms on a connection of its own. Printed: registers sent, nodes the hub then lists, resident
// memory (VmRSS) before, at the end of the flood and 2 s later, and the status answers' count,
// median, 99th percentile and longest time with their largest size.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_exchange.h"
#include "common/net/udp_socket.h"
#include "common/proc/process.h"
#include "common/wire/hub_messages.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kUdpPort = 4465;
constexpr uint16_t kHttpPort = 4466;

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

std::string status_request() { return "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"; }

struct StatusTimes {
    std::vector<double> ms;
    size_t largest = 0;
    size_t failed = 0;
};

// Asks for the status every 50 ms until `stop`.
void poll_status(const std::atomic<bool>& stop, StatusTimes& out) {
    while (!stop.load()) {
        const auto t0 = Clock::now();
        const std::string answer = ks::bench::http_exchange(kHttpPort, status_request());
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (ks::bench::is_ok(answer)) {
            out.ms.push_back(ms);
            out.largest = std::max(out.largest, answer.size());
        } else {
            ++out.failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void flood(int registers) {
    ks::UdpSocket sock;
    sock.open(0, false);
    sockaddr_in hub{};
    ks::make_ipv4_address("127.0.0.1", kUdpPort, hub);
    ks::KSHubRegisterBody reg;
    reg.role = 0;
    reg.hostname = "flood";
    reg.name = "flood";
    reg.node_port = 4464;
    for (int i = 0; i < registers; ++i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-0000000f100d", i);
        reg.uuid = uuid;
        const auto datagram = ks::encode_hub_register(reg);
        sock.send_to(hub, datagram.data(), datagram.size());
        if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int registers = 50000;
    std::string hub_program = (fs::path(argv[0]).parent_path() / "ks_hub").string();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--registers") registers = std::atoi(argv[i + 1]);
        else if (option == "--hub") hub_program = argv[i + 1];
    }
    if (std::getenv("KS_IN_NETNS") == nullptr)
        std::fprintf(stderr, "warning: not inside tests/netns_run.sh; the hub will announce itself on this network\n");

    const fs::path dir = fs::temp_directory_path() / ("ks_flood_" + std::to_string(::getpid()));
    fs::create_directories(dir / "config");
    fs::copy_file(hub_program, dir / "ks_hub", fs::copy_options::overwrite_existing);
    ks::ProcessOptions options;
    options.cwd = dir.string();
    ks::Process hub({(dir / "ks_hub").string(), "--udp-port", std::to_string(kUdpPort), "--http-port",
                     std::to_string(kHttpPort), "--config", (dir / "config/kestrune_hub.json").string()},
                    options);
    if (!hub.wait_for_text("Hub running.")) {
        std::fprintf(stderr, "the hub did not start:\n%s\n", hub.err().c_str());
        return 1;
    }
    ks::bench::listed_nodes(kHttpPort);  // the first answer's allocations belong to the baseline
    const long before = rss_kib(hub.pid());

    std::atomic<bool> stop{false};
    StatusTimes times;
    std::thread poller([&] { poll_status(stop, times); });
    const auto t0 = Clock::now();
    flood(registers);
    const double flood_s = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    poller.join();
    const long at_end = rss_kib(hub.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long later = rss_kib(hub.pid());
    const size_t nodes = ks::bench::listed_nodes(kHttpPort);

    std::printf("registers sent        %d in %.2f s\n", registers, flood_s);
    std::printf("nodes listed          %zu\n", nodes);
    std::printf("VmRSS before          %ld KiB\n", before);
    std::printf("VmRSS after the flood %ld KiB (+%.1f MiB), 2 s later %ld KiB (+%.1f MiB)\n", at_end,
                (at_end - before) / 1024.0, later, (later - before) / 1024.0);
    std::printf("/api/status           %zu answers (%zu failed), median %.1f ms, p99 %.1f ms, longest %.1f ms, "
                "largest %zu bytes\n",
                times.ms.size(), times.failed, percentile(times.ms, 0.5), percentile(times.ms, 0.99),
                times.ms.empty() ? 0.0 : *std::max_element(times.ms.begin(), times.ms.end()), times.largest);
    std::istringstream err(hub.err());
    for (std::string line; std::getline(err, line);)
        if (line.find("node table") != std::string::npos) std::printf("hub said: %s\n", line.c_str());

    hub.send_signal(SIGTERM);
    hub.wait(std::chrono::seconds(30));
    fs::remove_all(dir);
    return 0;
}
