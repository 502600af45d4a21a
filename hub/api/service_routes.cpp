// The small service routes: liveness, restart, reap, promotion, and the meters WebSocket upgrade.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "hub/api/api_conventions.h"
#include "hub/api/hub_routes.h"
#include "hub/api/route_handlers.h"
#include "hub/hub_config.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"
#include "hub/hub_options.h"
#include "hub/hub_promote.h"
#include "hub/ws_server.h"

namespace ks {

namespace {

constexpr auto kRestartDelay = std::chrono::milliseconds(250);

// A client over the cap hears so before the handshake, while the socket still speaks HTTP.
void refuse_busy(int sock) {
    const std::string answer = serialize_response(HttpResponse{503, "text/plain", "too many meter clients", {}});
    (void)::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(sock, SHUT_WR);
    ::close(sock);
}

}  // namespace

HttpResponse health_response(const std::string& hub_uuid, const std::string& host) {
    // The process id lets a launcher tell the hub it started from another one on the same port.
    return json_answer(200, {{"host", host},
                             {"ok", true},
                             {"phase", "D"},
                             {"pid", ::getpid()},
                             {"uuid", hub_uuid},
                             {"version", kHubVersion}});
}

HttpHandler make_restart_handler(std::function<void()> stop_hub) {
    return [stop_hub = std::move(stop_hub)](const HttpRequest&) {
        // Detached: the answer goes out first, and the stop may come while the server shuts down.
        std::thread([stop_hub] {
            std::this_thread::sleep_for(kRestartDelay);
            std::fprintf(stderr, "[hub] restart requested via /api/restart\n");
            if (stop_hub) stop_hub();
        }).detach();
        return json_answer(202, {{"note", "shutting down; rerun ks_hub to restart"}, {"ok", true}});
    };
}

HttpHandler make_reap_handler(HubInventory& inventory) {
    return [&inventory](const HttpRequest&) {
        const size_t removed = inventory.reap();
        return json_answer(200, {{"ok", true}, {"removed", removed}});
    };
}

// Makes this hub the operator's pinned leader: its generation jumps above every hub it knows, so
// the others rank it first and take its configuration.
HttpHandler make_promote_handler(HubHA& ha, HubConfig& config) {
    return [&ha, &config](const HttpRequest&) {
        // A pin made before the other hubs are heard would be dated below theirs and lead nothing.
        if (auto refusal = refuse_while_starting(ha)) return *refusal;
        const PromoteResult r = promote_hub(ha, config);
        // The pin lives in the file: a restart before it is there would lose it.
        if (auto refusal = commit_refusal(r.commit)) return *refusal;
        return json_answer(200, {{"new_config_gen", r.new_config_gen}, {"ok", true}, {"peer_max", r.peer_max},
                                 {"preferred", true}});
    };
}

HttpUpgradeHandler make_meters_upgrade(WsHub& ws) {
    return [&ws](const HttpRequest& req, int sock) {
        if (!ws_handshake_valid(req)) return false;
        if (!ws.has_room("meters", req.peer_ip)) {
            refuse_busy(sock);
            return true;
        }
        if (!ws_write_handshake(sock, ws_compute_accept(req.headers.at("sec-websocket-key")))) return false;
        // Only a hub that filled up or stopped since the check above gets here; the socket cannot
        // answer HTTP any more, so the browser just sees it close.
        if (!ws.attach("meters", sock, req.peer_ip)) ::close(sock);
        return true;
    };
}

}  // namespace ks
