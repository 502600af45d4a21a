// "/api/fs": the dashboard's folder picker browses the machine that records, through the hub. One
// request is relayed to the node's folder browser over a fresh TCP connection. The node's address
// is the one its own reports come from (the inventory's, which a datagram from elsewhere does not
// move), never one named by the request; and only an answer in the folder browser's own shapes
// (a listing, a made folder, an error) is relayed, anything else becomes one fixed error. So the
// route reaches nothing but a node's address, and hands back nothing but a folder browser's
// answer. Every step is bounded (connect, each send and receive, the whole exchange and the
// answer's size): a node that is slow or silent never holds the connection thread for longer
// than the deadline, and only a few exchanges hold threads at once.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base/utf8_text.h"
#include "common/net/http_client.h"
#include "hub/api/api_conventions.h"
#include "hub/api/route_handlers.h"
#include "hub/hub_inventory.h"
#include "hub/json_nesting.h"

namespace ks {

namespace {

const char* const kUnreachable = "node unreachable";
const char* const kNotABrowser = "node answer is not a folder browser's";

using ordered_json = nlohmann::ordered_json;

bool has_exactly(const ordered_json& j, std::initializer_list<const char*> keys) {
    if (!j.is_object() || j.size() != keys.size()) return false;
    for (const char* key : keys)
        if (!j.contains(key)) return false;
    return true;
}

bool is_folder_entry(const ordered_json& e) {
    return has_exactly(e, {"name", "path", "is_dir"}) && e["name"].is_string() && e["path"].is_string() &&
           e["is_dir"].is_boolean();
}

// The folder browser's answers: a listing, a folder made, or an error.
bool is_folder_browser_answer(const ordered_json& j) {
    if (has_exactly(j, {"error"})) return j["error"].is_string();
    if (has_exactly(j, {"ok", "path"})) return j["ok"] == true && j["path"].is_string();
    if (!has_exactly(j, {"path", "parent", "writable", "free_bytes", "entries"})) return false;
    if (!j["path"].is_string() || !j["parent"].is_string() || !j["writable"].is_boolean() ||
        !j["free_bytes"].is_number_unsigned() || !j["entries"].is_array())
        return false;
    return std::all_of(j["entries"].begin(), j["entries"].end(), is_folder_entry);
}

std::string node_request(const std::string& endpoint, const std::string& ip, const std::string& payload) {
    return "PUT " + endpoint + " HTTP/1.1\r\nHost: " + ip +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
           "\r\nConnection: close\r\n\r\n" + payload;
}

HttpResponse relay(const HttpRequest& req, const EndpointRecord& node, const std::string& endpoint,
                   const std::string& path, const FsProxyLimits& limits) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(node.fs_port);
    if (node.ip.empty() || ::inet_pton(AF_INET, node.ip.c_str(), &to.sin_addr) != 1)
        return error_answer(502, kUnreachable);
    // Room for the node's answer as it arrives and its cleaned copy, before either is made.
    if (auto refusal = room_refusal(req, 2 * limits.max_body, "node answer too large to read")) return *refusal;
    const std::string payload = compact_json({{"path", path}});
    return fs_node_answer(http_exchange(to, node_request(endpoint, node.ip, payload), limits), &req);
}

// The exchanges under way, counted while one lasts.
class ExchangeSlot {
public:
    explicit ExchangeSlot(std::atomic<size_t>& under_way)
        : under_way_(under_way), taken_(under_way.fetch_add(1) < kFsExchangesAtOnce) {}
    ~ExchangeSlot() { under_way_.fetch_sub(1); }
    ExchangeSlot(const ExchangeSlot&) = delete;
    ExchangeSlot& operator=(const ExchangeSlot&) = delete;
    bool taken() const { return taken_; }

private:
    std::atomic<size_t>& under_way_;
    const bool taken_;
};

HttpResponse browsing_busy_answer() {
    return busy_answer("the hub is browsing folders for " + std::to_string(kFsExchangesAtOnce) +
                       " requests already; try again");
}

}  // namespace

HttpResponse fs_node_answer(const HttpClientAnswer& answer, const HttpRequest* for_request) {
    using Outcome = HttpClientAnswer::Outcome;
    if (answer.outcome == Outcome::too_large) return error_answer(502, "node answer too large");
    if (answer.outcome != Outcome::ok || answer.body.empty()) return error_answer(502, kUnreachable);
    if (answer.status != 200) return error_answer(502, kNotABrowser);
    std::string text = clean_utf8(answer.body);
    // Measured before it is read, as a request's body is: a node's answer of a mebibyte could
    // parse to thirty, and eight exchanges run at once.
    const JsonTextMeasure measure = measure_json_text(text);
    if (measure.depth > static_cast<size_t>(kMaxJsonNesting)) return error_answer(502, kNotABrowser);
    if (for_request != nullptr) {
        // Beside the answer as it came and its cleaned copy, which is then the answer.
        const uint64_t room = measure.parsed_bytes + answer.body.size() + text.size();
        if (auto refusal = room_refusal(*for_request, room, "node answer too large to read")) return *refusal;
    }
    const ordered_json body = ordered_json::parse(text, nullptr, false);
    if (body.is_discarded() || !is_folder_browser_answer(body)) return error_answer(502, kNotABrowser);
    return HttpResponse{200, "application/json", std::move(text), {}};
}

HttpHandler make_fs_proxy_handler(const HubInventory& inventory, FsProxyLimits limits) {
    auto under_way = std::make_shared<std::atomic<size_t>>(0);
    return [&inventory, limits, under_way](const HttpRequest& req) {
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        if (!body.value.is_object()) return error_answer(400, "expected a JSON object");
        const auto target = string_member(body.value, "target_uuid");
        const auto op = string_member(body.value, "op");
        const auto path = string_member(body.value, "path");
        for (auto [member, key] : {std::pair{&target, "target_uuid"}, std::pair{&op, "op"}, std::pair{&path, "path"}})
            if (auto refusal = wrong_type_refusal(*member, key, "a string")) return *refusal;
        if (target.or_default("").empty()) return error_answer(400, "missing target_uuid");
        std::string target_uuid = target.value;
        if (auto refusal = node_uuid_refusal(target_uuid, "target_uuid")) return *refusal;

        EndpointRecord node;
        if (!inventory.find(target_uuid, &node)) return error_answer(404, "endpoint not found");
        if (node.fs_port == 0) return error_answer(409, "node has not named its folder browser");
        const std::string endpoint = op.or_default("") == "mkdir" ? "/fs/mkdir" : "/fs/list";
        const ExchangeSlot slot(*under_way);
        if (!slot.taken()) return browsing_busy_answer();
        return relay(req, node, endpoint, path.or_default(""), limits);
    };
}

}  // namespace ks
