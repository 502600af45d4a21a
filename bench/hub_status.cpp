// The status document the dashboard polls once a second per open browser, with 50, 100 and 1000
// nodes in the inventory: its size; the time to answer it when nothing changed since the last
// request (the kept document with fresh ages), when a node reported meanwhile (the nodes written
// again) and when the configuration changed too (everything written again); and whole HTTP
// requests per second for it with 100 nodes (one connection per request, as browsers use the hub).
// The real hub program beside nginx, with nodes reporting to it, is bench/http_vs_nginx.sh.

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/http_exchange.h"
#include "common/base/kept_heap.h"
#include "common/net/http_server.h"
#include "effects/effect_chain.h"
#include "hub/api/hub_routes.h"
#include "hub/api/status_document.h"
#include "hub/hub_config.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"

namespace {

std::string node_uuid(int role, int i) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", role == 0 ? 0x5e5e5e5e : 0x7a7a7a7a, i);
    return text;
}

ks::KSHubStatusBody streaming_status(const std::string& uuid, int role, uint16_t peak) {
    ks::KSHubStatusBody status;
    status.uuid = uuid;
    status.role = static_cast<uint8_t>(role);
    status.state = 2;
    status.gain = 0x4000;
    status.sample_rate = 48000;
    status.channels = 2;
    status.peak_l = peak;
    status.peak_r = 23456;
    status.packets_rx = 123456789;
    status.free_disk_bytes = 987654321000;
    return status;
}

std::string node_ip(int i) { return "10.0.0." + std::to_string(i % 250 + 1); }

// A hub as real nodes of this system fill it: half senders (one input device, two channels),
// half receivers (one output device, playing the one sender their route names); one node in ten
// labelled, one route in ten with a three-node effect chain. At 50 nodes its document is about
// the size of a real hub's with 25 ks_sender and 25 ks_receiver processes so routed (41 KB).
struct Studio {
    ks::HubInventory inventory;
    ks::HubConfig config;
    ks::HubHA ha{"0f0f0f0f-1111-4222-8333-444444444444"};
    ks::HubApi api;

    explicit Studio(int nodes) {
        ks::EffectChain chain;
        std::string error;
        ks::parse_effect_chain(nlohmann::json::parse(R"([
            {"node_id":"gain1","type":"gain","gain_db":-3},
            {"node_id":"comp1","type":"compressor","threshold_db":-18,"ratio":3},
            {"node_id":"eq1","type":"parametric_eq"}])"),
                               chain, error);
        const int senders = nodes / 2;
        for (int i = 0; i < nodes; ++i) {
            const int role = i < senders ? 0 : 1;
            const std::string uuid = node_uuid(role, i);
            ks::KSHubRegisterBody reg;
            reg.role = static_cast<uint8_t>(role);
            reg.uuid = uuid;
            reg.hostname = "studio-pc-" + std::to_string(i % 20);
            reg.name = (role == 0 ? "Input " : "Output ") + std::to_string(i);
            reg.node_port = 4464;
            reg.aac_available = i % 3 == 0;
            inventory.upsert_register(reg, node_ip(i), 40000);
            inventory.update_status(streaming_status(uuid, role, 12345), node_ip(i), 40000);
            if (i % 10 == 0) config.set_label(uuid, "Label of node " + std::to_string(i));

            if (role == 0) {
                inventory.update_devices(uuid, {{"USB Audio Device", 2, true}}, 0);
                inventory.update_channels(uuid, {{0, "L", 0.25f, false}, {1, "R", 0.5f, false}});
            } else {
                inventory.update_devices(uuid, {{"Speakers (USB Audio Device)", 2, true}}, 0);
                const std::string plays = node_uuid(0, i % senders);
                inventory.update_sources(uuid, {{plays, 0x4000, false, 0.3f, 0.6f, 0, 0x8000}});
                ks::Route route;
                route.receiver_uuid = uuid;
                route.primary_sender_uuid = plays;
                if (i % 10 == 0) route.effect_chains[route.primary_sender_uuid] = chain;
                config.put_route(route);
            }
        }
        api.hub_uuid = "0f0f0f0f-1111-4222-8333-444444444444";
        api.host = "studio";
        api.inventory = &inventory;
        api.config = &config;
        api.ha = &ha;
        api.start_ns = inventory.now_ns();
    }

    // One node's next status report, as arrive all the time.
    void report(uint16_t n) { inventory.update_status(streaming_status(node_uuid(0, 0), 0, n), node_ip(0), 40000); }
};

Studio& studio(int nodes) {
    static std::map<int, std::unique_ptr<Studio>> built;  // kept for the process's life
    auto& s = built[nodes];
    if (!s) s = std::make_unique<Studio>(nodes);
    return *s;
}

enum class Change { none, node, configuration };

void BM_Status(benchmark::State& state, Change change) {
    Studio& s = studio(static_cast<int>(state.range(0)));
    ks::StatusCache status(s.api);
    size_t bytes = status.document().size();
    uint16_t n = 0;
    for (auto _ : state) {
        if (change != Change::none) s.report(++n);
        if (change == Change::configuration) s.config.set_layout("canvas", n, 0);
        std::string body = status.document();
        bytes = body.size();
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["doc_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK_CAPTURE(BM_Status, unchanged, Change::none)->Arg(50)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Status, node_reported, Change::node)->Arg(50)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Status, configuration_changed, Change::configuration)
    ->Arg(50)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void serve_status(ks::HttpServer& http, int nodes) {
    ks::HttpServerLimits limits;
    limits.max_connections = 1024;  // as many as the load tool opens
    http.set_limits(limits);
    ks::register_hub_routes(http, studio(nodes).api);
}

uint16_t status_server_port() {
    static ks::HttpServer* server = [] {
        std::signal(SIGPIPE, SIG_IGN);
        auto* http = new ks::HttpServer;  // lives until the process ends
        serve_status(*http, 100);
        if (!http->start(0, "127.0.0.1")) std::abort();
        return http;
    }();
    return server->port();
}

void BM_StatusOverHttp(benchmark::State& state) {
    const uint16_t port = status_server_port();
    const std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n";
    int64_t failed = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string answer = ks::bench::http_exchange(port, req);
        if (!ks::bench::is_ok(answer)) ++failed;
        bytes = answer.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_StatusOverHttp)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusOverHttp)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    ks::keep_heap_for_large_answers();  // as the hub program does
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
