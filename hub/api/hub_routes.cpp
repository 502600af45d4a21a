#include "hub/api/hub_routes.h"

#include <memory>

#include "hub/api/dashboard_routes.h"
#include "hub/api/route_handlers.h"
#include "hub/api/status_document.h"
#include "hub/hub_addresses.h"
#include "hub/hub_config.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"

namespace ks {

void register_hub_routes(HttpServer& server, const HubApi& api) {
    // In the program's fixed order.
    server.route("/", [web_dir = api.web_dir, builtin = api.builtin_dashboard](const HttpRequest&) {
        return dashboard_response(web_dir, builtin);
    });
    server.route("*", [web_dir = api.web_dir](const HttpRequest& req) { return web_file_response(web_dir, req.path); });
    server.route("/api/health", [uuid = api.hub_uuid, host = api.host](const HttpRequest&) {
        return health_response(uuid, host);
    });

    // The rest need the hub's objects; the status needs no control socket.
    const bool hub_objects = api.inventory != nullptr && api.config != nullptr && api.ha != nullptr;
    if (hub_objects && api.control != nullptr) {
        HubInventory& inventory = *api.inventory;
        HubConfig& config = *api.config;
        HubHA& ha = *api.ha;
        const UdpSocket& control = *api.control;
        server.route("POST", "/api/select_device", make_select_device_handler(control, inventory));
        server.route("POST", "/api/select_channel", make_select_channel_handler(ha, config, control, inventory));
        server.route("POST", "/api/mute", make_mute_handler(control, inventory));
        server.route("POST", "/api/label", make_label_handler(ha, config));
        server.route("POST", "/api/layout", make_layout_handler(ha, config));
        server.route("POST", "/api/promote", make_promote_handler(ha, config));
        server.route("POST", "/api/reap", make_reap_handler(inventory));
        if (api.midi_input != nullptr && api.midi_feedback != nullptr) {
            MidiInput& midi = *api.midi_input;
            server.route("GET", "/api/midi/ports", make_midi_ports_get_handler(midi, config));
            server.route("POST", "/api/midi/ports", make_midi_ports_post_handler(midi, config, *api.midi_feedback));
            server.route("GET", "/api/midi/bindings", make_midi_bindings_get_handler(config));
            server.route("POST", "/api/midi/bindings", make_midi_bindings_post_handler(config));
            server.route("GET", "/api/midi/ignore", make_midi_ignore_get_handler(config));
            server.route("POST", "/api/midi/ignore", make_midi_ignore_post_handler(config));
            server.route("POST", "/api/midi/bindings/by_trigger", make_midi_by_trigger_handler(config));
            server.route("DELETE", "/api/midi/bindings/by_trigger", make_midi_by_trigger_handler(config));
        }
        server.route("POST", "/api/restart", make_restart_handler(api.stop_hub));
        server.route("POST", "/api/gain", make_gain_handler(control, inventory));
        server.route("POST", "/api/input_gain", make_input_gain_handler(control, inventory));
        server.route("POST", "/api/input_mute", make_input_mute_handler(control, inventory));
        server.route("POST", "/api/input_pan", make_input_pan_handler(control, inventory));
        server.route("GET", "/api/config", make_config_get_handler(config));
        server.route("PUT", "/api/config", make_config_put_handler(ha, config, control, inventory));
        server.route("POST", "/api/effect_chain", make_effect_chain_handler(ha, config, control, inventory));
        server.route("POST", "/api/effect_node", make_effect_node_handler(ha, config, control, inventory));
        server.route("POST", "/api/floating_fx", make_floating_fx_handler(ha, config, control, inventory));
        // One handler for both methods: GET lists the takes its POSTs started.
        const HttpHandler record = make_record_handler(ha, inventory, control);
        server.route("GET", "/api/record", record);
        server.route("POST", "/api/record", record);
        for (const char* method : {"GET", "POST", "DELETE"}) {
            server.route(method, "/api/record_profiles", make_record_profiles_handler(ha, config));
            server.route(method, "/api/record_nodes", make_record_nodes_handler(ha, config));
        }
        server.route("GET", "/api/cleanup/preview", make_cleanup_preview_handler(inventory, config));
        server.route("POST", "/api/cleanup", make_cleanup_handler(ha, config, control, inventory));
        server.route("POST", "/api/fs", make_fs_proxy_handler(inventory));
        server.route("GET", "/api/export_bundle",
                     make_export_bundle_handler(api.host, api.hub_uuid, config, api.config_dir));
    }
    if (hub_objects) {
        // One document shared by every connection thread, rebuilt only when what it shows changed.
        auto status = std::make_shared<StatusCache>(api);
        server.route("/api/status", [status](const HttpRequest& req) {
            return HttpResponse{200, "application/json", status->document(this_machine_toward(req.peer_ip)), {}};
        });
    }
    if (api.ws != nullptr) server.route_upgrade("/ws/meters", make_meters_upgrade(*api.ws));
}

}  // namespace ks
