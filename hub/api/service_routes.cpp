// The small service routes: liveness and the meters WebSocket upgrade.
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "hub/api/api_conventions.h"
#include "hub/api/hub_routes.h"
#include "hub/hub_options.h"
#include "hub/ws_server.h"

namespace ks {

HttpResponse health_response(const std::string& hub_uuid, const std::string& host) {
    return json_answer(200, {{"host", host}, {"ok", true}, {"phase", "D"}, {"uuid", hub_uuid}, {"version", kHubVersion}});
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
