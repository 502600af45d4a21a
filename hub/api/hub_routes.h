#pragma once
// The hub's HTTP routes: what its server answers, registered in one place so the program and the
// tests serve the same routes.
//
//   ks::HubApi api{hub_uuid, host, &ws_hub};
//   ks::HttpServer http;
//   ks::register_hub_routes(http, api);   // before http.start
//
// Routes are registered by method and exact path (HttpServer::route); a known path asked with
// another method answers 405 {"error":"method not allowed"}.

#include <string>

#include "common/net/http_server.h"

namespace ks {

class WsHub;

// What the routes serve from. Every pointer must outlive the server's handlers (the server's
// stop returns only once none runs).
struct HubApi {
    std::string hub_uuid;
    std::string host;
    WsHub* ws = nullptr;
};

// "/api/health" (any method) and the "/ws/meters" upgrade.
void register_hub_routes(HttpServer& server, const HubApi& api);

// "/api/health": the liveness answer, for every method.
HttpResponse health_response(const std::string& hub_uuid, const std::string& host);

// Takes a WebSocket upgrade ("upgrade" containing "websocket", any case, and a
// "sec-websocket-key"), writes the handshake and hands the socket to the hub's "meters" topic.
HttpUpgradeHandler make_meters_upgrade(WsHub& ws);

}  // namespace ks
