// A request head as any client on the network may send it, with the checks made on its headers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/net/http_server.h"
#include "hub/ws_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string head(reinterpret_cast<const char*>(data), size);
    ks::HttpRequest req;
    if (!ks::parse_request_head(head, req)) return 0;
    auto origin = req.headers.find("origin");
    auto host = req.headers.find("host");
    if (origin != req.headers.end())
        (void)ks::origin_allowed(origin->second, host == req.headers.end() ? std::string() : host->second);
    if (ks::ws_handshake_valid(req)) (void)ks::ws_compute_accept(req.headers.at("sec-websocket-key"));
    return 0;
}
