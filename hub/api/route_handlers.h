#pragma once
// The handlers behind register_hub_routes, one maker per route. Each handler holds plain
// references to the hub's long-lived objects and owns nothing; the method test is done by the
// server (each is registered for its methods only).

#include <functional>

#include "common/net/http_server.h"

namespace ks {

class HubConfig;
class HubHA;
class HubInventory;

// Service routes.
HttpHandler make_restart_handler(std::function<void()> stop_hub);  // POST
HttpHandler make_reap_handler(HubInventory& inventory);            // POST
HttpHandler make_promote_handler(HubHA& ha, HubConfig& config);    // POST

}  // namespace ks
