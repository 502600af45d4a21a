// The whole configuration as one document: read by the dashboard for editing and export, written
// back after bulk edits and imports. A write goes through the store's merge, is saved, and then
// every receiver is sent its new assignment and chains, so one request brings every node along.
#include <string>

#include "hub/api/api_conventions.h"
#include "hub/api/route_handlers.h"
#include "hub/hub_chain_push.h"
#include "hub/hub_config.h"
#include "hub/hub_push.h"

namespace ks {

HttpHandler make_config_get_handler(const HubConfig& config) {
    return [&config](const HttpRequest&) { return json_answer(200, config.to_json()); };
}

HttpHandler make_config_put_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                    const HubInventory& inventory) {
    return [&ha, &config, &control, &inventory](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::config)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        std::string message;
        if (!config.from_json(body.value, &message)) return error_answer(400, message);
        // Nodes are told only what the file holds: after a failed save the new configuration
        // stays in memory, and the next successful save of any change writes it out.
        if (!config.save()) return error_answer(500, "failed to write config to disk");
        push_assignments_to_all(control, config, inventory);
        if (auto unsent = unsent_chains_answer(push_all_effect_chains(control, config, inventory))) return *unsent;
        return json_answer(200, config.to_json());
    };
}

}  // namespace ks
