#pragma once
// The pieces of the hub's live state that its program wires together: the "/ws/meters" upgrade
// route, and the inventory reaper's thread body.

#include <atomic>

#include "common/net/http_server.h"

namespace ks {

class HubInventory;
class WsHub;

// Takes a WebSocket upgrade ("upgrade" containing "websocket", any case, and a
// "sec-websocket-key"), writes the handshake and hands the socket to the hub's "meters" topic.
HttpUpgradeHandler make_meters_upgrade(WsHub& ws);

// Reaps silent nodes every second until `running` is cleared (once more on the way out).
void run_inventory_reaper(HubInventory& inventory, const std::atomic<bool>& running);

}  // namespace ks
