// A standby taking in the leader's configuration, with the real election state and store: syncs
// older than the last one taken change nothing, and a configuration too large for a datagram is
// fetched from the leader's HTTP port on a thread of its own, bounded in time and size.
#include <gtest/gtest.h>

#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/http_server.h"
#include "common/net/tcp_listener.h"
#include "hub/hub_config.h"
#include "hub/hub_ha.h"
#include "hub/hub_replica.h"
#include "hub/json_nesting.h"
#include "common/proc/process.h"
#include "tests/support/temp_dir.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

const std::string kMe = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string kLeader = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kRx = "7a7a7a7a-0000-4000-8000-0000000000a1";

std::string labelled(const std::string& text) {
    return json{{"version", 1}, {"routes", json::array()}, {"labels", {{kRx, text}}}}.dump();
}

// The leader's HTTP server: GET /api/config gives `document`, and the requests are counted.
class LeaderHttp {
public:
    explicit LeaderHttp(std::string document) : document_(std::move(document)) {
        server_.route("GET", "/api/config", [this](const HttpRequest&) {
            std::lock_guard<std::mutex> lock(mu_);
            ++requests_;
            return HttpResponse{200, "application/json", document_, {}};
        });
        EXPECT_TRUE(server_.start(0, "127.0.0.1"));
    }
    void set(std::string document) {
        std::lock_guard<std::mutex> lock(mu_);
        document_ = std::move(document);
    }
    int requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    uint16_t port() const { return server_.port(); }

private:
    std::mutex mu_;
    std::string document_;
    int requests_ = 0;
    HttpServer server_;
};

// A port that takes connections and never says a word.
class SilentServer {
public:
    SilentServer() {
        fd_ = open_tcp_listener(0, "127.0.0.1", 4, "test: ", true);
        port_ = bound_port(fd_, 0);
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            while (!done_) {
                if (::poll(&p, 1, 20) <= 0) continue;
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                std::lock_guard<std::mutex> lock(mu_);
                held_.push_back(c);
            }
        });
    }
    ~SilentServer() {
        done_ = true;
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    size_t connections() {
        std::lock_guard<std::mutex> lock(mu_);
        return held_.size();
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::mutex mu_;
    std::vector<int> held_;
    std::thread thread_;
};

// The leader's HUB_SYNC of generation `gen` carrying `document`, arriving from `from`.
void sync_from_leader(ReplicaIntake& intake, const sockaddr_in& from, uint32_t gen, const std::string& document) {
    KSHubSyncBody s;
    s.uuid = kLeader;
    s.config_gen = gen;
    s.json = document;
    intake.on_sync(s, from);
}

struct Standby {
    TempDir dir;
    HubConfig config;
    HubHA ha{kMe};
    sockaddr_in leader{};
    std::unique_ptr<ReplicaIntake> intake;

    explicit Standby(ReplicaFetchLimits limits = {}) {
        config.load(dir.file("kestrune_hub.json"));
        make_ipv4_address("127.0.0.1", 4465, leader);
        ha.add_configured_hub(leader);
        intake = std::make_unique<ReplicaIntake>(config, ha, limits);
    }
    // The leader says hello: its generation and its HTTP port, and that it holds an operator's
    // edits of a time not known, as the documents of these tests do.
    void hear_leader(uint32_t gen, uint16_t http_port = 0) {
        KSHubHelloBody hello;
        hello.uuid = kLeader;
        hello.leader = true;
        hello.config_gen = gen;
        hello.http_port = http_port;
        hello.edited_at = 1;
        ASSERT_TRUE(ha.note_peer(hello, leader));
        ASSERT_FALSE(ha.is_leader());
    }
    void sync(uint32_t gen, const std::string& document) { sync_from_leader(*intake, leader, gen, document); }
    std::string file() const { return file_exists(config.path()) ? read_file(config.path()) : std::string(); }
    bool file_holds(const std::string& text) const {
        return wait_until([&] { return file().find(text) != std::string::npos; });
    }
};

// A sync whose generation is not above the last one taken from that leader changes nothing, on
// disk or in memory.
TEST(ReplicaIntake, OlderOrRepeatedSyncsChangeNothing) {
    Standby s;
    s.hear_leader(31);
    s.sync(30, labelled("thirty"));
    ASSERT_EQ(s.config.label(kRx), "thirty");
    const std::string saved = s.file();
    ASSERT_NE(saved.find("thirty"), std::string::npos);
    EXPECT_EQ(s.config.generation(), 30u) << "it holds the leader's configuration";

    s.sync(10, labelled("ten"));
    s.sync(30, labelled("thirty again"));
    EXPECT_EQ(s.config.label(kRx), "thirty");
    EXPECT_EQ(s.file(), saved);

    s.sync(31, labelled("thirty-one"));
    EXPECT_EQ(s.config.label(kRx), "thirty-one");
}

// A document nested deeper than any configuration is not taken, wherever the nesting lies, as the
// file and the routes refuse one: the store copies values by recursion, and a text of little but
// brackets is not a configuration.
TEST(ReplicaIntake, ADocumentNestedTooDeeplyIsNotTaken) {
    Standby s;
    s.hear_leader(2);
    s.sync(1, labelled("first"));
    ASSERT_EQ(s.config.label(kRx), "first");
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    for (const std::string& document :
         {R"({"version":1,"routes":[],"labels":{")" + kRx + R"(":)" + deep + "}}",
          R"({"version":1,"routes":[],"layout":)" + deep + "}",
          R"({"version":1,"routes":[{"receiver_uuid":")" + kRx + R"(","effect_chains":{")" + kLeader +
              R"(#0":{"nodes":[{"node_id":"g","type":"chain_group","inner":{"nodes":[],"x":)" + deep + "}}]}}}]}"}) {
        s.sync(2, document);
        EXPECT_EQ(s.config.label(kRx), "first");
    }
}

// A document whose parsed form would take more memory than a client's import may is not read,
// whether a datagram or a fetch brings it, and the standby says why.
TEST(ReplicaIntake, ADocumentTooLargeWhenParsedIsNotRead) {
    std::string many = R"({"version":1,"routes":[],"labels":{")" + kRx + R"(":"many"},"x":[)";
    for (int i = 0; i < 20000; ++i) many += i == 0 ? "[]" : ",[]";
    many += "]}";
    LeaderHttp http(many);
    ReplicaFetchLimits limits;
    limits.max_memory = 1 << 20;
    ASSERT_GT(ks::measure_json_text(many).parsed_bytes, limits.max_memory);
    Standby s(limits);
    s.hear_leader(81, http.port());
    testing::internal::CaptureStderr();
    s.sync(80, many);
    s.sync(81, "");
    ASSERT_TRUE(wait_until([&] { return http.requests() == 1; }));
    s.intake.reset();  // waits for the fetched document's turn
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* generation : {"(generation 80)", "(generation 81)"})
        EXPECT_NE(err.find(std::string(generation) + " rejected: too large to read: parsed, it would take"),
                  std::string::npos)
            << err;
    EXPECT_EQ(s.config.label(kRx), "");
}

// A sync without a document: the standby fetches it from the HTTP port the leader's hellos name,
// once per generation, and applies it by the same rules (an entry naming a non-UUID is left out).
TEST(ReplicaIntake, LargeConfigurationIsFetchedFromTheLeader) {
    LeaderHttp http(json{{"version", 1},
                         {"routes", {{{"receiver_uuid", kRx}}, {{"receiver_uuid", "Desk"}}}},
                         {"labels", {{kRx, "fetched"}}}}
                        .dump());
    Standby s;
    s.hear_leader(50, http.port());
    testing::internal::CaptureStderr();
    s.sync(50, "");
    ASSERT_TRUE(s.file_holds("fetched"));
    EXPECT_EQ(s.config.all_routes().size(), 1u);
    EXPECT_EQ(s.config.generation(), 50u);
    s.sync(50, "");  // the leader repeats its sync every 4 s
    s.sync(49, "");

    http.set(labelled("fetched again"));
    s.hear_leader(52, http.port());
    s.sync(52, "");
    ASSERT_TRUE(s.file_holds("fetched again"));
    s.intake.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(http.requests(), 2) << "one fetch per generation";
    EXPECT_NE(err.find("hub_config: skipped routes[1] ('receiver_uuid' is not a UUID) in the configuration from "
                       "the leader"),
              std::string::npos)
        << err;
}

// A leader that takes the connection and never answers: the caller never waits for it (a newer
// sync is taken at once meanwhile), and the fetch ends at its deadline with one line.
TEST(ReplicaIntake, FetchIsBoundedAndNeverHoldsTheCaller) {
    SilentServer silent;
    ReplicaFetchLimits limits;
    limits.deadline_ms = 1000;
    Standby s(limits);
    s.hear_leader(61, silent.port());
    testing::internal::CaptureStderr();
    s.sync(60, "");
    s.sync(61, labelled("sixty-one"));
    EXPECT_EQ(s.config.label(kRx), "sixty-one") << "taken while the fetch still waits";
    ASSERT_TRUE(wait_until([&] { return silent.connections() == 1; }));
    s.intake.reset();  // waits for the fetch, which ends at its deadline
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[hub] configuration from hub " + kLeader + " (generation 60) rejected: could not be fetched "
                       "from 127.0.0.1:" + std::to_string(silent.port()) + " (timed out)"),
              std::string::npos)
        << err;
    EXPECT_EQ(s.config.label(kRx), "sixty-one");
}

// A fetched document beyond the size limit is not taken; nor is one from a leader whose hellos
// name no HTTP port. What was not taken is held as the intake's refusal (for the status) and said
// in this hub's hellos, until a configuration of the leader is taken.
TEST(ReplicaIntake, FetchIsRefusedBeyondItsSizeAndWithoutAPort) {
    LeaderHttp http(labelled(std::string(5000, 'x')));
    ReplicaFetchLimits limits;
    limits.max_bytes = 1000;
    Standby s(limits);
    s.hear_leader(70, http.port());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.intake->refusal());
    s.sync(70, "");
    ASSERT_TRUE(wait_until([&] { return s.intake->refusal().has_value(); }));
    std::optional<ReplicaIntake::Refusal> refusal = s.intake->refusal();
    EXPECT_EQ(refusal->leader, kLeader);
    EXPECT_EQ(refusal->generation, 70u);
    EXPECT_EQ(refusal->fault, ReplicaFault::not_fetched);
    EXPECT_EQ(refusal->why, "could not be fetched from 127.0.0.1:" + std::to_string(http.port()) + " (answer too large)");
    EXPECT_EQ(s.ha.replica_fault(), ReplicaFault::not_fetched);
    EXPECT_EQ(s.config.label(kRx), "");
    const int64_t since = refusal->since;

    s.sync(71, "{ not json");
    refusal = s.intake->refusal();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->generation, 71u);
    EXPECT_EQ(refusal->fault, ReplicaFault::refused);
    EXPECT_EQ(refusal->since, since) << "refused since the first of them";
    EXPECT_EQ(s.ha.replica_fault(), ReplicaFault::refused);

    s.sync(72, labelled("taken"));
    EXPECT_EQ(s.config.label(kRx), "taken");
    EXPECT_FALSE(s.intake->refusal());
    EXPECT_EQ(s.ha.replica_fault(), ReplicaFault::none);
    s.intake.reset();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(generation 70) rejected: could not be fetched from 127.0.0.1:" + std::to_string(http.port()) +
                       " (answer too large)"),
              std::string::npos)
        << err;
    EXPECT_EQ(http.requests(), 1);

    Standby no_port;
    no_port.hear_leader(71);
    testing::internal::CaptureStderr();
    no_port.sync(71, "");
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(generation 71) rejected: too large for one datagram, and the leader names no HTTP port"),
              std::string::npos)
        << err;
}

// A hub that led its half of a split network and then gives way to the other half's leader.
struct HalfThatLed {
    TempDir dir;
    int64_t now = 0;
    HubConfig config;
    HubHA ha{kMe, [this] { return now; }};
    sockaddr_in other{};
    std::unique_ptr<ReplicaIntake> intake;

    // Led alone (its --peer silent as long as a failed hub), with `edits` as its configuration.
    explicit HalfThatLed(const std::function<void(HubConfig&)>& edits) {
        config.load(dir.file("kestrune_hub.json"));
        make_ipv4_address("127.0.0.1", 4465, other);
        ha.add_configured_hub(other);
        intake = std::make_unique<ReplicaIntake>(config, ha);
        now = HubHA::kSilenceMs * 1000000;
        EXPECT_EQ(ha.standing(), HubHA::Standing::leading);
        edits(config);
        config.save();
    }
    // The halves hear each other again: the other leads too, with the newer configuration.
    void meet(uint32_t gen) {
        KSHubHelloBody hello;
        hello.uuid = kLeader;
        hello.leader = true;
        hello.config_gen = gen;
        ASSERT_TRUE(ha.note_peer(hello, other));
        ASSERT_EQ(ha.standing(), HubHA::Standing::standby);
    }
    void sync(uint32_t gen, const std::string& document) { sync_from_leader(*intake, other, gen, document); }
    std::vector<std::string> copies() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().rfind("kestrune_hub.json.gave-way-", 0) == 0)
                out.push_back(entry.path().string());
        return out;
    }
};

// The configuration the hub led with gives way to the leader's: it is kept whole beside the file
// under a dated name, said once on standard error and named by the store with how many entries of
// each section it holds that the leader's lacks (a label held otherwise, a position), until the
// operator dismisses it; later syncs keep no more.
TEST(ReplicaIntake, TheConfigurationAHubLedWithIsKeptWhenItGivesWay) {
    HalfThatLed half([](HubConfig& c) {
        c.set_label(kRx, "taken while split");
        c.set_layout(kRx, 10, 20);
    });
    const json led_with = half.config.to_json();
    half.meet(40);
    testing::internal::CaptureStderr();
    half.sync(40, labelled("the other half's"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(half.config.label(kRx), "the other half's");
    const std::vector<std::string> copies = half.copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(json::parse(read_file(copies[0])), led_with);
    const auto aside = half.config.last_set_aside();
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ(aside->file, copies[0]);
    EXPECT_EQ(aside->leader, kLeader);
    EXPECT_EQ(copies[0], half.config.path() + ".gave-way-" + std::to_string(aside->at));
    EXPECT_EQ(aside->holds, (std::map<std::string, size_t>{{"labels", 1}, {"layout", 1}}));
    EXPECT_NE(err.find("gave way to hub " + kLeader + "'s; it is kept as " + copies[0]), std::string::npos) << err;
    EXPECT_NE(read_file(half.config.path()).find("the other half's"), std::string::npos) << "the file follows";

    half.sync(41, labelled("later"));
    EXPECT_EQ(half.config.label(kRx), "later");
    EXPECT_EQ(half.copies().size(), 1u) << "what a standby held since is the leader's own";

    EXPECT_EQ(half.config.dismiss_set_aside(aside->at + 1), HubConfig::Dismissal::not_shown) << "not the copy shown";
    EXPECT_TRUE(half.config.last_set_aside().has_value());
    EXPECT_EQ(half.config.dismiss_set_aside(aside->at), HubConfig::Dismissal::dismissed);
    EXPECT_FALSE(half.config.last_set_aside().has_value());
    EXPECT_EQ(half.copies().size(), 1u) << "the file stays";
}

// Nothing is kept when nothing an operator edits would go: the same configuration, or one that
// differs in the names and addresses learned from the nodes only; nor by a hub that led with a
// configuration no operator edited (a new machine's hub, its nodes registered); nor by a hub that
// never led.
TEST(ReplicaIntake, NothingIsKeptWhenNothingEditedGivesWay) {
    const std::string sender = "5e5e5e5e-0000-4000-8000-0000000000a1";
    HalfThatLed half([&](HubConfig& c) {
        c.set_label(kRx, "same");
        c.touch_last_known_name(sender, "Stage left");
        c.touch_sender_address(sender, {"10.0.0.7", 4464});
    });
    half.meet(40);
    half.sync(40, labelled("same"));
    EXPECT_TRUE(half.copies().empty());
    EXPECT_FALSE(half.config.last_set_aside());

    HalfThatLed unedited([&](HubConfig& c) {
        c.touch_last_known_name(sender, "Stage left");
        c.touch_sender_address(sender, {"10.0.0.7", 4464});
    });
    unedited.meet(40);
    unedited.sync(40, labelled("the show's"));
    EXPECT_EQ(unedited.config.label(kRx), "the show's");
    EXPECT_TRUE(unedited.copies().empty());
    EXPECT_FALSE(unedited.config.last_set_aside());

    Standby never_led;
    never_led.config.set_label(kRx, "a standby's own");
    never_led.hear_leader(40);
    never_led.sync(40, labelled("the leader's"));
    EXPECT_EQ(never_led.config.label(kRx), "the leader's");
    EXPECT_FALSE(never_led.config.last_set_aside());
}

// The file a standby saves records whose configuration of which generation it holds, and the
// hub's own edits drop that record; the document the hub serves and sends never carries it.
TEST(ReplicaIntake, TheFileRecordsWhoseReplicaItHolds) {
    Standby s;
    s.hear_leader(31);
    s.sync(30, labelled("thirty"));
    json file = json::parse(s.file());
    EXPECT_EQ(file["replica_of"], (json{{"hub", kLeader}, {"generation", 30}})) << file.dump();
    EXPECT_FALSE(s.config.to_json().contains("replica_of"));

    s.config.touch_sender_address(kRx, {"10.0.0.7", 4464});  // learned from a node: still the replica
    ASSERT_TRUE(s.config.save());
    EXPECT_TRUE(json::parse(s.file()).contains("replica_of"));
    s.config.set_label(kRx, "an edit of its own");
    ASSERT_TRUE(s.config.save());
    file = json::parse(s.file());
    EXPECT_FALSE(file.contains("replica_of")) << file.dump();
}

// A hub that starts on its file and takes the configuration of the hub that leads: when the file
// may hold edits that leader lacks (no record of a replica of its, or one of a later generation
// than the leader's now), the configuration it started with is kept beside the file at the first
// replica, unless nothing an operator edits differs; a later replica keeps no more.
TEST(ReplicaIntake, AHubThatStartsKeepsTheFileItStartedWithWhenItMayHoldMore) {
    const std::string kGone = "cccccccc-0000-4000-8000-000000000003";
    struct Case {
        const char* what;
        json record;  // the file's "replica_of"; null: none
        std::string held;
        uint32_t leader_gen;
        std::string leaders;
        bool kept;
    } cases[] = {
        {"a leader killed with edits its standby never got", nullptr, "its last edit", 40, "the standby's", true},
        {"a hub restarted that holds what the leader holds", nullptr, "same", 40, "same", false},
        {"a standby restarted while the leader edited on", {{"hub", kLeader}, {"generation", 30}}, "thirty", 40,
         "forty", false},
        {"a standby of a leader that is gone", {{"hub", kGone}, {"generation", 30}}, "thirty", 40, "forty", true},
        {"a standby restarted after the leader restarted", {{"hub", kLeader}, {"generation", 30}}, "thirty", 5,
         "five", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        json file = json::parse(labelled(c.held));
        if (!c.record.is_null()) file["replica_of"] = c.record;
        write_file(dir.file("kestrune_hub.json"), file.dump());
        HubConfig config;
        config.load(dir.file("kestrune_hub.json"));
        HubHA ha{kMe};
        sockaddr_in leader{};
        make_ipv4_address("127.0.0.1", 4465, leader);
        ha.add_configured_hub(leader);
        ReplicaIntake intake(config, ha);
        KSHubHelloBody hello;
        hello.uuid = kLeader;
        hello.leader = true;
        hello.config_gen = c.leader_gen;
        ASSERT_TRUE(ha.note_peer(hello, leader));

        testing::internal::CaptureStderr();
        sync_from_leader(intake, leader, c.leader_gen, labelled(c.leaders));
        sync_from_leader(intake, leader, c.leader_gen + 1, labelled("later"));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(config.label(kRx), "later");
        std::vector<std::string> copies;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().rfind("kestrune_hub.json.gave-way-", 0) == 0)
                copies.push_back(entry.path().string());
        ASSERT_EQ(copies.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(config.last_set_aside().has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(json::parse(read_file(copies[0]))["labels"][kRx], c.held);
        }
    }
}

// The leader's document with `text` as the label, edited at `edited_ms`.
std::string labelled_at(const std::string& text, uint64_t edited_ms) {
    return json{{"version", 1},
                {"routes", json::array()},
                {"labels", {{kRx, text}}},
                {"edited_at", edited_ms},
                {"edit_times", {{"labels", {{kRx, edited_ms}}}}}}
        .dump();
}

uint64_t label_time(const HubConfig& config) {
    return config.to_json()["edit_times"]["labels"][kRx].get<uint64_t>();
}

// A copy that holds nothing edited there after the leader's edit of it (the leader moved the same
// label since) is kept beside the file but not named; one that holds a later edit is named with
// it, and so it is again when the hub restarts, until the leader edits that entry later (the copy
// then holds nothing newer) or the operator dismisses it, each of which the file's record follows.
TEST(ReplicaIntake, ACopyIsNamedForWhatItHoldsNewerAndAcrossARestart) {
    {
        HalfThatLed half([](HubConfig& c) { c.set_label(kRx, "older, moved again on the leader"); });
        half.meet(40);
        testing::internal::CaptureStderr();
        half.sync(40, labelled_at("the leader's later move", label_time(half.config) + 5000));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(half.config.last_set_aside().has_value()) << "nothing the leader lacks";
        EXPECT_EQ(half.copies().size(), 1u) << "the file is kept all the same";
        EXPECT_NE(err.find("holds nothing edited here after that hub's edit of it"), std::string::npos) << err;
        EXPECT_FALSE(json::parse(read_file(half.config.path())).contains("set_aside"));
    }

    HalfThatLed half([](HubConfig& c) { c.set_label(kRx, "made while apart"); });
    const uint64_t made = label_time(half.config);
    half.meet(40);
    testing::internal::CaptureStderr();
    half.sync(40, labelled_at("the leader's, before", made - 5000));
    testing::internal::GetCapturedStderr();
    const auto named = half.config.last_set_aside();
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->holds, (std::map<std::string, size_t>{{"labels", 1}}));
    EXPECT_FALSE(half.config.recount_set_aside()) << "nothing changed since";

    // Restarted: the file's record names the copy again.
    {
        HubConfig restarted;
        testing::internal::CaptureStderr();
        restarted.load(half.config.path());
        testing::internal::GetCapturedStderr();
        const auto again = restarted.last_set_aside();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->file, named->file);
        EXPECT_EQ(again->at, named->at);
        EXPECT_EQ(again->leader, kLeader);
        EXPECT_EQ(again->holds, named->holds);
        EXPECT_FALSE(restarted.to_json().contains("set_aside")) << "this hub's own: never served or sent";
    }

    // The leader moves that label again, later: the copy holds nothing newer any more.
    half.sync(41, labelled_at("the leader's, later still", made + 5000));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(half.config.recount_set_aside());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no longer named"), std::string::npos);
    EXPECT_FALSE(half.config.last_set_aside().has_value());
    ASSERT_TRUE(half.config.save());
    HubConfig restarted;
    restarted.load(half.config.path());
    EXPECT_FALSE(restarted.last_set_aside().has_value());
    EXPECT_EQ(half.copies().size(), 1u) << "the copy stays on disk";
}

// Dismissed, the copy is no longer named once the file no longer records it, restart or not; a
// record whose copy is gone from beside the file, or that names a file elsewhere, names nothing.
TEST(ReplicaIntake, ADismissedCopyStaysDismissedAndARecordNamesOnlyACopyBesideTheFile) {
    HalfThatLed half([](HubConfig& c) { c.set_label(kRx, "made while apart"); });
    half.meet(40);
    testing::internal::CaptureStderr();
    half.sync(40, labelled_at("the leader's, before", label_time(half.config) - 5000));
    testing::internal::GetCapturedStderr();
    const auto named = half.config.last_set_aside();
    ASSERT_TRUE(named.has_value());
    const json record = json::parse(read_file(half.config.path()))["set_aside"];
    EXPECT_EQ(record, (json{{"at", named->at},
                            {"file", std::filesystem::path(named->file).filename().string()},
                            {"leader", kLeader}}));

    for (const std::string& elsewhere : {std::string("../kestrune_hub.json.gave-way-1"), std::string("/etc/passwd"),
                                         std::string("kestrune_hub.json.broken-1")}) {
        json file = json::parse(read_file(half.config.path()));
        file["set_aside"]["file"] = elsewhere;
        TempDir dir;
        write_file(dir.file("kestrune_hub.json"), file.dump());
        HubConfig other;
        other.load(dir.file("kestrune_hub.json"));
        EXPECT_FALSE(other.last_set_aside().has_value()) << elsewhere;
    }
    {
        TempDir dir;
        write_file(dir.file("kestrune_hub.json"), read_file(half.config.path()));  // its copy not beside it
        HubConfig moved;
        testing::internal::CaptureStderr();
        moved.load(dir.file("kestrune_hub.json"));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("is gone or can not be read"), std::string::npos);
        EXPECT_FALSE(moved.last_set_aside().has_value());
    }

    EXPECT_EQ(half.config.dismiss_set_aside(named->at), HubConfig::Dismissal::dismissed);
    EXPECT_FALSE(json::parse(read_file(half.config.path())).contains("set_aside"));
    HubConfig restarted;
    restarted.load(half.config.path());
    EXPECT_FALSE(restarted.last_set_aside().has_value());
}

}  // namespace
}  // namespace ks::test
