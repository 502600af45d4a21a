// Two hubs, each the other's --peer, on the loopback of a network of their own, in folders that
// outlive a hub's restart; where what plays matters, a real receiver that names both hubs. Which
// configuration the hubs hold, and what they say of it, after a hub comes back:
//   - a pinned hub killed, an edit on the other answered 200, the pinned hub started again: it
//     leads with that edit, and the receiver plays it; a move that waited on its page while it
//     was down is not played over the later one;
//   - a leader that hung and resumed, a leader killed and started again, two halves of a split
//     network that meet again: the hub that gives way holds only older values, and no copy of its
//     configuration is named as holding what the leader lacks;
//   - a copy that holds a later edit is named by both hubs, also after its hub restarts; its
//     import says which entries the leader edited later, and keeps the leader's when asked;
//   - a hub that leads because its leader fell silent says when it began to lead.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <ctime>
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
#include "tests/system/listed_nodes.h"
#include "tests/system/loopback_hub.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::test::Process;
using ks::test::ProcessOptions;
using Clock = std::chrono::steady_clock;

const std::string kHubUuids[2] = {"0c0c0000-0000-4000-8000-00000000b000", "0c0c0000-0000-4000-8000-00000000b001"};
const std::string kReceiver = "2ece1e00-0000-4000-8000-00000000b001";
const std::string kLabelled = "1abe1000-0000-4000-8000-00000000b001";
const std::string kOther = "1abe1000-0000-4000-8000-00000000b002";
constexpr uint16_t kUdpPorts[2] = {4465, 4475};
const char* const kNames[2] = {"A", "B"};

using Programs = ks::test::HubAndReceiverCopies;

struct HubsRun {
    std::string problem;
    std::vector<std::string> faults;
};

// Two hubs, A and B, each the other's --peer, each in a folder of its own that keeps its identity
// and configuration file across its restarts.
class TwoHubs {
public:
    explicit TwoHubs(const Programs& programs) {
        for (int i = 0; i < 2; ++i) {
            ks::test::ProgramFolder folder(dirs_[i]);
            folder.identity("hub", kHubUuids[i]);
            program_[i] = folder.program_as(programs.hub);
        }
    }
    ~TwoHubs() {
        for (auto& hub : procs_)
            if (hub && !hub->poll()) {
                hub->send_signal(SIGCONT);  // one the test left hung
                hub->send_signal(SIGTERM);
                hub->wait(60s);
            }
    }

    // Starts hub `i` and waits until it says it runs; false when it did not.
    bool start(int i) {
        ProcessOptions opts;
        opts.env = {{"HOME", dirs_[i].path()}};
        procs_[i] = std::make_unique<Process>(
            std::vector<std::string>{program_[i], "--udp-port", std::to_string(kUdpPorts[i]), "--http-port",
                                     std::to_string(http_port(i)), "--config", dirs_[i].file("hub.json"), "--peer",
                                     "127.0.0.1:" + std::to_string(kUdpPorts[1 - i])},
            opts);
        return procs_[i]->wait_for_text("Hub running.", 60s);
    }
    void signal(int i, int sig) { procs_[i]->send_signal(sig); }
    void end(int i, int sig) {
        procs_[i]->send_signal(sig);
        procs_[i]->wait(60s);
    }

    ks::test::HubAnswer http(int i, const std::string& method, const std::string& path,
                             const std::string& body = "") const {
        return ks::test::hub_call(http_port(i), method, path, body);
    }
    json get(int i, const std::string& path) const { return json::parse(http(i, "GET", path).body, nullptr, false); }
    json ha(int i) const {
        const json status = get(i, "/api/status");
        if (!status.is_object() || !status.contains("hub") || !status["hub"].contains("ha")) return json::object();
        return status["hub"]["ha"];
    }
    std::string role(int i) const { return ha(i).value("role", ""); }
    // Hub `leader` leads and the other stands by for it.
    bool settled_on(int leader) const {
        return role(leader) == "leader" && ha(1 - leader).value("role", "") == "standby" &&
               ha(1 - leader).value("leader", "") == kHubUuids[leader];
    }
    std::string label(int i) const {
        const json config = get(i, "/api/config");
        return config.is_object() ? config.value("labels", json::object()).value(kLabelled, "") : std::string();
    }
    bool post_label(int i, const std::string& uuid, const std::string& name) const {
        return http(i, "POST", "/api/label", json{{"uuid", uuid}, {"name", name}}.dump()).status == 200;
    }
    // What each hub names of copies set aside: its own, and the other's.
    std::string copies_named() const {
        std::string named;
        for (int i = 0; i < 2; ++i) {
            const json h = ha(i);
            if (h.contains("gave_way")) named += std::string(kNames[i]) + " names its own: " + h["gave_way"].dump() + "\n";
            for (const json& other : h.value("hubs", json::array()))
                if (other.contains("gave_way"))
                    named += std::string(kNames[i]) + " names " + other.value("uuid", "") + "'s: " +
                             other["gave_way"].dump() + "\n";
        }
        return named;
    }
    std::string logs() const {
        std::string out;
        for (int i = 0; i < 2; ++i)
            out += "\nhub " + std::string(kNames[i]) + ":\n" + (procs_[i] ? procs_[i]->err() : std::string());
        return out;
    }

private:
    static uint16_t http_port(int i) { return static_cast<uint16_t>(kUdpPorts[i] + 1); }

    ks::test::TempDir dirs_[2];
    std::string program_[2];
    std::unique_ptr<Process> procs_[2];
};

// `runs` runs of `each`, at once, each in a network of its own, and their faults said as failures
// of the test (which is skipped where no network can be made).
template <typename Runs>
void run_at_once(Runs& runs, const std::function<void(typename Runs::value_type&)>& each,
                 const std::function<std::string(const typename Runs::value_type&)>& what) {
    using RunType = typename Runs::value_type;
    ks::test::run_each_in_a_namespace<RunType>(runs, each);
    for (const RunType& run : runs)
        if (!run.problem.empty()) GTEST_SKIP() << what(run) << run.problem;
    for (const RunType& run : runs)
        for (const std::string& fault : run.faults) ADD_FAILURE() << what(run) << fault;
}

// A starts and leads, then B starts and stands by for it; empty, or what went wrong.
std::string a_leads_b_stands_by(TwoHubs& hubs) {
    if (!hubs.start(0)) return "A did not start" + hubs.logs();
    if (!ks::test::wait_until([&] { return hubs.role(0) == "leader"; }, 60s)) return "A did not lead" + hubs.logs();
    if (!hubs.start(1)) return "B did not start" + hubs.logs();
    if (!ks::test::wait_until([&] { return hubs.settled_on(0); }, 60s)) return "B did not stand by for A" + hubs.logs();
    return {};
}

// Runs `command` through the shell in this thread's namespace; true when it succeeds.
bool shell(const std::string& command) {
    Process p({"/bin/sh", "-c", command});
    return p.wait(30s) == std::optional<int>(0);
}

// Every datagram between the two hubs' ports dropped, both ways: two halves of a split network.
bool split() {
    return shell("nft -f - <<'EOF'\ntable inet ks_split {\n  chain input {\n"
                 "    type filter hook input priority filter; policy accept;\n"
                 "    udp sport 4465 udp dport 4475 drop\n    udp sport 4475 udp dport 4465 drop\n  }\n}\nEOF");
}
bool heal() { return shell("nft delete table inet ks_split"); }

uint64_t unix_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The receiver's gain as the configuration of hub `i` holds it; nothing when it holds none.
std::optional<double> held_gain(const TwoHubs& hubs, int i) {
    const json config = hubs.get(i, "/api/config");
    if (!config.is_object() || !config.contains("node_levels")) return std::nullopt;
    const json levels = config["node_levels"].value(kReceiver, json::object());
    if (!levels.contains("gain") || !levels["gain"].is_number()) return std::nullopt;
    return levels["gain"].get<double>();
}

// The receiver's gain as it reports it to hub `i`; nothing while it is not live there.
std::optional<double> played_gain(const TwoHubs& hubs, int i) {
    const json node = ks::test::listed_node(hubs.get(i, "/api/status"), kReceiver);
    if (!ks::test::is_live(node) || !node.contains("gain") || !node["gain"].is_number()) return std::nullopt;
    return node["gain"].get<double>();
}

bool near(std::optional<double> value, double wanted) { return value && std::fabs(*value - wanted) < 1e-3; }

std::string shown(std::optional<double> value) { return value ? std::to_string(*value) : std::string("none"); }

ks::test::HubAnswer set_gain(const TwoHubs& hubs, int i, double gain, std::optional<int64_t> age_ms = std::nullopt) {
    json body = {{"receiver_uuid", kReceiver}, {"gain", gain}};
    if (age_ms) body["age_ms"] = *age_ms;
    return hubs.http(i, "POST", "/api/gain", body.dump());
}

// B pinned and leading, the receiver at 0.5 from it. B is killed (a fader is moved on its page
// at that moment, which waits for it), A takes over, and a gain of 0.25 set there is answered 200
// and played. B is started again: it leads, and within 15 s it holds 0.25, A too, and the
// receiver plays it. Then the move that waited on B's page arrives, made before A's: it is
// refused, and the receiver goes on playing 0.25.
void pinned_return(const Programs& programs, const ks::test::TimerLateness& lateness, HubsRun& run) {
    TwoHubs hubs(programs);
    if (std::string why = a_leads_b_stands_by(hubs); !why.empty()) return run.faults.push_back(why);
    ks::test::TempDir node_dir;
    ks::test::ProgramFolder nodes(node_dir);
    nodes.identity("receiver.r1", kReceiver);
    Process receiver({nodes.program_as(programs.receiver), "--hub", "127.0.0.1:4465,127.0.0.1:4475", "--id", "r1",
                      "--device", ks::kNullOutputName},
                     ks::test::on_virtual_devices(node_dir));
    receiver.close_stdin();
    const auto logs = [&] { return hubs.logs() + "\nreceiver:\n" + receiver.err(); };
    if (!ks::test::wait_until([&] { return played_gain(hubs, 0) && played_gain(hubs, 1); }, 60s))
        return run.faults.push_back("the receiver is not live on both hubs" + logs());

    if (hubs.http(1, "POST", "/api/promote", "{}").status != 200) return run.faults.push_back("B took no pin" + logs());
    if (!ks::test::wait_until([&] { return hubs.settled_on(1); }, 60s))
        return run.faults.push_back("the pinned B does not lead" + logs());
    if (const ks::test::HubAnswer r = set_gain(hubs, 1, 0.5); r.status != 200)
        return run.faults.push_back("B took no gain: " + r.body + logs());
    if (!ks::test::wait_until([&] { return near(played_gain(hubs, 1), 0.5) && near(held_gain(hubs, 0), 0.5); }, 30s))
        return run.faults.push_back("the receiver does not play B's gain, or A does not hold it" + logs());

    hubs.end(1, SIGKILL);
    const uint64_t moved_on_dead_page = unix_ms();
    if (!ks::test::wait_until([&] { return hubs.role(0) == "leader"; }, 60s))
        return run.faults.push_back("A did not take over" + logs());
    if (const ks::test::HubAnswer r = set_gain(hubs, 0, 0.25); r.status != 200)
        return run.faults.push_back("A took no gain: " + r.body + logs());
    if (!ks::test::wait_until([&] { return near(played_gain(hubs, 0), 0.25); }, 30s))
        return run.faults.push_back("the receiver does not play A's gain: " + shown(played_gain(hubs, 0)) + logs());

    if (!hubs.start(1)) return run.faults.push_back("B did not start again" + logs());
    const auto started = Clock::now();
    if (!ks::test::wait_until([&] { return hubs.settled_on(1); }, 60s))
        return run.faults.push_back("the pinned B does not lead again: A " + hubs.role(0) + ", B " + hubs.role(1) + logs());
    const bool holds = ks::test::wait_until(
        [&] { return near(held_gain(hubs, 1), 0.25) && near(held_gain(hubs, 0), 0.25) && near(played_gain(hubs, 1), 0.25); },
        60s);
    if (!holds)
        run.faults.push_back("after B's return the leader B holds " + shown(held_gain(hubs, 1)) + ", A holds " +
                             shown(held_gain(hubs, 0)) + ", the receiver plays " + shown(played_gain(hubs, 1)) +
                             ", not the 0.25 A answered 200" + logs());
    else
        lateness.expect_within(started, Clock::now() - started, 15s,
                               "the returned pinned hub leading with the edit made meanwhile, played", 1000ms);
    const double playing = played_gain(hubs, 1).value_or(-1);

    // The move made on B's page as B died, sent once B answers again, as the page sends it.
    const auto age = static_cast<int64_t>(unix_ms() - moved_on_dead_page);
    const ks::test::HubAnswer late = set_gain(hubs, 1, 0.75, age);
    if (late.status != 409)
        run.faults.push_back("a move made " + std::to_string(age) + " ms ago on B's page, before A's, was answered " +
                             std::to_string(late.status) + " " + late.body);
    const auto sent = Clock::now();
    while (Clock::now() < sent + 3s) {  // the window watched
        if (near(played_gain(hubs, 1), 0.75) || near(held_gain(hubs, 1), 0.75)) {
            run.faults.push_back("the move that waited on B's page is played over A's later one: the receiver played " +
                                 std::to_string(playing) + ", now " + shown(played_gain(hubs, 1)) + ", B holds " +
                                 shown(held_gain(hubs, 1)) + logs());
            break;
        }
        std::this_thread::sleep_for(200ms);  // the watch's pace
    }
    receiver.send_signal(SIGTERM);
    receiver.wait(60s);
}

TEST(HubReturns, APinnedHubBackAfterAFailoverLeadsWithTheEditMadeMeanwhile) {
    std::vector<HubsRun> runs(2);
    const Programs programs;
    const ks::test::TimerLateness lateness;
    run_at_once(runs, [&](HubsRun& run) { pinned_return(programs, lateness, run); },
                [&](const HubsRun& run) { return "run " + std::to_string(&run - runs.data()) + ": "; });
}

// How the hub that gives way came to hold only older values: A, which led, hangs or is killed
// and the label it holds is moved on B, which takes over; or the two split, each leads its half,
// and the label is moved on A alone. Nothing else is edited.
enum class Away { hung, killed, split };

// A leads with the label, B takes it. A goes away (it hangs, is killed, or the two split), and
// the label is moved on the hub that leads after (B; A after a split, where its half's hub holds
// the later edit). Once the two hear each other again, they settle on that hub, and both hold its
// label. For 10 s after, neither hub names a copy set aside as holding what the leader lacks (the
// other's file may keep one: it holds nothing newer).
void away_with_older_values(const Programs& programs, Away away, HubsRun& run) {
    TwoHubs hubs(programs);
    if (std::string why = a_leads_b_stands_by(hubs); !why.empty()) return run.faults.push_back(why);
    if (!hubs.post_label(0, kLabelled, "A's, before")) return run.faults.push_back("A took no label" + hubs.logs());
    if (!ks::test::wait_until([&] { return hubs.label(1) == "A's, before"; }, 30s))
        return run.faults.push_back("B did not take A's label" + hubs.logs());

    if (away == Away::hung) hubs.signal(0, SIGSTOP);
    if (away == Away::killed) hubs.end(0, SIGKILL);
    if (away == Away::split && !split()) return void(run.problem = "no nft here to split the hubs with");
    if (!ks::test::wait_until([&] { return hubs.role(1) == "leader"; }, 60s))
        return run.faults.push_back("B did not lead while A was away" + hubs.logs());
    const int mover = away == Away::split ? 0 : 1;
    const std::string later = std::string(kNames[mover]) + "'s, later";
    if (!hubs.post_label(mover, kLabelled, later)) return run.faults.push_back("the label was not moved" + hubs.logs());

    if (away == Away::hung) hubs.signal(0, SIGCONT);
    if (away == Away::killed && !hubs.start(0)) return run.faults.push_back("A did not start again" + hubs.logs());
    if (away == Away::split && !heal()) return run.faults.push_back("the split could not be healed");
    const bool settled = ks::test::wait_until(
        [&] { return hubs.settled_on(mover) && hubs.label(0) == later && hubs.label(1) == later; }, 60s);
    if (!settled)
        return run.faults.push_back("the hubs did not settle on " + std::string(kNames[mover]) + "'s later label: A " +
                                    hubs.role(0) + " \"" + hubs.label(0) + "\", B " + hubs.role(1) + " \"" +
                                    hubs.label(1) + "\"" + hubs.logs());
    const auto met = Clock::now();
    while (Clock::now() < met + 10s) {  // the window watched
        if (const std::string named = hubs.copies_named(); !named.empty()) {
            run.faults.push_back("a copy holding only an older label is named as holding what the leader lacks:\n" +
                                 named + hubs.logs());
            break;
        }
        std::this_thread::sleep_for(250ms);  // the watch's pace
    }
}

struct AwayRun : HubsRun {
    Away away = Away::hung;
    const char* what = "";
};

TEST(HubReturns, NoCopyIsNamedThatHoldsOnlyOlderValues) {
    std::vector<AwayRun> runs(3);
    runs[0].away = Away::hung, runs[0].what = "a hung leader resumed";
    runs[1].away = Away::killed, runs[1].what = "a killed leader started again";
    runs[2].away = Away::split, runs[2].what = "a split healed";
    const Programs programs;
    run_at_once(runs, [&](AwayRun& run) { away_with_older_values(programs, run.away, run); },
                [](const AwayRun& run) { return std::string(run.what) + ": "; });
}

// A split: on B a label is moved and another made; on A, later, the same label is moved again.
// Once the halves meet, A leads (its edit is the later), and both hubs name B's copy as holding
// the one label A lacks. B restarts: both still name it. Its import on A says that A edited the
// moved label later, and changes nothing; asked to keep A's, it brings the other label in and
// keeps A's move. Dismissed on B, neither hub names it, B's restart or not.
void copy_named_imported_dismissed(const Programs& programs, HubsRun& run) {
    TwoHubs hubs(programs);
    if (std::string why = a_leads_b_stands_by(hubs); !why.empty()) return run.faults.push_back(why);
    if (!hubs.post_label(0, kLabelled, "before the split")) return run.faults.push_back("A took no label" + hubs.logs());
    if (!ks::test::wait_until([&] { return hubs.label(1) == "before the split"; }, 30s))
        return run.faults.push_back("B did not take A's label" + hubs.logs());
    if (!split()) return void(run.problem = "no nft here to split the hubs with");
    if (!ks::test::wait_until([&] { return hubs.role(1) == "leader"; }, 60s))
        return run.faults.push_back("B did not lead its half" + hubs.logs());
    if (!hubs.post_label(1, kLabelled, "B's move") || !hubs.post_label(1, kOther, "made on B"))
        return run.faults.push_back("B took no label" + hubs.logs());
    if (!hubs.post_label(0, kLabelled, "A's later move")) return run.faults.push_back("A took no label" + hubs.logs());
    if (!heal()) return run.faults.push_back("the split could not be healed");

    auto both_name_it = [&] {
        const json own = hubs.ha(1).value("gave_way", json());
        if (!own.is_object()) return false;
        for (const json& other : hubs.ha(0).value("hubs", json::array()))
            if (other.value("uuid", "") == kHubUuids[1] && other.contains("gave_way"))
                return other["gave_way"].value("at", 0LL) == own.value("at", 1LL) &&
                       other["gave_way"].value("holds", json()) == own.value("holds", json());
        return false;
    };
    if (!ks::test::wait_until([&] { return hubs.settled_on(0) && both_name_it(); }, 60s))
        return run.faults.push_back("the hubs did not settle on A with B's copy named on both:\n" +
                                    hubs.copies_named() + hubs.logs());
    if (const json holds = hubs.ha(1)["gave_way"].value("holds", json()); holds != json{{"labels", 1}})
        run.faults.push_back("B's copy is named as holding " + holds.dump() +
                             ", not the one label made there that A lacks (A moved the other later)");

    hubs.end(1, SIGTERM);
    if (!hubs.start(1)) return run.faults.push_back("B did not start again" + hubs.logs());
    if (!ks::test::wait_until([&] { return hubs.settled_on(0) && both_name_it(); }, 60s))
        run.faults.push_back("after B's restart the hubs do not both name its copy:\n" + hubs.copies_named() + hubs.logs());

    const ks::test::HubAnswer copy = hubs.http(1, "GET", "/api/set_aside");
    json document = json::parse(copy.body, nullptr, false);
    if (copy.status != 200 || !document.is_object())
        return run.faults.push_back("B does not serve its copy: " + std::to_string(copy.status) + " " + copy.body +
                                    hubs.logs());
    const ks::test::HubAnswer asked = hubs.http(0, "PUT", "/api/config", document.dump());
    const json answer = json::parse(asked.body, nullptr, false);
    if (asked.status != 409 || !answer.is_object() || answer.value("edited_later", json()) != json{{"labels", {kLabelled}}})
        run.faults.push_back("the import of B's copy on A was answered " + std::to_string(asked.status) + " " +
                             asked.body + ", not 409 naming the label A moved later");
    if (hubs.label(0) != "A's later move")
        run.faults.push_back("the import replaced A's later move with \"" + hubs.label(0) + "\"");
    document["later_edits"] = "keep";
    if (const ks::test::HubAnswer kept = hubs.http(0, "PUT", "/api/config", document.dump()); kept.status != 200)
        return run.faults.push_back("the import keeping A's later edits was answered " + kept.body + hubs.logs());
    const json labels = hubs.get(0, "/api/config").value("labels", json::object());
    if (labels.value(kLabelled, "") != "A's later move" || labels.value(kOther, "") != "made on B")
        run.faults.push_back("after the import keeping A's later edits A holds " + labels.dump());

    const json own = hubs.ha(1).value("gave_way", json());
    const ks::test::HubAnswer dismissed =
        hubs.http(1, "DELETE", "/api/set_aside", json{{"at", own.value("at", 0LL)}}.dump());
    if (dismissed.status != 200) return run.faults.push_back("B did not dismiss its copy: " + dismissed.body);
    if (!ks::test::wait_until([&] { return hubs.copies_named().empty(); }, 30s))
        run.faults.push_back("a dismissed copy is still named:\n" + hubs.copies_named());
    hubs.end(1, SIGTERM);
    if (!hubs.start(1)) return run.faults.push_back("B did not start again" + hubs.logs());
    if (!ks::test::wait_until([&] { return hubs.settled_on(0); }, 60s))
        return run.faults.push_back("B did not stand by after its restart" + hubs.logs());
    if (const std::string named = hubs.copies_named(); !named.empty())
        run.faults.push_back("after B's restart its dismissed copy is named again:\n" + named);
}

TEST(HubReturns, ACopyIsNamedAcrossItsHubsRestartAndItsImportKeepsTheLeadersLaterEdits) {
    std::vector<HubsRun> runs(1);
    const Programs programs;
    run_at_once(runs, [&](HubsRun& run) { copy_named_imported_dismissed(programs, run); },
                [](const HubsRun&) { return std::string(); });
}

// A leads, B stands by; A is killed. B leads once A has been silent as long as a failed hub, and
// its status says it leads since then: not since it last heard A.
void leads_since(const Programs& programs, HubsRun& run) {
    TwoHubs hubs(programs);
    if (std::string why = a_leads_b_stands_by(hubs); !why.empty()) return run.faults.push_back(why);
    hubs.end(0, SIGKILL);
    const auto killed = static_cast<int64_t>(std::time(nullptr));
    if (!ks::test::wait_until([&] { return hubs.role(1) == "leader"; }, 60s))
        return run.faults.push_back("B did not take over" + hubs.logs());
    const auto seen_leading = static_cast<int64_t>(std::time(nullptr));
    const json ha = hubs.ha(1);
    const json silent = ha.value("leader_silent", json::object());
    const int64_t since = silent.value("since", int64_t{0});
    // It leads once A has been silent 5 s; the clock's seconds may cut that to 4.
    if (since < killed + 4 || since > seen_leading)
        run.faults.push_back("B, which began to lead between " + std::to_string(killed + 4) + " and " +
                             std::to_string(seen_leading) + ", says it leads since " + std::to_string(since) + ": " +
                             ha.dump());
    if (ha.value("leads_since", int64_t{0}) != since)
        run.faults.push_back("B's leads_since is not when it began to lead: " + ha.dump());
    if (silent.value("last_heard", int64_t{-1}) > killed)
        run.faults.push_back("B heard A after it was killed: " + ha.dump());
}

TEST(HubReturns, AHubThatTookOverSaysWhenItBeganToLead) {
    std::vector<HubsRun> runs(1);
    const Programs programs;
    run_at_once(runs, [&](HubsRun& run) { leads_since(programs, run); }, [](const HubsRun&) { return std::string(); });
}

}  // namespace
