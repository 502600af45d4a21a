#include "hub/api/hub_routes.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "hub/hub_options.h"
#include "hub/ws_server.h"

namespace ks {

void register_hub_routes(HttpServer& server, const HubApi& api) {
    // In their fixed order. Dashboard delivery ("/" and "*") and the other API routes join here.
    server.route("/api/health", [uuid = api.hub_uuid, host = api.host](const HttpRequest&) {
        return health_response(uuid, host);
    });
    if (api.ws != nullptr) server.route_upgrade("/ws/meters", make_meters_upgrade(*api.ws));
}

HttpResponse health_response(const std::string& hub_uuid, const std::string& host) {
    nlohmann::json body = {{"host", host}, {"ok", true}, {"phase", "D"}, {"uuid", hub_uuid}, {"version", kHubVersion}};
    return HttpResponse{200, "application/json", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
}

HttpUpgradeHandler make_meters_upgrade(WsHub& ws) {
    return [&ws](const HttpRequest& req, int sock) {
        auto upgrade = req.headers.find("upgrade");
        auto key = req.headers.find("sec-websocket-key");
        if (upgrade == req.headers.end() || key == req.headers.end()) return false;
        std::string value = upgrade->second;
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (value.find("websocket") == std::string::npos) return false;
        if (!ws_write_handshake(sock, ws_compute_accept(key->second))) return false;
        // Once the handshake is out the socket cannot answer HTTP any more: when the hub is full
        // or stopping, the browser just sees the socket close.
        if (!ws.attach("meters", sock)) ::close(sock);
        return true;
    };
}

}  // namespace ks
