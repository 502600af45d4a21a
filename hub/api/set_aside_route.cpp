// "/api/set_aside": the configuration this hub kept beside its file as it gave way to another
// hub's (HubConfig::last_set_aside), for the pages of both hubs. GET serves the copy as the file
// holds it, to be imported on the leader; DELETE {"at": <its time>} says the operator has seen to
// it (imported it, or let it be): it is no longer shown once the configuration file no longer
// records it (500 when that can not be written), and the copy's file stays. Both are served in
// every standing: the copy is this hub's own, whoever leads.
#include <filesystem>

#include "hub/api/api_conventions.h"
#include "hub/api/route_handlers.h"
#include "hub/config_file.h"
#include "hub/hub_config.h"

namespace ks {

namespace {

constexpr const char* kNoneShown = "no configuration kept aside is shown on this hub";

HttpResponse serve_copy(const HttpRequest& req, const HubConfig& config) {
    const std::optional<HubConfig::SetAside> kept = config.last_set_aside();
    if (!kept) return error_answer(404, kNoneShown);
    // Room for the copy before it is read (by the file's size), and for what was read.
    std::error_code unknown;
    const uintmax_t size = std::filesystem::file_size(kept->file, unknown);
    if (!unknown)
        if (auto refusal = room_refusal(req, size, "copy too large to send")) return *refusal;
    config_file::ReadResult copy = config_file::read_whole(kept->file);
    if (copy.status != config_file::ReadStatus::ok)
        return error_answer(500, "the copy " + kept->file + " can not be read" +
                                     (copy.error.empty() ? std::string() : ": " + copy.error));
    if (auto refusal = room_refusal(req, copy.text.size(), "copy too large to send")) return *refusal;
    return HttpResponse{200, "application/json", std::move(copy.text), {}};
}

HttpResponse dismiss_copy(const HttpRequest& req, HubConfig& config) {
    ParsedBody body = parse_json_body(req);
    if (body.error) return *body.error;
    const Member<int64_t> at = integer_member(body.value, "at");
    if (!at.ok()) return error_answer(400, "\"at\" must be an integer: the time the status names the copy by");
    const std::optional<HubConfig::SetAside> kept = config.last_set_aside();
    if (!kept) return error_answer(404, kNoneShown);
    switch (config.dismiss_set_aside(at.value)) {
        case HubConfig::Dismissal::dismissed: return json_answer(200, {{"dismissed", kept->file}});
        case HubConfig::Dismissal::unsaved: {
            const auto failure = config.save_failure();
            return error_answer(500, "the copy is still named: its record in the configuration file could not be "
                                     "written" + (failure ? " (" + failure->why + ")" : std::string()));
        }
        case HubConfig::Dismissal::not_shown: break;
    }
    // A copy kept since the page looked is another: it stays until the operator sees to it too.
    return error_answer(409, "the copy shown now was kept at " + std::to_string(kept->at) + ", not at " +
                                 std::to_string(at.value));
}

}  // namespace

HttpHandler make_set_aside_handler(HubConfig& config) {
    return [&config](const HttpRequest& req) {
        return req.method == "DELETE" ? dismiss_copy(req, config) : serve_copy(req, config);
    };
}

}  // namespace ks
