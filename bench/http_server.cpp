// Requests per second of the HTTP server for a small JSON route, one connection per request (as
// every client of the system uses it), from one client thread and from several at once.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "common/net/http_server.h"

namespace {

uint16_t server_port() {
    static ks::HttpServer* server = [] {
        std::signal(SIGPIPE, SIG_IGN);
        auto* s = new ks::HttpServer;  // lives until the process ends
        ks::HttpServerLimits limits;
        limits.max_connections = 1024;
        s->set_limits(limits);
        s->route("/api/health", [](const ks::HttpRequest&) {
            return ks::HttpResponse{200, "application/json", "{\"ok\":true,\"role\":\"hub\",\"version\":\"0.1.0\"}", {}};
        });
        if (!s->start(0, "127.0.0.1")) std::abort();
        return s;
    }();
    return server->port();
}

// One whole exchange; false when the answer is not a 200.
bool one_request(uint16_t port, const std::string& req) {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(sock, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    std::string answer;
    char buf[1024];
    while (ok) {
        ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(sock);
    return ok && answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

void BM_HttpJsonRoute(benchmark::State& state) {
    const uint16_t port = server_port();
    const std::string req = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n";
    int64_t failed = 0;
    for (auto _ : state) {
        if (!one_request(port, req)) ++failed;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_HttpJsonRoute)->UseRealTime();
BENCHMARK(BM_HttpJsonRoute)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
