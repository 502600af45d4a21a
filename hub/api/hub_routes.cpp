#include "hub/api/hub_routes.h"

#include "hub/api/route_handlers.h"

namespace ks {

void register_hub_routes(HttpServer& server, const HubApi& api) {
    // In the program's fixed order. Dashboard delivery ("/" and "*") and the routes still to come
    // (configuration, recording, effects, clean-up, MIDI, folder proxy, backup) join here.
    server.route("/api/health", [uuid = api.hub_uuid, host = api.host](const HttpRequest&) {
        return health_response(uuid, host);
    });

    const bool hub_objects = api.inventory != nullptr && api.config != nullptr && api.ha != nullptr;
    const bool pushes = hub_objects && api.control != nullptr;
    if (pushes) {
        const UdpSocket& control = *api.control;
        HubInventory& inventory = *api.inventory;
        server.route("POST", "/api/select_device", make_select_device_handler(control, inventory));
        server.route("POST", "/api/mute", make_mute_handler(control, inventory));
    }
    if (hub_objects) {
        server.route("POST", "/api/promote", make_promote_handler(*api.ha, *api.config));
        server.route("POST", "/api/reap", make_reap_handler(*api.inventory));
        server.route("POST", "/api/restart", make_restart_handler(api.stop_hub));
    }
    if (pushes) {
        const UdpSocket& control = *api.control;
        HubInventory& inventory = *api.inventory;
        server.route("POST", "/api/gain", make_gain_handler(control, inventory));
        server.route("POST", "/api/input_gain", make_input_gain_handler(control, inventory));
        server.route("POST", "/api/input_mute", make_input_mute_handler(control, inventory));
        server.route("POST", "/api/input_pan", make_input_pan_handler(control, inventory));
    }
    if (hub_objects) {
        server.route("/api/status", [api](const HttpRequest&) {
            return HttpResponse{200, "application/json", status_document(api), {}};
        });
    }
    if (api.ws != nullptr) server.route_upgrade("/ws/meters", make_meters_upgrade(*api.ws));
}

}  // namespace ks
