// A request body (or, for the web folder's route, a path) as any client on the network may send it
// to one of the hub's routes, handled by the real handler of an in-process hub that holds one of
// everything; then, when the request changed something, the status document and the
// configuration, which show whatever it stored. Every JSON answer must be JSON.
//
// The first byte picks the route (in the order of hub_routes, the restart route left out), the
// second whether this hub leads or stands by; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_hub.h"
#include "fuzz/fuzz_input.h"

namespace {

using ks::fuzz::require;

void require_json(const ks::HttpResponse& r) {
    require(r.status >= 200 && r.status <= 599);
    if (r.content_type == "application/json") require(nlohmann::json::accept(r.body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ks::fuzz::FuzzInput in(data, size);
    const uint8_t pick = in.byte();
    ks::fuzz::FuzzHub hub(in.byte() % 2 == 1);
    std::erase_if(hub.routes, [](const ks::HubRoute& r) { return r.path == "/api/restart"; });
    const ks::HubRoute& route = hub.routes[pick % hub.routes.size()];

    const std::string rest(in.rest());
    const bool any_path = route.path == "*";
    const ks::HttpRequest req =
        ks::fuzz::FuzzHub::request(route.method.empty() ? "GET" : route.method, any_path ? rest : route.path, rest);
    const ks::HttpResponse answer = route.handler(req);
    require_json(answer);
    // What a request was refused for, or only read, changed nothing to show.
    if (answer.status / 100 != 2 || req.method == "GET") return 0;
    require_json(hub.call("GET", "/api/status"));
    require_json(hub.call("GET", "/api/config"));
    return 0;
}
