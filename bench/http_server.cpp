// Requests per second of the HTTP server for a small JSON route, one connection per request (as
// every client of the system uses it), from one client thread and from several at once.

#include <benchmark/benchmark.h>

#include <csignal>
#include <string>

#include "bench/http_exchange.h"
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

void BM_HttpJsonRoute(benchmark::State& state) {
    const uint16_t port = server_port();
    const std::string req = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n";
    int64_t failed = 0;
    for (auto _ : state) {
        if (!ks::bench::is_ok(ks::bench::http_exchange(port, req))) ++failed;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_HttpJsonRoute)->UseRealTime();
BENCHMARK(BM_HttpJsonRoute)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
