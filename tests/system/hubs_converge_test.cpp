// Two hubs on two machines of one LAN (network namespaces joined as in the other two-hub tests),
// each the other's --peer; a real receiver on A naming both hubs, real senders on both machines,
// all on the virtual devices. What the receiver applies, as it reports it (receivers[] of the
// leader's /api/status: muted, gain, state, each source's gain, pan and mute), must come to what
// the hub that leads holds (its /api/config: routes, node_levels), whatever path a change took:
//   - a split: every UDP datagram into B dropped, B takes A for failed, leads, and takes a mute,
//     a level and a route removal. Once B hears again and one hub leads, the receiver applies what
//     A holds within 10 s and keeps doing so; the copy of B's configuration set aside and imported
//     on A is applied within 3 s;
//   - a pinned hub killed, an edit made on the other while it was away, the pinned hub started
//     again: it leads with that edit, and the receiver plays it within 15 s of its start;
//   - every kind of level imported on the leader (PUT /api/config), and then taken away again:
//     the receiver's own gain and mute, each source's gain, pan and mute in its mix, a sender's
//     gain and mute, each applied within 3 s, past the nodes' first half minute, when they
//     register every 30 s only;
//   - a hub that hears neither the other hub nor anything it sends (a firewall drops it), and
//     leads alone with an empty configuration, while the nodes' reports reach it: the nodes that
//     follow the show's leader keep playing what it holds; once that hub stands by, the receiver
//     of its own machine (reporting to it on loopback, as the launcher starts it) plays its route
//     within 3 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_virtual.h"
#include "tests/support/network_namespace.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/timer_lateness.h"
#include "tests/system/program_folder.h"
#include "tests/system/readme_firewall.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::test::Process;
using Clock = std::chrono::steady_clock;
using ks::test::watch_until;

const std::string kHubA = "a0000000-0000-4000-8000-00000000c0a1";
const std::string kHubB = "b0000000-0000-4000-8000-00000000c0a2";
// The receiver and sender of machine A, the sender and the receiver of machine B.
const std::string kRoom = "2ece1e00-0000-4000-8000-00000000c0a1";
const std::string kStage = "5e4de700-0000-4000-8000-00000000c0a1";
const std::string kBooth = "5e4de700-0000-4000-8000-00000000c0a2";
const std::string kLoft = "2ece1e00-0000-4000-8000-00000000c0a2";

// A node registers every 2 s during its first 30 s, every 30 s after (HubReporterTiming): a level
// that reaches it only with a register reaches it late past this.
constexpr auto kNodesFastPhase = 31s;

// One machine of the LAN: a folder with its programs, a hub on the ports the README gives, the
// nodes started there, each run in the machine's namespace.
class Station {
public:
    Station(const ks::test::Lan& lan, int index) : network_(lan.side(index)), ip_(lan.ip(index)), folder_(dir_) {
        for (const char* program : {"ks_hub", "ks_sender", "ks_receiver"}) folder_.program(program);
    }
    ~Station() {
        for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) {
            if ((*it)->poll()) continue;
            (*it)->send_signal(SIGTERM);
            (*it)->wait(60s);
        }
    }

    // Its hub, with `peer` ("ip") as its --peer.
    void start_hub(const std::string& uuid, const std::string& peer) {
        folder_.identity("hub", uuid);
        std::vector<std::string> argv = ks::test::hub_command(dir_.file("bin/ks_hub"), dir_);
        argv.insert(argv.end(), {"--peer", peer + ":4465"});
        hub_ = &start(argv);
    }
    // Its hub killed, as a machine that loses its power; its folder stays, to start it again in.
    void kill_hub() {
        hub_->send_signal(SIGKILL);
        hub_->wait(60s);
    }
    // A node program ("ks_receiver") with its identity `uuid` under `id`, reporting to `hubs`.
    void start_node(const std::string& program, const std::string& id, const std::string& uuid,
                    const std::string& hubs) {
        const bool sender = program == "ks_sender";
        folder_.identity((sender ? "sender." : "receiver.") + id, uuid);
        start({dir_.file("bin/" + program), "--hub", hubs, "--id", id, "--device",
               sender ? ks::kTestTone2Name : ks::kNullOutputName})
            .close_stdin();
    }

    ks::test::RawReply http(const std::string& method, const std::string& path, const std::string& body = "") const {
        ks::test::RawReply reply;
        network_.run_inside([&] { reply = ks::test::exchange(4466, ks::test::request(method, path, body)); });
        return reply;
    }
    bool answers_ok(const std::string& method, const std::string& path, const json& body) const {
        return http(method, path, body.dump()).status_line == "HTTP/1.1 200 OK";
    }
    json get(const std::string& path) const { return json::parse(http("GET", path).body, nullptr, false); }
    std::string role() const {
        const json status = get("/api/status");
        return status.is_object() ? status["hub"]["ha"].value("role", "") : "";
    }
    // Every UDP datagram into this machine dropped (`from`: only those from that address and
    // port), until end_drop.
    bool drop_udp(const std::string& from = "") const {
        const std::string rule = from.empty() ? "meta l4proto udp drop"
                                              : "ip saddr " + from.substr(0, from.find(':')) + " udp sport " +
                                                    from.substr(from.find(':') + 1) + " drop";
        return ks::test::shell_on(network_, "nft -f - <<'EOF'\ntable inet ks_split {\n  chain input {\n"
                                            "    type filter hook input priority filter - 1; policy accept;\n    " +
                                                rule + "\n  }\n}\nEOF");
    }
    bool end_drop() const { return ks::test::shell_on(network_, "nft delete table inet ks_split"); }

    const std::string& ip() const { return ip_; }
    // What its programs said on standard error.
    std::string said() const {
        std::string text;
        for (const auto& p : programs_) text += "---- " + p->err();
        return text;
    }

private:
    Process& start(const std::vector<std::string>& argv) {
        network_.run_inside([&] { programs_.push_back(std::make_unique<Process>(argv, ks::test::on_virtual_devices(dir_))); });
        return *programs_.back();
    }

    const ks::test::NetworkNamespace& network_;
    const std::string ip_;
    ks::test::TempDir dir_;
    ks::test::ProgramFolder folder_;
    std::vector<std::unique_ptr<Process>> programs_;
    Process* hub_ = nullptr;  // the last hub started, one of programs_
};

json entry_of(const json& list, const char* key, const std::string& uuid) {
    if (list.is_array())
        for (const json& e : list)
            if (e.value(key, "") == uuid) return e;
    return nullptr;
}

// What a held level of `held` (a node_levels entry, or one of its sources) comes to, against what
// `shown` (a status entry) says the node applies: the first difference, or empty.
std::string level_difference(const json& shown, const json& held, const std::string& what) {
    const json levels = held.is_object() ? held : json::object();
    const std::vector<std::pair<const char*, double>> numbers = {{"gain", 1.0}, {"pan", 0.0}};
    for (const auto& [key, fallback] : numbers) {
        if (!shown.contains(key)) continue;  // a node's own level has no pan
        const double got = shown.value(key, fallback), want = levels.value(key, fallback);
        if (std::fabs(got - want) > 1e-3)
            return what + " " + key + " " + std::to_string(got) + ", the leader holds " + std::to_string(want);
    }
    if (shown.value("muted", false) != levels.value("muted", false))
        return what + (shown.value("muted", false) ? " is muted" : " is not muted") + ", the leader holds otherwise";
    return {};
}

// Whether the node `uuid` of `kind` ("receivers", "senders") applies what the hub `leader` holds:
// its own levels, each source's levels, and for a receiver whether it plays (a route naming a
// sender) or is idle (none). The first difference, or empty.
std::string applies_what_is_held(const Station& leader, const char* kind, const std::string& uuid) {
    const json config = leader.get("/api/config"), status = leader.get("/api/status");
    if (!config.is_object() || !status.is_object()) return "the leader does not answer";
    const json node = entry_of(status.value(kind, json::array()), "uuid", uuid);
    if (!node.is_object()) return "the leader does not list " + uuid;
    const json held = config.value("node_levels", json::object()).value(uuid, json::object());
    if (std::string why = level_difference(node, held, uuid); !why.empty()) return why;
    if (std::string(kind) != "receivers") return {};
    for (const json& source : node.value("sources", json::array())) {
        const std::string sender = source.value("source_uuid", "");
        if (std::string why = level_difference(source, held.value("sources", json::object()).value(sender, json::object()),
                                               uuid + "'s source " + sender);
            !why.empty())
            return why;
    }
    const json route = entry_of(config.value("routes", json::array()), "receiver_uuid", uuid);
    const bool routed = route.is_object() && !route.value("primary_sender_uuid", "").empty();
    const std::string state = node.value("state", "");
    if (routed && state != "streaming") return uuid + " is " + state + ", the leader holds a route for it";
    if (!routed && state != "idle") return uuid + " is " + state + ", the leader holds no route for it";
    return {};
}

json route_doc(const json& routes) { return {{"version", 1}, {"routes", routes}}; }
json route_of(const std::string& receiver, const std::string& sender, std::vector<std::string> further = {}) {
    return {{"receiver_uuid", receiver}, {"primary_sender_uuid", sender}, {"fallback_sender_uuids", further}};
}

// Two machines: A's hub leads, B's stands by for it; on A a receiver and a sender naming both
// hubs, on B a sender naming both.
struct Show {
    ks::test::Lan lan{"10.9.7.1", "10.9.7.2"};
    std::unique_ptr<Station> a, b;
    Clock::time_point nodes_started{};

    std::string problem() const {
        if (!lan.problem().empty()) return lan.problem();
        return ks::test::firewall_problem();
    }
    std::string logs() const {
        return "\nA:\n" + a->said() + "\nB:\n" + b->said() + "\nA's status: " + a->http("GET", "/api/status").body;
    }

    // Empty, or what went wrong.
    std::string start() {
        a = std::make_unique<Station>(lan, 0);
        b = std::make_unique<Station>(lan, 1);
        a->start_hub(kHubA, b->ip());
        if (!watch_until([&] { return a->role() == "leader"; }, 60s)) return "A did not lead" + logs();
        b->start_hub(kHubB, a->ip());
        if (!watch_until([&] { return b->role() == "standby"; }, 60s)) return "B did not stand by" + logs();
        const std::string both = a->ip() + "," + b->ip();
        a->start_node("ks_receiver", "room", kRoom, both);
        a->start_node("ks_sender", "stage", kStage, both);
        b->start_node("ks_sender", "booth", kBooth, b->ip() + "," + a->ip());
        nodes_started = Clock::now();
        const bool listed = watch_until(
            [&] {
                const json status = a->get("/api/status");
                return entry_of(status.value("receivers", json::array()), "uuid", kRoom).is_object() &&
                       entry_of(status.value("senders", json::array()), "uuid", kStage).is_object() &&
                       entry_of(status.value("senders", json::array()), "uuid", kBooth).is_object();
            },
            60s);
        return listed ? "" : "A does not list the receiver and both senders" + logs();
    }

    // Routes `routes` on A (a whole document's routes); empty once B holds them and the receiver
    // applies them, or what went wrong.
    std::string route(const json& routes) {
        if (!a->answers_ok("PUT", "/api/config", route_doc(routes))) return "A took no routes" + logs();
        const bool taken = watch_until(
            [&] {
                const json held = b->get("/api/config").value("routes", json::array());
                return held.size() == routes.size() &&
                       std::all_of(routes.begin(), routes.end(), [&](const json& r) {
                           const json kept = entry_of(held, "receiver_uuid", r["receiver_uuid"]);
                           return kept.is_object() && kept["primary_sender_uuid"] == r["primary_sender_uuid"];
                       });
            },
            30s);
        if (!taken) return "B did not take A's routes" + logs();
        std::string why;
        if (!watch_until([&] { return (why = applies_what_is_held(*a, "receivers", kRoom)).empty(); }, 30s))
            return "the receiver never played A's route: " + why + logs();
        return {};
    }
};

// Waits up to `bound` for the receiver (and the nodes of `also`) to apply what A holds; how long it
// took, or nothing (with the last difference in `why`).
std::optional<Clock::duration> applied_within(const Station& leader, std::chrono::milliseconds bound, std::string& why,
                                              const std::vector<std::pair<const char*, std::string>>& nodes) {
    const Clock::time_point from = Clock::now();
    const bool applied = watch_until(
        [&] {
            for (const auto& [kind, uuid] : nodes)
                if (!(why = applies_what_is_held(leader, kind, uuid)).empty()) return false;
            return true;
        },
        bound);
    if (!applied) return std::nullopt;
    return Clock::now() - from;
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A split: every UDP datagram into B dropped. B, hearing nothing, takes A for failed and leads,
// and takes a mute of the receiver, a level of its source (-22 dB) and the removal of its route,
// each answered 200 (B's own datagrams still go out). When B hears again, B stands by with A's
// configuration: within 10 s of that, the receiver applies what A holds, and keeps doing so. Then
// the copy B kept aside (its edits) is imported on A: within 3 s the receiver applies it.
TEST(HubsConverge, AfterASplitTheReceiverAppliesWhatTheLeaderHolds) {
    Show show;
    if (const std::string problem = show.problem(); !problem.empty()) GTEST_SKIP() << problem;
    ASSERT_EQ(show.start(), "");
    Station& a = *show.a;
    Station& b = *show.b;
    ASSERT_EQ(show.route(json::array({route_of(kRoom, kStage)})), "");

    ASSERT_TRUE(b.drop_udp()) << "the drop rule does not apply on B";
    ASSERT_TRUE(watch_until([&] { return b.role() == "leader"; }, 30s)) << "B never led while it heard nothing" << show.logs();
    EXPECT_TRUE(b.answers_ok("POST", "/api/mute", {{"receiver_uuid", kRoom}, {"muted", true}})) << show.logs();
    EXPECT_TRUE(b.answers_ok("POST", "/api/input_gain", {{"receiver_uuid", kRoom}, {"source_uuid", kStage}, {"gain", 0.0794}}));
    EXPECT_TRUE(b.answers_ok("PUT", "/api/config", route_doc(json::array())));
    ASSERT_TRUE(b.end_drop()) << "the drop rule could not be taken away on B";

    ASSERT_TRUE(watch_until(
        [&] {
            const json sb = b.get("/api/status");
            return a.role() == "leader" && sb.is_object() && sb["hub"]["ha"].value("role", "") == "standby" &&
                   sb["hub"]["ha"].value("leader", "") == kHubA;
        },
        30s))
        << "the hubs did not settle on A" << show.logs();
    std::string why;
    const auto applied = applied_within(a, 10s, why, {{"receivers", kRoom}});
    ASSERT_TRUE(applied) << "10 s after one hub leads, the receiver does not apply what it holds: " << why << show.logs();
    std::printf("the receiver applied what A holds %lld ms after one hub led\n", ms(*applied));
    // And keeps doing so.
    const Clock::time_point until = Clock::now() + 5s;
    while (Clock::now() < until) {
        ASSERT_EQ(applies_what_is_held(a, "receivers", kRoom), "") << show.logs();
        std::this_thread::sleep_for(200ms);  // the watch's pace
    }

    // What B held, kept aside, imported on the leader: the receiver takes it within 3 s.
    ASSERT_TRUE(watch_until([&] { return b.get("/api/status")["hub"]["ha"].contains("gave_way"); }, 30s)) << show.logs();
    const ks::test::RawReply copy = b.http("GET", "/api/set_aside");
    ASSERT_EQ(copy.status_line, "HTTP/1.1 200 OK") << copy.raw;
    ASSERT_EQ(a.http("PUT", "/api/config", copy.body).status_line, "HTTP/1.1 200 OK");
    const auto imported = applied_within(a, 3s, why, {{"receivers", kRoom}});
    EXPECT_TRUE(imported) << "3 s after the import, the receiver does not apply it: " << why << show.logs();
    const json shown = entry_of(a.get("/api/status").value("receivers", json::array()), "uuid", kRoom);
    EXPECT_TRUE(shown.value("muted", false)) << "the copy's mute is not applied: " << shown.dump();
    if (imported) std::printf("the imported copy was applied in %lld ms\n", ms(*imported));
}

// B pinned ("Make this hub the primary") leads the show. B's hub is killed: A takes over, and the
// receiver's gain set there is answered 200 and played. B's hub started again in its folder leads
// again, and within 15 s of its start the hub that leads holds that gain and the receiver applies
// it, and keeps doing so.
TEST(HubsConverge, APinnedHubBackAfterAFailoverLeadsWithTheEditMadeMeanwhile) {
    Show show;
    if (const std::string problem = show.problem(); !problem.empty()) GTEST_SKIP() << problem;
    const ks::test::TimerLateness lateness;
    ASSERT_EQ(show.start(), "");
    Station& a = *show.a;
    Station& b = *show.b;
    ASSERT_EQ(show.route(json::array({route_of(kRoom, kStage, {kBooth})})), "");
    ASSERT_EQ(b.http("POST", "/api/promote", "{}").status_line, "HTTP/1.1 200 OK") << show.logs();
    ASSERT_TRUE(watch_until([&] { return b.role() == "leader" && a.role() == "standby"; }, 60s))
        << "the pinned B does not lead" << show.logs();

    b.kill_hub();
    ASSERT_TRUE(watch_until([&] { return a.role() == "leader"; }, 60s)) << "A did not take over" << show.logs();
    ASSERT_TRUE(a.answers_ok("POST", "/api/gain", {{"receiver_uuid", kRoom}, {"gain", 0.25}})) << show.logs();
    std::string why;
    ASSERT_TRUE(applied_within(a, 30s, why, {{"receivers", kRoom}})) << "A's gain is not played: " << why << show.logs();

    b.start_hub(kHubB, a.ip());
    const Clock::time_point back = Clock::now();
    ASSERT_TRUE(watch_until([&] { return b.role() == "leader" && a.role() == "standby"; }, 60s))
        << "the pinned B does not lead again" << show.logs();
    // The first difference between what is kept and played and the gain A answered 200, or empty.
    const auto edit_lost = [&] {
        const json held = b.get("/api/config").value("node_levels", json::object()).value(kRoom, json::object());
        if (std::fabs(held.value("gain", 1.0) - 0.25) > 1e-3)
            return "the leader B holds the receiver's gain at " + std::to_string(held.value("gain", 1.0)) +
                   ", not the 0.25 A answered 200";
        return applies_what_is_held(b, "receivers", kRoom);
    };
    ASSERT_TRUE(watch_until([&] { return (why = edit_lost()).empty(); }, 60s)) << why << show.logs();
    lateness.expect_within(back, Clock::now() - back, 15s, "the returned pinned hub leading with the edit made meanwhile, played",
                           1000ms);
    const Clock::time_point until = Clock::now() + 5s;
    while (Clock::now() < until) {
        ASSERT_EQ(edit_lost(), "") << show.logs();
        std::this_thread::sleep_for(200ms);  // the watch's pace
    }
}

// Every kind of level imported on the leader: the receiver's gain and mute, each source's gain,
// pan and mute in its mix (A's sender its route's, B's its further sender's), the sender's gain
// and mute. Imported once with values, once with none (all back to their defaults), each past
// the nodes' first half minute: each must be applied within 3 s.
TEST(HubsConverge, EveryKindOfLevelImportedIsAppliedWithinThreeSeconds) {
    Show show;
    if (const std::string problem = show.problem(); !problem.empty()) GTEST_SKIP() << problem;
    ASSERT_EQ(show.start(), "");
    Station& a = *show.a;
    const json routes = json::array({route_of(kRoom, kStage, {kBooth})});
    ASSERT_EQ(show.route(routes), "");
    ASSERT_TRUE(watch_until(
        [&] {
            const json room = entry_of(a.get("/api/status").value("receivers", json::array()), "uuid", kRoom);
            return room.is_object() && entry_of(room.value("sources", json::array()), "source_uuid", kBooth).is_object();
        },
        30s))
        << "the receiver never played B's sender" << show.logs();
    ks::test::wait_until([&] { return Clock::now() >= show.nodes_started + kNodesFastPhase; }, 60s);

    const json levels = {
        {kRoom,
         {{"gain", 0.5},
          {"muted", true},
          {"sources",
           {{kStage, {{"gain", 0.25}, {"pan", -0.5}, {"muted", true}}}, {kBooth, {{"gain", 1.5}, {"pan", 0.75}}}}}}},
        {kStage, {{"gain", 0.75}, {"muted", true}}}};
    const std::vector<std::pair<const char*, std::string>> nodes = {{"receivers", kRoom}, {"senders", kStage}};
    for (const json& imported : {levels, json::object()}) {
        json document = route_doc(routes);
        document["node_levels"] = imported;
        ASSERT_TRUE(a.answers_ok("PUT", "/api/config", document)) << show.logs();
        std::string why;
        const auto applied = applied_within(a, 3s, why, nodes);
        EXPECT_TRUE(applied) << "3 s after importing " << imported.dump() << ": " << why << show.logs();
        if (applied) std::printf("%s applied in %lld ms\n", imported.dump().c_str(), ms(*applied));
    }
}

// B's hub cannot hear A's (a firewall on B drops what A's hub sends) and starts with no
// configuration: it leads alone, while A's hub leads the show with a route for A's receiver and
// one for B's. The nodes' reports reach B's hub, and what it sends reaches them. A's receiver,
// which names both hubs, must play A's route throughout; B's receiver, started as the launcher
// starts it (its hub on loopback), hears only B's hub and plays nothing. Once B's rules let A's
// hub in, B's hub stands by, and B's receiver must play A's route within 3 s (past its first half
// minute, when it registers every 30 s only).
TEST(HubsConverge, AHubLeadingAloneWithAnEmptyConfigurationDoesNotSteerTheShowsNodes) {
    ks::test::Lan lan("10.9.8.1", "10.9.8.2");
    if (!lan.problem().empty()) GTEST_SKIP() << lan.problem();
    if (const std::string why = ks::test::firewall_problem(); !why.empty()) GTEST_SKIP() << why;
    Station a(lan, 0), b(lan, 1);
    const auto logs = [&] {
        return "\nA:\n" + a.said() + "\nB:\n" + b.said() + "\nA's status: " + a.http("GET", "/api/status").body;
    };
    ASSERT_TRUE(b.drop_udp(a.ip() + ":4465")) << "the drop rule does not apply on B";
    a.start_hub(kHubA, b.ip());
    ASSERT_TRUE(watch_until([&] { return a.role() == "leader"; }, 60s)) << logs();
    ASSERT_TRUE(a.answers_ok("PUT", "/api/config", route_doc(json::array({route_of(kRoom, kStage), route_of(kLoft, kStage)}))))
        << logs();
    b.start_hub(kHubB, a.ip());
    ASSERT_TRUE(watch_until([&] { return b.role() == "leader"; }, 60s)) << "B never led alone" << logs();
    const std::string both = a.ip() + "," + b.ip();
    a.start_node("ks_receiver", "room", kRoom, both);
    a.start_node("ks_sender", "stage", kStage, both);
    b.start_node("ks_receiver", "loft", kLoft, "127.0.0.1");
    const Clock::time_point nodes_started = Clock::now();
    ASSERT_TRUE(watch_until(
        [&] {
            const json at_b = b.get("/api/status"), at_a = a.get("/api/status");
            return entry_of(at_b.value("receivers", json::array()), "uuid", kRoom).is_object() &&
                   entry_of(at_a.value("receivers", json::array()), "uuid", kLoft).is_object();
        },
        60s))
        << "B's hub does not hear A's receiver, or A's does not hear B's" << logs();
    std::string why;
    ASSERT_TRUE(applied_within(a, 30s, why, {{"receivers", kRoom}})) << "A's receiver never played: " << why << logs();

    // While both lead, A's receiver plays A's route throughout, past its first half minute.
    size_t looks = 0;
    while (Clock::now() < nodes_started + kNodesFastPhase) {
        ASSERT_EQ(a.role(), "leader") << logs();
        ASSERT_EQ(b.role(), "leader") << "B no longer leads alone: the set-up is not the one to test" << logs();
        ASSERT_EQ(applies_what_is_held(a, "receivers", kRoom), "")
            << "the hub leading alone with an empty configuration steers the show's receiver" << logs();
        ++looks;
        std::this_thread::sleep_for(200ms);  // the watch's pace
    }
    std::printf("A's receiver played A's route in each of %zu looks while B led alone\n", looks);

    ASSERT_TRUE(b.end_drop()) << "the drop rule could not be taken away on B";
    ASSERT_TRUE(watch_until([&] { return b.role() == "standby"; }, 30s)) << "B did not stand by" << logs();
    const auto played = applied_within(a, 3s, why, {{"receivers", kLoft}, {"receivers", kRoom}});
    EXPECT_TRUE(played) << "3 s after B's hub stood by, B's receiver does not play A's route: " << why << logs();
    if (played) std::printf("B's receiver played A's route %lld ms after B stood by\n", ms(*played));
}

}  // namespace
