// Several ks_hub processes on loopback: who leads, how the configuration travels between them,
// and what strangers on the network cannot do. Every hub lies in a folder of its own with a
// preset identity; each test runs in a network namespace of its own, so fixed ports are free.
// A UDP endpoint of the test stands as a further `--peer` of every hub: the hubs send it their
// hellos (who claims the lead) and, from the leader, the syncs, which is how the test watches.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/wire/hub_messages.h"
#include "common/wire/hub_peer_messages.h"
#include "hub/hub_ha.h"
#include "tests/support/hub_watch.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/timer_lateness.h"
#include "tests/support/udp_endpoint.h"

namespace ks::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kWatchPort = 4499;

// One ks_hub in its own folder; `uuid` is written as its identity before it starts.
class HubProcess {
public:
    HubProcess(std::string uuid, uint16_t udp_port) : uuid_(std::move(uuid)), udp_port_(udp_port) {
        program_ = dir_.file("ks_hub");
        fs::copy_file(bin_path("ks_hub"), program_);
        fs::create_directories(dir_.file("config"));
        write_file(dir_.file("config/kestrune_id_hub"), uuid_ + "\n");
    }

    // `http_bind`: the address the HTTP server listens on (empty: every one).
    void start(const std::vector<uint16_t>& peer_ports, const std::string& http_bind = "") {
        http_ip_ = http_bind.empty() ? "127.0.0.1" : http_bind;
        std::vector<std::string> args = {program_, "--udp-port", std::to_string(udp_port_), "--http-port",
                                         std::to_string(udp_port_ + 1), "--config", config_path()};
        if (!http_bind.empty()) args.insert(args.end(), {"--http-bind", http_bind});
        for (uint16_t p : peer_ports) {
            args.push_back("--peer");
            args.push_back("127.0.0.1:" + std::to_string(p));
        }
        ProcessOptions options;
        options.cwd = dir_.path();
        proc_ = std::make_unique<Process>(args, options);
        ASSERT_TRUE(proc_->wait_for_text("Hub running.")) << proc_->err();
    }
    void kill() {
        proc_->send_signal(SIGKILL);
        proc_->wait(seconds(30));
    }
    void stop() {
        proc_->send_signal(SIGTERM);
        EXPECT_EQ(proc_->wait(seconds(60)), std::optional<int>(0)) << proc_->err();
    }

    std::string config_path() const { return dir_.file("config/kestrune_hub.json"); }
    std::string config_text() const { return file_exists(config_path()) ? read_file(config_path()) : std::string(); }
    void write_config(const std::string& text) const { write_file(config_path(), text); }
    const std::string& uuid() const { return uuid_; }
    pid_t pid() const { return proc_ ? proc_->pid() : -1; }
    uint16_t udp_port() const { return udp_port_; }
    uint16_t http_port() const { return static_cast<uint16_t>(udp_port_ + 1); }
    RawReply http(const std::string& method, const std::string& path, const std::string& body = "") const {
        return exchange_at(http_ip_, http_port(), request(method, path, body));
    }
    std::string err() const { return proc_ ? proc_->err() : std::string(); }

private:
    TempDir dir_;
    std::string program_;
    std::string uuid_;
    uint16_t udp_port_;
    std::string http_ip_ = "127.0.0.1";
    std::unique_ptr<Process> proc_;
};

sockaddr_in local(uint16_t port) {
    sockaddr_in a{};
    make_ipv4_address("127.0.0.1", port, a);
    return a;
}

bool file_holds(const HubProcess& hub, const std::string& text, milliseconds timeout = seconds(30)) {
    return wait_until([&] { return hub.config_text().find(text) != std::string::npos; }, timeout);
}

const std::string kA = "10000000-0000-4000-8000-000000000000";
const std::string kB = "20000000-0000-4000-8000-000000000000";
const std::string kC = "30000000-0000-4000-8000-000000000000";
const std::string kNode = "bbbbbbbb-0000-4000-8000-000000000001";

// A sender registering at `hub_port` under a name the hub has not heard: the hub's store
// remembers the name, which is a change of its configuration.
void register_named_node(UdpEndpoint& node, uint16_t hub_port, const std::string& name) {
    KSHubRegisterBody reg;
    reg.uuid = kNode;
    reg.role = 0;
    reg.name = name;
    reg.node_port = 4464;
    const auto d = encode_hub_register(reg);
    node.sock.send_to(local(hub_port), d.data(), d.size());
}

TEST(Hubs, ThreeHubsElectReplicateAndSurviveTheLeader) {
    const ks::test::TimerLateness lateness;
    HubWatch watch(kWatchPort);
    HubProcess a(kA, 4465), b(kB, 4475), c(kC, 4485);
    const std::vector<std::string> all = {kA, kB, kC};
    const auto started = Clock::now();
    a.start({4475, 4485, kWatchPort});
    b.start({4465, 4485, kWatchPort});
    c.start({4465, 4475, kWatchPort});

    // Equal generations: the smallest UUID leads, and all three say so.
    ASSERT_TRUE(watch.wait_for_leader(all, kA, started)) << a.err() << b.err() << c.err();

    // A change on the leader reaches the other two files.
    UdpEndpoint node;
    register_named_node(node, a.udp_port(), "stage-left");
    EXPECT_TRUE(file_holds(b, "stage-left")) << b.config_text();
    EXPECT_TRUE(file_holds(c, "stage-left")) << c.config_text();

    // Without the leader the next one leads once the leader has been silent for 5 s (reaped) and
    // a 500 ms tick has passed.
    a.kill();
    const auto killed = Clock::now();
    const ks::test::CoreWaits waits({b.pid(), c.pid()});
    ASSERT_TRUE(watch.wait_for_leader({kB, kC}, kB, killed, seconds(60)));
    const auto takeover = std::chrono::duration_cast<milliseconds>(Clock::now() - killed).count();
    std::printf("next leader after %lld ms\n", static_cast<long long>(takeover));
    EXPECT_GE(takeover, 4500) << "no hub leads while the old leader still counts";
    lateness.expect_within(killed, milliseconds(takeover), milliseconds(5000 + 500 + 4500),
                           "the next leader after 5 s of silence and one tick, with room for a machine of some load",
                           ks::test::TimerLateness::kQuiet, waits, seconds(1));

    // The old leader comes back with an empty file: it must not wipe the others, and it gets
    // the configuration back from them.
    a.write_config("");
    const auto restarted = Clock::now();
    a.start({4475, 4485, kWatchPort});
    EXPECT_TRUE(file_holds(a, "stage-left")) << a.config_text() << a.err();
    EXPECT_NE(b.config_text().find("stage-left"), std::string::npos);
    EXPECT_NE(c.config_text().find("stage-left"), std::string::npos);
    // The restarted hub follows the hub that leads now: only a failure, a promotion or a pin
    // moves the lead, and a hub coming back is none of these.
    EXPECT_TRUE(watch.wait_for_leader(all, kB, Clock::now()));
    for (const auto& s : watch.syncs()) {
        if (s.at < restarted) continue;
        EXPECT_NE(s.body.json.find("stage-left"), std::string::npos)
            << "a sync without the change, from " << s.body.uuid << ": " << s.body.json;
    }
    EXPECT_NE(b.config_text().find("stage-left"), std::string::npos);
    EXPECT_NE(c.config_text().find("stage-left"), std::string::npos);
    a.stop();
    b.stop();
    c.stop();
}

// What a receiver that registers now gets back. The control loop takes datagrams in order: every
// datagram that reached the hub before has been dealt with once the answer is here.
std::vector<UdpMessage> answer_to_register(const HubProcess& hub) {
    UdpEndpoint receiver;
    KSHubRegisterBody reg;
    reg.uuid = "aaaaaaaa-0000-4000-8000-000000000001";
    reg.role = 1;
    KSHubStatusBody status;  // and its first report, as a node starts: pushes follow that
    status.uuid = reg.uuid;
    status.role = reg.role;
    for (const auto& d : {encode_hub_register(reg), encode_hub_status(status)})
        receiver.sock.send_to(local(hub.udp_port()), d.data(), d.size());
    return receiver.drain(30000);
}

// A stranger's hello with a pin made later and the highest generation, then its configuration:
// nothing changes. The same two datagrams from a hub this hub knows do take effect (so the test
// would see the fault): that hub leads, and this hub's older pin gives way.
TEST(Hubs, StrangersCannotTakeTheLeadOrTheFile) {
    HubWatch watch(kWatchPort);
    HubProcess hub(kB, 4475);
    hub.write_config(R"({"version": 1, "routes": [], "labels": {"1abe1000-0000-4000-8000-000000000001": "mine"},)"
                     R"( "preferred_leader": true})");
    hub.start({kWatchPort});
    ASSERT_TRUE(watch.wait_for_leader({kB}, kB, Clock::now()));
    const std::string before = hub.config_text();

    KSHubHelloBody hello;
    hello.uuid = kA;
    hello.preferred = true;
    hello.config_gen = 4000000000u;
    hello.preferred_since_gen = 4000000000u;
    KSHubSyncBody sync;
    sync.uuid = kA;
    sync.config_gen = 4000000000u;
    sync.json = R"({"version":1,"routes":[],"labels":{")" + kA + R"(":"forged"}})";

    UdpEndpoint stranger("127.0.0.2");
    const auto d_hello = encode_hub_hello(hello);
    const auto d_sync = encode_hub_sync(sync);
    stranger.sock.send_to(local(hub.udp_port()), d_hello.data(), d_hello.size());
    stranger.sock.send_to(local(hub.udp_port()), d_sync.data(), d_sync.size());
    // Once a receiver that registers after them has its assignment, both have been dealt with: the
    // hub still leads, and says so before it sends it.
    ASSERT_EQ(types_of(answer_to_register(hub)),
              (std::vector<uint8_t>{static_cast<uint8_t>(ks::KSPacketType::HUB_LEAD), 0x12}));
    const auto after = Clock::now();
    ASSERT_TRUE(wait_until([&] { return watch.hellos_since(kB, after) >= 2; }));
    auto latest = watch.latest_hello(kB);
    ASSERT_TRUE(latest.has_value());
    EXPECT_TRUE(latest->body.leader);
    EXPECT_TRUE(latest->body.preferred);
    EXPECT_EQ(hub.config_text(), before);

    // The same from the test's endpoint, which the hub knows as a --peer.
    watch.send_to(local(hub.udp_port()), d_hello);
    ASSERT_TRUE(wait_until([&] {
        auto h = watch.latest_hello(kB);
        return h && !h->body.leader;
    })) << "a known hub with the later pin leads";
    watch.send_to(local(hub.udp_port()), d_sync);
    EXPECT_TRUE(file_holds(hub, "forged"));
    EXPECT_FALSE(watch.latest_hello(kB)->body.preferred) << "the later pin leads";
    hub.stop();
}

// Hellos with ever new UUIDs from a known hub's address take one place in the table: one address
// holds one hub. Each peer in the table gets a hello every tick, so what the known hub receives
// per tick is one hello for its --peer entry and one for its place in the table.
TEST(Hubs, HelloFloodLeavesThePeerTableBounded) {
    HubWatch watch(kWatchPort);
    HubProcess hub(kB, 4475);
    hub.start({kWatchPort});
    ASSERT_TRUE(watch.wait_for_leader({kB}, kB, Clock::now()));

    KSHubHelloBody hello;
    hello.config_gen = 1;
    for (int i = 0; i < 200000; ++i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-000000000000", i);
        hello.uuid = uuid;
        watch.send_to(local(hub.udp_port()), encode_hub_hello(hello));
    }
    const auto flooded = Clock::now();
    ASSERT_TRUE(wait_until([&] { return watch.hellos_since(kB, flooded) >= 2; }));
    const auto window = Clock::now();
    ASSERT_TRUE(wait_until([&] { return Clock::now() - window >= milliseconds(1200); }));
    // A window of 1.2 s holds at most three 500 ms ticks.
    const size_t per_window = watch.hellos_since(kB, window);
    std::printf("hellos to the flooding address in 1.2 s: %zu\n", per_window);
    EXPECT_GT(per_window, 0u);
    EXPECT_LE(per_window, 3u * 2u);
    hub.stop();
}

// The operator promotes `next`: soon every hub agrees that it leads, and for 10 s every
// hello of every hub says the same.
void expect_promotion_leads(const HubWatch& watch, const std::vector<const HubProcess*>& hubs, const HubProcess& next) {
    std::vector<std::string> uuids;
    for (const HubProcess* h : hubs) uuids.push_back(h->uuid());
    const auto promoted = Clock::now();
    const RawReply r = next.http("POST", "/api/promote");
    ASSERT_EQ(r.status_line, "HTTP/1.1 200 OK") << r.raw;
    EXPECT_NE(r.body.find("\"preferred\":true"), std::string::npos) << r.body;
    // Leadership moves at the hubs' next hello ticks; on a loaded machine those can be late, so the
    // bound is generous and the time taken is printed.
    ASSERT_TRUE(watch.wait_for_leader(uuids, next.uuid(), promoted, seconds(20)))
        << next.uuid() << " does not lead within 20 s of its promotion";
    const auto leading = Clock::now();
    std::printf("%s leads %lld ms after its promotion\n", next.uuid().substr(0, 8).c_str(),
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(leading - promoted).count()));
    std::this_thread::sleep_for(seconds(10));  // the window watched, not a wait for anything
    std::map<std::string, size_t> counts;
    const std::vector<std::string> against =
        watch.disagreeing_hellos(uuids, next.uuid(), leading, leading + seconds(10), counts);
    EXPECT_TRUE(against.empty()) << against.size() << " hellos disagree, the first: " << against.front();
    for (const std::string& u : uuids) EXPECT_GE(counts[u], 10u) << u << " kept saying hello";
}

// Starts the hubs, each a --peer of the others and of the watch, and pins the first (the smallest
// UUID), which leads from the start.
void start_with_first_pinned(const HubWatch& watch, const std::vector<HubProcess*>& hubs) {
    std::vector<std::string> uuids;
    const auto started = Clock::now();
    for (HubProcess* hub : hubs) {
        std::vector<uint16_t> peers = {kWatchPort};
        for (const HubProcess* other : hubs)
            if (other != hub) peers.push_back(other->udp_port());
        hub->start(peers);
        uuids.push_back(hub->uuid());
    }
    ASSERT_TRUE(watch.wait_for_leader(uuids, hubs[0]->uuid(), started));
    ASSERT_EQ(hubs[0]->http("POST", "/api/promote").status_line, "HTTP/1.1 200 OK");
    ASSERT_TRUE(watch.wait_for_leader(uuids, hubs[0]->uuid(), Clock::now()));
}

// The operator's latest promotion leads, whichever UUID is smaller: A is pinned first; then B,
// whose UUID is larger, is promoted and leads for good; then A again.
TEST(Hubs, LatestPromotionLeadsTwoHubs) {
    HubWatch watch(kWatchPort);
    HubProcess a(kA, 4465), b(kB, 4475);
    start_with_first_pinned(watch, {&a, &b});
    expect_promotion_leads(watch, {&a, &b}, b);
    expect_promotion_leads(watch, {&a, &b}, a);
    a.stop();
    b.stop();
}

// The same among three hubs: A pinned, then C (the largest UUID), then B.
TEST(Hubs, LatestPromotionLeadsThreeHubs) {
    HubWatch watch(kWatchPort);
    HubProcess a(kA, 4465), b(kB, 4475), c(kC, 4485);
    start_with_first_pinned(watch, {&a, &b, &c});
    expect_promotion_leads(watch, {&a, &b, &c}, c);
    expect_promotion_leads(watch, {&a, &b, &c}, b);
    a.stop();
    b.stop();
    c.stop();
}

// A sync the leader sent earlier, arriving again after a newer one (a replay, or a datagram held
// up on the way), changes nothing: the standby keeps the newer configuration on disk.
TEST(Hubs, ReplayedOlderSyncChangesNothing) {
    HubWatch watch(kWatchPort);
    HubProcess a(kA, 4465), b(kB, 4475);
    const auto started = Clock::now();
    a.start({4475, kWatchPort});
    b.start({4465, kWatchPort});
    ASSERT_TRUE(watch.wait_for_leader({kA, kB}, kA, started));

    ASSERT_EQ(a.http("POST", "/api/label", R"({"uuid":")" + kNode + R"(","name":"first"})").status_line,
              "HTTP/1.1 200 OK");
    ASSERT_TRUE(file_holds(b, "first"));
    ASSERT_EQ(a.http("POST", "/api/label", R"({"uuid":")" + kNode + R"(","name":"second"})").status_line,
              "HTTP/1.1 200 OK");
    ASSERT_TRUE(file_holds(b, "second"));
    std::optional<KSHubSyncBody> older;
    for (const auto& s : watch.syncs())
        if (s.body.uuid == kA && s.body.json.find("\"first\"") != std::string::npos) older = s.body;
    ASSERT_TRUE(older.has_value()) << "the leader's sync with the first label";

    const std::string before = b.config_text();
    watch.send_to(local(b.udp_port()), encode_hub_sync(*older));  // from the leader's address
    ASSERT_FALSE(answer_to_register(b).empty());
    EXPECT_EQ(b.config_text(), before) << "generation " << older->config_gen << " applied after a newer one";
    a.stop();
    b.stop();
}

// A standby started while the leader runs holds an old file (a route to another sender, a gain
// the operator has since changed) until the leader's first sync, and nodes take pushes from every
// hub they know: it answers a receiver's registers with the hub list only, from its first moment
// on, before and after the sync. Once the leader is gone it leads, and the receiver is sent what
// the leader's configuration plays without registering again.
TEST(Hubs, OnlyTheLeaderTellsNodesWhatToPlay) {
    const std::string receiver_uuid = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string playing = "5e000000-0000-4000-8000-000000000001";
    const std::string old_sender = "5e000000-0000-4000-8000-000000000002";
    auto configuration = [&](const std::string& sender, int port, double gain) {
        return nlohmann::json{{"version", 1},
                              {"routes", {{{"receiver_uuid", receiver_uuid}, {"primary_sender_uuid", sender}}}},
                              {"sender_addresses", {{sender, "127.0.0.1:" + std::to_string(port)}}},
                              {"node_levels", {{receiver_uuid, {{"gain", gain}}}}}}
            .dump();
    };
    HubProcess a(kA, 4465), b(kB, 4475);
    a.write_config(configuration(playing, 5000, 0.5));
    b.write_config(configuration(old_sender, 5002, 1.0));
    a.start({4475});
    ASSERT_TRUE(wait_until([&] { return a.http("GET", "/api/status").body.find(R"("role":"leader")") != std::string::npos; },
                           seconds(30)));

    UdpEndpoint receiver;
    auto register_with_b = [&] {
        KSHubRegisterBody reg;
        reg.uuid = receiver_uuid;
        reg.role = 1;
        reg.node_port = 4464;
        KSHubStatusBody status;
        status.uuid = receiver_uuid;
        status.role = 1;
        for (const auto& d : {encode_hub_register(reg), encode_hub_status(status)})
            receiver.sock.send_to(local(b.udp_port()), d.data(), d.size());
    };
    constexpr uint8_t kList = static_cast<uint8_t>(KSPacketType::HUB_LIST);
    // Registers every 100 ms from the standby's start until it answers with the hub list (it has
    // heard the leader), then until its file holds the leader's route; every answer is kept.
    std::vector<uint8_t> answers;
    auto register_until = [&](auto done) {
        return wait_until([&] {
            register_with_b();
            for (uint8_t t : types_of(receiver.drain(100))) answers.push_back(t);
            return done();
        }, seconds(30));
    };
    ASSERT_NO_FATAL_FAILURE(b.start({4465}));
    EXPECT_TRUE(register_until([&] { return std::count(answers.begin(), answers.end(), kList) > 0; })) << b.err();
    EXPECT_TRUE(register_until([&] { return b.config_text().find(playing) != std::string::npos; })) << b.err();
    register_with_b();
    for (uint8_t t : types_of(receiver.drain())) answers.push_back(t);
    EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [&](uint8_t t) { return t != kList; }), 0)
        << "the standby pushed to a node: " << ::testing::PrintToString(answers);

    // The leader goes: the standby leads and sends the receiver the leader's route and levels.
    a.kill();
    std::vector<UdpMessage> pushed;
    auto has = [&](KSPacketType type) {
        return std::any_of(pushed.begin(), pushed.end(),
                           [&](const UdpMessage& m) { return m.type == static_cast<uint8_t>(type); });
    };
    ASSERT_TRUE(wait_until([&] {
        for (auto& m : receiver.drain(100)) pushed.push_back(std::move(m));
        return has(KSPacketType::HUB_ASSIGNMENT) && has(KSPacketType::HUB_CONTROL);
    }, seconds(60))) << b.err();
    for (const UdpMessage& m : pushed) {
        if (m.type == static_cast<uint8_t>(KSPacketType::HUB_ASSIGNMENT)) {
            KSHubAssignmentBody assignment;
            ASSERT_TRUE(parse_hub_assignment(m.body.data(), m.body.size(), assignment));
            ASSERT_EQ(assignment.entries.size(), 1u);
            EXPECT_EQ(assignment.entries[0].port, 5000) << "the leader's route";
        } else if (m.type == static_cast<uint8_t>(KSPacketType::HUB_CONTROL)) {
            KSHubControlBody control;
            ASSERT_TRUE(parse_hub_control(m.body.data(), m.body.size(), control));
            EXPECT_EQ(control.op, static_cast<uint8_t>(KSHubControlOp::SET_GAIN));
            EXPECT_EQ(control.value, 0x2000) << "the leader's gain";
        }
    }
    b.stop();
}

// A configuration too large for one datagram: 30 receivers with 8 effect chains each.
std::string large_configuration() {
    nlohmann::json routes = nlohmann::json::array();
    for (int r = 0; r < 30; ++r) {
        char rx[40];
        std::snprintf(rx, sizeof rx, "7a7a7a7a-0000-4000-8000-%012d", r);
        nlohmann::json chains = nlohmann::json::object();
        for (int c = 0; c < 8; ++c) {
            char key[48];
            std::snprintf(key, sizeof key, "5e5e5e5e-0000-4000-8000-%012d#%d", c, c);
            chains[key] = nlohmann::json::array({{{"node_id", "gain-" + std::to_string(c)}, {"type", "gain"}},
                                                 {{"node_id", "comp-" + std::to_string(c)}, {"type", "compressor"}},
                                                 {{"node_id", "eq-" + std::to_string(c)}, {"type", "parametric_eq"}}});
        }
        routes.push_back({{"receiver_uuid", rx}, {"receiver_name", "Output " + std::to_string(r)},
                          {"effect_chains", std::move(chains)}});
    }
    return nlohmann::json{{"version", 1}, {"routes", std::move(routes)}}.dump();
}

// The standby takes a configuration too large for one datagram from the leader's HTTP port: it
// reaches the standby's file, so do later changes, and without the leader the standby leads with
// the same configuration.
TEST(Hubs, ConfigurationLargerThanADatagramReplicates) {
    HubWatch watch(kWatchPort);
    HubProcess a(kA, 4465), b(kB, 4475);
    a.write_config(large_configuration());
    const auto started = Clock::now();
    a.start({4475, kWatchPort});
    b.start({4465, kWatchPort});
    ASSERT_TRUE(watch.wait_for_leader({kA, kB}, kA, started));
    const std::string leader_doc = a.http("GET", "/api/config").body;
    ASSERT_GT(leader_doc.size(), 65427u) << "the document must not fit one datagram";
    std::printf("configuration of %zu bytes of JSON\n", leader_doc.size());

    EXPECT_TRUE(file_holds(b, "7a7a7a7a-0000-4000-8000-000000000029")) << b.err();
    EXPECT_EQ(b.http("GET", "/api/config").body, leader_doc);

    ASSERT_EQ(a.http("POST", "/api/label", R"({"uuid":")" + kNode + R"(","name":"late change"})").status_line,
              "HTTP/1.1 200 OK");
    EXPECT_TRUE(file_holds(b, "late change")) << b.err();
    const std::string changed_doc = a.http("GET", "/api/config").body;

    a.kill();
    const auto killed = Clock::now();
    ASSERT_TRUE(watch.wait_for_leader({kB}, kB, killed, seconds(60)));
    EXPECT_EQ(b.http("GET", "/api/config").body, changed_doc) << "the new leader holds the same configuration";
    // The file holds that configuration, and records that it is A's replica (B has made no edit).
    nlohmann::json file = nlohmann::json::parse(b.config_text());
    EXPECT_EQ(file["replica_of"].value("hub", ""), kA) << file["replica_of"];
    file.erase("replica_of");
    EXPECT_EQ(file, nlohmann::json::parse(changed_doc));
    b.stop();
}

// A leader whose HTTP server the standby cannot reach (it listens on another address than the one
// its hellos come from) and whose configuration does not fit a datagram: the standby cannot take
// it, and both hubs say so in their status, the leader from the standby's hellos.
TEST(Hubs, AStandbyThatCannotTakeTheConfigurationIsShownOnBothHubs) {
    HubWatch watch(kWatchPort);
    HubProcess a(kA, 4465), b(kB, 4475);
    a.write_config(large_configuration());
    const auto started = Clock::now();
    a.start({4475, kWatchPort}, "127.0.0.2");
    b.start({4465, kWatchPort});
    ASSERT_TRUE(watch.wait_for_leader({kA, kB}, kA, started));
    auto ha_of = [](const HubProcess& hub) {
        const auto doc = nlohmann::json::parse(hub.http("GET", "/api/status").body, nullptr, false);
        return doc.is_object() ? doc["hub"]["ha"] : nlohmann::json();
    };
    nlohmann::json standby, leader;
    ASSERT_TRUE(wait_until([&] { return (standby = ha_of(b)).contains("replica_refused"); }, seconds(30))) << standby;
    const nlohmann::json& refused = standby["replica_refused"];
    EXPECT_EQ(refused["leader"], kA);
    EXPECT_EQ(refused["reason"], "not_fetched");
    EXPECT_EQ(refused["why"].get<std::string>().rfind("could not be fetched from 127.0.0.1:4466 (", 0), 0u) << refused;
    EXPECT_GT(refused["since"].get<int64_t>(), 0);
    ASSERT_TRUE(wait_until([&] { return (leader = ha_of(a)).contains("standbys_refusing"); }, seconds(30))) << leader;
    EXPECT_EQ(leader["standbys_refusing"],
              nlohmann::json::parse(R"([{"address":"127.0.0.1:4475","reason":"not_fetched","uuid":")" + kB + R"("}])"));
    EXPECT_EQ(b.config_text().find("7a7a7a7a-0000-4000-8000-000000000029"), std::string::npos);
    a.stop();
    b.stop();
}

// A label for node `i`, named after it.
std::string label_body(int i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "cccccccc-0000-4000-8000-%012d", i);
    return std::string(R"({"uuid":")") + uuid + R"(","name":"burst-)" + std::to_string(i) + "\"}";
}

const std::string kFaderReceiver = "7a7a7a7a-0000-4000-8000-000000000001";
const std::string kFaderSender = "5e5e5e5e-0000-4000-8000-000000000001";

std::string fader_body(double gain_db) {
    return nlohmann::json{{"receiver_uuid", kFaderReceiver},
                          {"sender_uuid", kFaderSender},
                          {"node_id", "fader"},
                          {"patch", {{"gain_db", gain_db}}}}
        .dump();
}

double fader_in(const std::string& config_text) {
    const auto doc = nlohmann::json::parse(config_text, nullptr, false);
    if (!doc.is_object() || !doc.contains("routes")) return -1000;
    for (const auto& route : doc["routes"]) {
        if (route.value("receiver_uuid", "") != kFaderReceiver) continue;
        const auto chains = route.value("effect_chains", nlohmann::json::object());
        if (!chains.contains(kFaderSender)) return -1000;
        for (const auto& node : chains[kFaderSender].value("nodes", nlohmann::json::array()))
            if (node.value("node_id", "") == "fader") return node.value("gain_db", -1000.0);
    }
    return -1000;
}

// The leader keeps the lead through a burst of edits and after it, whichever UUID is smaller:
// 200 labels back to back, then a fader moved for 5 s (an edit every 35 ms). No edit is refused,
// every hello of both hubs names the same leader throughout, and every edit answered 200 is in
// both files at the end. The leader started first and made one edit before the other hub came:
// it leads by being the leader, and with the smaller UUID also by the UUID, so in the second
// order the standby catching up with the edits would once have taken the lead.
void expect_leader_keeps_the_lead(const std::string& leader_uuid, const std::string& standby_uuid) {
    HubWatch watch(kWatchPort);
    HubProcess leader(leader_uuid, 4465), standby(standby_uuid, 4475);
    const std::vector<std::string> both = {leader_uuid, standby_uuid};
    const auto started = Clock::now();
    leader.start({4475, kWatchPort});
    ASSERT_TRUE(watch.wait_for_leader({leader_uuid}, leader_uuid, started)) << leader.err();
    const std::string chain = nlohmann::json{{"receiver_uuid", kFaderReceiver},
                                             {"sender_uuid", kFaderSender},
                                             {"chain", {{{"node_id", "fader"}, {"type", "gain"}, {"gain_db", 0.0}}}}}
                                  .dump();
    ASSERT_EQ(leader.http("POST", "/api/effect_chain", chain).status_line, "HTTP/1.1 200 OK");
    standby.start({4465, kWatchPort});
    ASSERT_TRUE(watch.wait_for_leader(both, leader_uuid, Clock::now())) << leader.err() << standby.err();
    ASSERT_TRUE(file_holds(standby, "fader")) << standby.err();

    const auto burst = Clock::now();
    std::vector<int> answered;
    std::vector<std::string> refused;
    for (int i = 0; i < 200; ++i) {
        const RawReply r = leader.http("POST", "/api/label", label_body(i));
        if (r.status_line == "HTTP/1.1 200 OK")
            answered.push_back(i);
        else
            refused.push_back("label " + std::to_string(i) + ": " + r.status_line + " " + r.body);
    }
    double last_fader = 0;
    size_t fader_refused = 0;
    for (int i = 1; i <= 143; ++i) {
        const double gain = -0.125 * i;  // within the gain block's -24..24 dB
        const RawReply r = leader.http("POST", "/api/effect_node", fader_body(gain));
        if (r.status_line == "HTTP/1.1 200 OK") {
            last_fader = gain;
        } else {
            ++fader_refused;
            refused.push_back("fader " + std::to_string(i) + ": " + r.status_line + " " + r.body);
        }
        std::this_thread::sleep_for(milliseconds(35));  // the operator's pace, not a wait for anything
    }
    // And after the burst: the next hellos still agree.
    const auto after = Clock::now();
    ASSERT_TRUE(wait_until([&] {
        return watch.hellos_since(leader_uuid, after) >= 4 && watch.hellos_since(standby_uuid, after) >= 4;
    }));
    EXPECT_TRUE(refused.empty()) << refused.size() << " edits refused (" << fader_refused
                                 << " fader moves), the first: " << refused.front();
    std::map<std::string, size_t> counts;
    const auto against = watch.disagreeing_hellos(both, leader_uuid, burst, Clock::now(), counts);
    EXPECT_TRUE(against.empty()) << against.size() << " hellos disagree, the first: " << against.front();

    for (const HubProcess* hub : {&leader, &standby}) {
        EXPECT_TRUE(wait_until([&] { return fader_in(hub->config_text()) == last_fader; }))
            << hub->uuid() << " fader at " << fader_in(hub->config_text()) << ", answered " << last_fader;
        const std::string text = hub->config_text();
        size_t missing = 0;
        for (int i : answered)
            if (text.find("\"burst-" + std::to_string(i) + "\"") == std::string::npos) ++missing;
        EXPECT_EQ(missing, 0u) << hub->uuid() << " lacks " << missing << " of " << answered.size()
                               << " labels answered 200";
    }
    EXPECT_EQ(nlohmann::json::parse(leader.http("GET", "/api/config").body),
              nlohmann::json::parse(standby.http("GET", "/api/config").body));
    leader.stop();
    standby.stop();
}

TEST(Hubs, SmallerUuidKeepsTheLeadThroughAnEditBurst) { expect_leader_keeps_the_lead(kA, kB); }

TEST(Hubs, LargerUuidKeepsTheLeadThroughAnEditBurst) { expect_leader_keeps_the_lead(kB, kA); }

// Two peered hubs and a stranger on the leader's machine (its IP address, another UDP port): its
// hellos name a new hub, pinned later and at the highest generation, then its sync carries an
// empty configuration. Neither hub follows it, neither file changes, the leader takes edits. The
// same from a known hub's address: a generation far beyond every one seen is not believed.
TEST(Hubs, ForgedHellosTakeNothingOver) {
    HubWatch watch(kWatchPort);
    HubProcess a(kA, 4465), b(kB, 4475);
    const std::vector<std::string> both = {kA, kB};
    const auto started = Clock::now();
    a.start({4475, kWatchPort});
    b.start({4465, kWatchPort});
    ASSERT_TRUE(watch.wait_for_leader(both, kA, started));
    ASSERT_EQ(a.http("POST", "/api/label", label_body(1)).status_line, "HTTP/1.1 200 OK");
    ASSERT_TRUE(file_holds(b, "burst-1"));

    KSHubHelloBody hello;
    hello.uuid = kC;
    hello.leader = true;
    hello.preferred = true;
    hello.config_gen = 4000000000u;
    hello.preferred_since_gen = 4000000000u;
    hello.port = 4465;
    KSHubSyncBody sync;
    sync.uuid = kC;
    sync.config_gen = 4000000000u;
    sync.json = R"({"version":1,"routes":[],"labels":{}})";
    const auto d_hello = encode_hub_hello(hello);
    const auto d_sync = encode_hub_sync(sync);

    auto forge_from = [&](auto send) {
        const auto forged = Clock::now();
        // Hellos every 100 ms for 3 s (the hubs tick every 500 ms), a sync after each.
        wait_until(
            [&] {
                for (uint16_t port : {a.udp_port(), b.udp_port()}) {
                    send(local(port), d_hello);
                    send(local(port), d_sync);
                }
                std::this_thread::sleep_for(milliseconds(100));  // the forger's pace
                return Clock::now() - forged >= seconds(3);
            },
            seconds(10));
        std::map<std::string, size_t> counts;
        const auto against = watch.disagreeing_hellos(both, kA, forged, Clock::now(), counts);
        EXPECT_TRUE(against.empty()) << against.size() << " hellos disagree, the first: " << against.front();
        for (const HubProcess* hub : {&a, &b}) {
            EXPECT_NE(hub->config_text().find("burst-1"), std::string::npos) << hub->uuid() << " lost its file";
            EXPECT_FALSE(watch.latest_hello(hub->uuid())->body.preferred);
        }
        EXPECT_EQ(a.http("POST", "/api/label", label_body(2)).status_line, "HTTP/1.1 200 OK")
            << "the leader still takes edits";
    };

    UdpEndpoint stranger("127.0.0.1");  // the leader's IP address, a port of its own
    ASSERT_TRUE(stranger.ok());
    forge_from([&](const sockaddr_in& to, const std::vector<uint8_t>& d) {
        stranger.sock.send_to(to, d.data(), d.size());
    });
    // The watch is a --peer of both hubs: a known address, but a generation no edit made.
    forge_from([&](const sockaddr_in& to, const std::vector<uint8_t>& d) { watch.send_to(to, d); });
    EXPECT_TRUE(file_holds(b, "burst-2"));
    EXPECT_NE(a.err().find("far beyond"), std::string::npos) << a.err();
    a.stop();
    b.stop();
}

// Runs `ip` with the given arguments; true when it succeeds.
bool ip_command(const std::vector<std::string>& args) {
    const char* program = fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
    if (!fs::exists(program)) return false;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv);
    return p.wait(seconds(30)) == std::optional<int>(0);
}

// A node on another interface than loopback never gets a loopback hub address in its HUB_LIST;
// a node on loopback does. The test's namespace gets a veth pair so that a node can have an
// address that is not loopback.
TEST(Hubs, RemoteNodesGetNoLoopbackHubAddress) {
    if (std::getenv("KS_IN_NETNS") == nullptr) GTEST_SKIP() << "changes interfaces: only inside the test's namespace";
    if (!ip_command({"link", "add", "ksva", "type", "veth", "peer", "name", "ksvb"}))
        GTEST_SKIP() << "no veth pair can be made here";
    // Later tests of this program may run in the same namespace and expect loopback only.
    struct RemovePair {
        ~RemovePair() { ip_command({"link", "del", "ksva"}); }
    } remove_pair;
    ASSERT_TRUE(ip_command({"addr", "add", "10.9.0.1/24", "dev", "ksva"}));
    ASSERT_TRUE(ip_command({"addr", "add", "10.9.0.2/24", "dev", "ksvb"}));
    ASSERT_TRUE(ip_command({"link", "set", "ksva", "up"}));
    ASSERT_TRUE(ip_command({"link", "set", "ksvb", "up"}));

    HubWatch watch(kWatchPort);  // a second hub on this machine's loopback, and a --peer
    HubProcess hub(kB, 4475);
    hub.start({kWatchPort});
    KSHubHelloBody hello;
    hello.uuid = kC;
    hello.port = kWatchPort;
    hello.config_gen = 1;
    watch.send_to(local(hub.udp_port()), encode_hub_hello(hello));

    // Registers until the answer carries a hub list (the peer's hello may still be on its way).
    auto hub_list = [&](UdpEndpoint& node, const std::string& hub_ip) {
        KSHubListBody list;
        KSHubRegisterBody reg;
        reg.uuid = kNode;
        reg.role = 0;
        sockaddr_in to{};
        make_ipv4_address(hub_ip, hub.udp_port(), to);
        const auto d = encode_hub_register(reg);
        wait_until([&] {
            watch.send_to(local(hub.udp_port()), encode_hub_hello(hello));  // keeps the peer heard
            node.sock.send_to(to, d.data(), d.size());
            for (const auto& m : node.drain(500))
                if (m.type == 0x22 && parse_hub_list(m.body.data(), m.body.size(), list)) return true;
            return false;
        });
        std::vector<std::string> out;
        for (const auto& e : list.entries) out.push_back(e.ip + ":" + std::to_string(e.port));
        return out;
    };

    UdpEndpoint on_loopback;
    EXPECT_EQ(hub_list(on_loopback, "127.0.0.1"), std::vector<std::string>{"127.0.0.1:" + std::to_string(kWatchPort)});

    UdpEndpoint remote("10.9.0.2");
    ASSERT_TRUE(remote.ok());
    const std::vector<std::string> entries = hub_list(remote, "10.9.0.1");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].rfind("10.9.0.", 0), 0u) << entries[0] << ": this machine's address toward the node";
    EXPECT_EQ(entries[0].substr(entries[0].find(':')), ":" + std::to_string(kWatchPort));
    hub.stop();
}

}  // namespace
}  // namespace ks::test
