// How an HTTP server answers a person while strangers hold slow connections: a crowd of
// connections from several loopback addresses sends request heads one byte at a time (and
// connects again when dropped), while another address asks "/api/health" every 50 ms and loads
// the dashboard ("/") every tenth time. Prints the share of health answers that are 200 within
// 100 ms, the answer times, the dashboard loads, and the most threads and descriptors the server
// process had meanwhile.
//
//   bench_http_slow_clients PORT PID [slow connections (500)] [addresses (5)] [seconds (20)]
//
// bench/http_slow_clients.sh starts the server (`bench_http_server --serve`) and runs this beside
// it, both pinned to two cores, in a loopback-only network namespace.

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/slow_clients.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kProbeAddress = "127.0.0.100";

size_t entries(const std::string& dir) {
    size_t n = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

struct Answer {
    int status = 0;  // 0: no answer
    bool whole = false;
    double ms = 0;
};

// One request from the probe address, timed from connect to the server's close.
Answer ask(uint16_t port, const std::string& path) {
    const auto t0 = Clock::now();
    Answer a;
    int sock = ks::test::connect_local_from(kProbeAddress, port);
    if (sock >= 0) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(sock, req.data(), req.size(), MSG_NOSIGNAL);
        std::string raw;
        char buf[65536];
        for (ssize_t n; (n = ::recv(sock, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
        ::close(sock);
        if (raw.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(raw.c_str() + 9);
        const size_t end = raw.find("\r\n\r\n");
        const size_t cl = raw.find("Content-Length: ");
        if (end != std::string::npos && cl != std::string::npos)
            a.whole = raw.size() - end - 4 == std::strtoull(raw.c_str() + cl + 16, nullptr, 10);
    }
    a.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return a;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT PID [slow (500)] [addresses (5)] [seconds (20)]\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const std::string proc = std::string("/proc/") + argv[2];
    const size_t slow = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 500;
    const size_t addresses = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 5;
    const int seconds = argc > 5 ? std::atoi(argv[5]) : 20;

    std::atomic<bool> sampling{true};
    size_t max_threads = 0, max_fds = 0;
    std::thread sampler([&] {
        while (sampling.load()) {
            max_threads = std::max(max_threads, entries(proc + "/task"));
            max_fds = std::max(max_fds, entries(proc + "/fd"));
            std::this_thread::sleep_for(100ms);
        }
    });

    ks::test::SlowClients crowd(port, slow, addresses, 1000ms);
    // The crowd is in once every connection is open (or the server will not take more).
    const auto settle_end = Clock::now() + 5s;
    while (Clock::now() < settle_end && crowd.counts().open < slow) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(2s);  // every connection has sent its first bytes

    std::vector<double> health_ms, dashboard_ms;
    size_t health_ok = 0, health_fast = 0, dashboards_whole = 0, probes = 0;
    std::map<int, size_t> other_status;  // status (0: none) -> count
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    for (auto next = Clock::now(); Clock::now() < end; next += 50ms) {
        std::this_thread::sleep_until(next);
        ++probes;
        if (probes % 10 == 0) {
            Answer d = ask(port, "/");
            dashboard_ms.push_back(d.ms);
            dashboards_whole += d.status == 200 && d.whole;
            continue;
        }
        Answer h = ask(port, "/api/health");
        health_ms.push_back(h.ms);
        health_ok += h.status == 200;
        health_fast += h.status == 200 && h.ms <= 100.0;
        if (h.status != 200) ++other_status[h.status];
    }
    const ks::test::SlowClients::Counts c = crowd.counts();
    sampling = false;
    sampler.join();

    const double n = static_cast<double>(health_ms.size());
    std::printf("slow crowd: %zu connections from %zu addresses, 1 byte/s each; open at the end %zu; "
                "connects %zu, closed by the server %zu, refused %zu\n",
                slow, addresses, c.open, c.connects, c.closed, c.answered);
    std::printf("health probes: %zu; 200 within 100 ms: %.1f%%; 200 at all: %.1f%%; "
                "time p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                health_ms.size(), 100.0 * static_cast<double>(health_fast) / n,
                100.0 * static_cast<double>(health_ok) / n, percentile(health_ms, 50), percentile(health_ms, 99),
                percentile(health_ms, 100));
    if (!other_status.empty()) {
        std::printf("  other answers:");
        for (const auto& [status, count] : other_status) std::printf(" %zu x %d", count, status);
        std::printf("\n");
    }
    std::printf("dashboard loads: %zu of %zu whole; time p50 %.2f ms, max %.2f ms\n", dashboards_whole,
                dashboard_ms.size(), percentile(dashboard_ms, 50), percentile(dashboard_ms, 100));
    std::printf("server process: at most %zu threads, %zu descriptors\n", max_threads, max_fds);
    return 0;
}
