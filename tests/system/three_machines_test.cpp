// Three machines on one switch (network namespaces on a bridge), each behind a desktop's firewall
// whose input chain ends in a drop, opened on every machine with exactly the README's commands.
// A and B run the main command's launcher (a hub, a receiver and a sender each, under the machine's
// own host name), C a receiver by hand given both hubs, as the README has it. A browser on C
// (its requests as the page sends them, with the page's Origin, to the hub that leads) routes B's
// sender to A's receiver and A's sender to C's receiver: both receivers must play the test tone,
// and the folder picker must list the recording folders of every machine's programs. Then B's hub
// is made the primary from C's page, and while B leads the same must hold: the routes cleared and
// made again from the page (still opened at A, whose hub now stands by) are played, and the folder
// picker reaches every machine through B's hub.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_virtual.h"
#include "tests/support/network_namespace.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/system/played_audio.h"
#include "tests/system/program_folder.h"
#include "tests/system/readme_firewall.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::test::Process;
using ks::test::ProcessOptions;

// One machine of the show: its programs in a folder of their own, run under its host name.
struct Machine {
    Machine(const ks::test::Lan& lan, int index, const std::string& program_copies)
        : network(lan.side(index)), ip(lan.ip(index)), host(std::string("machine-") + char('a' + index)), folder(dir) {
        for (const char* program : {"Kestrune", "ks_hub", "ks_sender", "ks_receiver"})
            folder.program_as(program_copies + "/" + program);
        played = dir.file("played.f32");
    }
    ~Machine() {
        if (process && !process->poll()) {
            process->send_signal(SIGTERM);
            process->wait(60s);
        }
    }

    // Starts a program of the folder ("Kestrune", "ks_receiver") on this machine.
    void run(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/unshare", "--uts", "/bin/sh", "-c", "hostname \"$0\" && exec \"$@\"",
                                         host, dir.file("bin/" + program)};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions opts = ks::test::on_virtual_devices(dir);
        opts.env["DISPLAY"] = "";
        opts.env["WAYLAND_DISPLAY"] = "";
        opts.env[ks::kVirtualPlaybackFileEnv] = played;
        network.run_inside([&] { process = std::make_unique<Process>(argv, opts); });
        process->close_stdin();
    }
    // What its program said, and what its launcher's hub said in its log.
    std::string said() const {
        if (!process) return {};
        return host + " said:\n" + process->out() + process->err() + host + "'s hub said:\n" +
               ks::test::read_file(dir.file("bin/config/logs/hub.log"));
    }

    const ks::test::NetworkNamespace& network;
    const std::string ip;
    const std::string host;
    ks::test::TempDir dir;
    ks::test::ProgramFolder folder;
    std::string played;
    std::unique_ptr<Process> process;
};

// The dashboard opened in a browser on `where`, at the hub of `page_ip`: it reads from that hub
// and writes to the hub that leads (the page's own while it leads, else the leader its status
// names), with its Origin.
class Page {
public:
    Page(const Machine& where, std::string page_ip) : where_(where), page_ip_(std::move(page_ip)) {}

    ks::test::RawReply read(const std::string& path) const { return at(page_ip_, "GET", path, "", ""); }
    // A request to the page's own hub, as the hub menu sends "Make this hub the primary".
    ks::test::RawReply ask_own_hub(const std::string& method, const std::string& path, const std::string& body) const {
        return at(page_ip_, method, path, body, "");
    }
    json status() const { return json::parse(read("/api/status").body, nullptr, false); }
    ks::test::RawReply write(const std::string& method, const std::string& path, const std::string& body,
                             const std::string& extra = "") const {
        return at(leader_ip(), method, path, body, extra);
    }
    // The hub the page writes to.
    std::string leader_ip() const {
        const json s = status();
        if (!s.is_object() || s["hub"]["ha"].value("role", "") != "standby") return page_ip_;
        const std::string url = s["hub"]["ha"].value("leader_url", "");  // "http://ip:port/"
        const size_t from = url.find("//") + 2;
        return url.substr(from, url.find(':', from) - from);
    }
    // Routes as Save Changes writes them: the configuration read, its routes replaced, written back
    // naming the generation read; read and written again when another change came between (a
    // node's name learned moves the generation too), or after the second a hub that answered 503
    // asks for (one not yet sure which hub leads, one that a loaded machine held up), as the page
    // does.
    bool save_routes(const json& routes, std::string& answer) const {
        for (int attempt = 0; attempt < 60; ++attempt) {
            const ks::test::RawReply got = at(leader_ip(), "GET", "/api/config", "", "");
            json config = json::parse(got.body, nullptr, false);
            if (!config.is_object()) return answer = got.raw, false;
            std::string etag;
            if (const size_t at_etag = got.head.find("ETag: "); at_etag != std::string::npos)
                etag = got.head.substr(at_etag + 6, got.head.find("\r\n", at_etag) - at_etag - 6);
            config["routes"] = routes;
            const ks::test::RawReply saved = write("PUT", "/api/config", config.dump(), "If-Match: " + etag + "\r\n");
            answer = saved.raw;
            if (saved.status_line.rfind("HTTP/1.1 503 ", 0) == 0) {
                std::this_thread::sleep_for(1s);  // the Retry-After the hub gives, as the page waits it
                continue;
            }
            if (saved.status_line != "HTTP/1.1 412 Precondition Failed") return saved.status_line == "HTTP/1.1 200 OK";
        }
        return false;
    }

private:
    ks::test::RawReply at(const std::string& ip, const std::string& method, const std::string& path,
                          const std::string& body, const std::string& extra) const {
        ks::test::RawReply reply;
        const std::string origin = "Origin: http://" + page_ip_ + ":4466\r\n";
        where_.network.run_inside(
            [&] { reply = ks::test::exchange_at(ip, 4466, ks::test::request(method, path, body, origin + extra)); });
        return reply;
    }

    const Machine& where_;
    std::string page_ip_;
};

// The UUID of the node of `kind` ("senders", "receivers") that `host` runs (a sender's first input);
// empty when the status lists none.
std::string node_of(const json& status, const char* kind, const std::string& host) {
    if (!status.is_object() || !status.contains(kind)) return {};
    for (const json& node : status[kind])
        if (node.value("hostname", "") == host && (std::string(kind) == "receivers" || node.value("port", 0) == 4464))
            return node.value("uuid", "");
    return {};
}

// What a hub's status says of a receiver's audio.
std::string audio_state(const std::string& status_text, const std::string& uuid) {
    const json status = json::parse(status_text, nullptr, false);
    if (status.is_object() && status.contains("receivers"))
        for (const json& r : status["receivers"])
            if (r.value("uuid", "") == uuid)
                return r.value("state", "") + ", no_audio_from " + r.value("no_audio_from", "-") + ", packets_rx " +
                       std::to_string(r.value("packets_rx", 0));
    return "not listed";
}

// Whether every node listed has named its folder browser (the folder picker asks a node only once
// it has).
bool every_folder_browser_named(const json& status) {
    for (const char* kind : {"senders", "receivers"})
        for (const json& node : status[kind])
            if (!node.value("file_browser", false)) return false;
    return true;
}

// Whether the last quarter second the null output played is the test tone (left 0.5, right 0.45).
bool plays_the_tone(const std::string& played) {
    const std::vector<float> last = ks::test::last_played(played, 12000);
    return std::abs(ks::test::channel_peak(last, 0) - 0.5f) < 0.01f &&
           std::abs(ks::test::channel_peak(last, 1) - 0.45f) < 0.01f;
}
bool plays_silence(const std::string& played) {
    const std::vector<float> last = ks::test::last_played(played, 12000);
    return !last.empty() && ks::test::channel_peak(last, 0) == 0.0f;
}

// The folder picker's listing of a node's recording folders: what the page gets, "" when it lists
// them.
std::string folder_picker_fault(const Page& page, const std::string& uuid, const std::string& whose) {
    const ks::test::RawReply reply =
        page.write("POST", "/api/fs", json{{"target_uuid", uuid}, {"op", "list"}, {"path", ""}}.dump());
    const json listing = json::parse(reply.body, nullptr, false);
    if (reply.status_line == "HTTP/1.1 200 OK" && listing.is_object() && listing.contains("entries") &&
        !listing["entries"].empty())
        return {};
    return "the folder picker for " + whose + " answers " + reply.status_line + " " + reply.body + "\n";
}

// The role a hub's status names; empty when it does not answer.
std::string role_of(const Page& page) {
    const json status = page.status();
    return status.is_object() && status.contains("hub") ? status["hub"]["ha"].value("role", "") : "";
}

TEST(ThreeMachines, TheReadmesFirewallsCarryTheShowWhicheverHubLeads) {
    if (std::string why = ks::test::firewall_problem(); !why.empty()) GTEST_SKIP() << why;
    const ks::test::Lan lan({"10.9.5.1", "10.9.5.2", "10.9.5.3"});
    if (!lan.problem().empty()) GTEST_SKIP() << lan.problem();
    for (int m = 0; m < 3; ++m) {
        if (!ks::test::desktop_firewall(lan.side(m), ks::test::Rest::dropped_by_last_rule))
            GTEST_SKIP() << "nft cannot make a firewall here";
        const std::string why = ks::test::open_as_the_readme_says(lan, m);
        ASSERT_TRUE(why.empty()) << why;
    }
    const ks::test::TempDir copies;
    const ks::test::ProgramFolder programs(copies);
    for (const char* program : {"Kestrune", "ks_hub", "ks_sender", "ks_receiver"}) programs.program(program);
    Machine a(lan, 0, copies.file("bin")), b(lan, 1, copies.file("bin")), c(lan, 2, copies.file("bin"));
    auto said = [&] { return a.said() + b.said() + c.said(); };

    // The browser on C opens A's dashboard; A's hub is asked from A, B's from B.
    const Page page(c, a.ip), at_a(a, a.ip), at_b(b, b.ip);
    a.run("Kestrune", {"--no-browser"});
    ASSERT_TRUE(a.process->wait_for_text("Running", 60s)) << said();
    ASSERT_TRUE(ks::test::wait_until([&] { return role_of(at_a) == "leader"; }, 60s)) << said();
    b.run("Kestrune", {"--no-browser"});
    ASSERT_TRUE(b.process->wait_for_text("Running", 60s)) << said();
    // Given both hubs, as the README has a program started by hand given them.
    c.run("ks_receiver", {"--hub", a.ip + "," + b.ip});

    // Every machine's programs, listed by both hubs (C's receiver reaches B's through B's rules).
    std::string a_sender, a_receiver, b_sender, b_receiver, c_receiver;
    auto everyone_listed = [&](const Page& hub) {
        const json s = hub.status();
        a_sender = node_of(s, "senders", a.host);
        a_receiver = node_of(s, "receivers", a.host);
        b_sender = node_of(s, "senders", b.host);
        b_receiver = node_of(s, "receivers", b.host);
        c_receiver = node_of(s, "receivers", c.host);
        return !a_sender.empty() && !a_receiver.empty() && !b_sender.empty() && !b_receiver.empty() &&
               !c_receiver.empty() && every_folder_browser_named(s);
    };
    ASSERT_TRUE(ks::test::wait_until([&] { return everyone_listed(at_b) && role_of(at_b) == "standby"; }, 60s))
        << "B's hub: " << at_b.read("/api/status").body << "\n" << said();
    ASSERT_TRUE(ks::test::wait_until([&] { return everyone_listed(at_a); }, 60s))
        << "A's hub: " << at_a.read("/api/status").body << "\n" << said();

    const json routes = json::array({{{"receiver_uuid", a_receiver}, {"primary_sender_uuid", b_sender}},
                                     {{"receiver_uuid", c_receiver}, {"primary_sender_uuid", a_sender}}});
    // What must hold whichever hub leads: both routes play, and the folder picker lists the
    // recording folders of every machine's programs.
    auto the_show_runs = [&](const std::string& leader) {
        EXPECT_TRUE(ks::test::wait_until([&] { return plays_the_tone(a.played) && plays_the_tone(c.played); }, 60s))
            << "while " << leader << " leads: B's sender on A's receiver "
            << (plays_the_tone(a.played) ? "plays" : "does not play") << ", A's sender on C's receiver "
            << (plays_the_tone(c.played) ? "plays" : "does not play") << "\nthe leader's status: A's receiver "
            << audio_state(page.write("GET", "/api/status", "").body, a_receiver) << ", C's receiver "
            << audio_state(page.write("GET", "/api/status", "").body, c_receiver) << "\n" << said();
        // Each listing until it comes: one that a loaded machine held past the picker's time limit is
        // asked again, as the operator does.
        std::string faults;
        for (const auto& node : {std::pair{a_sender, "A's sender"}, {a_receiver, "A's receiver"},
                                 {b_sender, "B's sender"}, {b_receiver, "B's receiver"}, {c_receiver, "C's receiver"}}) {
            std::string fault;
            ks::test::wait_until(
                [&] { return (fault = folder_picker_fault(page, node.first, node.second)).empty(); }, 60s);
            faults += fault;
        }
        EXPECT_EQ(faults, "") << "while " << leader << " leads";
    };

    std::string answer;
    ASSERT_TRUE(page.save_routes(routes, answer)) << answer;
    the_show_runs("A");

    // B made the primary from the hub menu of the page opened at B.
    const Page page_at_b(c, b.ip);
    ASSERT_EQ(page_at_b.ask_own_hub("POST", "/api/promote", "{}").status_line, "HTTP/1.1 200 OK") << said();
    // Until A's status names B as the leader the page writes to.
    ASSERT_TRUE(ks::test::wait_until(
        [&] { return role_of(at_b) == "leader" && role_of(at_a) == "standby" && page.leader_ip() == b.ip; }, 60s))
        << "A " << role_of(at_a) << ", B " << role_of(at_b) << ", the page writes to " << page.leader_ip() << "\n"
        << said();
    // Edits from the page go to B: the routes cleared are no longer played, and made again, are.
    ASSERT_TRUE(page.save_routes(json::array(), answer)) << answer;
    EXPECT_TRUE(ks::test::wait_until([&] { return plays_silence(a.played) && plays_silence(c.played); }, 60s))
        << said();
    ASSERT_TRUE(page.save_routes(routes, answer)) << answer;
    the_show_runs("B");

    for (Machine* m : {&c, &b, &a}) {
        m->process->send_signal(SIGTERM);
        EXPECT_EQ(m->process->wait(60s), std::optional<int>(0)) << said();
    }
}

}  // namespace
