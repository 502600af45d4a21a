#include "hub/hub_meters.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include <unistd.h>

#include "hub/hub_inventory.h"
#include "hub/ws_server.h"

namespace ks {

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

void run_inventory_reaper(HubInventory& inventory, const std::atomic<bool>& running) {
    for (;;) {
        for (int i = 0; i < 10 && running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        inventory.reap();
        if (!running.load()) return;
    }
}

}  // namespace ks
