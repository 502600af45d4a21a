// The Kestrune program: it starts hub, receiver and sender, keeps them running, stops them all on
// SIGTERM, honours its settings file and command line, and passes program words through.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <set>

#include "common/net/http_client.h"
#include "common/net/tcp_listener.h"
#include "launcher/health_probe.h"
#include "launcher/launcher_options.h"
#include "launcher/launcher_settings.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/support/core_time.h"

namespace {

using namespace std::chrono_literals;
using ks::test::Process;
using ks::test::ProcessOptions;
using ks::test::wait_until;

// A process as read from /proc: its pid, parent, group and program path.
struct ProcInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    std::string exe;  // empty when unreadable
};

// readlink writes no terminator, so only n bytes are used. One byte is held back from the zeroed
// buffer, and a failure gives an empty string.
std::string link_target(const std::string& path) {
    char buf[PATH_MAX] = {};
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Every process of the machine, from /proc.
std::vector<ProcInfo> all_processes() {
    std::vector<ProcInfo> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = ::readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        const std::optional<std::vector<std::string>> fields = ks::test::stat_fields(pid);
        if (!fields || fields->size() < 3) continue;  // gone meanwhile
        ProcInfo p;
        p.pid = pid;
        p.ppid = static_cast<pid_t>(std::atoi((*fields)[1].c_str()));
        p.pgid = static_cast<pid_t>(std::atoi((*fields)[2].c_str()));
        p.exe = link_target("/proc/" + std::to_string(pid) + "/exe");
        out.push_back(p);
    }
    ::closedir(proc);
    return out;
}

// With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole string is returned. An empty
// exe gives "".
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Running and not yet a zombie: an orphan's zombie may wait long for a reaper that never comes.
bool process_alive(pid_t pid) {
    // A zombie has state "Z" and counts as gone.
    const std::optional<std::vector<std::string>> fields = ks::test::stat_fields(pid);
    return fields && !fields->empty() && (*fields)[0] != "Z";
}

// The launcher's children by program name.
std::map<std::string, ProcInfo> children_of(pid_t parent) {
    std::map<std::string, ProcInfo> out;
    for (const ProcInfo& p : all_processes())
        if (p.ppid == parent) out[base_name(p.exe)] = p;
    return out;
}

// The launcher's children once all three run (fewer when they did not within 60 s).
std::map<std::string, ProcInfo> three_children_of(pid_t launcher) {
    std::map<std::string, ProcInfo> kids;
    wait_until([&] {
        kids = children_of(launcher);
        return kids.size() == 3;
    }, 60s);
    return kids;
}

// Arguments are NUL-separated, so each becomes a space, which leaves a trailing space after the
// last argument. The expected command lines end with one for this reason.
std::string cmdline_of(pid_t pid) {
    std::string raw = ks::test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : raw)
        if (c == '\0') c = ' ';
    return raw;
}

// A folder "bin" holding copies of the programs, as an installation would.
struct Installation {
    ks::test::TempDir dir;
    std::string bin = dir.file("bin");

    // The programs are written out as new files and made executable, so their exe paths lie under
    // bin. running() and the launcher's search beside itself both depend on that.
    explicit Installation(std::vector<std::string> programs = {"Kestrune", "ks_hub", "ks_sender", "ks_receiver", "ks_align"}) {
        ::mkdir(bin.c_str(), 0755);
        for (const std::string& name : programs) {
            const std::string to = bin + "/" + name;
            ks::test::write_file(to, ks::test::read_file(ks::test::bin_path(name)));
            ::chmod(to.c_str(), 0755);
        }
    }
    std::string program(const std::string& name) const { return bin + "/" + name; }
    // A virtual audio backend, HOME inside the temporary folder, and no display variables.
    ProcessOptions options() const {
        ProcessOptions o;
        // No display: without a terminal the launcher runs headless, whatever desktop runs the tests.
        o.env = {{"KS_AUDIO_BACKEND", "virtual"}, {"HOME", dir.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
        return o;
    }
    // Processes running one of this installation's programs.
    std::vector<ProcInfo> running() const {
        std::vector<ProcInfo> out;
        for (const ProcInfo& p : all_processes())
            if (p.exe.rfind(bin + "/", 0) == 0) out.push_back(p);
        return out;
    }
};

TEST(KestruneProgram, RunsTheThreeRestartsTheReceiverAndLeavesNothingOnSigterm) {
    Installation inst;
    Process launcher({inst.program("Kestrune"), "--no-browser"}, inst.options());
    // The banner's last line: the lines above it are all there.
    ASSERT_TRUE(launcher.wait_for_text("Ctrl-C here stops everything.", 60s)) << launcher.out() << launcher.err();
    // The dashboard address uses the default HTTP port 4466.
    EXPECT_NE(launcher.out().find("http://127.0.0.1:4466/"), std::string::npos) << launcher.out();
    EXPECT_NE(launcher.out().find("  Running    : hub, receiver, sender\n"), std::string::npos);
    EXPECT_TRUE(launcher.wait_for_text("Kestrune: no tray icon (", 60s)) << launcher.out();

    std::map<std::string, ProcInfo> kids = three_children_of(launcher.pid());
    ASSERT_EQ(kids.size(), 3u);
    // The health answer must name the hub child's own pid.
    EXPECT_TRUE(ks::hub_answers_health(4466, kids["ks_hub"].pid));
    std::set<pid_t> groups;
    for (const char* name : {"ks_hub", "ks_receiver", "ks_sender"}) {
        ASSERT_EQ(kids.count(name), 1u) << name;
        const ProcInfo& p = kids[name];
        // Each child leads its own process group; the group ids are collected for the final sweep.
        EXPECT_EQ(p.pgid, p.pid) << name << " leads a process group of its own";
        const std::string fd = "/proc/" + std::to_string(p.pid) + "/fd/";
        // Standard input is /dev/null and standard output is a pipe.
        EXPECT_EQ(link_target(fd + "0"), "/dev/null") << name;
        // Read by the launcher, which copies it to the child's log.
        EXPECT_EQ(link_target(fd + "1").rfind("pipe:", 0), 0u) << name << " " << link_target(fd + "1");
        groups.insert(p.pgid);
    }
    // The children's command lines, each with the trailing space that cmdline_of leaves.
    EXPECT_EQ(cmdline_of(kids["ks_hub"].pid), inst.program("ks_hub") + " --udp-port 4465 --http-port 4466 ");
    EXPECT_EQ(cmdline_of(kids["ks_receiver"].pid), inst.program("ks_receiver") + " --hub 127.0.0.1:4465 ");
    EXPECT_EQ(cmdline_of(kids["ks_sender"].pid), inst.program("ks_sender") + " --hub 127.0.0.1:4465 ");

    // The receiver killed from outside is reaped and started again.
    const pid_t first_receiver = kids["ks_receiver"].pid;
    ::kill(first_receiver, SIGKILL);
    // The launcher notices the kill and says it restarts the receiver.
    EXPECT_TRUE(launcher.wait_for_text("Kestrune: restarting the receiver...\n", 60s)) << launcher.err();
    EXPECT_TRUE(wait_until([&] {
        kids = children_of(launcher.pid());
        return kids.count("ks_receiver") == 1 && kids["ks_receiver"].pid != first_receiver;
    }, 60s));
    // The new receiver's group joins the sweep after SIGTERM.
    groups.insert(kids["ks_receiver"].pgid);
    // The killed receiver disappears entirely, so the launcher has reaped it.
    EXPECT_TRUE(wait_until([&] { return !ks::test::process_exists(first_receiver); }, 60s)) << "no zombie";

    launcher.send_signal(SIGTERM);
    EXPECT_EQ(launcher.wait(60s), 0);
    EXPECT_NE(launcher.out().find("\nKestrune: stopping...\nKestrune: stopped.\n"), std::string::npos) << launcher.out();
    // Nothing of ours is left: no program of this installation, no member of the children's groups.
    for (const ProcInfo& p : all_processes()) {
        EXPECT_EQ(groups.count(p.pgid), 0u) << "left in a child's group: " << p.pid << " " << p.exe;
        EXPECT_NE(p.ppid, launcher.pid()) << "left behind: " << p.pid << " " << p.exe;
    }
    EXPECT_TRUE(inst.running().empty());
}

// The status of a POST of `path` to 127.0.0.1:`port`; 0 without an answer.
int post(uint16_t port, const std::string& path) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const ks::HttpClientAnswer answer = ks::http_exchange(
        to, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        {.deadline_ms = 30000});
    return answer.outcome == ks::HttpClientAnswer::Outcome::ok ? answer.status : 0;
}

// Counts non-overlapping matches: each search resumes after the previous match, so "aa" occurs
// twice in "aaaa".
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A restart asked of the hub (the dashboard's, any client's) is no failure: however often it is
// asked, the launcher starts the hub again and keeps the receiver and the sender running. What the
// hub says of it, on either stream, is in its log.
TEST(KestruneProgram, RestartsAskedOfTheHubAreNoFailures) {
    Installation inst;
    Process launcher({inst.program("Kestrune"), "--no-browser"}, inst.options());
    ASSERT_TRUE(launcher.wait_for_text("Ctrl-C here stops everything.", 60s)) << launcher.out() << launcher.err();
    std::map<std::string, ProcInfo> kids = three_children_of(launcher.pid());
    ASSERT_EQ(kids.size(), 3u);
    const pid_t receiver = kids["ks_receiver"].pid;
    const pid_t sender = kids["ks_sender"].pid;
    constexpr int kRestarts = 7;
    for (int n = 1; n <= kRestarts; ++n) {
        const pid_t hub = kids["ks_hub"].pid;
        // Waits until the current hub answers, so the POST reaches that hub and not the one that
        // is stopping.
        ASSERT_TRUE(wait_until([&] { return ks::hub_answers_health(4466, hub); }, 60s)) << n;
        ASSERT_EQ(post(4466, "/api/restart"), 202) << n;
        ASSERT_TRUE(wait_until([&] {
            kids = children_of(launcher.pid());
            // Done only when a hub with a new pid is the launcher's child and answers health with
            // that pid.
            return kids.count("ks_hub") == 1 && kids["ks_hub"].pid != hub && ks::hub_answers_health(4466, kids["ks_hub"].pid);
        }, 60s)) << "restart " << n << ":\n" << launcher.err();
    }
    // poll has no status, so the launcher is still running after all seven restarts.
    EXPECT_FALSE(launcher.poll().has_value()) << launcher.err();
    kids = children_of(launcher.pid());
    EXPECT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids["ks_receiver"].pid, receiver) << "the receiver ran on throughout";
    EXPECT_EQ(kids["ks_sender"].pid, sender) << "the sender ran on throughout";
    const std::string err = launcher.err();
    EXPECT_EQ(err.find("keeps exiting"), std::string::npos) << err;
    // Each restart is reported once as a requested stop. None is reported as a failure, which
    // would print "restarting the hub".
    EXPECT_EQ(occurrences(err, "Kestrune: the hub stopped on request; starting it again.\n"), size_t{kRestarts}) << err;
    EXPECT_EQ(err.find("Kestrune: restarting the hub"), std::string::npos) << "no failure:\n" << err;

    // Standard error and standard output alike.
    const std::string log = inst.bin + "/config/logs/hub.log";
    // kRestarts + 1 banners: the first start plus one per restart. Polled, since the log may lag
    // behind the launcher.
    EXPECT_TRUE(wait_until([&] { return occurrences(ks::test::read_file(log), "Hub running.") == kRestarts + 1; }, 60s))
        << ks::test::read_file(log);
    const std::string hub_log = ks::test::read_file(log);
    EXPECT_EQ(occurrences(hub_log, "\n[hub] restart requested via /api/restart\n"), size_t{kRestarts}) << hub_log;
    EXPECT_EQ(occurrences(hub_log, "\nHub stopped.\n"), size_t{kRestarts}) << hub_log;

    launcher.send_signal(SIGTERM);
    EXPECT_EQ(launcher.wait(60s), 0);
    EXPECT_TRUE(inst.running().empty());
}

// A receiver started by hand from the same folder holds the receiver's identity: the launcher
// waits for it, and its banner lists only what runs until its own receiver has started.
TEST(KestruneProgram, BannerListsOnlyWhatRuns) {
    Installation inst;
    // Started from the same folder, so it takes the receiver's identity before the launcher runs.
    Process by_hand({inst.program("ks_receiver"), "--hub", "127.0.0.1:4465"}, inst.options());
    ASSERT_TRUE(by_hand.wait_for_text("  Recordings  :", 60s)) << by_hand.out() << by_hand.err();
    Process launcher({inst.program("Kestrune"), "--no-browser"}, inst.options());
    ASSERT_TRUE(launcher.wait_for_text("Ctrl-C here stops everything.", 60s)) << launcher.out() << launcher.err();
    // The launcher names the pid of the process holding the identity.
    EXPECT_NE(launcher.err().find("Kestrune: the receiver is not started: process " + std::to_string(by_hand.pid())),
              std::string::npos)
        << launcher.err();
    const std::string out = launcher.out();
    EXPECT_NE(out.find("  Running    : hub, sender\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Waiting    : receiver ("), std::string::npos) << out;
    // "receiver" appears only once in standard output, in the Waiting line.
    EXPECT_EQ(occurrences(out, "receiver"), 1u) << "named only as waiting:\n" << out;
    EXPECT_EQ(children_of(launcher.pid()).count("ks_receiver"), 0u);

    by_hand.send_signal(SIGTERM);
    EXPECT_TRUE(by_hand.wait(60s).has_value());
    // Once the hand-started receiver ends, the launcher starts its own.
    EXPECT_TRUE(launcher.wait_for_text("Kestrune: the receiver's identity is free: starting the receiver.", 60s))
        << launcher.err();
    EXPECT_TRUE(wait_until([&] { return children_of(launcher.pid()).count("ks_receiver") == 1; }, 60s));
    launcher.send_signal(SIGTERM);
    EXPECT_EQ(launcher.wait(60s), 0);
    EXPECT_TRUE(inst.running().empty());
}

TEST(KestruneProgram, SettingsFileGivesThePortsAndTheBrowserOpensThroughXdgOpen) {
    Installation inst;
    ::mkdir((inst.bin + "/config").c_str(), 0755);
    const std::string settings = inst.bin + "/config/launcher.json";
    // The file gives HTTP port 5466 and UDP port 5465, as the URL and the hub's command line below
    // show.
    ks::test::write_file(settings, ks::launcher_settings_text(5466, 5465, false));
    // A stand-in xdg-open found first on PATH notes the address it was given.
    const std::string fake_bin = inst.dir.file("fakebin");
    ::mkdir(fake_bin.c_str(), 0755);
    const std::string opened = inst.dir.file("opened");
    // The script writes its arguments to the file opened.
    ks::test::write_file(fake_bin + "/xdg-open", "#!/bin/sh\necho \"$@\" > " + opened + "\n");
    ::chmod((fake_bin + "/xdg-open").c_str(), 0755);
    ProcessOptions options = inst.options();
    // Put first on PATH so this xdg-open is found before any other. An unset PATH falls back to
    // /usr/bin:/bin.
    options.env["PATH"] = fake_bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

    // --browser asks for the dashboard to be opened, so the fake xdg-open gets the address.
    Process launcher({inst.program("Kestrune"), "--no-sender", "--browser"}, options);
    // The banner's last line: the lines above it are all there.
    ASSERT_TRUE(launcher.wait_for_text("Ctrl-C here stops everything.", 60s)) << launcher.out() << launcher.err();
    EXPECT_NE(launcher.out().find("http://127.0.0.1:5466/"), std::string::npos) << launcher.out();
    EXPECT_NE(launcher.out().find("  Running    : hub, receiver\n"), std::string::npos);
    EXPECT_NE(launcher.out().find("(--no-sender: this machine is not offering its audio)"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return ks::test::read_file(opened) == "http://127.0.0.1:5466/\n"; }, 60s));

    std::map<std::string, ProcInfo> kids;
    ASSERT_TRUE(wait_until([&] {
        kids = children_of(launcher.pid());
        return kids.count("ks_hub") == 1 && kids.count("ks_receiver") == 1;
    }, 60s));
    EXPECT_TRUE(ks::hub_answers_health(5466, kids["ks_hub"].pid));
    EXPECT_EQ(cmdline_of(kids["ks_hub"].pid), inst.program("ks_hub") + " --udp-port 5465 --http-port 5466 ");
    EXPECT_EQ(kids.count("ks_sender"), 0u);

    launcher.send_signal(SIGTERM);
    EXPECT_EQ(launcher.wait(60s), 0);
    // The settings file is byte for byte what was written.
    EXPECT_EQ(ks::test::read_file(settings), ks::launcher_settings_text(5466, 5465, false)) << "a run never saves";
    EXPECT_TRUE(inst.running().empty());
}

TEST(KestruneProgram, HubThatCannotListenEndsTheLauncherWithStatusOne) {
    Installation inst;
    // Holds the default HTTP port on loopback so the launcher's hub cannot take it.
    int held = ks::open_tcp_listener(4466, "127.0.0.1", 4, "test: ", true);
    ASSERT_GE(held, 0);
    Process launcher({inst.program("Kestrune"), "--no-browser"}, inst.options());
    // Status 1, and no dashboard line is printed.
    EXPECT_EQ(launcher.wait(120s), 1);
    EXPECT_NE(launcher.err().find("The hub did not start on port 4466.\n\nAnother copy of Kestrune may already be "
                                  "running, or that port is in use.\n"),
              std::string::npos)
        << launcher.err();
    EXPECT_EQ(launcher.out().find("Dashboard"), std::string::npos);
    EXPECT_TRUE(inst.running().empty());
    ::close(held);
}

TEST(KestruneProgram, KilledLauncherTakesItsChildrenAlongAndANewOneGetsThePorts) {
    Installation inst;
    std::vector<pid_t> left;
    {
        Process launcher({inst.program("Kestrune"), "--no-browser"}, inst.options());
        ASSERT_TRUE(launcher.wait_for_text("Ctrl-C here stops everything.", 60s)) << launcher.out() << launcher.err();
        std::map<std::string, ProcInfo> kids = three_children_of(launcher.pid());
        ASSERT_EQ(kids.size(), 3u);
        launcher.send_signal(SIGKILL);
        // A killed process is reported as 128 plus the signal number.
        ASSERT_EQ(launcher.wait(60s), 128 + SIGKILL);
        const auto killed = std::chrono::steady_clock::now();
        // Each child gets SIGTERM from the kernel when the launcher dies and then ends as it would
        // at Ctrl-C; a child under a sanitizer on a busy machine can take seconds over that, so
        // the bound is generous and the time taken is recorded instead.
        const bool all_gone = wait_until([&] {
            for (const auto& [name, p] : kids)
                if (process_alive(p.pid)) return false;
            return true;
        }, 30s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
        // The time taken is recorded in the test report, not asserted.
        RecordProperty("children_gone_ms", static_cast<int>(took.count()));
        EXPECT_TRUE(all_gone) << "children still running 30 s after the launcher was killed";
        // Children still alive are killed at the end, so they outlive neither this test nor the
        // next launcher's check.
        for (const auto& [name, p] : kids)
            if (process_alive(p.pid)) left.push_back(p.pid);
    }
    // The next launcher finds its ports free, and its own hub answers on them.
    Process again({inst.program("Kestrune"), "--no-browser"}, inst.options());
    EXPECT_TRUE(again.wait_for_text("Ctrl-C here stops everything.", 60s)) << again.out() << again.err();
    std::map<std::string, ProcInfo> kids;
    EXPECT_TRUE(wait_until([&] {
        kids = children_of(again.pid());
        return kids.count("ks_hub") == 1;
    }, 60s));
    EXPECT_TRUE(ks::hub_answers_health(4466, kids["ks_hub"].pid));
    again.send_signal(SIGTERM);
    EXPECT_EQ(again.wait(60s), 0) << again.err();
    for (pid_t pid : left) ::kill(pid, SIGKILL);
}

TEST(KestruneProgram, AForeignHubOnThePortIsNotTakenForOurs) {
    Installation inst;
    // A second folder holding only a hub, so that hub's exe lies outside inst and inst.running()
    // does not count it.
    Installation other({"ks_hub"});
    // The foreign hub holds both default ports.
    Process foreign({other.program("ks_hub"), "--udp-port", "4465", "--http-port", "4466"}, other.options());
    ASSERT_TRUE(foreign.wait_for_text("Hub running.", 60s)) << foreign.out() << foreign.err();
    Process launcher({inst.program("Kestrune"), "--no-browser"}, inst.options());
    EXPECT_EQ(launcher.wait(120s), 1) << launcher.out() << launcher.err();
    const std::string err = launcher.err();
    // Our own hub's reason comes first, then the launcher's conclusion.
    const size_t reason = err.find("ks_hub: UDP port 4465 is already in use on this machine: another program holds it");
    const size_t verdict = err.find("The hub did not start on port 4466.\n\nAnother copy of Kestrune may already be "
                                    "running, or that port is in use.\n");
    EXPECT_NE(reason, std::string::npos) << err;
    EXPECT_NE(verdict, std::string::npos) << err;
    // The hub's own reason comes before the launcher's verdict.
    EXPECT_LT(reason, verdict) << err;
    EXPECT_EQ(launcher.out().find("Dashboard"), std::string::npos) << launcher.out();
    EXPECT_TRUE(inst.running().empty());
    // The foreign hub is still running after the launcher gives up.
    EXPECT_FALSE(foreign.poll().has_value()) << "the other hub is left alone";
    foreign.send_signal(SIGTERM);
    EXPECT_EQ(foreign.wait(60s), 0);
}

// Without a sound card the sender and the receiver end at once; the launcher shows what they said.
TEST(KestruneProgram, NodesThatCannotStartSayWhyOnTheLaunchersOutput) {
    // Runs only without /dev/snd, so ALSA finds no card.
    if (::access("/dev/snd", F_OK) == 0) GTEST_SKIP() << "this machine has sound cards";
    Installation inst;
    ProcessOptions options = inst.options();
    // Replaces the virtual backend, so the sender and receiver look for real devices.
    options.env["KS_AUDIO_BACKEND"] = "alsa";
    // No default device either (a sound server's ALSA plugin would otherwise provide one).
    ::mkdir(inst.dir.file("xdg").c_str(), 0755);
    ::mkdir(inst.dir.file("xdg/alsa").c_str(), 0755);
    ks::test::write_file(inst.dir.file("xdg/alsa/asoundrc"), "pcm.!default { type hw card 99 }\n");
    options.env["XDG_CONFIG_HOME"] = inst.dir.file("xdg");
    Process launcher({inst.program("Kestrune"), "--no-browser"}, options);
    ASSERT_TRUE(launcher.wait_for_text("Kestrune: restarting the sender...", 60s)) << launcher.out() << launcher.err();
    ASSERT_TRUE(launcher.wait_for_text("Kestrune: restarting the receiver...", 60s)) << launcher.err();
    const std::string err = launcher.err();
    for (const char* name : {"sender", "receiver"}) {
        // For each of the sender and the receiver, the launcher quotes its last lines before
        // saying it restarts it.
        const size_t said = err.find(std::string("Kestrune: the ") + name + " ended (status 1); its last lines:\n");
        EXPECT_LT(said, err.find(std::string("Kestrune: restarting the ") + name + "...")) << err;
    }
    // The quoted lines are indented and include the hint to use the virtual backend.
    EXPECT_NE(err.find("\n    No input devices found.\n      No sound card? KS_AUDIO_BACKEND=virtual"), std::string::npos)
        << err;
    EXPECT_NE(err.find("\n    No output devices found.\n      No sound card? KS_AUDIO_BACKEND=virtual"),
              std::string::npos)
        << err;
    launcher.send_signal(SIGTERM);
    EXPECT_EQ(launcher.wait(60s), 0);
    EXPECT_TRUE(inst.running().empty());
}

// The launcher accepts 1 to 65535 only, so 0 is refused here though the hub itself allows it. A
// negative number, trailing letters and an empty value are refused too.
TEST(KestruneProgram, PortValuesOutside1To65535AreRefused) {
    Installation inst;
    const std::vector<std::vector<std::string>> cases = {
        {"--http-port", "70000"}, {"--http-port", "abc"}, {"--udp-port", "0"},
        {"--no-sender", "--udp-port", "-1"}, {"--http-port", "8080x"}, {"--udp-port", ""},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{inst.program("Kestrune")};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p(argv, inst.options());
        EXPECT_EQ(p.wait(60s), 2) << ::testing::PrintToString(args);
        // The option is the second-to-last argument and its value the last. For {"--no-sender",
        // "--udp-port", "-1"} that is "--udp-port" and "-1".
        EXPECT_EQ(p.err(), "Kestrune: " + args[args.size() - 2] + " '" + args.back() +
                               "' is not a number from 1 to 65535\n")
            << ::testing::PrintToString(args);
        EXPECT_EQ(p.out(), "") << ::testing::PrintToString(args);
        EXPECT_TRUE(inst.running().empty()) << ::testing::PrintToString(args);
    }
}

TEST(KestruneProgram, CommandLineForms) {
    Installation inst;
    Installation bare({"Kestrune"});
    ::mkdir(inst.dir.file("empty").c_str(), 0755);
    const std::string usage = ks::launcher_usage_text();
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string out;  // expected whole, or the start of it when it ends in "..."
        std::string err;
    };
    const Case cases[] = {
        {inst.program("Kestrune"), {"--help"}, 0, usage, ""},
        {inst.program("Kestrune"), {"-h", "--bogus"}, 0, usage, ""},
        // An option not understood: status 2, the problem and the usage on standard error.
        {inst.program("Kestrune"), {"--verbose", "--help"}, 2, "", "Kestrune: unknown option '--help'\n\n" + usage},
        {inst.program("Kestrune"), {"--bogus"}, 2, "", "Kestrune: unknown option '--bogus'\n\n" + usage},
        {inst.program("Kestrune"), {"--udp-port"}, 2, "", "Kestrune: missing value for --udp-port\n\n" + usage},
        {inst.program("Kestrune"), {"--no-sender", "--http-port"}, 2, "",
         "Kestrune: missing value for --http-port\n\n" + usage},
        {inst.program("Kestrune"), {"hub", "--version"}, 0, "ks_hub 1.4.4+412\n", ""},
        {inst.program("Kestrune"), {"align", inst.dir.file("empty")}, 1, "", "..."},
        {bare.program("Kestrune"), {"sender", "--device", "all"}, 1, "",
         "Kestrune: cannot start ks_sender\n              expected it next to this program, at:\n                " +
             bare.program("ks_sender") + "\n"},
        {bare.program("Kestrune"), {"--no-browser"}, 1, "\nKestrune 1.4.4+412\n",
         "Cannot start the hub.\n\nExpected ks_hub next to this program, at:\n" + bare.program("ks_hub") +
             "\n\nAll four binaries need to stay in the same folder.\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Every case uses inst's environment, the bare ones too.
        Process p(argv, inst.options());
        EXPECT_EQ(p.wait(60s), c.status) << ::testing::PrintToString(c.args) << p.err();
        EXPECT_EQ(p.out(), c.out) << ::testing::PrintToString(c.args);
        if (c.err != "...") {
            EXPECT_EQ(p.err(), c.err) << ::testing::PrintToString(c.args);
        }
    }
}

// Colour escapes only on a terminal: written to a file, every program's output (standard output
// and error) is plain text. On a terminal the hub's banner is in colour unless NO_COLOR is set.
TEST(KestruneProgram, NoColourEscapesInAFileAndNoneUnderNoColor) {
    Installation inst;
    ::mkdir(inst.dir.file("session").c_str(), 0755);
    struct Case {
        std::vector<std::string> args;
        std::string ready;  // the line to wait for before SIGTERM; empty: the program ends by itself
    };
    const Case cases[] = {
        {{"Kestrune", "--no-browser"}, "Ctrl-C here stops everything."},
        {{"ks_hub", "--udp-port", "0", "--http-port", "0"}, "Hub running."},
        {{"ks_sender", "--hub="}, "[sender] ready"},
        {{"ks_receiver", "127.0.0.1", "--hub="}, "  Recordings  :"},
        {{"ks_align", inst.dir.file("session")}, ""},
    };
    const std::string file = inst.dir.file("output.txt");
    for (const Case& c : cases) {
        // The shell sends both streams of the program to the file and then exec's it. The program
        // takes the shell's pid, so SIGTERM reaches it directly. The file name comes from
        // KS_OUTPUT, so no quoting of it is needed.
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$KS_OUTPUT\" 2>&1",
                                      inst.program(c.args[0])};
        argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
        ProcessOptions o = inst.options();
        o.env["KS_OUTPUT"] = file;
        // Set but empty here; in a file there must be no escapes anyway.
        o.env["NO_COLOR"] = "";
        Process p(argv, o);
        if (!c.ready.empty()) {
            EXPECT_TRUE(wait_until([&] { return ks::test::read_file(file).find(c.ready) != std::string::npos; }, 60s))
                << c.args[0] << ":\n" << ks::test::read_file(file);
            p.send_signal(SIGTERM);
        }
        EXPECT_TRUE(p.wait(60s).has_value()) << c.args[0];
        const std::string text = ks::test::read_file(file);
        // Each program must have written something, so the check for escapes is not passed
        // vacuously.
        EXPECT_FALSE(text.empty()) << c.args[0];
        // No ESC byte anywhere, on either stream.
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << c.args[0] << ":\n" << text;
    }
    // On a terminal, NO_COLOR "" gives the bold title, as if the variable were unset, and "1"
    // gives the plain "Kestrune Hub v" title.
    for (const std::string no_color : {"", "1"}) {
        ProcessOptions o = inst.options();
        o.pty = true;
        o.env["NO_COLOR"] = no_color;
        Process hub({inst.program("ks_hub"), "--udp-port", "0", "--http-port", "0"}, o);
        // On a terminal the banner line names the keys that stop the hub.
        ASSERT_TRUE(hub.wait_for_text("Hub running. Press 'q' or Ctrl-C to stop.", 60s)) << hub.out();
        EXPECT_EQ(hub.out().find("\x1b[1mKestrune Hub\x1b[0m") != std::string::npos, no_color.empty())
            << "NO_COLOR='" << no_color << "':\n" << hub.out();
        EXPECT_EQ(hub.out().find("Kestrune Hub v") != std::string::npos, !no_color.empty()) << hub.out();
        hub.send_signal(SIGTERM);
        EXPECT_TRUE(hub.wait(60s).has_value());
    }
}

TEST(KestruneProgram, PassThroughRunsTheProgramInItsPlace) {
    Installation inst;
    Process hub({inst.program("Kestrune"), "hub", "--udp-port", "5475", "--http-port", "5476"}, inst.options());
    ASSERT_TRUE(hub.wait_for_text("Hub running.", 60s)) << hub.out() << hub.err();
    // The launcher's pid now runs the hub program itself, so the launcher has been replaced, not
    // kept as a parent.
    EXPECT_EQ(link_target("/proc/" + std::to_string(hub.pid()) + "/exe"), inst.program("ks_hub"));
    // The health answer names that same pid.
    EXPECT_TRUE(ks::hub_answers_health(5476, hub.pid()));
    hub.send_signal(SIGTERM);  // reaches the hub itself
    EXPECT_EQ(hub.wait(60s), 0);
    // The stop message is still in the collected output after the process has ended.
    EXPECT_TRUE(hub.wait_for_text("Hub stopped."));
}

}  // namespace
