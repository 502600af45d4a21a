// A request as any client on the network may send it: its head, with the checks made on its
// headers, and the whole request as the server reads it (body by length or in chunks), once in one
// piece and once byte by byte, which must read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/net/http_request_reader.h"
#include "common/net/http_server.h"
#include "hub/ws_server.h"

namespace {

void same(bool equal) {
    if (!equal) std::abort();
}

void check_head(const std::string& head) {
    ks::HttpRequest req;
    ks::HttpResponse refusal;
    if (!ks::parse_request_head(head, req, &refusal)) {
        same(refusal.status == 400 || refusal.status == 431 || refusal.status == 505);
        return;
    }
    auto origin = req.headers.find("origin");
    auto host = req.headers.find("host");
    if (origin != req.headers.end())
        (void)ks::origin_allowed(origin->second, host == req.headers.end() ? std::string() : host->second);
    if (ks::ws_handshake_valid(req)) (void)ks::ws_compute_accept(req.headers.at("sec-websocket-key"));
}

bool upgrade_path(const std::string& path) { return path == "/ws/meters"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_head(std::string(bytes.substr(0, bytes.find("\r\n\r\n"))));

    ks::HttpRequestReader whole(upgrade_path);
    whole.add(bytes);
    ks::HttpRequestReader piecewise(upgrade_path);
    for (size_t i = 0; i < bytes.size(); ++i) piecewise.add(bytes.substr(i, 1));

    same(whole.status() == piecewise.status());
    if (whole.status() != ks::HttpRequestReader::Status::whole) return 0;
    same(whole.head_refused() == piecewise.head_refused());
    same(whole.refusal().has_value() == piecewise.refusal().has_value());
    if (whole.refusal()) {
        same(whole.refusal()->status == piecewise.refusal()->status);
        return 0;
    }
    same(whole.upgrade() == piecewise.upgrade());
    same(whole.read_exactly() == piecewise.read_exactly());
    same(whole.request().body.size() <= ks::HttpServer::kMaxBody);
    // The body is framed by the head alone, never by how the bytes arrived.
    same(whole.request().body == piecewise.request().body);
    return 0;
}
