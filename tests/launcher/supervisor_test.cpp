// Supervision with stand-in children: start-up order and the hub's health wait, restarts and
// giving up, control operations, the port change and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "launcher/health_probe.h"
#include "launcher/supervisor.h"
#include "tests/launcher/launcher_test_support.h"

namespace {

using namespace std::chrono_literals;
using ks::Child;
using ks::Supervisor;
using ks::test::child_log;
using ks::test::count_lines;
using ks::test::line_index;
using ks::test::lines_of;
using ks::test::link_child;
using ks::test::make_child;
using ks::test::wait_until;

// A supervisor over stand-in children in a temporary folder, with the recording clock.
struct Rig {
    // Each rig gets its own temporary folder, which holds the children's links, their shared log
    // and launcher.json.
    ks::test::TempDir dir;
    // Pauses and waits are recorded here for the tests to count; real_pauses and time_per_pause,
    // which some tests set, change how they pass.
    ks::test::RecordingClock clock;
    // Collects every line the supervisor reports, in order.
    ks::test::Reports reports;
    // Cleared by a stop request or by giving up on a critical child; start_all and run both read
    // it.
    std::atomic<bool> running{true};
    // A port found unused, so the hub's listener can bind it.
    uint16_t http_port = ks::test::unused_tcp_port();
    // The settings start from the rig's HTTP port, UDP port 4465 and browser opening on;
    // launcher.json does not exist until something saves.
    ks::LauncherSettings settings{dir.file("launcher.json"), http_port, 4465, true};
    // Left empty until build, so each test chooses its own table and probe.
    std::unique_ptr<Supervisor> supervisor;

    // Links a child under its own name in the folder to one of the helper programs.
    std::string link(const std::string& name, const std::string& helper) { return link_child(dir, name, helper); }

    // A hub that answers health on the rig's port after `unhealthy` refusals.
    Child serving_hub(long unhealthy = 0) {
        // The trailing true sets the hub apart from the nodes, which pass nothing there; the HTTP
        // port is the rig's, so the default probe finds it.
        return make_child("hub", link("hub", "child_serves"),
                          {"--udp-port", "4465", "--http-port", std::to_string(http_port), "--unhealthy",
                           std::to_string(unhealthy)},
                          true);
    }
    Child node(const std::string& name, const std::string& helper) {
        // Every node points at the hub's UDP port 4465 on the loopback, which is what the start
        // lines in the log are checked against.
        return make_child(name, link(name, helper), {"--hub", "127.0.0.1:4465"});
    }

    // The default probe asks the real hub on the port and passes the child's pid too; tests whose
    // hub never listens pass a probe that always answers.
    void build(std::vector<Child> table, Supervisor::HealthProbe probe = [](uint16_t port, pid_t pid) {
        return ks::hub_answers_health(port, pid);
    }) {
        supervisor = std::make_unique<Supervisor>(std::move(table), settings, running, clock, std::move(probe),
                                                  reports.sink());
    }
    // Start-up with real pauses between the health probes: the stand-in hub takes real time to
    // listen. Later waits are the recording clock's again.
    Supervisor::StartResult start() {
        // The flag is saved and restored, so after start-up pauses are only recorded again and
        // supervision passes run without delay.
        const bool was = clock.real_pauses;
        clock.real_pauses = true;
        Supervisor::StartResult result = supervisor->start_all();
        clock.real_pauses = was;
        return result;
    }
    // Every line the children wrote, in the order written.
    std::vector<std::string> log() const { return child_log(dir); }
    bool logged(const std::string& line) const { return count_lines(log(), line) > 0; }
    // Both stand-in nodes have started (and from then on note SIGTERM).
    bool both_nodes_up() const {
        return logged("receiver start --hub 127.0.0.1:4465") && logged("sender start --hub 127.0.0.1:4465");
    }
    // Passes, each after its pause, until `done` holds.
    bool pass_until(const std::function<bool()>& done) {
        // Each try pauses by kSupervisionPause on the rig's clock and then runs one supervision
        // pass; the wait fails after 60 s of real time.
        return wait_until([&] {
            clock.pause(ks::kSupervisionPause);
            supervisor->supervise_pass();
            return done();
        }, 60s);
    }
};

// This is the start order, hub first; stopping runs it backwards, as
// ShutdownStopsTheLastChildFirst checks.
std::vector<Child> table_of(Child a, Child b, Child c) {
    std::vector<Child> t;
    t.push_back(std::move(a));
    t.push_back(std::move(b));
    t.push_back(std::move(c));
    return t;
}

// The hub refuses five probes with 503 before it answers 200, and the nodes must wait for that
// answer.
TEST(Supervisor, HubThatAnswersLateIsWaitedForBeforeTheOthersStart) {
    Rig rig;
    rig.clock.real_pauses = true;  // the stand-in takes real time to start listening
    rig.build(table_of(rig.serving_hub(5), rig.node("receiver", "child_serves"), rig.node("sender", "child_serves")));
    ASSERT_EQ(rig.supervisor->start_all(), Supervisor::StartResult::started);

    std::vector<std::string> log = rig.log();
    // line_index gives log.size() when the line is absent, so this bound means a healthy answer
    // was logged.
    size_t healthy = line_index(log, "hub health 200");
    ASSERT_LT(healthy, log.size());
    EXPECT_EQ(count_lines(log, "hub health 503"), 5u);
    EXPECT_LT(line_index(log, "hub health 503"), healthy);
    // Only after the first healthy answer do the receiver and the sender start, with the hub address.
    ASSERT_TRUE(wait_until([&] { return rig.both_nodes_up(); }));
    log = rig.log();
    EXPECT_GT(line_index(log, "receiver start --hub 127.0.0.1:4465"), healthy);
    EXPECT_GT(line_index(log, "sender start --hub 127.0.0.1:4465"), healthy);
    // A 100 ms pause after each unsuccessful probe, and no other.
    EXPECT_GE(rig.clock.pauses_of(100ms), 5u);
    EXPECT_EQ(rig.clock.pauses_of(100ms), rig.clock.pauses().size());
    EXPECT_TRUE(rig.reports.lines().empty());
    // Every test that started children stops them before its rig goes away.
    rig.supervisor->stop_all();
}

TEST(Supervisor, HubThatNeverAnswersIsGivenUpAfterOneHundredProbes) {
    Rig rig;
    // A million refusals is more than the supervisor will ever ask for.
    rig.build(table_of(rig.serving_hub(1'000'000), rig.node("receiver", "child_serves"), rig.node("sender", "child_serves")));
    EXPECT_EQ(rig.supervisor->start_all(), Supervisor::StartResult::hub_unhealthy);
    // One hundred probes with a 100 ms pause after each: 100 × 100 ms = 10 s, with no pause of any
    // other length.
    EXPECT_EQ(rig.clock.pauses_of(100ms), 100u);  // ten seconds of the launcher's time
    EXPECT_EQ(rig.clock.pauses().size(), 100u);
    EXPECT_EQ(rig.reports.lines(), std::vector<std::string>{"The hub did not start on port " + std::to_string(rig.http_port) +
                                                             ".\n\nAnother copy of Kestrune may already be running, or that port is in use."});
    // On failure the hub is stopped again and its pid cleared.
    EXPECT_EQ(rig.supervisor->state("hub").pid, 0) << "stopped again";
    EXPECT_EQ(line_index(rig.log(), "receiver start --hub 127.0.0.1:4465"), rig.log().size()) << "never started";
}

TEST(Supervisor, HubThatEndsDuringTheWaitFailsAtOnceSayingWhy) {
    Rig rig;
    // This hub writes two complaint lines, then ends with status 3 without listening.
    Child hub = make_child("hub", rig.link("hub", "child_exits"),
                           {"--http-port", std::to_string(rig.http_port), "--say", "2"}, true);
    rig.clock.real_pauses = true;  // the stand-in takes real time to end
    rig.build(table_of(std::move(hub), rig.node("receiver", "child_serves"), rig.node("sender", "child_serves")));
    EXPECT_EQ(rig.supervisor->start_all(), Supervisor::StartResult::hub_unhealthy);
    // Its end is noticed during the wait, before the hundred probes run out.
    EXPECT_LT(rig.clock.pauses().size(), 100u);
    // Its last lines are reported first, then the same failure message that a hub which never
    // answers gets.
    EXPECT_EQ(rig.reports.lines(),
              (std::vector<std::string>{"Kestrune: the hub ended (status 3); its last lines:\n    complaint 1\n    complaint 2",
                                        "The hub did not start on port " + std::to_string(rig.http_port) +
                                            ".\n\nAnother copy of Kestrune may already be running, or that port is in use."}));
    EXPECT_EQ(rig.supervisor->state("hub").pid, 0);
    EXPECT_EQ(count_lines(rig.log(), "hub start --http-port " + std::to_string(rig.http_port) + " --say 2"), 1u);
    // The log holds only the hub's one start line: it was not restarted and no node started.
    EXPECT_EQ(rig.log().size(), 1u) << "nothing else started";
}

TEST(Supervisor, StopSignalDuringTheWaitStopsQuietly) {
    Rig rig;
    rig.build(table_of(rig.serving_hub(1'000'000), rig.node("receiver", "child_serves"), rig.node("sender", "child_serves")));
    // Clearing the flag before start-up ends the health wait at once with stopped; nothing is
    // reported and the hub is left stopped.
    rig.running = false;
    EXPECT_EQ(rig.supervisor->start_all(), Supervisor::StartResult::stopped);
    EXPECT_TRUE(rig.reports.lines().empty());
    EXPECT_EQ(rig.supervisor->state("hub").pid, 0);
}

TEST(Supervisor, ChildThatCannotStartIsReportedAndStartUpGoesOn) {
    Rig rig;
    // The receiver's program does not exist, so its failure is one report line and the sender
    // still starts after it.
    rig.build(table_of(rig.serving_hub(), make_child("receiver", "/nonexistent/ks_receiver", {}),
                       rig.node("sender", "child_serves")));
    ASSERT_EQ(rig.start(), Supervisor::StartResult::started);
    EXPECT_EQ(rig.reports.lines(), std::vector<std::string>{"Kestrune: could not start the receiver (/nonexistent/ks_receiver)"});
    EXPECT_NE(rig.supervisor->state("sender").pid, 0);
    rig.supervisor->stop_all();
}

TEST(Supervisor, SenderThatKeepsExitingIsRestartedFiveTimesThenLeftStopped) {
    Rig rig;
    rig.build(table_of(rig.serving_hub(), rig.node("receiver", "child_serves"),
                       make_child("sender", rig.link("sender", "child_exits"), {"--hub", "127.0.0.1:4465", "--say", "1"})));
    // Control operations do nothing before publish (see
    // StoppedChildStaysStoppedUntilStartedAgain), and start is used further down.
    rig.supervisor->publish();
    ASSERT_EQ(rig.start(), Supervisor::StartResult::started);
    const std::string gave_up = "Kestrune: the sender keeps exiting; leaving it stopped.";
    // Passes run until the give-up line appears once; on failure the number of report lines is
    // printed.
    ASSERT_TRUE(rig.pass_until([&] { return rig.reports.count(gave_up) == 1; })) << rig.reports.lines().size();

    // Five restarts after the first run make the six starts counted below.
    EXPECT_EQ(rig.reports.count("Kestrune: restarting the sender..."), 5u);
    EXPECT_EQ(rig.reports.lines().back(), gave_up);
    // What it said comes before each restart and before giving it up.
    const std::string said = "Kestrune: the sender ended (status 3); its last lines:\n    complaint 1";
    // Each of the six ends reports the single complaint line.
    EXPECT_EQ(rig.reports.count(said), 6u);
    const std::vector<std::string> lines = rig.reports.lines();
    // Reports come in pairs: an end, then either a restart or the give-up.
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        EXPECT_EQ(lines[i], said) << i;
        EXPECT_TRUE(lines[i + 1] == "Kestrune: restarting the sender..." || lines[i + 1] == gave_up) << lines[i + 1];
    }
    // A 500 ms pause comes before each restart and none before the give-up.
    EXPECT_EQ(rig.clock.pauses_of(500ms), 5u);  // one before each restart
    EXPECT_EQ(count_lines(rig.log(), "sender start --hub 127.0.0.1:4465 --say 1"), 6u);
    EXPECT_TRUE(rig.running.load()) << "the sender is not critical";
    EXPECT_FALSE(rig.supervisor->gave_up_on_critical());
    // kGaveUp in restarts marks the child as given up for good.
    EXPECT_EQ(rig.supervisor->state("sender").restarts, ks::kGaveUp);
    EXPECT_FALSE(rig.supervisor->is_running("sender"));

    // Given up for good: more passes start nothing.
    for (int i = 0; i < 3; ++i) rig.supervisor->supervise_pass();
    EXPECT_EQ(count_lines(rig.log(), "sender start --hub 127.0.0.1:4465 --say 1"), 6u);

    // A start by the user begins with a fresh count.
    rig.supervisor->start("sender");
    EXPECT_EQ(rig.supervisor->state("sender").restarts, 0);
    EXPECT_TRUE(wait_until([&] { return count_lines(rig.log(), "sender start --hub 127.0.0.1:4465 --say 1") == 7; }));
    EXPECT_TRUE(rig.pass_until([&] { return rig.reports.count("Kestrune: restarting the sender...") == 6; }));
    rig.supervisor->stop_all();
}

// A child that ran a good while before it ended starts a fresh count: exits an hour apart never
// add up to a child that keeps exiting, and the hub among them never stops the launcher.
TEST(Supervisor, ExitsFarApartNeverAddUpToAChildThatKeepsExiting) {
    Rig rig;
    // The probe always answers, so start-up does not depend on the exiting hub listening.
    rig.build(table_of(make_child("hub", rig.link("hub", "child_exits"), {}, true),
                       rig.node("receiver", "child_serves"),
                       make_child("sender", rig.link("sender", "child_exits"), {"--hub", "127.0.0.1:4465"})),
              [](uint16_t, pid_t) { return true; });  // answers once, as a hub that crashes later would
    ASSERT_EQ(rig.start(), Supervisor::StartResult::started);
    // From here each pause moves the clock an hour, so every child has run a long while before its
    // next exit is seen.
    rig.clock.time_per_pause = std::chrono::hours(1);
    // Three times the restart limit: enough exits to give up on both children if they were counted
    // together.
    const size_t runs = 3 * ks::kMaxRestarts;
    // The wait also ends if running is cleared, so a hub given up ends it and fails the next
    // assertion with the reports printed, instead of running out the 60 s.
    ASSERT_TRUE(rig.pass_until([&] {
        return !rig.running.load() || (rig.reports.count("Kestrune: restarting the sender...") >= runs &&
                                       rig.reports.count("Kestrune: restarting the hub...") >= runs);
    }));
    ASSERT_TRUE(rig.running.load()) << ::testing::PrintToString(rig.reports.lines());
    for (const char* name : {"hub", "sender"}) {
        EXPECT_EQ(rig.reports.count(std::string("Kestrune: the ") + name + " keeps exiting; leaving it stopped."), 0u);
        EXPECT_EQ(rig.supervisor->state(name).restarts, 1) << name << ": each exit counted alone";
    }
    EXPECT_TRUE(rig.running.load());
    EXPECT_FALSE(rig.supervisor->gave_up_on_critical());
    rig.supervisor->stop_all();
}

TEST(Supervisor, HubThatKeepsExitingStopsTheLauncher) {
    Rig rig;
    Child hub = make_child("hub", rig.link("hub", "child_exits"), {}, true);
    // The probe answers once at start-up, and after that the hub keeps exiting during passes.
    rig.build(table_of(std::move(hub), rig.node("receiver", "child_serves"), rig.node("sender", "child_serves")),
              [](uint16_t, pid_t) { return true; });  // answers once, as a hub that crashes later would
    ASSERT_EQ(rig.start(), Supervisor::StartResult::started);
    ASSERT_TRUE(wait_until([&] { return rig.both_nodes_up(); }));
    EXPECT_FALSE(rig.supervisor->gave_up_on_critical());
    // run repeats supervision passes until running is cleared, which here happens when the
    // critical hub is given up.
    rig.supervisor->run();  // returns once the hub is given up
    EXPECT_FALSE(rig.running.load());
    EXPECT_TRUE(rig.supervisor->gave_up_on_critical()) << "the launcher then ends with a failure status";
    EXPECT_EQ(rig.reports.count("Kestrune: restarting the hub..."), 5u);
    EXPECT_EQ(rig.reports.count("Kestrune: the hub keeps exiting; leaving it stopped."), 1u);
    EXPECT_EQ(rig.clock.pauses_of(500ms), 5u);
    // Passes run every 400 ms, and at least six are needed to see the first exit and the exit
    // after each of the five restarts.
    EXPECT_GE(rig.clock.pauses_of(400ms), 6u);  // a pass every 400 ms
    // The nodes kept running through all of it and are still stopped with SIGTERM, each one noting
    // it.
    rig.supervisor->stop_all();
    EXPECT_TRUE(rig.logged("receiver term"));
    EXPECT_TRUE(rig.logged("sender term"));
}

TEST(Supervisor, ReceiverKilledFromOutsideComesBackWithTheSameArguments) {
    Rig rig;
    rig.build(table_of(rig.serving_hub(), rig.node("receiver", "child_serves"), rig.node("sender", "child_serves")));
    ASSERT_EQ(rig.start(), Supervisor::StartResult::started);
    const pid_t first = rig.supervisor->state("receiver").pid;
    ASSERT_NE(first, 0);
    ASSERT_TRUE(wait_until([&] { return rig.both_nodes_up(); }));
    ::kill(first, SIGKILL);
    // The killed receiver wrote nothing, so the restart line is the only report; a pass finds the
    // end and restarts it after one 500 ms pause.
    ASSERT_TRUE(rig.pass_until([&] { return rig.reports.count("Kestrune: restarting the receiver...") == 1; }));
    EXPECT_EQ(rig.clock.pauses_of(500ms), 1u);
    ks::ChildState now = rig.supervisor->state("receiver");
    EXPECT_NE(now.pid, 0);
    EXPECT_NE(now.pid, first);
    EXPECT_EQ(now.restarts, 1);
    // The dead process was collected, not left behind.
    EXPECT_FALSE(ks::test::process_exists(first)) << "the killed receiver was reaped";
    // A second start line with the same arguments as the first.
    EXPECT_TRUE(wait_until([&] { return count_lines(rig.log(), "receiver start --hub 127.0.0.1:4465") == 2; }));
    EXPECT_EQ(rig.reports.lines().size(), 1u);
    rig.supervisor->stop_all();
}

TEST(Supervisor, StoppedChildStaysStoppedUntilStartedAgain) {
    Rig rig;
    rig.build(table_of(rig.serving_hub(), rig.node("receiver", "child_serves"), rig.node("sender", "child_serves")));
    ASSERT_EQ(rig.start(), Supervisor::StartResult::started);
    ASSERT_TRUE(wait_until([&] { return rig.both_nodes_up(); }));
    // Before publish, control operations are ignored, so the receiver keeps running.
    rig.supervisor->stop("receiver");
    EXPECT_NE(rig.supervisor->state("receiver").pid, 0) << "nothing happens before publish";
    rig.supervisor->publish();
    // After publish, stop sends SIGTERM and marks the receiver unwanted, and later passes leave it
    // stopped without any report.
    rig.supervisor->stop("receiver");
    EXPECT_TRUE(rig.logged("receiver term"));
    EXPECT_FALSE(rig.supervisor->is_running("receiver"));
    EXPECT_FALSE(rig.supervisor->state("receiver").wanted);
    for (int i = 0; i < 3; ++i) rig.supervisor->supervise_pass();
    EXPECT_FALSE(rig.supervisor->is_running("receiver"));
    EXPECT_TRUE(rig.reports.lines().empty());

    // start marks it wanted and starts it at once; restart replaces the process and keeps it
    // wanted.
    rig.supervisor->start("receiver");
    EXPECT_TRUE(rig.supervisor->is_running("receiver"));
    const pid_t before = rig.supervisor->state("receiver").pid;
    rig.supervisor->restart("receiver");
    EXPECT_NE(rig.supervisor->state("receiver").pid, before);
    EXPECT_TRUE(rig.supervisor->state("receiver").wanted);
    rig.supervisor->stop_all();
}

TEST(Supervisor, ShutdownStopsTheLastChildFirst) {
    Rig rig;
    // This test uses a real steady clock instead of the rig's recording one, and its own reports.
    ks::SteadySupervisorClock real;
    ks::test::Reports reports;
    std::vector<Child> table =
        table_of(rig.serving_hub(), rig.node("receiver", "child_serves"), rig.node("sender", "child_serves"));
    Supervisor supervisor(std::move(table), rig.settings, rig.running, real,
                          [](uint16_t port, pid_t pid) { return ks::hub_answers_health(port, pid); }, reports.sink());
    ASSERT_EQ(supervisor.start_all(), Supervisor::StartResult::started);
    ASSERT_TRUE(wait_until([&] { return rig.both_nodes_up(); }));
    // stop_all stops the sender, then the receiver, then the hub, clearing each pid.
    supervisor.stop_all();
    std::vector<std::string> log = rig.log();
    size_t sender = line_index(log, "sender term"), receiver = line_index(log, "receiver term"), hub = line_index(log, "hub term");
    ASSERT_LT(hub, log.size());
    EXPECT_LT(sender, receiver);
    EXPECT_LT(receiver, hub);
    for (const char* name : {"hub", "receiver", "sender"}) EXPECT_EQ(supervisor.state(name).pid, 0) << name;
}

TEST(Supervisor, ChildThatIgnoresSigtermIsKilledAfterFourSeconds) {
    Rig rig;
    // Each wait ends once the child being stopped has noted SIGTERM: it has had its chance.
    rig.clock.settled = [&](int n) {
        size_t terms = 0;
        // The size check keeps compare from starting past the end of a short line.
        for (const auto& line : rig.log()) terms += line.size() > 5 && line.compare(line.size() - 5, 5, " term") == 0;
        return terms > static_cast<size_t>(n);
    };
    std::vector<Child> table;
    // All three children are of a kind that notes SIGTERM and keeps running.
    for (const char* name : {"hub", "receiver", "sender"}) table.push_back(rig.node(name, "child_hangs"));
    rig.build(std::move(table), [](uint16_t, pid_t) { return true; });
    ASSERT_EQ(rig.start(), Supervisor::StartResult::started);
    std::vector<pid_t> pids;
    for (const char* name : {"hub", "receiver", "sender"}) pids.push_back(rig.supervisor->state(name).pid);
    // Three start lines mean each child is by now catching SIGTERM.
    ASSERT_TRUE(wait_until([&] { return rig.log().size() == 3; })) << "all three catch SIGTERM";

    rig.supervisor->stop_all();
    // Each of the three waits ran its full 4000 ms before the child was killed.
    EXPECT_EQ(rig.clock.timed_out_waits(), (std::vector<std::chrono::milliseconds>{4000ms, 4000ms, 4000ms}));
    std::vector<std::string> log = rig.log();
    EXPECT_LT(line_index(log, "sender term"), line_index(log, "receiver term"));
    EXPECT_LT(line_index(log, "receiver term"), line_index(log, "hub term"));
    for (pid_t pid : pids) EXPECT_FALSE(ks::test::process_exists(pid)) << "killed and reaped: " << pid;
}

TEST(Supervisor, PortChangeRestartsEverythingOnTheNewPorts) {
    Rig rig;
    rig.clock.real_pauses = true;
    rig.build(table_of(rig.serving_hub(), rig.node("receiver", "child_serves"), rig.node("sender", "child_serves")));
    ASSERT_EQ(rig.start(), Supervisor::StartResult::started);
    std::string error;
    const uint16_t new_http = ks::test::unused_tcp_port();
    // A port change before publish is refused with a message to try again.
    EXPECT_FALSE(rig.supervisor->set_ports(new_http, 9000, error));
    EXPECT_EQ(error, "Not ready yet \u2014 try again in a moment.");
    rig.supervisor->publish();
    ASSERT_TRUE(wait_until([&] { return rig.both_nodes_up(); }));

    // After publish, the change stops all three in reverse order, starts the hub on the new ports,
    // waits for its health and then starts the nodes at the new UDP port.
    ASSERT_TRUE(rig.supervisor->set_ports(new_http, 9000, error)) << error;
    const std::string hub_start = "hub start --udp-port 9000 --http-port " + std::to_string(new_http);
    ASSERT_TRUE(wait_until([&] { return rig.logged("receiver start --hub 127.0.0.1:9000") && rig.logged("sender start --hub 127.0.0.1:9000"); }));
    std::vector<std::string> log = rig.log();
    size_t sender_term = line_index(log, "sender term"), receiver_term = line_index(log, "receiver term"),
           hub_term = line_index(log, "hub term");
    EXPECT_LT(sender_term, receiver_term);
    EXPECT_LT(receiver_term, hub_term);
    EXPECT_LT(hub_term, line_index(log, hub_start));
    EXPECT_LT(line_index(log, hub_start), line_index(log, "receiver start --hub 127.0.0.1:9000"));
    // line_index's third argument starts the search at the new hub's start line, so this finds the
    // new hub's healthy answer and not the first hub's.
    EXPECT_LT(line_index(log, "hub health 200", line_index(log, hub_start)),
              line_index(log, "receiver start --hub 127.0.0.1:9000"));
    // The new ports are kept in the settings and saved, with the browser choice of true carried
    // over.
    EXPECT_EQ(rig.settings.http_port(), new_http);
    EXPECT_EQ(rig.settings.udp_port(), 9000);
    EXPECT_EQ(ks::test::read_file(rig.dir.file("launcher.json")),
              "{\n  \"http_port\": " + std::to_string(new_http) + ",\n  \"udp_port\": 9000,\n  \"open_browser\": true\n}\n");
    rig.supervisor->stop_all();
}

TEST(Supervisor, PortChangeToAPortInUseLeavesTheNodesStopped) {
    Rig rig;
    rig.build(table_of(rig.serving_hub(), rig.node("receiver", "child_serves"), rig.node("sender", "child_serves")));
    ASSERT_EQ(rig.start(), Supervisor::StartResult::started);
    rig.supervisor->publish();
    // Binding port 0 takes a free port, which bound_port then reads, and the open listener keeps
    // it in use.
    int held = ks::open_tcp_listener(0, "127.0.0.1", 4, "test: ", true);
    const uint16_t taken = ks::bound_port(held, 0);
    std::string error;
    EXPECT_FALSE(rig.supervisor->set_ports(taken, 9000, error));
    // The hub cannot start on the held port, so the change fails with this message.
    EXPECT_EQ(error, "The hub would not start on port " + std::to_string(taken) + ". That port may be in use. Pick another.");
    EXPECT_FALSE(rig.supervisor->is_running("receiver"));
    EXPECT_FALSE(rig.supervisor->is_running("sender"));
    // The nodes are left stopped, yet they already carry the new hub address with UDP port 9000.
    EXPECT_EQ(rig.supervisor->state("sender").args, (std::vector<std::string>{"--hub", "127.0.0.1:9000"}));
    // The settings keep the old HTTP port and nothing is saved.
    EXPECT_EQ(rig.settings.http_port(), rig.http_port);
    EXPECT_FALSE(ks::test::file_exists(rig.dir.file("launcher.json")));
    ::close(held);
    rig.supervisor->stop_all();
}

TEST(Supervisor, PortChangeRefusals) {
    struct Case {
        int http, udp;
        const char* error;
    };
    // 0 is below 1024 yet gets the range message, so the range is checked before the
    // privileged-port rule.
    const Case cases[] = {
        {80, 4465, "Ports below 1024 need administrator privileges; pick higher ones."},
        {5000, 80, "Ports below 1024 need administrator privileges; pick higher ones."},
        {5000, 5000, "The dashboard and control ports must be different."},
        {0, 5000, "Ports must be between 1 and 65535."},
        {5000, 70000, "Ports must be between 1 and 65535."},
    };
    Rig rig;
    rig.build(table_of(rig.serving_hub(), rig.node("receiver", "child_serves"), rig.node("sender", "child_serves")));
    // Published, so the refusals come from the port checks and not from the not-ready rule.
    rig.supervisor->publish();
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(rig.supervisor->set_ports(c.http, c.udp, error)) << c.http << " " << c.udp;
        EXPECT_EQ(error, c.error) << c.http << " " << c.udp;
    }
    EXPECT_TRUE(rig.log().empty()) << "nothing was started or stopped";
}

// A child that writes far more than a pipe holds still ends, and only its last lines are shown.
TEST(Supervisor, ChildThatFloodsItsErrorOutputIsNotStalled) {
    Rig rig;
    // This sender writes 100000 complaint lines to standard error before it exits, far more than a
    // pipe holds.
    rig.build(table_of(rig.serving_hub(), rig.node("receiver", "child_serves"),
                       make_child("sender", rig.link("sender", "child_exits"), {"--say", "100000"})));
    ASSERT_EQ(rig.start(), Supervisor::StartResult::started);
    ASSERT_TRUE(rig.pass_until([&] { return rig.reports.count("Kestrune: restarting the sender...") == 1; }));
    std::string expected = "Kestrune: the sender ended (status 3); its last lines:";
    for (int n = 99993; n <= 100000; ++n) expected += "\n    complaint " + std::to_string(n);
    EXPECT_EQ(rig.reports.lines().front(), expected);
    rig.supervisor->stop_all();
}

// A child that wrote nothing on standard error adds no line.
TEST(Supervisor, ChildThatSaysNothingAddsNoLine) {
    Rig rig;
    // Without --say the helper writes nothing, so only the restart is reported.
    rig.build(table_of(rig.serving_hub(), rig.node("receiver", "child_serves"), rig.node("sender", "child_exits")));
    ASSERT_EQ(rig.start(), Supervisor::StartResult::started);
    ASSERT_TRUE(rig.pass_until([&] { return rig.reports.count("Kestrune: restarting the sender...") == 1; }));
    EXPECT_EQ(rig.reports.lines(), std::vector<std::string>{"Kestrune: restarting the sender..."});
    rig.supervisor->stop_all();
}

// A node whose identity another process holds (one started by hand from the same folder) is not
// started: the launcher names that process once, starts nothing while it runs, counts no restart,
// and starts the node as soon as it has ended.
TEST(Supervisor, NodeWhoseIdentityIsHeldWaitsForItsHolder) {
    Rig rig;
    std::atomic<bool> held{true};
    const std::string holder = "process 4242 (build/bin/ks_receiver --hub 10.0.0.1) holds its identity, f";
    rig.build(table_of(rig.serving_hub(), rig.node("receiver", "child_serves"), rig.node("sender", "child_serves")));
    // The check names a holder only for the receiver, and only while held is set; every other
    // child, and the receiver once freed, gets an empty text and starts normally.
    rig.supervisor->set_holder_check(
        [&](const Child& c) { return c.name == "receiver" && held.load() ? holder : std::string(); });
    ASSERT_EQ(rig.start(), Supervisor::StartResult::started);
    ASSERT_TRUE(wait_until([&] { return rig.logged("sender start --hub 127.0.0.1:4465"); }));
    const std::string waits = "Kestrune: the receiver is not started: " + holder +
                              ". Stop that receiver (Ctrl-C or q in its terminal, or kill it); the launcher starts its "
                              "own once it has ended.";
    // Five more passes add no report, because the holder is named only once.
    for (int i = 0; i < 5; ++i) rig.supervisor->supervise_pass();
    EXPECT_EQ(rig.reports.lines(), std::vector<std::string>{waits});
    EXPECT_FALSE(rig.logged("receiver start --hub 127.0.0.1:4465"));
    EXPECT_EQ(rig.supervisor->state("receiver").pid, 0);
    // While held, the receiver stays wanted but has no process.
    EXPECT_TRUE(rig.supervisor->state("receiver").wanted);

    held = false;
    // The first pass after the holder ends starts the receiver, counts no restart and says the
    // identity is free.
    rig.supervisor->supervise_pass();
    EXPECT_NE(rig.supervisor->state("receiver").pid, 0);
    EXPECT_EQ(rig.supervisor->state("receiver").restarts, 0);
    EXPECT_EQ(rig.reports.lines().back(), "Kestrune: the receiver's identity is free: starting the receiver.");
    EXPECT_TRUE(wait_until([&] { return rig.both_nodes_up(); }));
    rig.supervisor->stop_all();
}

// A hub started by hand from the same folder holds the hub's identity: the launcher starts nothing
// and says which process to stop.
TEST(Supervisor, HubWhoseIdentityIsHeldStopsTheStartSayingWhichProcess) {
    Rig rig;
    rig.build(table_of(rig.serving_hub(), rig.node("receiver", "child_serves"), rig.node("sender", "child_serves")));
    rig.supervisor->set_holder_check([](const Child& c) {
        return c.name == "hub" ? std::string("process 77 (build/bin/ks_hub) holds its identity, f") : std::string();
    });
    // A held hub identity ends start-up with hub_unhealthy and one report naming the holder,
    // before anything starts.
    EXPECT_EQ(rig.start(), Supervisor::StartResult::hub_unhealthy);
    EXPECT_EQ(rig.reports.lines(),
              std::vector<std::string>{"Kestrune: the hub is not started: process 77 (build/bin/ks_hub) holds its "
                                       "identity, f. Stop that hub (Ctrl-C in its terminal), then start Kestrune "
                                       "again."});
    EXPECT_TRUE(rig.log().empty()) << "nothing was started";
}

// What a quiet child says, on standard error and standard output alike, is kept in its log file,
// each line whole and each start marked.
TEST(Supervisor, QuietChildsOutputIsKeptInItsLogFile) {
    Rig rig;
    // --say writes complaint lines to standard error and --tell writes report lines to standard
    // output; each run writes two of each.
    Child sender = make_child("sender", rig.link("sender", "child_exits"), {"--say", "2", "--tell", "2"});
    // With log_file set, this quiet child's output is kept in that file.
    sender.log_file = rig.dir.file("sender.log");
    rig.build(table_of(rig.serving_hub(), rig.node("receiver", "child_serves"), std::move(sender)));
    ASSERT_EQ(rig.start(), Supervisor::StartResult::started);
    ASSERT_TRUE(rig.pass_until([&] { return rig.reports.count("Kestrune: restarting the sender...") == 1; }));
    ASSERT_TRUE(wait_until([&] { return count_lines(rig.log(), "sender start --say 2 --tell 2") == 2; }));
    // The second run is stopped only once its lines are in: a stop may cut a child short.
    const auto said_twice = [](const std::string& text) {
        for (const char* line : {"complaint 2", "report 2"})
            if (count_lines(lines_of(text), line) < 2) return false;
        return true;
    };
    EXPECT_TRUE(wait_until([&] { return said_twice(ks::test::read_file(rig.dir.file("sender.log"))); }));
    rig.supervisor->stop_all();
    const std::string log = ks::test::read_file(rig.dir.file("sender.log"));
    size_t starts = 0;
    // Counts the start markers, searching again from one byte past each match.
    for (size_t at = log.find(" started (process "); at != std::string::npos; at = log.find(" started (process ", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u) << log;
    // The file begins with a "--- " line, and each marker names the linked program's path.
    EXPECT_EQ(log.rfind("--- ", 0), 0u) << log;
    EXPECT_NE(log.find(rig.dir.file("sender") + " started (process "), std::string::npos) << log;
    const std::vector<std::string> lines = lines_of(log);
    for (const char* line : {"complaint 1", "complaint 2", "report 1", "report 2"})
        EXPECT_EQ(count_lines(lines, line), 2u) << line << " once per run, whole:\n" << log;
}

// Each case gives the exit status, the captured text and the expected report; with no status the
// heading has no status, and text with no visible line gives no report at all.
TEST(LastLinesReport, HeadingAndLastLinesShownSafely) {
    std::string many;
    for (int n = 1; n <= 12; ++n) many += "line " + std::to_string(n) + "\n";
    // A full buffer was cut at the front: its first line, only the end of one, is not shown.
    std::string full(ks::kErrorTailBytes - 6, 'x');
    full += "\nlast\n";
    struct Case {
        std::optional<int> status;
        std::string text;
        std::string report;
    };
    // Lines keep their leading blanks and tabs, blank or whitespace-only lines and carriage
    // returns are dropped, control characters become '?', and at most the last eight lines are
    // shown.
    const Case cases[] = {
        {1, "No input devices found.\n  No sound card?\n",
         "Kestrune: the sender ended (status 1); its last lines:\n    No input devices found.\n      No sound card?"},
        {std::nullopt, "listening\n", "Kestrune: the sender's last lines:\n    listening"},
        {137, "no line feed at the end", "Kestrune: the sender ended (status 137); its last lines:\n    no line feed at the end"},
        {3, many, "Kestrune: the sender ended (status 3); its last lines:\n    line 5\n    line 6\n    line 7\n    line 8\n"
                  "    line 9\n    line 10\n    line 11\n    line 12"},
        {3, "\n\nfirst\n\n   \n\tsecond\r\n\n", "Kestrune: the sender ended (status 3); its last lines:\n    first\n    \tsecond"},
        {3, "bell\a, escape\x1b[2J, delete\x7f\n",
         "Kestrune: the sender ended (status 3); its last lines:\n    bell?, escape?[2J, delete?"},
        {3, full, "Kestrune: the sender ended (status 3); its last lines:\n    last"},
        {0, "", ""},
        {0, "\n \n\t\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ks::last_lines_report("sender", c.status, c.text), c.report) << c.text;
}

TEST(ChildTable, HubReceiverSenderWithTheirArguments) {
    // The arguments are the folder, UDP port 9000, HTTP port 8080 and three flags; the folder ends
    // in a slash because each program name is appended straight to it.
    std::vector<Child> t = ks::make_child_table("/opt/ks/", 9000, 8080, false, true, false);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].name, "hub");
    EXPECT_EQ(t[0].exe, "/opt/ks/ks_hub");
    EXPECT_EQ(t[0].args, (std::vector<std::string>{"--udp-port", "9000", "--http-port", "8080"}));
    EXPECT_TRUE(t[0].critical);
    EXPECT_TRUE(t[0].wanted);
    EXPECT_EQ(t[1].name, "receiver");
    EXPECT_EQ(t[1].exe, "/opt/ks/ks_receiver");
    // With the flags false, true, false the receiver is not wanted, while the hub is.
    EXPECT_FALSE(t[1].wanted);
    EXPECT_EQ(t[2].name, "sender");
    EXPECT_EQ(t[2].exe, "/opt/ks/ks_sender");
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(t[i].args, (std::vector<std::string>{"--hub", "127.0.0.1:9000"}));
        EXPECT_FALSE(t[i].critical);
    }
    for (const Child& c : t) EXPECT_TRUE(c.quiet);
    // With the flags false, true, false every child is quiet; with all three true none is.
    for (const Child& c : ks::make_child_table("/opt/ks/", 9000, 8080, true, true, true)) EXPECT_FALSE(c.quiet);
}

}  // namespace
