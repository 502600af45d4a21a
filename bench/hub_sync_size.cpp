// Size of the leader's configuration sync against the number of receivers and of effect chains
// per receiver, and the largest set-up that still fits one datagram.
//
// Each receiver has a route as the dashboard makes them: a primary and two further senders, one
// channel tap, a label and a canvas position for itself and its sender, the last known names,
// and N chains of three effects (gain, compressor, parametric EQ). Before the timings the program
// prints, for each N, the largest number of receivers whose sync still fits and its size.
// BM_SyncBuild times what the leader does each time it sends: the document, its compact text and
// the datagram. Counters: json_bytes, fits (1 when the datagram could be built).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/wire/hub_peer_messages.h"
#include "hub/hub_config.h"

namespace {

std::string uuid(unsigned kind, int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", kind, i);
    return buf;
}

ks::EffectChain three_effects(int seed) {
    ks::EffectChain chain;
    std::string error;
    const std::string id = std::to_string(seed);
    const nlohmann::json nodes = nlohmann::json::array(
        {{{"node_id", "gain-" + id}, {"type", "gain"}, {"gain_db", -3.5}},
         {{"node_id", "comp-" + id}, {"type", "compressor"}},
         {{"node_id", "eq-" + id}, {"type", "parametric_eq"}}});
    ks::parse_effect_chain(nodes, chain, error);
    chain.materialize_array_edges();
    return chain;
}

void add_receiver(ks::HubConfig& config, int i, int chains) {
    const std::string receiver = uuid(0xaaaaaaaa, i);
    ks::Route route;
    route.receiver_uuid = receiver;
    route.receiver_name = "Receiver " + std::to_string(i);
    route.primary_sender_uuid = uuid(0xbbbbbbbb, i);
    route.fallback_sender_uuids = {uuid(0xbbbbbbbb, i + 100000), uuid(0xbbbbbbbb, i + 200000)};
    route.taps.push_back({uuid(0xbbbbbbbb, i + 300000), 2, 1});
    for (int c = 0; c < chains; ++c)
        route.effect_chains[route.primary_sender_uuid + "#" + std::to_string(c)] = three_effects(i * 100 + c);
    config.put_route(route);
    config.set_label(receiver, "Stage " + std::to_string(i));
    config.set_label(route.primary_sender_uuid, "Mic " + std::to_string(i));
    config.set_layout(receiver, 100.0 + i, 200.5);
    config.set_layout(route.primary_sender_uuid, 20.25, 40.0 + i);
    config.touch_last_known_name(receiver, "receiver-host-" + std::to_string(i));
    config.touch_last_known_name(route.primary_sender_uuid, "sender-host-" + std::to_string(i));
}

std::string sync_json(const ks::HubConfig& config) {
    return config.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool fits(const std::string& json) {
    ks::KSHubSyncBody sync;
    sync.uuid = uuid(0x11111111, 0);
    sync.config_gen = 1;
    sync.json = json;
    return !ks::encode_hub_sync(sync).empty();
}

void print_limits() {
    std::printf("sync size: largest set-up that fits one datagram (JSON limit 65427 bytes)\n");
    std::printf("%8s %10s %12s %14s\n", "chains", "receivers", "json_bytes", "bytes/receiver");
    for (int chains : {0, 1, 2, 4, 8}) {
        ks::HubConfig config;
        int last_fit = 0;
        size_t last_size = sync_json(config).size();
        for (int i = 1;; ++i) {
            add_receiver(config, i, chains);
            const std::string json = sync_json(config);
            if (!fits(json)) break;
            last_fit = i;
            last_size = json.size();
        }
        std::printf("%8d %10d %12zu %14zu\n", chains, last_fit, last_size, last_fit == 0 ? 0 : last_size / last_fit);
    }
    std::fflush(stdout);
}

void BM_SyncBuild(benchmark::State& state) {
    const int receivers = static_cast<int>(state.range(0));
    const int chains = static_cast<int>(state.range(1));
    ks::HubConfig config;
    for (int i = 1; i <= receivers; ++i) add_receiver(config, i, chains);
    size_t bytes = 0;
    bool fit = false;
    for (auto _ : state) {
        const std::string json = sync_json(config);
        fit = fits(json);
        bytes = json.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
    state.counters["fits"] = fit ? 1 : 0;
}

BENCHMARK(BM_SyncBuild)
    ->ArgsProduct({{1, 8, 32, 64, 128, 256}, {0, 1, 4}})
    ->ArgNames({"receivers", "chains"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    print_limits();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
