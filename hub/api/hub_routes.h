#pragma once
// The hub's HTTP routes: what its server answers, registered in one place so the program and the
// tests serve the same routes.
//
//   ks::HubApi api;
//   api.hub_uuid = hub_uuid;  api.host = host;  api.start_ns = ks::steady_now_ns();
//   api.ws = &ws_hub;  api.inventory = &inventory;  api.config = &config;  api.ha = &ha;
//   api.control = &control_socket;  api.level_order = &level_order;  api.config_dir = ks::config_dir();
//   api.stop_hub = [] { ks::g_running.store(false); };
//   api.web_dir = web_dir;  api.builtin_dashboard = ks::builtin_dashboard();
//   ks::HttpServer http;
//   ks::register_hub_routes(http, api);   // before http.start
//
// Routes are registered by method and exact path (HttpServer::route); a known path asked with
// another method answers 405 "method not allowed". The rules every JSON route shares are in
// hub/api/api_conventions.h.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/http_server.h"

namespace ks {

class HubConfig;
class HubHA;
class HubInventory;
class LevelEditOrder;
class MidiFeedback;
class MidiInput;
class UdpSocket;
class WsHub;

// What the routes serve from: the hub's long-lived objects, owned by the program. Every pointer
// must outlive the server's handlers (the server's stop returns only once none runs). A route
// whose objects are not given is not registered.
struct HubApi {
    std::string hub_uuid;
    std::string host;
    WsHub* ws = nullptr;
    HubInventory* inventory = nullptr;
    HubConfig* config = nullptr;  // the configuration file in use is its path()
    std::string config_dir;       // the configuration folder: identity files, the backup bundle's files
    std::string config_dir_notice;  // what the hub said of that folder as it started (ks::config_dir_notice)
    HubHA* ha = nullptr;
    const UdpSocket* control = nullptr;  // the control socket every push goes out from
    LevelEditOrder* level_order = nullptr;  // the order of level edits, shared with the MIDI controls
    MidiInput* midi_input = nullptr;
    const MidiFeedback* midi_feedback = nullptr;  // lights the pads of a port when it is activated
    int64_t start_ns = 0;  // steady clock at start, on the inventory's clock: the uptime counts from it
    // Stops the hub (the restart route calls it a moment after answering). Copied into a thread
    // that may outlive the server, so it must hold no reference to shorter-lived objects.
    std::function<void()> stop_hub;
    // The dashboard: the web folder (ends in a separator) and the document built into the program.
    std::string web_dir;
    std::string_view builtin_dashboard;
};

// One route of the hub: its method ("" for any), its exact path ("*": every path without a route of
// its own) and its handler.
struct HubRoute {
    std::string method;
    std::string path;
    HttpHandler handler;
};

// Every route of the hub in the program's order of registration, the meters upgrade aside.
std::vector<HubRoute> hub_routes(const HubApi& api);

// Registers every route of `hub_routes` and the meters upgrade (when the WebSocket hub is given).
void register_hub_routes(HttpServer& server, const HubApi& api);

// "/api/health": the liveness answer, for every method.
HttpResponse health_response(const std::string& hub_uuid, const std::string& host);

// Takes a WebSocket upgrade (see `ws_handshake_valid`; 400 otherwise), writes the handshake and
// hands the socket to the hub's "meters" topic; 503 before the handshake when the topic is full.
HttpUpgradeHandler make_meters_upgrade(WsHub& ws);

// "/api/status": the whole state the dashboard shows, as one compact JSON document, for a viewer
// on this machine. Needs the inventory, the configuration store and the election state. The route
// itself keeps the document between requests (StatusCache, status_document.h).
std::string status_document(const HubApi& api);

}  // namespace ks
