// Requests per second of the HTTP server for a small JSON route, one connection per request (as
// every client of the system uses it), from one client thread and from several at once.
//
// `bench_http_server --serve` instead serves the hub's "/api/health" answer and its dashboard
// document ("/") on 127.0.0.1 with the limits every server of the system has, prints "port N" and
// runs until its standard input ends; the script http_slow_clients.sh drives it.

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "bench/http_exchange.h"
#include "common/net/http_server.h"
#include "hub/api/hub_routes.h"
#include "hub/web/dashboard.h"

namespace {

const std::string kHubUuid = "0123abcd-ef01-4567-89ab-cdef01234567";

void route_health(ks::HttpServer& s) {
    s.route("/api/health", [](const ks::HttpRequest&) { return ks::health_response(kHubUuid, "bench"); });
}

uint16_t server_port() {
    static ks::HttpServer* server = [] {
        std::signal(SIGPIPE, SIG_IGN);
        auto* s = new ks::HttpServer;  // lives until the process ends
        ks::HttpServerLimits limits;
        limits.max_connections = 1024;
        s->set_limits(limits);
        route_health(*s);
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

// Serves with the limits every server of the system has until standard input ends.
int serve() {
    std::signal(SIGPIPE, SIG_IGN);
    ks::HttpServer server;
    route_health(server);
    server.route("/", [](const ks::HttpRequest&) {
        return ks::HttpResponse{200, "text/html; charset=utf-8", std::string(ks::builtin_dashboard()), {}};
    });
    if (!server.start(0, "127.0.0.1")) return 1;
    std::printf("port %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--serve") return serve();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
