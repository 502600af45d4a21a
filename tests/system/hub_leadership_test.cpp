// Two real hubs, either on this machine's loopback or on two machines joined by a veth pair (the
// far one a network namespace of its own), each given the other as a --peer or finding it by
// mDNS. What an operator's edits meet while hubs come and go:
//   - a hub that starts while the other leads: labels posted to it from the moment its health
//     answers, sent on to the leader when it says it stands by (as the dashboard does). Every
//     label answered 200 is on the leader ten seconds later, and the leader leads throughout;
//   - a split of the two machines, each half leading and taking edits: when they meet again, the
//     configuration that gives way is kept beside its hub's file.
//   - a leader killed while labels are posted to it, started again once its standby leads: what
//     it answered and never passed on is kept beside its file;
//   - two machines behind the README's firewalls, a new machine's hub started before its rules:
//     the hub holding the show's configuration keeps the lead;
//   - a standby that hears nothing claims the lead: the leader keeps it, and one leads after;
//   - a hub starting beside a leader while half the multicast is lost never leads;
//   - a hub promoted in its first seconds leads at once;
//   - a standby that hears nothing leads and takes an edit: once it hears again it stands by, and
//     both hubs name the copy of what it held, kept aside;
//   - a standby promoted just after its restart and the leader never take edits at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/hub_watch.h"
#include "tests/support/network_namespace.h"
#include "tests/support/other_machine.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/timer_lateness.h"
#include "tests/system/program_folder.h"
#include "tests/system/readme_firewall.h"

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
// A hub waits at its start no longer than a failed hub is silent.
constexpr auto kLongestStartWait = 5s;

// One ks_hub in a folder of its own, on this machine or on `machine` (where it runs under the host
// name `host`, as on another computer: the name its mDNS advertisement carries); its HTTP port is
// its UDP port + 1, and every request reaches it on its own machine's loopback.
class Hub {
public:
    // `program`: a copy of ks_hub to link into the folder (several hubs of one test); empty: one of
    // its own.
    Hub(std::string uuid, uint16_t udp_port, const ks::test::NetworkNamespace* machine = nullptr,
        std::string host = "far-machine", const std::string& program = "")
        : uuid_(std::move(uuid)), udp_port_(udp_port), machine_(machine), host_(std::move(host)), folder_(dir_) {
        program_ = program.empty() ? folder_.program("ks_hub") : folder_.program_as(program);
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
                                       host_});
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
    void kill() {
        proc_->send_signal(SIGKILL);
        proc_->wait(60s);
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

    // The copies of its file kept when its configuration gave way to a leader's.
    std::vector<fs::path> gave_way_copies() const {
        std::vector<fs::path> kept;
        for (const auto& entry : fs::directory_iterator(dir_.path()))
            if (entry.path().filename().string().rfind("hub.json.gave-way-", 0) == 0) kept.push_back(entry.path());
        return kept;
    }

    const std::string& uuid() const { return uuid_; }
    uint16_t udp_port() const { return udp_port_; }
    uint16_t http_port() const { return static_cast<uint16_t>(udp_port_ + 1); }
    std::string config_path() const { return dir_.file("hub.json"); }
    std::string err() const { return proc_ ? proc_->err() : std::string(); }
    pid_t pid() const { return proc_ ? proc_->pid() : -1; }

private:
    void on_machine(const std::function<void()>& fn) const {
        if (machine_ != nullptr)
            machine_->run_inside(fn);
        else
            fn();
    }

    std::string uuid_;
    uint16_t udp_port_;
    const ks::test::NetworkNamespace* machine_;
    std::string host_;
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

// Polls two hubs' roles on a thread of its own and keeps every sample.
class RoleWatch {
public:
    struct Sample {
        Clock::time_point at;
        std::string roles[2];  // empty: the hub did not answer
    };

    RoleWatch(const Hub& a, const Hub& b, std::chrono::milliseconds pace = 50ms) : hubs_{&a, &b} {
        thread_ = std::thread([this, pace] {
            while (running_) {
                Sample sample{Clock::now(), {hubs_[0]->role(), hubs_[1]->role()}};
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    samples_.push_back(std::move(sample));
                }
                std::this_thread::sleep_for(pace);  // the watch's pace
            }
        });
    }
    ~RoleWatch() { finish(); }
    void finish() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    size_t samples() const {
        std::lock_guard<std::mutex> lock(mu_);
        return samples_.size();
    }
    // The samples in which the first hub, the expected leader, did not say it leads or (unless
    // `other_may_lead`) the other said it does.
    std::vector<std::string> against(bool other_may_lead = false) const {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        for (const Sample& s : samples_) {
            if (s.roles[0] != "leader" && !s.roles[0].empty()) out.push_back(hubs_[0]->uuid() + " said " + s.roles[0]);
            if (s.roles[1] == "leader" && !other_may_lead) out.push_back(hubs_[1]->uuid() + " said leader");
        }
        return out;
    }
    // The longest time both hubs said they lead: from the first sample of a run of samples in
    // which both did to the first sample after it (the last sample, when the run lasts to it).
    Clock::duration longest_two_leaders() const {
        std::lock_guard<std::mutex> lock(mu_);
        Clock::duration longest{};
        bool in_run = false;
        Clock::time_point since{};
        for (const Sample& s : samples_) {
            const bool two = s.roles[0] == "leader" && s.roles[1] == "leader";
            if (two && !in_run) {
                in_run = true;
                since = s.at;
            }
            if (in_run && (!two || &s == &samples_.back())) {
                longest = std::max(longest, s.at - since);
                in_run = two;
            }
        }
        return longest;
    }
    // How many samples had both hubs say they lead.
    size_t two_leader_samples() const {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<size_t>(std::count_if(samples_.begin(), samples_.end(), [](const Sample& s) {
            return s.roles[0] == "leader" && s.roles[1] == "leader";
        }));
    }

private:
    const Hub* hubs_[2];
    std::atomic<bool> running_{true};
    mutable std::mutex mu_;
    std::vector<Sample> samples_;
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
    Hub b(c.leader_has_smaller_uuid ? kLarge : kSmall, 4475, far ? &far->network() : nullptr);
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
// edits there, B's after A's. When the link comes back both lead and B's configuration, edited
// last, wins: A's own answered edits are not lost without a trace but kept beside its file as a
// dated copy, which its log and its status name, and which brings them back when imported on B,
// keeping what B edited later.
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
    Hub b(kLarge, 4475, &far.network());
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

    // Down at both ends: neither hears the other (one end down alone still lets the other's
    // datagrams in, a one-way loss).
    const auto link = [&](const char* state) {
        bool far_side = false;
        far.run_inside([&] { far_side = ip_command({"link", "set", "ksmach1", state}); });
        return ip_command({"link", "set", "ksmach0", state}) && far_side;
    };
    ASSERT_TRUE(link("down"));
    ASSERT_TRUE(ks::test::wait_until([&] { return b.role() == "leader"; }, 60s)) << b.err();
    ASSERT_EQ(a.role(), "leader");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(answered(a, 40000 + i, "near-" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(answered(b, 30000 + i, "far-" + std::to_string(i)));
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
    ASSERT_TRUE(link("up"));

    // The halves meet: B holds the later edit and leads, A takes its configuration.
    ASSERT_TRUE(ks::test::wait_until(
        [&] { return a.role() == "standby" && a.labels().value(label_uuid(30009), "") == "far-9"; }, 60s))
        << "A:\n"
        << a.err() << "\nB:\n"
        << b.err();
    EXPECT_EQ(b.role(), "leader");

    const std::vector<fs::path> kept = a.gave_way_copies();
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
    EXPECT_TRUE(b.gave_way_copies().empty()) << "B gave nothing away";
    EXPECT_FALSE(b.get("/api/status")["hub"]["ha"].contains("gave_way"));

    // Brought back as the README says: the copy imported on the leader. It would take away the
    // labels B made after A's last edit, which the leader names first and keeps when asked to.
    json imported = json::parse(ks::test::read_file(kept[0].string()));
    const RawReply asked = b.http("PUT", "/api/config", imported.dump());
    EXPECT_EQ(asked.status_line, "HTTP/1.1 409 Conflict") << asked.body;
    const json edited_later = json::parse(asked.body, nullptr, false).value("edited_later", json());
    EXPECT_EQ(edited_later.value("labels", json::array()).size(), 10u) << asked.body;
    imported["later_edits"] = "keep";
    EXPECT_EQ(b.http("PUT", "/api/config", imported.dump()).status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(b.labels().value(label_uuid(40002), ""), "near-2");
    EXPECT_EQ(b.labels().value(label_uuid(30009), ""), "far-9") << "what the leader edited later stays";
    b.stop();
    a.stop();
}

// One copy of a program (ks_hub unless named) for the many folders of a test, which link it in.
struct ProgramCopy {
    explicit ProgramCopy(const std::string& name = "ks_hub") : path(folder.program(name)) {}
    ks::test::TempDir dir;
    ks::test::ProgramFolder folder{dir};
    const std::string path;
};

// Runs run_once(runs[r], r) for every run at once, each on a thread of its own (and a LAN of its
// own). The first problem a run met (what this machine cannot do), or empty.
template <typename Run, typename RunOnce>
std::string run_at_once(std::vector<Run>& runs, const RunOnce& run_once) {
    std::vector<std::thread> threads;
    for (size_t r = 0; r < runs.size(); ++r) threads.emplace_back([&, r] { run_once(runs[r], static_cast<int>(r)); });
    for (std::thread& t : threads) t.join();
    for (const Run& run : runs)
        if (!run.problem.empty()) return run.problem;
    return {};
}

// Every label a hub answered 200, as the last name it took for each.
struct Answered {
    std::map<int, int> last;  // label -> the post answered 200 last
    size_t count = 0;
    void note(int label, int post) {
        last[label] = post;
        ++count;
    }
};

// The labels of `answered` that neither `leader` holds nor any of `copies` (a hub's dated copies)
// holds with the name last answered; a line for each of the first few.
std::vector<std::string> missing_labels(const Answered& answered, const json& leader,
                                        const std::vector<fs::path>& copies) {
    std::vector<json> kept = {leader};
    for (const fs::path& copy : copies) {
        const json document = json::parse(ks::test::read_file(copy.string()), nullptr, false);
        kept.push_back(document.is_object() && document.contains("labels") ? document["labels"] : json::object());
    }
    std::vector<std::string> missing;
    for (const auto& [label, post] : answered.last) {
        const std::string name = "edit-" + std::to_string(post);
        bool found = false;
        for (const json& labels : kept) found = found || labels.value(label_uuid(label), "") == name;
        if (!found) missing.push_back(name);
    }
    return missing;
}

// Two hubs, each the other's --peer, on the loopback of a network of their own. Once one leads,
// labels go to it back to back, and it is killed (SIGKILL) while they do: the standby leads once
// the leader has been silent as long as a failed hub, and the hub killed is started again on its
// own file. Every label it answered 200 is on the new leader or in the copy the restarted hub
// kept of its file when it took the leader's configuration. Five runs at once, each in a
// namespace of its own.
TEST(HubTakeover, EveryLabelTheKilledLeaderAnsweredIsKept) {
    constexpr int kRuns = 5;
    struct Run {
        std::string problem;
        std::vector<std::string> faults;
        size_t answered = 0;
        size_t copies = 0;
    };
    std::vector<Run> runs(kRuns);
    const ProgramCopy hub_program;
    // Runs inside a namespace of its own, where the hubs start too.
    auto run_once = [&hub_program](Run& run) {
        Hub pair[2] = {Hub(kSmall, 4465, nullptr, "", hub_program.path), Hub(kLarge, 4475, nullptr, "", hub_program.path)};
        Hub* hubs[2] = {&pair[0], &pair[1]};
        const std::vector<std::string> peers[2] = {{"127.0.0.1:4475"}, {"127.0.0.1:4465"}};
        for (int i = 0; i < 2; ++i) hubs[i]->spawn(peers[i]);
        int leader = -1;
        const bool settled = ks::test::wait_until(
            [&] {
                const std::string roles[2] = {hubs[0]->role(), hubs[1]->role()};
                if (roles[0] == "leader" && roles[1] == "standby") leader = 0;
                if (roles[1] == "leader" && roles[0] == "standby") leader = 1;
                return leader >= 0;
            },
            60s);
        if (!settled) return run.faults.push_back("no hub came to lead:\n" + hubs[0]->err() + "\n" + hubs[1]->err());
        Hub& killed = *hubs[leader];
        Hub& standby = *hubs[1 - leader];

        // The labels cycle through fewer names than the store keeps; each holds the last one
        // answered. The leader is killed once it has answered for a second.
        constexpr int kNames = 500;
        Answered answered;
        std::atomic<bool> posting{true};
        std::thread killer([&] {
            ks::test::wait_until([&] { return !posting.load(); }, 1s);
            killed.kill();
        });
        for (int i = 0;; ++i) {
            const RawReply r = killed.http("POST", "/api/label", label_body(i % kNames, "edit-" + std::to_string(i)));
            if (r.status_line == "HTTP/1.1 200 OK") {
                answered.note(i % kNames, i);
            } else if (r.status_line.empty()) {
                break;  // killed
            } else {
                run.faults.push_back("label " + std::to_string(i) + ": " + r.raw);
            }
        }
        posting = false;
        killer.join();
        run.answered = answered.count;

        if (!ks::test::wait_until([&] { return standby.role() == "leader"; }, 60s))
            return run.faults.push_back("the standby did not take over:\n" + standby.err());
        killed.spawn(peers[leader]);
        // Back as a standby, it has taken the leader's configuration.
        const bool caught_up = ks::test::wait_until(
            [&] { return killed.role() == "standby" && killed.labels() == standby.labels(); }, 60s);
        if (!caught_up)
            return run.faults.push_back("the restarted hub did not take the leader's configuration:\n" + killed.err());
        const std::vector<fs::path> copies = killed.gave_way_copies();
        run.copies = copies.size();
        const std::vector<std::string> missing = missing_labels(answered, standby.labels(), copies);
        if (!missing.empty())
            run.faults.push_back(std::to_string(missing.size()) + " of " + std::to_string(answered.last.size()) +
                                 " labels answered 200 are lost, the first " + missing.front() + "\nkilled:\n" +
                                 killed.err() + "\nleader:\n" + standby.err());
        for (Hub* hub : hubs) hub->stop();
    };
    ks::test::run_each_in_a_namespace<Run>(runs, run_once);
    for (const Run& run : runs)
        if (!run.problem.empty()) GTEST_SKIP() << run.problem;
    for (int r = 0; r < kRuns; ++r) {
        std::printf("run %d: %zu labels answered 200 by the leader killed, %zu copies kept\n", r, runs[r].answered,
                    runs[r].copies);
        EXPECT_TRUE(runs[r].faults.empty()) << "run " << r << ": " << runs[r].faults.front();
        EXPECT_GT(runs[r].answered, 0u) << "run " << r;
    }
}

// Multicast DNS datagrams that reach this namespace, one in `every` of them dropped at random, as
// on a busy wireless or switched LAN that loses multicast.
bool lose_mdns(const ks::test::NetworkNamespace& machine, int every) {
    return machine.run({"nft", "add", "table", "inet", "ks_loss"}) &&
           machine.run({"nft", "add", "chain", "inet", "ks_loss", "input",
                        "{ type filter hook input priority 0; policy accept; }"}) &&
           machine.run({"nft", "add", "rule", "inet", "ks_loss", "input", "ip", "daddr", "224.0.0.251", "udp", "dport",
                        "5353", "numgen", "random", "mod", std::to_string(every), "0", "drop"});
}

// Makes both machines of `lan` lose one in `every` of the mDNS datagrams that reach them; false,
// with the run's problem (what this machine cannot do) or fault noted, when that fails.
template <typename Run>
bool lose_mdns_on_both(const ks::test::Lan& lan, int every, Run& run) {
    if (!lan.problem().empty()) return run.problem = lan.problem(), false;
    if (!fs::exists("/usr/sbin/nft") && !fs::exists("/sbin/nft")) return run.problem = "no nft here", false;
    for (int side = 0; side < 2; ++side)
        if (!lose_mdns(lan.side(side), every)) {
            run.faults.push_back("no multicast loss on side " + std::to_string(side));
            return false;
        }
    return true;
}

// Two machines on one LAN that know of each other only by mDNS, each losing a fifth of the
// multicast that reaches it. A leads and has run for a while (past the few seconds a hub that
// knows of no other looks around eagerly); B starts beside it, and labels go to B back to back
// for 4 s from its first health answer on, sent on to the leader when B says it stands by (as
// the dashboard does). B never says it leads while A does (and so the two never do for more than
// 10 s), they settle on one leader, and every label answered 200 is on that leader or in a dated
// copy beside either hub's file. Ten starts, each on a LAN of its own, at once.
TEST(HubsFoundByMdns, SettleOnOneLeaderThoughAFifthOfMulticastIsLost) {
    constexpr int kStarts = 10;
    struct Start {
        std::string problem;  // the LAN could not be made
        std::vector<std::string> faults;
        Clock::duration two_leaders{};
        size_t two_leader_samples = 0;
        size_t answered_by_b = 0;
        size_t answered_by_a = 0;
    };
    std::vector<Start> starts(kStarts);
    const ProgramCopy hub_program;
    auto run_once = [&hub_program](Start& start, int r) {
        const ks::test::Lan lan(kHere, kThere);
        if (!lose_mdns_on_both(lan, 5, start)) return;
        Hub a(r % 2 == 0 ? kSmall : kLarge, 4465, &lan.side(0), "machine-a", hub_program.path);
        Hub b(r % 2 == 0 ? kLarge : kSmall, 4465, &lan.side(1), "machine-b", hub_program.path);
        a.spawn({});
        const bool leads = ks::test::wait_until(
            [&] {
                const json status = a.get("/api/status");
                return status.is_object() && status["hub"]["ha"].value("role", "") == "leader" &&
                       status["hub"].value("uptime_s", 0) >= 11;
            },
            60s);
        if (!leads) return start.faults.push_back("A did not lead:\n" + a.err());
        // A label of A's own before B starts: A's generation is not the lowest there is.
        constexpr int kBefore = 1000000;
        if (a.http("POST", "/api/label", label_body(kBefore, "edit-" + std::to_string(kBefore))).status_line !=
            "HTTP/1.1 200 OK")
            return start.faults.push_back("A took no label");

        RoleWatch roles(a, b);
        b.spawn({});
        if (!ks::test::wait_until([&] { return b.http("GET", "/api/health").status_line == "HTTP/1.1 200 OK"; }, 30s))
            return start.faults.push_back("B did not answer:\n" + b.err());
        constexpr int kNames = 500;
        Answered answered;
        const auto from = Clock::now();
        for (int i = 0; Clock::now() - from < 4s; ++i) {
            const std::string body = label_body(i % kNames, "edit-" + std::to_string(i));
            const RawReply r = b.http("POST", "/api/label", body);
            if (r.status_line == "HTTP/1.1 200 OK") {
                answered.note(i % kNames, i);
                ++start.answered_by_b;
            } else if (r.status_line.rfind("HTTP/1.1 409", 0) == 0 &&
                       a.http("POST", "/api/label", body).status_line == "HTTP/1.1 200 OK") {
                answered.note(i % kNames, i);
                ++start.answered_by_a;
            }
        }
        answered.note(kBefore, kBefore);
        // One leads, the other stands by and holds the leader's configuration.
        Hub* leader = nullptr;
        Hub* standby = nullptr;
        const bool settled = ks::test::wait_until(
            [&] {
                const std::string ra = a.role(), rb = b.role();
                leader = ra == "leader" && rb == "standby" ? &a : rb == "leader" && ra == "standby" ? &b : nullptr;
                standby = leader == &a ? &b : &a;
                return leader != nullptr && standby->labels() == leader->labels();
            },
            60s);
        roles.finish();
        start.two_leaders = roles.longest_two_leaders();
        start.two_leader_samples = roles.two_leader_samples();
        if (!settled) return start.faults.push_back("no one leader:\nA:\n" + a.err() + "\nB:\n" + b.err());
        std::vector<fs::path> copies = a.gave_way_copies();
        for (const fs::path& copy : b.gave_way_copies()) copies.push_back(copy);
        const std::vector<std::string> missing = missing_labels(answered, leader->labels(), copies);
        if (!missing.empty())
            start.faults.push_back(std::to_string(missing.size()) + " of " + std::to_string(answered.last.size()) +
                                   " labels answered 200 are lost, the first " + missing.front() + "\nA:\n" +
                                   a.err() + "\nB:\n" + b.err());
        // A hub that starts never takes the lead from one that leads; had it, the two would have
        // to meet within 10 s.
        if (start.two_leader_samples > 0)
            start.faults.push_back("B said it leads while A did, for up to " +
                                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      start.two_leaders).count()) +
                                   " ms (10 s at most)\nA:\n" + a.err() + "\nB:\n" + b.err());
        b.stop();
        a.stop();
    };
    if (const std::string problem = run_at_once(starts, run_once); !problem.empty()) GTEST_SKIP() << problem;
    for (int r = 0; r < kStarts; ++r) {
        std::printf("start %d: both led for %lld ms; labels answered 200 by the hub starting %zu, by the leader %zu\n",
                    r,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(starts[r].two_leaders).count()),
                    starts[r].answered_by_b, starts[r].answered_by_a);
        EXPECT_TRUE(starts[r].faults.empty()) << "start " << r << ": " << starts[r].faults.front();
        EXPECT_LE(starts[r].two_leaders, 10s) << "start " << r;
    }
}

// ---- Two machines behind the firewalls of the README's "Two machines" section.

using ks::test::shell_on;
using ks::test::watch_until;

// Machine A's firewall (the rest dropped by its policy) opened with the README's commands; machine
// B's (the rest dropped by a last rule) not yet. Empty, or what could not be done.
std::string firewalls_as_the_readme_begins(const ks::test::Lan& lan) {
    if (std::string why = ks::test::firewall_problem(); !why.empty()) return why;
    if (!ks::test::desktop_firewall(lan.side(0), ks::test::Rest::dropped_by_policy) ||
        !ks::test::desktop_firewall(lan.side(1), ks::test::Rest::dropped_by_last_rule))
        return "nft cannot make a firewall here";
    return ks::test::open_as_the_readme_says(lan, 0);
}

// The README's commands for machine B; empty, or what could not be done.
std::string open_b_as_the_readme_says(const ks::test::Lan& lan) { return ks::test::open_as_the_readme_says(lan, 1); }

// A node program started on a machine from the folder `dir`, on the virtual devices.
std::unique_ptr<Process> node_on(const ks::test::NetworkNamespace& machine, const ks::test::TempDir& dir,
                                 const std::vector<std::string>& argv) {
    std::unique_ptr<Process> node;
    machine.run_inside([&] { node = std::make_unique<Process>(argv, ks::test::on_virtual_devices(dir)); });
    return node;
}

std::vector<std::string> uuids_listed(const json& status, const char* kind) {
    std::vector<std::string> uuids;
    if (status.is_object() && status.contains(kind))
        for (const json& node : status[kind]) uuids.push_back(node.value("uuid", ""));
    return uuids;
}

// The state a hub's status shows for one node of a kind ("senders", "receivers"); empty when it
// lists no such node.
std::string node_state(const Hub& hub, const char* kind, const std::string& uuid) {
    const json status = hub.get("/api/status");
    if (status.is_object() && status.contains(kind))
        for (const json& node : status[kind])
            if (node.value("uuid", "") == uuid) return node.value("state", "");
    return {};
}

uint32_t generation_of(const Hub& hub) {
    const json status = hub.get("/api/status");
    return status.is_object() ? status["hub"]["ha"].value("config_gen", uint32_t{0}) : 0;
}

bool leads_for(const Hub& hub, int seconds) {
    const json status = hub.get("/api/status");
    return status.is_object() && status["hub"]["ha"].value("role", "") == "leader" &&
           status["hub"].value("uptime_s", 0) >= seconds;
}

const std::string kShowReceiver = "2ece1e00-0000-4000-8000-0000000c0a01";
const std::string kShowSender = "5e4de700-0000-4000-8000-0000000c0a01";

// Whether a hub serves the show's route and its label.
bool serves_the_show(const Hub& hub) {
    const json config = hub.get("/api/config");
    if (!config.is_object() || !config.contains("routes")) return false;
    bool routed = false;
    for (const json& route : config["routes"])
        routed = routed || (route.value("receiver_uuid", "") == kShowReceiver &&
                            route.value("primary_sender_uuid", "") == kShowSender);
    return routed && config.contains("labels") && config["labels"].value(kShowReceiver, "") == "Stage left";
}

// A fault when A, the first hub `roles` watched, did not say it leads in every sample (B may have
// said so too).
void note_when_a_did_not_lead(const RoleWatch& roles, const Hub& a, const Hub& b, std::vector<std::string>& faults) {
    const std::vector<std::string> against = roles.against(/*other_may_lead=*/true);
    if (!against.empty())
        faults.push_back(std::to_string(against.size()) + " samples in which A did not lead, the first: " +
                         against.front() + "\nA:\n" + a.err() + "\nB:\n" + b.err());
}

// The README's "Two machines" set-up as a new user builds it: A's hub leads with the show's
// configuration (a route and the label "Stage left"), and was restarted earlier (it counts its
// generation from 1 again). B is a fresh machine: its hub starts before its firewall lets A's
// datagrams in (the README's order invites this), so it leads alone, and B's sender registers to
// it (which raises its generation above A's). Then B's rules are added as the README gives them:
// the hubs meet, and A's hub, holding the operator's configuration, must keep the lead throughout
// while B's stands by and serves A's route and label. Five runs at once, each on a LAN of its own.
TEST(HubsBehindTheReadmesFirewalls, TheHubHoldingTheShowKeepsTheLead) {
    constexpr int kRuns = 5;
    struct Run {
        std::string problem;
        std::vector<std::string> faults;
        uint32_t gens[2] = {0, 0};  // A's and B's as B's rules come
        Clock::duration met{};      // from B's rules to B standing by with A's configuration
    };
    std::vector<Run> runs(kRuns);
    const ProgramCopy hub_program;
    const ProgramCopy sender_program{"ks_sender"};
    auto run_once = [&](Run& run, int r) {
        // The nodes keep their identities beside their program, one folder per run.
        const ks::test::TempDir node_dir;
        const ks::test::ProgramFolder node_folder(node_dir);
        const std::string sender_bin = node_folder.program_as(sender_program.path);
        const ks::test::Lan lan(kHere, kThere);
        if (!lan.problem().empty()) return void(run.problem = lan.problem());
        if (std::string why = firewalls_as_the_readme_begins(lan); !why.empty()) return void(run.problem = why);
        Hub a(r % 2 == 0 ? kSmall : kLarge, 4465, &lan.side(0), "machine-a", hub_program.path);
        Hub b(r % 2 == 0 ? kLarge : kSmall, 4465, &lan.side(1), "machine-b", hub_program.path);
        a.spawn({});
        if (!watch_until([&] { return a.role() == "leader"; }, 60s))
            return run.faults.push_back("A did not lead:\n" + a.err());
        const json show = {{"version", 1},
                           {"routes", json::array({{{"receiver_uuid", kShowReceiver},
                                                    {"primary_sender_uuid", kShowSender}}})}};
        if (a.http("PUT", "/api/config", show.dump()).status_line != "HTTP/1.1 200 OK" ||
            a.http("POST", "/api/label", json{{"uuid", kShowReceiver}, {"name", "Stage left"}}.dump()).status_line !=
                "HTTP/1.1 200 OK")
            return run.faults.push_back("A took no route or label:\n" + a.err());
        // Restarted earlier that day.
        a.stop();
        a.spawn({});
        if (!watch_until([&] { return a.role() == "leader"; }, 60s) || !serves_the_show(a))
            return run.faults.push_back("A did not lead again with the show:\n" + a.err());

        b.spawn({});
        if (!watch_until([&] { return b.role() == "leader"; }, 60s))
            return run.faults.push_back("B did not lead alone behind its firewall:\n" + b.err());
        const std::unique_ptr<Process> sender = node_on(lan.side(1), node_dir, {sender_bin, "--hub", "127.0.0.1"});
        if (!watch_until([&] { return !uuids_listed(b.get("/api/status"), "senders").empty(); }, 60s))
            return run.faults.push_back("B's hub does not list B's sender:\n" + b.err() + "\n" + sender->err());
        run.gens[0] = generation_of(a);
        run.gens[1] = generation_of(b);
        if (run.gens[1] <= run.gens[0])
            return run.faults.push_back("B's generation is not above A's: the set-up is not the one to test");

        RoleWatch roles(a, b, 100ms);
        const auto opened = Clock::now();
        if (std::string why = open_b_as_the_readme_says(lan); !why.empty()) return run.faults.push_back(why);
        const bool met = watch_until([&] { return b.role() == "standby" && serves_the_show(b); }, 60s);
        run.met = Clock::now() - opened;
        // A moment more, in which A must still lead: the hubs have settled.
        std::this_thread::sleep_for(2s);
        roles.finish();
        if (!met)
            run.faults.push_back("B did not stand by with A's route and label: B " + b.role() + ", A " + a.role() +
                                 "\nA:\n" + a.err() + "\nB:\n" + b.err());
        note_when_a_did_not_lead(roles, a, b, run.faults);
        if (!serves_the_show(a)) run.faults.push_back("A lost the show's route or label:\n" + a.err());
        if (!a.gave_way_copies().empty()) run.faults.push_back("A's configuration gave way:\n" + a.err());
        b.stop();
        a.stop();
    };
    if (const std::string problem = run_at_once(runs, run_once); !problem.empty()) GTEST_SKIP() << problem;
    for (int r = 0; r < kRuns; ++r) {
        std::printf("run %d: generations as B's rules came: A %u, B %u; B stood by with the show after %lld ms\n", r,
                    runs[r].gens[0], runs[r].gens[1],
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(runs[r].met).count()));
        EXPECT_TRUE(runs[r].faults.empty()) << "run " << r << ": " << runs[r].faults.front();
    }
}

// A starts and leads, then B starts beside it and stands by; empty, or what went wrong.
std::string lead_and_stand_by(Hub& a, Hub& b) {
    a.spawn({});
    if (!watch_until([&] { return a.role() == "leader"; }, 60s)) return "A did not lead:\n" + a.err();
    b.spawn({});
    if (!watch_until([&] { return b.role() == "standby"; }, 60s)) return "B did not stand by:\n" + b.err();
    return {};
}

// Every UDP datagram into a machine dropped by a rule at the head of its chain (a one-way loss:
// what it sends still goes out), and that rule taken away again.
bool drop_udp_into(const ks::test::NetworkNamespace& machine) {
    return shell_on(machine, "nft insert rule inet filter input meta l4proto udp drop");
}
bool end_udp_drop(const ks::test::NetworkNamespace& machine) {
    return shell_on(machine, "nft delete rule inet filter input handle $(nft -a list chain inet filter input | "
                             "sed -n 's/.*meta l4proto udp drop # handle \\([0-9]*\\).*/\\1/p')");
}

// A leads and B stands by, on two machines with the README's firewalls, found by mDNS; A's sender
// plays to B's receiver. Then every UDP datagram into B is dropped (an nft rule at the head of
// B's chain): B hears neither A nor any node, takes A for failed and claims the lead, which A
// hears. A, which hears its nodes and is not heard, must lead throughout, and B must not show the
// receiver it no longer hears as streaming; once the rule goes, the hubs must settle on one leader
// within 15 s, and A must still lead. Two runs at once, each UUID order once.
TEST(HubOneWayLoss, TheLeaderKeepsTheLeadWhileItsStandbyHearsNothing) {
    constexpr int kRuns = 2;
    constexpr auto kSettleAfterLoss = 15s;
    struct Run {
        std::string problem;
        std::vector<std::string> faults;
        Clock::duration settled{};
    };
    std::vector<Run> runs(kRuns);
    const ProgramCopy hub_program;
    const ProgramCopy sender_program{"ks_sender"};
    const ProgramCopy receiver_program{"ks_receiver"};
    auto run_once = [&](Run& run, int r) {
        // The nodes keep their identities beside their programs, one folder per run.
        const ks::test::TempDir node_dir;
        const ks::test::ProgramFolder node_folder(node_dir);
        const std::string sender_bin = node_folder.program_as(sender_program.path);
        const std::string receiver_bin = node_folder.program_as(receiver_program.path);
        const ks::test::Lan lan(kHere, kThere);
        if (!lan.problem().empty()) return void(run.problem = lan.problem());
        if (std::string why = firewalls_as_the_readme_begins(lan); !why.empty()) return void(run.problem = why);
        if (std::string why = open_b_as_the_readme_says(lan); !why.empty()) return run.faults.push_back(why);
        Hub a(r == 0 ? kSmall : kLarge, 4465, &lan.side(0), "machine-a", hub_program.path);
        Hub b(r == 0 ? kLarge : kSmall, 4465, &lan.side(1), "machine-b", hub_program.path);
        if (std::string why = lead_and_stand_by(a, b); !why.empty()) return run.faults.push_back(why);
        const std::string hub_a = lan.ip(0);
        const std::unique_ptr<Process> sender = node_on(lan.side(0), node_dir, {sender_bin, "--hub", hub_a});
        const std::unique_ptr<Process> receiver =
            node_on(lan.side(1), node_dir, {receiver_bin, "--hub", hub_a});
        receiver->close_stdin();
        std::string sender_uuid, receiver_uuid;
        const bool listed = watch_until(
            [&] {
                const json status = a.get("/api/status");
                const auto senders = uuids_listed(status, "senders");
                const auto receivers = uuids_listed(status, "receivers");
                if (senders.empty() || receivers.empty()) return false;
                sender_uuid = senders[0];
                receiver_uuid = receivers[0];
                return true;
            },
            60s);
        if (!listed) return run.faults.push_back("A does not list the sender and the receiver:\n" + a.err());
        const json route = {{"version", 1},
                            {"routes", json::array({{{"receiver_uuid", receiver_uuid},
                                                     {"primary_sender_uuid", sender_uuid}}})}};
        if (a.http("PUT", "/api/config", route.dump()).status_line != "HTTP/1.1 200 OK")
            return run.faults.push_back("A took no route:\n" + a.err());
        if (!watch_until([&] { return b.get("/api/config").value("routes", json::array()).size() == 1; }, 30s))
            return run.faults.push_back("B did not take A's route:\n" + b.err());

        // B hears the receiver play before the loss, so that what it shows after is a change.
        if (!watch_until([&] { return node_state(b, "receivers", receiver_uuid) == "streaming"; }, 30s))
            return run.faults.push_back("B never showed the receiver streaming: " +
                                        node_state(b, "receivers", receiver_uuid) + "\nB:\n" + b.err());

        RoleWatch roles(a, b, 100ms);
        if (!drop_udp_into(lan.side(1))) return run.faults.push_back("the drop rule does not apply on B");
        // B takes A for failed; A then hears B claim the lead for a while.
        const bool claimed = watch_until([&] { return b.role() == "leader"; }, 30s);
        std::this_thread::sleep_for(5s);  // the window watched, not a wait for anything
        if (!claimed) run.faults.push_back("B never claimed the lead while it heard nothing:\n" + b.err());
        // By now B has heard no node for 10 s at least: it must not show the receiver playing.
        if (const std::string shown = node_state(b, "receivers", receiver_uuid); shown == "streaming")
            run.faults.push_back("B, hearing nothing, shows the receiver " + shown + ":\n" + b.err());
        if (!end_udp_drop(lan.side(1))) return run.faults.push_back("the drop rule could not be taken away on B");
        const auto heard_again = Clock::now();
        const bool one_leader = watch_until(
            [&] {
                const json sa = a.get("/api/status"), sb = b.get("/api/status");
                if (!sa.is_object() || !sb.is_object()) return false;
                const std::string ra = sa["hub"]["ha"].value("role", ""), rb = sb["hub"]["ha"].value("role", "");
                return ra == "leader" && rb == "standby" && sb["hub"]["ha"].value("leader", "") == a.uuid();
            },
            kSettleAfterLoss);
        run.settled = Clock::now() - heard_again;
        roles.finish();
        if (!one_leader)
            run.faults.push_back("A does not lead alone 15 s after the loss: A " + a.role() + ", B " + b.role() +
                                 "\nA:\n" + a.err() + "\nB:\n" + b.err());
        note_when_a_did_not_lead(roles, a, b, run.faults);
        b.stop();
        a.stop();
    };
    if (const std::string problem = run_at_once(runs, run_once); !problem.empty()) GTEST_SKIP() << problem;
    for (int r = 0; r < kRuns; ++r) {
        std::printf("run %d: one leader %lld ms after the loss ended\n", r,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(runs[r].settled).count()));
        EXPECT_TRUE(runs[r].faults.empty()) << "run " << r << ": " << runs[r].faults.front();
    }
}

// What a hub's status says of the election ("ha"); an empty object when it does not answer.
json ha_status(const Hub& hub) {
    const json status = hub.get("/api/status");
    if (!status.is_object() || !status.contains("hub") || !status["hub"].contains("ha")) return json::object();
    return status["hub"]["ha"];
}

// What that says of another hub it knows, by UUID; null when it names none.
json other_hub(const json& ha, const std::string& uuid) {
    if (!ha.contains("hubs") || !ha["hubs"].is_array()) return nullptr;
    for (const json& hub : ha["hubs"])
        if (hub.value("uuid", "") == uuid) return hub;
    return nullptr;
}

// A leads with a label of its own and B stands by, on two machines behind the README's firewalls,
// found by mDNS. Every UDP datagram into B is dropped: B takes A for failed and leads, and each
// page's hub says what it no longer hears (B that it leads because A fell silent, A that B claims
// the lead without hearing it). A label is posted on B and answered 200. Once the rule goes, the
// README's rule holds: A, which heard B throughout, keeps the lead, and B stands by with A's
// configuration; what B held is kept beside its file, and both hubs' status name that copy with
// the one label the leader lacks. Two runs at once, each UUID order once.
TEST(HubOneWayLoss, AnEditOnTheHubThatHeardNothingIsKeptAsideAndBothHubsNameIt) {
    constexpr int kRuns = 2;
    struct Run {
        std::string problem;
        std::vector<std::string> faults;
    };
    std::vector<Run> runs(kRuns);
    const ProgramCopy hub_program;
    auto run_once = [&](Run& run, int r) {
        const ks::test::Lan lan(kHere, kThere);
        if (!lan.problem().empty()) return void(run.problem = lan.problem());
        if (std::string why = firewalls_as_the_readme_begins(lan); !why.empty()) return void(run.problem = why);
        if (std::string why = open_b_as_the_readme_says(lan); !why.empty()) return run.faults.push_back(why);
        Hub a(r == 0 ? kSmall : kLarge, 4465, &lan.side(0), "machine-a", hub_program.path);
        Hub b(r == 0 ? kLarge : kSmall, 4465, &lan.side(1), "machine-b", hub_program.path);
        if (std::string why = lead_and_stand_by(a, b); !why.empty()) return run.faults.push_back(why);
        const auto logs = [&] { return "\nA:\n" + a.err() + "\nB:\n" + b.err(); };
        if (a.http("POST", "/api/label", label_body(1, "A's own")).status_line != "HTTP/1.1 200 OK")
            return run.faults.push_back("A took no label" + logs());
        if (!watch_until([&] { return b.labels().value(label_uuid(1), "") == "A's own"; }, 30s))
            return run.faults.push_back("B did not take A's label" + logs());

        RoleWatch roles(a, b, 100ms);
        if (!drop_udp_into(lan.side(1))) return run.faults.push_back("the drop rule does not apply on B");
        if (!watch_until([&] { return b.role() == "leader"; }, 30s))
            return run.faults.push_back("B never claimed the lead while it heard nothing" + logs());
        // Each hub says what it no longer hears: B leads because A fell silent; A hears B claim
        // the lead without hearing A, or (once B has forgotten A) no longer hears B.
        const bool b_says = watch_until(
            [&] {
                const json silent = ha_status(b).value("leader_silent", json());
                return silent.is_object() && silent.value("uuid", "") == a.uuid() && silent.value("since", 0LL) > 0;
            },
            30s);
        if (!b_says) run.faults.push_back("B does not say it leads because A fell silent: " + ha_status(b).dump());
        const bool a_says = watch_until(
            [&] {
                const json hub = other_hub(ha_status(a), b.uuid());
                return hub.is_object() && ((hub.value("claims_lead", false) && !hub.value("hears_this_hub", true) &&
                                            hub.value("unheard_claim_since", 0LL) > 0) ||
                                           (!hub.value("heard", true) && hub.value("silent_since", 0LL) > 0));
            },
            30s);
        if (!a_says) run.faults.push_back("A does not say that B leads without hearing it: " + ha_status(a).dump());
        const RawReply edit = b.http("POST", "/api/label", label_body(2, "made on B during the loss"));
        if (edit.status_line != "HTTP/1.1 200 OK") return run.faults.push_back("B took no label: " + edit.raw + logs());
        if (!end_udp_drop(lan.side(1))) return run.faults.push_back("the drop rule could not be taken away on B");

        // As the README says: the hub that heard nothing stands by, and its edit is kept aside.
        json at_a, at_b;
        const bool settled = watch_until(
            [&] {
                at_a = ha_status(a);
                at_b = ha_status(b);
                return at_a.value("role", "") == "leader" && at_b.value("role", "") == "standby" &&
                       at_b.contains("gave_way") && other_hub(at_a, b.uuid()).contains("gave_way");
            },
            30s);
        roles.finish();
        if (!settled)
            return run.faults.push_back("the hubs did not settle with B's copy named on both: A " + at_a.dump() +
                                        "\nB " + at_b.dump() + logs());
        note_when_a_did_not_lead(roles, a, b, run.faults);
        const json kept = at_b["gave_way"];
        const json holds = {{"labels", 1}};
        if (kept.value("leader", "") != a.uuid() || kept.value("holds", json()) != holds)
            run.faults.push_back("B names its copy as " + kept.dump() + ", not as holding the one label A lacks");
        const json named = other_hub(at_a, b.uuid())["gave_way"];
        if (named.value("at", 0LL) != kept.value("at", 1LL) || named.value("holds", json()) != holds)
            run.faults.push_back("A names B's copy as " + named.dump() + "; B as " + kept.dump());
        const std::vector<fs::path> copies = b.gave_way_copies();
        if (copies.size() != 1 || copies[0].string() != kept.value("file", ""))
            return run.faults.push_back("B keeps " + std::to_string(copies.size()) + " copies beside its file" + logs());
        const json copy = json::parse(ks::test::read_file(copies[0].string()), nullptr, false);
        if (!copy.is_object() || copy["labels"].value(label_uuid(2), "") != "made on B during the loss")
            run.faults.push_back("the copy does not hold B's label: " + ks::test::read_file(copies[0].string()));
        if (a.labels().contains(label_uuid(2)) || b.labels().contains(label_uuid(2)))
            run.faults.push_back("the label made on B is served, though B stood by" + logs());
        b.stop();
        a.stop();
    };
    if (const std::string problem = run_at_once(runs, run_once); !problem.empty()) GTEST_SKIP() << problem;
    for (int r = 0; r < kRuns; ++r)
        for (const std::string& fault : runs[r].faults) ADD_FAILURE() << "run " << r << ": " << fault;
}

// Two machines on one LAN that know of each other only by mDNS, each losing half the multicast
// that reaches it. A leads with a label of its own and has run for a while (past the seconds a
// hub that knows of no other looks around eagerly); B starts beside it. B must never say it leads,
// from its start until it has listened longer than a hub ever waits at its start, and must then
// stand by. Thirty starts, each on a LAN of its own, at once. B finds A only by A's answers to
// its browses: where a machine this busy holds A's answers back past every browse of B's start,
// B cannot know of A, and what B said is measured, not held against it.
TEST(HubsFoundByMdns, AStartingHubNeverLeadsBesideALeaderThoughHalfOfMulticastIsLost) {
    constexpr int kStarts = 30;
    struct Start {
        std::string problem;
        std::vector<std::string> faults;
        std::optional<Clock::duration> led;  // B said it leads, this long after its start
        std::chrono::milliseconds late{0};   // how late the test's timers ran meanwhile
        std::string led_beside;              // what B said, where it led
    };
    std::vector<Start> starts(kStarts);
    const ProgramCopy hub_program;
    const ks::test::TimerLateness lateness;
    auto run_once = [&hub_program, &lateness](Start& start, int r) {
        const ks::test::Lan lan(kHere, kThere);
        if (!lose_mdns_on_both(lan, 2, start)) return;
        Hub a(r % 2 == 0 ? kSmall : kLarge, 4465, &lan.side(0), "machine-a", hub_program.path);
        Hub b(r % 2 == 0 ? kLarge : kSmall, 4465, &lan.side(1), "machine-b", hub_program.path);
        a.spawn({});
        if (!watch_until([&] { return leads_for(a, 11); }, 60s))
            return start.faults.push_back("A did not lead:\n" + a.err());
        if (a.http("POST", "/api/label", label_body(1, "A's own")).status_line != "HTTP/1.1 200 OK")
            return start.faults.push_back("A took no label");

        b.spawn({});
        const auto spawned = Clock::now();
        // Past the longest wait of a hub at its start.
        while (Clock::now() - spawned < kLongestStartWait + 2s) {
            if (b.role() == "leader" && !start.led) start.led = Clock::now() - spawned;
            std::this_thread::sleep_for(100ms);  // the watch's pace
        }
        start.late = lateness.late_since(spawned);
        if (start.led)
            start.led_beside =
                "B said it leads " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*start.led).count()) +
                " ms after its start, beside A, while timers ran up to " + std::to_string(start.late.count()) +
                " ms late" + (start.late <= ks::test::TimerLateness::kQuiet ? "\nA:\n" + a.err() + "\nB:\n" + b.err() : "");
        // However busy the machine, B stands by once it hears A.
        if (!watch_until([&] { return b.role() == "standby" && a.role() == "leader"; }, 120s))
            start.faults.push_back("B did not stand by for A: B " + b.role() + ", A " + a.role() + "\nA:\n" + a.err() +
                                   "\nB:\n" + b.err());
        b.stop();
        a.stop();
    };
    if (const std::string problem = run_at_once(starts, run_once); !problem.empty()) GTEST_SKIP() << problem;
    int led = 0;
    for (int r = 0; r < kStarts; ++r) {
        led += starts[r].led ? 1 : 0;
        EXPECT_TRUE(starts[r].faults.empty()) << "start " << r << ": " << starts[r].faults.front();
        if (starts[r].led)
            ks::test::fault_where_quiet(starts[r].late <= ks::test::TimerLateness::kQuiet,
                                        "start " + std::to_string(r) + ": " + starts[r].led_beside);
    }
    std::printf("B said it leads beside A in %d of %d starts\n", led, kStarts);
}

// A leads; B starts with A and a third hub that is down as its --peer addresses, so it listens as
// long as a failed hub is silent before it may lead on its own. The operator promotes B a second
// or two after its start, once it stands by: from the promotion on, B must lead and take edits within a second, while A
// stands by.
TEST(HubPromotion, AHubPromotedJustAfterItsStartLeadsAtOnce) {
    const ks::test::TimerLateness lateness;
    Hub a(kSmall, 4465);
    Hub b(kLarge, 4475);
    ASSERT_NO_FATAL_FAILURE(a.start({"127.0.0.1:4475"}));
    ASSERT_TRUE(watch_until([&] { return a.role() == "leader"; }, 60s)) << a.err();
    b.spawn({"127.0.0.1:4465", "127.0.0.1:4485"});
    // By B's own clock, which a busy machine starts late: B has run a second and heard A.
    int b_uptime_s = 0;
    ASSERT_TRUE(watch_until(
        [&] {
            const json status = b.get("/api/status");
            if (!status.is_object()) return false;
            b_uptime_s = status["hub"].value("uptime_s", 0);
            return status["hub"]["ha"].value("role", "") == "standby" && b_uptime_s >= 1;
        },
        30s))
        << b.err();
    ASSERT_LE(b_uptime_s, std::chrono::duration_cast<std::chrono::seconds>(kLongestStartWait).count() - 3)
        << "B came too late to be promoted in its first seconds";
    const RawReply promoted = b.http("POST", "/api/promote");
    ASSERT_EQ(promoted.status_line, "HTTP/1.1 200 OK") << promoted.raw;
    const auto at = Clock::now();
    const ks::test::CoreWaits waits({a.pid(), b.pid()});
    std::string last;
    const bool edits = watch_until(
        [&] {
            const RawReply r = b.http("POST", "/api/label", label_body(1, "after the promotion"));
            last = r.raw;
            return b.role() == "leader" && r.status_line == "HTTP/1.1 200 OK";
        },
        30s);
    const auto took = Clock::now() - at;
    EXPECT_TRUE(edits) << "B, promoted " << b_uptime_s << " s after its start, says " << b.role() << " and answers an edit: " << last << "\n"
                       << b.err();
    std::printf("B took an edit %lld ms after its promotion\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Within a second on a quiet machine, where B would still wait seconds for the end of its start.
    lateness.expect_within(at, took, 1s, "B took an edit after its promotion", ks::test::TimerLateness::kQuiet, waits,
                           100ms);
    EXPECT_TRUE(watch_until([&] { return a.role() == "standby"; }, 30s)) << a.err();
    b.stop();
    a.stop();
}


// A leads and B stands by, each the other's --peer, on the loopback of a network of their own. B
// is restarted and promoted in its first seconds, once it stands by again. From before the
// promotion on, every 20 ms a label goes to B and then one to A: once B has taken one, A must take
// none, so the two never take edits at once; within 10 s B leads and A stands by. Every label A
// answered 200 is on B once they have settled, or in a dated copy beside A's file. Four runs at
// once, each in a namespace of its own.
TEST(HubPromotion, APromotedHubAndTheOldLeaderNeverTakeEditsAtOnce) {
    constexpr int kRuns = 4;
    struct Run {
        std::string problem;
        std::vector<std::string> faults;
        size_t rounds = 0, by_a = 0, by_b = 0;
    };
    std::vector<Run> runs(kRuns);
    const ProgramCopy hub_program;
    auto run_once = [&hub_program](Run& run) {
        Hub a(kSmall, 4465, nullptr, "", hub_program.path);
        Hub b(kLarge, 4475, nullptr, "", hub_program.path);
        const auto logs = [&] { return "\nA:\n" + a.err() + "\nB:\n" + b.err(); };
        a.spawn({"127.0.0.1:4475"});
        if (!ks::test::wait_until([&] { return a.role() == "leader"; }, 60s)) return run.faults.push_back("A did not lead" + logs());
        b.spawn({"127.0.0.1:4465"});
        if (!ks::test::wait_until([&] { return b.role() == "standby"; }, 60s))
            return run.faults.push_back("B did not stand by" + logs());
        if (a.http("POST", "/api/label", label_body(0, "edit-0")).status_line != "HTTP/1.1 200 OK")
            return run.faults.push_back("A took no label" + logs());
        b.stop();
        b.spawn({"127.0.0.1:4465"});
        if (!ks::test::wait_until([&] { return b.role() == "standby"; }, 60s))
            return run.faults.push_back("B did not stand by after its restart" + logs());

        // Labels cycle through fewer names than the store keeps; B's and A's never share one.
        constexpr int kNames = 200;
        Answered by_a;
        Answered by_b;
        std::atomic<bool> posting{true};
        std::atomic<bool> b_took{false};
        std::vector<std::string> overlaps;
        std::thread poster([&] {
            for (int i = 1; posting; ++i) {
                const auto round = Clock::now();
                const int to_b = 2 * (i % kNames) + 1, to_a = 2 * (i % kNames) + 2;
                if (b.http("POST", "/api/label", label_body(to_b, "edit-" + std::to_string(2 * i + 1))).status_line ==
                    "HTTP/1.1 200 OK") {
                    by_b.note(to_b, 2 * i + 1);
                    b_took = true;
                }
                if (a.http("POST", "/api/label", label_body(to_a, "edit-" + std::to_string(2 * i + 2))).status_line ==
                    "HTTP/1.1 200 OK") {
                    by_a.note(to_a, 2 * i + 2);
                    if (b_took && overlaps.size() < 5)
                        overlaps.push_back("round " + std::to_string(i) + ": A took a label after B took one");
                }
                ++run.rounds;
                std::this_thread::sleep_until(round + 20ms);  // the poll's pace
            }
        });
        const RawReply promoted = b.http("POST", "/api/promote");
        const bool handed_over = promoted.status_line == "HTTP/1.1 200 OK" &&
                                 ks::test::wait_until([&] { return b_took && a.role() == "standby"; }, 10s);
        // A moment more, in which A must take nothing.
        std::this_thread::sleep_for(1s);
        posting = false;
        poster.join();
        run.by_a = by_a.count;
        run.by_b = by_b.count;
        if (!handed_over)
            return run.faults.push_back("B, promoted (" + promoted.status_line + "), did not take over: A " + a.role() +
                                        ", B " + b.role() + logs());
        for (const std::string& overlap : overlaps) run.faults.push_back(overlap + logs());
        if (!ks::test::wait_until([&] { return a.labels() == b.labels(); }, 30s))
            return run.faults.push_back("A did not take B's configuration" + logs());
        const std::vector<std::string> missing = missing_labels(by_a, b.labels(), a.gave_way_copies());
        if (!missing.empty())
            run.faults.push_back(std::to_string(missing.size()) + " labels A answered 200 are lost, the first " +
                                 missing.front() + logs());
        b.stop();
        a.stop();
    };
    ks::test::run_each_in_a_namespace<Run>(runs, run_once);
    for (const Run& run : runs)
        if (!run.problem.empty()) GTEST_SKIP() << run.problem;
    for (int r = 0; r < kRuns; ++r) {
        std::printf("run %d: %zu rounds, %zu labels taken by A, %zu by B\n", r, runs[r].rounds, runs[r].by_a,
                    runs[r].by_b);
        EXPECT_TRUE(runs[r].faults.empty()) << "run " << r << ": " << runs[r].faults.front();
    }
}

}  // namespace
