// Every route the hub registers meets the edit gate as its kind says: an edit (a change of what
// the leader's configuration keeps, or a take) is refused with 503 and a retry hint while the hub
// has just started and does not know yet which hub leads, and with 409 once another hub leads; a
// promotion waits for the hub to know who leads, and is how a standby takes the lead; the rest
// (reads, this hub's own MIDI set-up, node pushes that keep nothing, the hub's own service) answer
// in every standing alike. A route the table does not name fails the test: each new route has to
// say which kind it is.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "hub/api/api_conventions.h"
#include "hub/api/hub_routes.h"
#include "tests/hub/api/fixture/api_hub.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

enum class Kind {
    edit,     // 503 while starting, 409 on a standby
    promote,  // 503 while starting, served on a standby
    any,      // the same answer in every standing
};

const std::map<std::pair<std::string, std::string>, Kind>& kinds() {
    static const std::map<std::pair<std::string, std::string>, Kind> table = {
        {{"", "/"}, Kind::any},
        {{"", "*"}, Kind::any},
        {{"", "/api/health"}, Kind::any},
        {{"", "/api/status"}, Kind::any},
        {{"POST", "/api/select_device"}, Kind::any},  // the node keeps its device itself
        {{"POST", "/api/select_channel"}, Kind::edit},
        {{"POST", "/api/mute"}, Kind::edit},
        {{"POST", "/api/label"}, Kind::edit},
        {{"POST", "/api/layout"}, Kind::edit},
        {{"POST", "/api/promote"}, Kind::promote},
        {{"POST", "/api/reap"}, Kind::any},  // the inventory, not the configuration
        {{"GET", "/api/midi/ports"}, Kind::any},
        // This hub's own MIDI set-up: no leader's configuration replaces it.
        {{"POST", "/api/midi/ports"}, Kind::any},
        {{"GET", "/api/midi/bindings"}, Kind::any},
        {{"POST", "/api/midi/bindings"}, Kind::any},
        {{"GET", "/api/midi/ignore"}, Kind::any},
        {{"POST", "/api/midi/ignore"}, Kind::any},
        {{"POST", "/api/midi/bindings/by_trigger"}, Kind::any},
        {{"DELETE", "/api/midi/bindings/by_trigger"}, Kind::any},
        {{"POST", "/api/restart"}, Kind::any},
        {{"POST", "/api/gain"}, Kind::edit},
        {{"POST", "/api/input_gain"}, Kind::edit},
        {{"POST", "/api/input_mute"}, Kind::edit},
        {{"POST", "/api/input_pan"}, Kind::edit},
        {{"GET", "/api/config"}, Kind::any},
        {{"PUT", "/api/config"}, Kind::edit},
        {{"POST", "/api/effect_chain"}, Kind::edit},
        {{"POST", "/api/effect_node"}, Kind::edit},
        {{"POST", "/api/floating_fx"}, Kind::edit},
        {{"GET", "/api/record"}, Kind::any},
        {{"POST", "/api/record"}, Kind::edit},
        {{"GET", "/api/record_profiles"}, Kind::any},
        {{"POST", "/api/record_profiles"}, Kind::edit},
        {{"DELETE", "/api/record_profiles"}, Kind::edit},
        {{"GET", "/api/record_nodes"}, Kind::any},
        {{"POST", "/api/record_nodes"}, Kind::edit},
        {{"DELETE", "/api/record_nodes"}, Kind::edit},
        // The copy this hub kept aside is its own, whoever leads.
        {{"GET", "/api/set_aside"}, Kind::any},
        {{"DELETE", "/api/set_aside"}, Kind::any},
        {{"GET", "/api/cleanup/preview"}, Kind::any},
        {{"POST", "/api/cleanup"}, Kind::edit},
        {{"POST", "/api/fs"}, Kind::any},  // relayed to a node's folder browser
        {{"GET", "/api/export_bundle"}, Kind::any},
    };
    return table;
}

// The answer of one route's handler to an empty object, called as the server calls it.
HttpResponse ask(const HubRoute& route) {
    HttpRequest request;
    request.method = route.method.empty() ? "GET" : route.method;
    request.path = route.path == "*" ? "/no_such_file" : route.path;
    request.body = "{}";
    request.peer_ip = "127.0.0.1";
    return route.handler(request);
}

// (The restart route would stop the hub a moment after it answers: the fixture only counts that.)
TEST(EditGate, EveryRouteMeetsTheGateAsItsKindSays) {
    ApiHub starting(ApiHub::just_started);
    ApiHub standby(ApiHub::just_started);
    standby.make_standby();
    ApiHub leading;
    const std::vector<HubRoute> routes = hub_routes(starting.api);
    const std::vector<HubRoute> standby_routes = hub_routes(standby.api);
    const std::vector<HubRoute> leading_routes = hub_routes(leading.api);
    ASSERT_EQ(routes.size(), standby_routes.size());
    ASSERT_EQ(routes.size(), leading_routes.size());

    std::set<std::pair<std::string, std::string>> seen;
    std::optional<size_t> promote;
    for (size_t i = 0; i < routes.size(); ++i) {
        const std::pair<std::string, std::string> key{routes[i].method, routes[i].path};
        const std::string name = (key.first.empty() ? "any method" : key.first) + " " + key.second;
        seen.insert(key);
        auto kind = kinds().find(key);
        if (kind == kinds().end()) {
            ADD_FAILURE() << name << " is not in the table: say how it meets the edit gate";
            continue;
        }
        const HttpResponse s = ask(routes[i]);
        if (kind->second == Kind::promote) {
            promote = i;  // asked of the standby last: it leads from then on
            EXPECT_EQ(s.status, 503) << name << ": " << s.body;
            continue;
        }
        const HttpResponse b = ask(standby_routes[i]);
        const HttpResponse l = ask(leading_routes[i]);
        switch (kind->second) {
            case Kind::edit: {
                EXPECT_EQ(s.status, 503) << name << ": " << s.body;
                EXPECT_EQ(s.content_type, "application/json") << name;
                const json error = json::parse(s.body, nullptr, false);
                EXPECT_TRUE(error.is_object() && error.size() == 1 && error.contains("error")) << name << ": " << s.body;
                EXPECT_EQ(s.headers.count("Retry-After") ? s.headers.at("Retry-After") : "", "1") << name;
                EXPECT_EQ(b.status, 409) << name << " on a standby: " << b.body;
                EXPECT_NE(l.status, 503) << name << " on the leader: " << l.body;
                EXPECT_NE(l.status, 409) << name << " on the leader: " << l.body;
                break;
            }
            case Kind::promote:
                break;
            case Kind::any:
                EXPECT_NE(s.status, 503) << name << ": " << s.body;
                EXPECT_NE(b.status, 409) << name << " on a standby: " << b.body;
                EXPECT_EQ(s.status, l.status) << name << ": " << s.body << " / " << l.body;
                break;
        }
    }
    for (const auto& [key, kind] : kinds())
        EXPECT_TRUE(seen.count(key) != 0) << key.first << " " << key.second << " is no route of the hub";
    EXPECT_EQ(starting.config.generation(), 1u) << "a refused edit changed the store";
    EXPECT_EQ(standby.config.generation(), 1u) << "a refused edit changed the store";

    // A standby takes the lead by a promotion (once it has listened as long as a hub does at its
    // start, which this one has not yet), once the leader has let go: until then it takes no edit.
    ASSERT_TRUE(promote.has_value());
    EXPECT_EQ(ask(standby_routes[*promote]).status, 200);
    standby.ha_now_ns = 3600'000'000'000;
    EXPECT_EQ(standby.ha.standing(), HubHA::Standing::taking_over);
    for (size_t i = 0; i < routes.size(); ++i) {
        if (kinds().at({routes[i].method, routes[i].path}) != Kind::edit) continue;
        const HttpResponse t = ask(standby_routes[i]);
        EXPECT_EQ(t.status, 503) << routes[i].method << " " << routes[i].path << " while taking over: " << t.body;
        EXPECT_EQ(t.headers.count("Retry-After") ? t.headers.at("Retry-After") : "", "1") << routes[i].path;
    }
    sockaddr_in leader{};
    ASSERT_TRUE(make_ipv4_address("127.0.0.9", 4465, leader));
    ASSERT_TRUE(standby.ha.note_peer(ApiHub::kLeaderUuid, false, 200, leader, false));  // it let go
    EXPECT_EQ(standby.ha.standing(), HubHA::Standing::leading);
}

// A change (any method but GET) that waited for the hub longer than kChangeWaitLimitMs (the hub
// hung with it in its connection) is refused, whatever it is, and changes nothing; a read is
// answered however long it waited, and a change that waited no longer than that is taken.
TEST(EditGate, AChangeThatWaitedTooLongForTheHubIsRefused) {
    ApiHub leading;
    const std::vector<HubRoute> routes = hub_routes(leading.api);
    auto ask_after = [](const HubRoute& route, int64_t waited_ms) {
        HttpRequest request;
        request.method = route.method.empty() ? "GET" : route.method;
        request.path = route.path == "*" ? "/no_such_file" : route.path;
        request.body = "{}";
        request.peer_ip = "127.0.0.1";
        request.waited_ms = waited_ms;
        return route.handler(request);
    };
    const std::string refusal = R"({"error":"this change waited 5 s for the hub, which did not answer meanwhile; not taken"})";
    for (const HubRoute& route : routes) {
        const std::string name = (route.method.empty() ? "any method" : route.method) + " " + route.path;
        const HttpResponse late = ask_after(route, kChangeWaitLimitMs + 1);
        if (route.method.empty() || route.method == "GET") {
            EXPECT_NE(late.body, refusal) << name;
            continue;
        }
        EXPECT_EQ(late.status, 503) << name;
        EXPECT_EQ(late.body, refusal) << name;
        EXPECT_EQ(late.headers.count("Retry-After"), 0u) << name << ": sent again, it is taken";
    }
    EXPECT_EQ(leading.config.generation(), 1u) << "a change that waited too long changed the store";
    EXPECT_EQ(leading.stop_requests(), 0);
    for (const HubRoute& route : routes)
        EXPECT_NE(ask_after(route, kChangeWaitLimitMs).body, refusal) << route.method << " " << route.path;
}

// Over the server: the refusal's head as a browser reads it, also across origins.
TEST(EditGate, TheStartingRefusalOverHttp) {
    ApiHub hub(ApiHub::just_started);
    const ApiReply r = hub.request("POST", "/api/label", R"({"uuid":"cccccccc-0000-4000-8000-000000000001","name":"x"})",
                                   "Origin: http://192.168.1.20:4466\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r.body, R"({"error":"this hub does not know yet which hub leads (it has just started, or was held up); try again"})");
    EXPECT_TRUE(r.raw.has_line("Retry-After: 1")) << r.raw.raw;
    EXPECT_TRUE(r.raw.has_line("Access-Control-Expose-Headers: Retry-After")) << r.raw.raw;
    EXPECT_EQ(hub.status()["hub"]["ha"]["role"], "starting");
    hub.make_standby();
    EXPECT_EQ(hub.status()["hub"]["ha"]["role"], "standby");
    EXPECT_EQ(hub.post("/api/label", "{}").status, 409);
}

}  // namespace
}  // namespace ks::test
