#include "hub/api/hub_routes.h"

#include <memory>

#include "hub/api/api_conventions.h"
#include "hub/api/config_text.h"
#include "hub/api/dashboard_routes.h"
#include "hub/api/route_handlers.h"
#include "hub/api/status_document.h"
#include "hub/hub_addresses.h"
#include "hub/hub_config.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"

namespace ks {

namespace {

// A change (any method but GET) that waited too long for a hung hub is refused, whatever it is.
HttpHandler refusing_changes_that_waited_too_long(HttpHandler handler) {
    return [handler = std::move(handler)](const HttpRequest& req) {
        if (auto refusal = refuse_when_waited_too_long(req)) return *refusal;
        // Nor one that waits longer than what is left of that time behind the edits before it.
        const EditDeadline turn(std::chrono::milliseconds(kChangeWaitLimitMs - req.waited_ms));
        return handler(req);
    };
}

}  // namespace

std::vector<HubRoute> hub_routes(const HubApi& api) {
    // In the program's fixed order.
    std::vector<HubRoute> routes;
    auto route = [&routes](std::string method, std::string path, HttpHandler handler) {
        if (method != "" && method != "GET") handler = refusing_changes_that_waited_too_long(std::move(handler));
        routes.push_back({std::move(method), std::move(path), std::move(handler)});
    };
    route("", "/", [web_dir = api.web_dir, builtin = api.builtin_dashboard](const HttpRequest&) {
        return dashboard_response(web_dir, builtin);
    });
    route("", "*", [web_dir = api.web_dir](const HttpRequest& req) { return web_file_response(web_dir, req.path); });
    // The same for the process's life: written once.
    route("", "/api/health", [health = health_response(api.hub_uuid, api.host)](const HttpRequest&) { return health; });

    // The rest need the hub's objects; the status needs no control socket.
    const bool hub_objects = api.inventory != nullptr && api.config != nullptr && api.ha != nullptr;
    if (hub_objects && api.control != nullptr && api.level_order != nullptr) {
        HubInventory& inventory = *api.inventory;
        HubConfig& config = *api.config;
        HubHA& ha = *api.ha;
        const UdpSocket& control = *api.control;
        LevelEditOrder& order = *api.level_order;
        route("POST", "/api/select_device", make_select_device_handler(control, inventory));
        route("POST", "/api/select_channel", make_select_channel_handler(ha, config, control, inventory));
        route("POST", "/api/mute", make_mute_handler(ha, config, control, inventory, order));
        route("POST", "/api/label", make_label_handler(ha, config));
        route("POST", "/api/layout", make_layout_handler(ha, config));
        route("POST", "/api/promote", make_promote_handler(ha, config));
        route("POST", "/api/reap", make_reap_handler(inventory));
        if (api.midi_input != nullptr && api.midi_feedback != nullptr) {
            MidiInput& midi = *api.midi_input;
            route("GET", "/api/midi/ports", make_midi_ports_get_handler(midi, config));
            route("POST", "/api/midi/ports", make_midi_ports_post_handler(midi, config, *api.midi_feedback));
            route("GET", "/api/midi/bindings", make_midi_bindings_get_handler(config));
            route("POST", "/api/midi/bindings", make_midi_bindings_post_handler(config));
            route("GET", "/api/midi/ignore", make_midi_ignore_get_handler(config));
            route("POST", "/api/midi/ignore", make_midi_ignore_post_handler(config));
            route("POST", "/api/midi/bindings/by_trigger", make_midi_by_trigger_handler(config));
            route("DELETE", "/api/midi/bindings/by_trigger", make_midi_by_trigger_handler(config));
        }
        route("POST", "/api/restart", make_restart_handler(api.stop_hub));
        route("POST", "/api/gain", make_gain_handler(ha, config, control, inventory, order));
        route("POST", "/api/input_gain", make_input_gain_handler(ha, config, control, inventory, order));
        route("POST", "/api/input_mute", make_input_mute_handler(ha, config, control, inventory, order));
        route("POST", "/api/input_pan", make_input_pan_handler(ha, config, control, inventory, order));
        // One text of the configuration shared by every connection thread, written again only
        // when the store changed.
        auto config_text = std::make_shared<ConfigText>(config);
        route("GET", "/api/config", make_config_get_handler(config_text));
        route("PUT", "/api/config", make_config_put_handler(ha, config, config_text, control, inventory));
        route("POST", "/api/effect_chain", make_effect_chain_handler(ha, config, control, inventory));
        route("POST", "/api/effect_node", make_effect_node_handler(ha, config, control, inventory));
        route("POST", "/api/floating_fx", make_floating_fx_handler(ha, config, control, inventory));
        // One handler for both methods: GET lists the takes its POSTs started.
        const HttpHandler record = make_record_handler(ha, inventory, control);
        route("GET", "/api/record", record);
        route("POST", "/api/record", record);
        for (const char* method : {"GET", "POST", "DELETE"}) {
            route(method, "/api/record_profiles", make_record_profiles_handler(ha, config));
            route(method, "/api/record_nodes", make_record_nodes_handler(ha, config));
        }
        for (const char* method : {"GET", "DELETE"}) route(method, "/api/set_aside", make_set_aside_handler(config));
        route("GET", "/api/cleanup/preview", make_cleanup_preview_handler(inventory, config));
        route("POST", "/api/cleanup", make_cleanup_handler(ha, config, control, inventory));
        route("POST", "/api/fs", make_fs_proxy_handler(inventory));
        route("GET", "/api/export_bundle",
              make_export_bundle_handler(api.host, api.hub_uuid, config, api.config_dir));
    }
    if (hub_objects) {
        // One document shared by every connection thread, rebuilt only when what it shows changed.
        auto status = std::make_shared<StatusCache>(api);
        route("", "/api/status", [status](const HttpRequest& req) {
            // Room for the copy about to be written, when it is a large one (thousands of nodes).
            if (auto refusal = room_refusal(req, status->last_size(), "status too large to send")) return *refusal;
            return HttpResponse{200, "application/json", status->document(this_machine_toward(req.peer_ip)), {}};
        });
    }
    return routes;
}

void register_hub_routes(HttpServer& server, const HubApi& api) {
    for (HubRoute& r : hub_routes(api)) {
        if (r.method.empty()) server.route(r.path, std::move(r.handler));
        else server.route(r.method, r.path, std::move(r.handler));
    }
    if (api.ws != nullptr) server.route_upgrade("/ws/meters", make_meters_upgrade(*api.ws));
    // A configuration read from this hub, or a copy of it kept beside its file, goes back whole.
    server.allow_body("PUT", "/api/config", kMaxConfigDocumentBytes);
}

}  // namespace ks
