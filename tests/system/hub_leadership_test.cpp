// Two real hubs, either on this machine's loopback or on two machines joined by a veth pair (the
// far one a network namespace of its own), each given the other as a --peer or finding it by
// mDNS. What an operator's edits meet while hubs come and go:
//   - a hub that starts while the other leads: labels posted to it from the moment its health
//     answers, sent on to the leader when it says it stands by (as the dashboard does). Every
//     label answered 200 is on the leader ten seconds later, and the leader leads throughout;
//   - a split of the two machines, each half leading and taking edits: when they meet again, the
//     configuration that gives way is kept beside its hub's file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/hub_watch.h"
#include "tests/support/other_machine.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::test::HubWatch;
using ks::test::OtherMachine;
using ks::test::Process;
using ks::test::ProcessOptions;
using ks::test::RawReply;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kSmall = "0c0c0000-0000-4000-8000-000000000060";
const std::string kLarge = "0c0c0000-0000-4000-8000-000000000160";
constexpr const char* kHere = "10.9.0.1";
constexpr const char* kThere = "10.9.0.2";
constexpr uint16_t kWatchPort = 4499;

// One ks_hub in a folder of its own, on this machine or on `machine` (where it runs under a host
// name of its own, as on another computer: the name its mDNS advertisement carries); its HTTP port
// is its UDP port + 1, and every request reaches it on its own machine's loopback.
class Hub {
public:
    Hub(std::string uuid, uint16_t udp_port, const OtherMachine* machine = nullptr)
        : uuid_(std::move(uuid)), udp_port_(udp_port), machine_(machine), folder_(dir_) {
        program_ = folder_.program("ks_hub");
        // Without a host name, which the hub then takes as its own.
        ks::test::write_file(dir_.file("bin/config/kestrune_id_hub"), uuid_ + "\n");
    }
    ~Hub() {
        if (proc_ && !proc_->poll()) {
            proc_->send_signal(SIGTERM);
            proc_->wait(60s);
        }
    }

    // Starts the hub with `peers` ("ip:port"); returns at once.
    void spawn(const std::vector<std::string>& peers) {
        std::vector<std::string> args = {program_, "--udp-port", std::to_string(udp_port_), "--http-port",
                                         std::to_string(http_port()), "--config", config_path()};
        for (const auto& p : peers) {
            args.push_back("--peer");
            args.push_back(p);
        }
        if (machine_ != nullptr)
            args.insert(args.begin(), {"/usr/bin/unshare", "--uts", "/bin/sh", "-c", "hostname \"$0\" && exec \"$@\"",
                                       "far-machine"});
        ProcessOptions opts;
        opts.env = {{"HOME", dir_.path()}};
        on_machine([&] { proc_ = std::make_unique<Process>(args, opts); });
    }
    void start(const std::vector<std::string>& peers) {
        spawn(peers);
        ASSERT_TRUE(proc_->wait_for_text("Hub running.")) << proc_->err();
    }
    void stop() {
        proc_->send_signal(SIGTERM);
        EXPECT_EQ(proc_->wait(60s), std::optional<int>(0)) << proc_->err();
    }

    RawReply http(const std::string& method, const std::string& path, const std::string& body = "") const {
        RawReply reply;
        on_machine([&] { reply = ks::test::exchange(http_port(), ks::test::request(method, path, body)); });
        return reply;
    }
    json get(const std::string& path) const { return json::parse(http("GET", path).body, nullptr, false); }
    // The role its status names; empty when it does not answer.
    std::string role() const {
        const json status = get("/api/status");
        if (!status.is_object() || !status.contains("hub")) return {};
        return status["hub"]["ha"].value("role", "");
    }
    json labels() const {
        const json config = get("/api/config");
        return config.is_object() && config.contains("labels") ? config["labels"] : json::object();
    }

    const std::string& uuid() const { return uuid_; }
    uint16_t udp_port() const { return udp_port_; }
    uint16_t http_port() const { return static_cast<uint16_t>(udp_port_ + 1); }
    std::string config_path() const { return dir_.file("hub.json"); }
    std::string folder() const { return dir_.path(); }
    std::string err() const { return proc_ ? proc_->err() : std::string(); }

private:
    void on_machine(const std::function<void()>& fn) const {
        if (machine_ != nullptr)
            machine_->run_inside(fn);
        else
            fn();
    }

    std::string uuid_;
    uint16_t udp_port_;
    const OtherMachine* machine_;
    ks::test::TempDir dir_;
    ks::test::ProgramFolder folder_;
    std::string program_;
    std::unique_ptr<Process> proc_;
};

std::string label_uuid(int i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "cccccccc-0000-4000-8000-%012d", i);
    return uuid;
}

std::string label_body(int i, const std::string& name) {
    return json{{"uuid", label_uuid(i)}, {"name", name}}.dump();
}

// Runs `ip` with the arguments in this thread's namespace; true when it succeeds.
bool ip_command(const std::vector<std::string>& args) {
    const char* program = fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv);
    return p.wait(30s) == std::optional<int>(0);
}

// Multicast between the two machines, as on a LAN: the group routed over the pair on both sides
// (this machine's namespace routes it over loopback otherwise, and gets that back at the end).
class MulticastOverThePair {
public:
    explicit MulticastOverThePair(const OtherMachine& far) {
        ok_ = ip_command({"route", "replace", "224.0.0.0/4", "dev", "ksmach0"});
        far.run_inside([&] { ok_ = ip_command({"route", "replace", "224.0.0.0/4", "dev", "ksmach1"}) && ok_; });
    }
    ~MulticastOverThePair() { ip_command({"route", "replace", "224.0.0.0/4", "dev", "lo"}); }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Polls both hubs' roles on a thread of its own and keeps every sample in which the expected
// leader did not say it leads or the other said it does.
class RoleWatch {
public:
    RoleWatch(const Hub& leader, const Hub& other) {
        thread_ = std::thread([this, &leader, &other] {
            while (running_) {
                const std::string l = leader.role();
                const std::string o = other.role();
                std::lock_guard<std::mutex> lock(mu_);
                ++samples_;
                if (l != "leader" && !l.empty()) against_.push_back(leader.uuid() + " said " + l);
                if (o == "leader") against_.push_back(other.uuid() + " said leader");
                std::this_thread::sleep_for(50ms);  // the watch's pace
            }
        });
    }
    ~RoleWatch() { finish(); }
    void finish() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::string> against() const {
        std::lock_guard<std::mutex> lock(mu_);
        return against_;
    }
    size_t samples() const {
        std::lock_guard<std::mutex> lock(mu_);
        return samples_;
    }

private:
    std::atomic<bool> running_{true};
    mutable std::mutex mu_;
    std::vector<std::string> against_;
    size_t samples_ = 0;
    std::thread thread_;
};

enum class Where { loopback, two_machines };

struct StartCase {
    Where where;
    bool leader_has_smaller_uuid;
    // The leader is given the starting hub as a --peer; else it finds it by mDNS.
    bool leader_peered = true;
};

class HubStart : public ::testing::TestWithParam<StartCase> {};

// A leads; B starts beside it with A as its --peer (A has B as its own, or finds it by mDNS).
// From B's first health answer on, labels go to B back to back for 6 s: a refusal that says to come back later (503) must name when, and one that says B stands
// by (409) sends the label to the leader, as the dashboard does. Ten seconds later the leader
// holds every label either hub answered 200, and A led throughout.
TEST_P(HubStart, EveryEditAnsweredIsKeptAndTheLeaderLeads) {
    const StartCase c = GetParam();
    std::unique_ptr<OtherMachine> far;
    std::unique_ptr<MulticastOverThePair> multicast;
    if (c.where == Where::two_machines) {
        far = std::make_unique<OtherMachine>(kHere, kThere);
        if (!far->problem().empty()) GTEST_SKIP() << far->problem();
        multicast = std::make_unique<MulticastOverThePair>(*far);
        ASSERT_TRUE(multicast->ok());
    }
    const std::string a_ip = far ? kHere : "127.0.0.1";
    const std::string b_ip = far ? kThere : "127.0.0.1";
    Hub a(c.leader_has_smaller_uuid ? kSmall : kLarge, 4465);
    Hub b(c.leader_has_smaller_uuid ? kLarge : kSmall, 4475, far.get());
    ASSERT_NO_FATAL_FAILURE(a.start(c.leader_peered ? std::vector<std::string>{b_ip + ":4475"}
                                                    : std::vector<std::string>{}));
    // A leads: it says so, and has run for longer than a hub listens at its start (and, when it is
    // to find B by mDNS, than it looks around eagerly at its start: from then on it browses only
    // now and then).
    const int running_s = c.leader_peered ? 2 : 15;
    ASSERT_TRUE(ks::test::wait_until(
        [&] {
            const json status = a.get("/api/status");
            return status.is_object() && status["hub"]["ha"].value("role", "") == "leader" &&
                   status["hub"].value("uptime_s", 0) >= running_s;
        },
        60s))
        << a.err();
    // The leader has made edits of its own: its generation is not the lowest there is.
    ASSERT_EQ(a.http("POST", "/api/label", label_body(10000, "before")).status_line, "HTTP/1.1 200 OK");

    RoleWatch roles(a, b);
    b.spawn({a_ip + ":4465"});
    ASSERT_TRUE(ks::test::wait_until([&] { return b.http("GET", "/api/health").status_line == "HTTP/1.1 200 OK"; },
                                     30s))
        << b.err();

    // The labels cycle through fewer names than the store keeps; each holds the last one answered.
    constexpr int kNames = 500;
    std::map<int, int> answered;  // label -> the last post answered 200
    std::vector<std::string> faults;
    size_t to_b = 0, later = 0, standby = 0;
    const auto from = Clock::now();
    for (int i = 0; Clock::now() - from < 6s; ++i) {
        const RawReply r = b.http("POST", "/api/label", label_body(i % kNames, "edit-" + std::to_string(i)));
        if (r.status_line == "HTTP/1.1 200 OK") {
            ++to_b;
            answered[i % kNames] = i;
        } else if (r.status_line.rfind("HTTP/1.1 503", 0) == 0) {
            ++later;
            const json body = json::parse(r.body, nullptr, false);
            if (r.head.find("Retry-After: ") == std::string::npos || !body.is_object() || !body.contains("error"))
                faults.push_back("a refusal without its hint or its text: " + r.raw);
        } else if (r.status_line.rfind("HTTP/1.1 409", 0) == 0) {
            ++standby;
            const RawReply on_leader = a.http("POST", "/api/label", label_body(i % kNames, "edit-" + std::to_string(i)));
            if (on_leader.status_line == "HTTP/1.1 200 OK") answered[i % kNames] = i;
        } else {
            faults.push_back("label " + std::to_string(i) + ": " + r.raw);
        }
    }
    std::printf("labels to the starting hub: %zu answered 200, %zu told to come back, %zu sent on to the leader\n",
                to_b, later, standby);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    EXPECT_GT(standby, 0u) << "the starting hub never stood by";

    // The window watched, not a wait for anything.
    std::this_thread::sleep_for(10s);
    roles.finish();
    const json kept = a.labels();
    size_t missing = 0;
    std::string first_missing;
    for (const auto& [label, i] : answered) {
        if (kept.value(label_uuid(label), "") == "edit-" + std::to_string(i)) continue;
        if (missing++ == 0) first_missing = "edit-" + std::to_string(i);
    }
    EXPECT_EQ(missing, 0u) << "the leader lacks " << missing << " of " << answered.size()
                           << " labels answered 200, the first " << first_missing << "\nA:\n"
                           << a.err() << "\nB:\n"
                           << b.err();
    EXPECT_EQ(kept.value(label_uuid(10000), ""), "before");
    const auto against = roles.against();
    EXPECT_GT(roles.samples(), 20u);
    EXPECT_TRUE(against.empty()) << against.size() << " samples disagree, the first: " << against.front() << "\nA:\n"
                                 << a.err() << "\nB:\n"
                                 << b.err();
    EXPECT_EQ(a.role(), "leader");
    EXPECT_EQ(b.role(), "standby");
    b.stop();
    a.stop();
}

INSTANTIATE_TEST_SUITE_P(Starts, HubStart,
                         ::testing::Values(StartCase{Where::loopback, true}, StartCase{Where::loopback, false},
                                           StartCase{Where::loopback, true, false},
                                           StartCase{Where::loopback, false, false},
                                           StartCase{Where::two_machines, true},
                                           StartCase{Where::two_machines, false},
                                           StartCase{Where::two_machines, true, false},
                                           StartCase{Where::two_machines, false, false}),
                         [](const auto& info) {
                             return std::string(info.param.where == Where::loopback ? "Loopback" : "TwoMachines") +
                                    (info.param.leader_peered ? "" : "FoundByMdns") +
                                    (info.param.leader_has_smaller_uuid ? "LeaderSmaller" : "LeaderLarger");
                         });

// A leads and B stands by, each the other's --peer, on two machines. The link between them goes
// down: once the other has been silent as long as a failed hub, each leads on its side and takes
// edits there, B more than A. When the link comes back both lead and B's newer configuration
// wins: A's own answered edits are not lost without a trace but kept beside its file as a dated
// copy, which its log and its status name, and which brings them back when imported on B.
TEST(HubSplit, TheConfigurationThatGivesWayIsKeptBesideTheFile) {
    OtherMachine far(kHere, kThere);
    if (!far.problem().empty()) GTEST_SKIP() << far.problem();
    // On each machine the test stands as a further --peer of the hub there, to hear what its
    // hellos announce.
    HubWatch near_watch(kWatchPort);
    std::unique_ptr<HubWatch> far_watch;
    far.run_inside([&] { far_watch = std::make_unique<HubWatch>(kWatchPort); });
    const std::string watch = "127.0.0.1:" + std::to_string(kWatchPort);
    Hub a(kSmall, 4465);
    Hub b(kLarge, 4475, &far);
    const auto answered = [](const Hub& hub, int i, const std::string& name) {
        return hub.http("POST", "/api/label", label_body(i, name)).status_line == "HTTP/1.1 200 OK";
    };
    ASSERT_NO_FATAL_FAILURE(a.start({std::string(kThere) + ":4475", watch}));
    ASSERT_TRUE(ks::test::wait_until([&] { return a.role() == "leader"; }, 60s)) << a.err();
    ASSERT_NO_FATAL_FAILURE(b.start({std::string(kHere) + ":4465", watch}));
    ASSERT_TRUE(ks::test::wait_until([&] { return b.role() == "standby"; }, 60s)) << b.err();
    ASSERT_TRUE(answered(a, 20000, "shared"));
    ASSERT_TRUE(ks::test::wait_until([&] { return b.labels().value(label_uuid(20000), "") == "shared"; }, 60s))
        << b.err();

    ASSERT_TRUE(ip_command({"link", "set", "ksmach0", "down"}));
    ASSERT_TRUE(ks::test::wait_until([&] { return b.role() == "leader"; }, 60s)) << b.err();
    ASSERT_EQ(a.role(), "leader");
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(answered(b, 30000 + i, "far-" + std::to_string(i)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(answered(a, 40000 + i, "near-" + std::to_string(i)));
    // Each hub ranks itself by the generation its hellos announce, taken from its store at its
    // next tick: the halves meet once both announce every edit they took.
    const auto generation = [](const Hub& hub) {
        return hub.get("/api/status")["hub"]["ha"].value("config_gen", uint32_t{0});
    };
    const uint32_t a_gen = generation(a);
    const uint32_t b_gen = generation(b);
    ASSERT_GT(b_gen, a_gen);
    ASSERT_TRUE(near_watch.wait_for_generation(kSmall, a_gen)) << a.err();
    ASSERT_TRUE(far_watch->wait_for_generation(kLarge, b_gen)) << b.err();
    ASSERT_TRUE(ip_command({"link", "set", "ksmach0", "up"}));

    // The halves meet: B holds the newer configuration and leads, A takes it.
    ASSERT_TRUE(ks::test::wait_until(
        [&] { return a.role() == "standby" && a.labels().value(label_uuid(30009), "") == "far-9"; }, 60s))
        << "A:\n"
        << a.err() << "\nB:\n"
        << b.err();
    EXPECT_EQ(b.role(), "leader");

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(a.folder()))
        if (entry.path().filename().string().rfind("hub.json.gave-way-", 0) == 0) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u) << "A's own edits left no copy beside its file\nA:\n" << a.err();
    const json copy = json::parse(ks::test::read_file(kept[0].string()), nullptr, false);
    ASSERT_TRUE(copy.is_object()) << kept[0];
    EXPECT_EQ(copy["labels"].value(label_uuid(20000), ""), "shared");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(copy["labels"].value(label_uuid(40000 + i), ""), "near-" + std::to_string(i)) << kept[0];
    EXPECT_FALSE(copy["labels"].contains(label_uuid(30000))) << "the copy is what A held, not what it took";
    EXPECT_NE(a.err().find("gave way to hub " + kLarge + "'s; it is kept as " + kept[0].string()), std::string::npos)
        << a.err();
    const json status = a.get("/api/status");
    EXPECT_EQ(status["hub"]["ha"]["gave_way"]["file"], kept[0].string()) << status["hub"].dump();
    EXPECT_EQ(status["hub"]["ha"]["gave_way"]["leader"], kLarge) << status["hub"].dump();
    EXPECT_EQ(kept[0].string(),
              a.config_path() + ".gave-way-" + std::to_string(status["hub"]["ha"]["gave_way"].value("at", 0LL)));
    // B gave nothing away.
    for (const auto& entry : fs::directory_iterator(b.folder()))
        EXPECT_EQ(entry.path().filename().string().rfind("hub.json.gave-way-", 0), std::string::npos) << entry.path();
    EXPECT_FALSE(b.get("/api/status")["hub"]["ha"].contains("gave_way"));

    // Brought back as the README says: the copy imported on the leader.
    EXPECT_EQ(b.http("PUT", "/api/config", ks::test::read_file(kept[0].string())).status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(b.labels().value(label_uuid(40002), ""), "near-2");
    b.stop();
    a.stop();
}

}  // namespace
