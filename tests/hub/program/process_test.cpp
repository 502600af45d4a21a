// ks_hub as a process: its exit statuses, start-up output, stopping by key and by signal, and
// its health route. Each test runs its own copy of the program in a folder of its own, so the
// hub's identity and configuration lie there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "common/net/lan_address.h"
#include "common/node/launcher_child.h"
#include "common/net/udp_socket.h"
#include "tests/support/fake_node.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace ks::test {
namespace {

namespace fs = std::filesystem;

class HubProgram : public testing::Test {
protected:
    void SetUp() override {
        // The copy, not the built program, is what runs. The help text shows that the default
        // configuration lies under the program's own folder, so every identity and configuration
        // file ends up inside dir_.
        program_ = dir_.file("ks_hub");
        fs::copy_file(bin_path("ks_hub"), program_);
    }

    // Puts the copy's path first as argv[0] and runs it with dir_ as its working folder. With pty
    // true the hub gets a terminal, which the key tests need. Without one, its standard input is a
    // pipe.
    std::unique_ptr<Process> start(std::vector<std::string> args, bool pty = false,
                                   std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), program_);
        ProcessOptions options;
        options.pty = pty;
        options.cwd = dir_.path();
        options.env = std::move(env);
        return std::make_unique<Process>(args, options);
    }

    // Runs to the end; the exit status.
    int run(const std::vector<std::string>& args, std::unique_ptr<Process>& p) {
        p = start(args);
        auto status = p->wait(std::chrono::seconds(60));
        EXPECT_TRUE(status.has_value());
        return status.value_or(-1);
    }

    // The folder in which the hub keeps its identity file (kestrune_id_hub) and its default
    // configuration (kestrune_hub.json) when started from dir_.
    std::string config(const std::string& name) const { return dir_.path() + "/config/" + name; }

    // A fresh temporary folder per test. It holds the copied program, its config folder and any
    // files a test writes beside it.
    TempDir dir_;
    std::string program_;
};

// Its standard input is a pipe: no keys to press.
const std::string kRunning = "Hub running. Ctrl-C or SIGTERM stops it.\n";

// One HTTP request on loopback; the whole answer, or empty when nothing could be exchanged.
std::string http_request(uint16_t port, const std::string& method, const std::string& path) {
    // With SOCK_CLOEXEC, programs the tests start later do not inherit this socket.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // When the connection fails, nothing is sent and the answer stays empty.
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Content-Length: 0 gives POST and DELETE an empty body as well. There is no Connection
        // header, so the read loop below ends only when the server closes the connection or recv
        // fails.
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
        // A short or failed send gives up and returns the empty answer.
        if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (;;) {
                ssize_t n = ::recv(s, buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, static_cast<size_t>(n));
            }
        }
    }
    ::close(s);
    // Status line, headers and body together; body_of splits off the body.
    return answer;
}

// Everything after the first blank line. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n{}" the separator is
// found at index 24, so the body is "{}". Without a separator, as in an empty answer, the result
// is empty.
std::string body_of(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// --version is honoured even in the place where it could be read as the value of --config. Neither
// --version nor --help starts the hub, which the missing identity file shows.
TEST_F(HubProgram, VersionAndHelp) {
    std::unique_ptr<Process> p;
    EXPECT_EQ(run({"--version"}, p), 0);
    EXPECT_EQ(p->out(), "ks_hub 1.4.4+412\n");
    EXPECT_EQ(run({"--config", "--version"}, p), 0);
    EXPECT_EQ(p->out(), "ks_hub 1.4.4+412\n");
    EXPECT_EQ(run({"--help"}, p), 0);
    // The default configuration path in the help is the copy's own folder, so the expected text is
    // built with config() rather than written out.
    EXPECT_EQ(p->out(),
              "Usage: ks_hub [--udp-port N] [--http-port N] [--http-bind IP]\n"
              "              [--config PATH] [--web-dir DIR]\n"
              "              [--peer IP[:PORT]]        (HA partner hub; repeatable)\n"
              "Defaults: --udp-port 4465 --http-port 4466 --http-bind 0.0.0.0\n"
              "Config defaults to " + config("kestrune_hub.json") + ".\n"
              "Web dir defaults to <bindir>/web/. If absent, uses embedded UI.\n");
    EXPECT_EQ(p->err(), "");
    EXPECT_FALSE(fs::exists(dir_.path() + "/config/kestrune_id_hub")) << "nothing was started";
}

// Usage errors end with status 2. The problem and a pointer to --help go to standard error, and
// nothing goes to standard output.
TEST_F(HubProgram, UnknownOptionIsAUsageError) {
    std::unique_ptr<Process> p;
    EXPECT_EQ(run({"--bogus"}, p), 2);
    EXPECT_EQ(p->err(), "ks_hub: unknown option '--bogus' (try --help)\n");
    // An option given last with no value gets its own message, not "unknown option".
    EXPECT_EQ(run({"--http-port"}, p), 2);
    EXPECT_EQ(p->err(), "ks_hub: missing value for --http-port (try --help)\n");
    EXPECT_EQ(p->out(), "");
}

// Both a word and a number above 65535 are refused with status 2. The message allows 0 for the
// hub, while the launcher's own check below starts at 1.
TEST_F(HubProgram, PortThatIsNotAPortIsRefused) {
    std::unique_ptr<Process> p;
    for (const std::string value : {"abc", "70000"}) {
        EXPECT_EQ(run({"--udp-port", value}, p), 2);
        EXPECT_EQ(p->err(), "ks_hub: --udp-port '" + value + "' is not a number from 0 to 65535\n");
        EXPECT_EQ(p->out(), "") << "nothing was started";
    }
}

// Status 1, unlike the usage errors' 2, marks a failure while starting. The port is made busy by a
// UDP socket held open for the whole run.
TEST_F(HubProgram, BusyUdpPortEndsWithStatusOne) {
    UdpSocket taken;
    // Opened on port 0; the port it ends up bound to is read back with local_port and handed to
    // the hub.
    ASSERT_TRUE(taken.open(0, false));
    const unsigned port = taken.local_port();
    std::unique_ptr<Process> p;
    EXPECT_EQ(run({"--udp-port", std::to_string(port), "--http-port", "4466"}, p), 1);
    // The expected text starts with a newline, so it only matches as a whole line. It is searched
    // for rather than compared, because other lines may come before it.
    EXPECT_NE(p->err().find("\nks_hub: UDP port " + std::to_string(port) +
                            " is already in use on this machine: another program holds it\n"
                            "  (another ks_hub, or a sender that moved up to this port).\n"
                            "  Quit that program first, or pass --udp-port <other> to use another port.\n"),
              std::string::npos)
        << p->err();
    // The running banner never appears when the port is busy.
    EXPECT_EQ(p->out().find(kRunning), std::string::npos);
}

// The zeroed address binds the wildcard address on port 0, so the system picks a free TCP port.
// listen makes it taken for any later bind, and getsockname reads back which port was chosen.
TEST_F(HubProgram, BusyHttpPortEndsWithStatusOne) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    const unsigned port = ntohs(addr.sin_port);
    std::unique_ptr<Process> p;
    EXPECT_EQ(run({"--http-port", std::to_string(port)}, p), 1);
    ::close(s);
    EXPECT_NE(p->err().find("ks_hub: HTTP server failed to start on port " + std::to_string(port) + "\n"),
              std::string::npos)
        << p->err();
    EXPECT_EQ(p->out().find(kRunning), std::string::npos);
}

// On a terminal, 'q', 'Q' and the Ctrl-C byte 0x03 each stop the hub with status 0. Each key gets
// a fresh hub.
TEST_F(HubProgram, StopsWithQShiftQOrCtrlCOnTheConsole) {
    for (const std::string key : {"q", "Q", "\x03"}) {
        // Traced as a number because 0x03 does not print.
        SCOPED_TRACE(static_cast<int>(key[0]));
        auto p = start({}, true);
        // Only the first 12 characters, "Hub running.", are waited for. On a terminal the rest of
        // the line differs from kRunning: it reads "Press 'q' or Ctrl-C to stop." instead.
        ASSERT_TRUE(p->wait_for_text(kRunning.substr(0, 12)));
        p->write_stdin("x");  // any other key does nothing
        // The health answer shows the hub is still up after the "x", and that it listens on the
        // default HTTP port 4466. rfind(..., 0) == 0 is a prefix test.
        ASSERT_EQ(body_of(http_request(4466, "GET", "/api/health")).rfind("{\"host\":", 0), 0u);
        p->write_stdin(key);
        auto status = p->wait(std::chrono::seconds(60));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        EXPECT_NE(p->out().find("Hub stopped."), std::string::npos) << p->out();
        const std::string out = p->out();
        size_t running = out.find(kRunning.substr(0, 12));
        ASSERT_NE(running, std::string::npos);
        // The search starts at the banner, so an 'x' printed earlier does not count. After the
        // banner, an 'x' in the output could only come from the key being shown back.
        EXPECT_EQ(out.find("x", running), std::string::npos) << "keys are not echoed: " << out;
    }
}

// Without a terminal, both SIGTERM and SIGINT end the hub with status 0.
TEST_F(HubProgram, StopsWithSigtermWithoutAConsole) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto p = start({});
        // Waits for the whole pipe-input banner line, which the terminal variant would not match.
        ASSERT_TRUE(p->wait_for_text(kRunning));
        p->send_signal(sig);
        auto status = p->wait(std::chrono::seconds(60));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        const std::string out = p->out();
        size_t running = out.find(kRunning);
        ASSERT_NE(running, std::string::npos);
        // Exactly "Hub stopped.\n" follows the banner: nothing else is printed while stopping.
        EXPECT_EQ(out.substr(running + kRunning.size()), "Hub stopped.\n");
        EXPECT_EQ(p->err().find("ks_hub:"), std::string::npos) << p->err();
    }
}

TEST_F(HubProgram, BannerAndHealthAnswer) {
    // A web folder beside the copy, with its own index page. The banner must then report "(using
    // files)", and "/" must serve this page.
    fs::create_directories(dir_.path() + "/web");
    write_file(dir_.path() + "/web/index.html", "<!doctype html>");
    auto p = start({"--udp-port", "0", "--http-port", "4480"});
    ASSERT_TRUE(p->wait_for_text(kRunning));
    // The first 36 characters of the identity file are the hub's UUID, which is 36 characters long
    // in its usual hyphenated text form.
    const std::string uuid = read_file(config("kestrune_id_hub")).substr(0, 36);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string out = p->out();
    // The output starts with a newline and then the title line; rfind at position 0 checks that
    // prefix.
    EXPECT_EQ(out.rfind("\nKestrune Hub v1.4.4+412  (", 0), 0u) << out;
    EXPECT_NE(out.find("  Identity   : " + uuid + "\n"), std::string::npos) << out;
    // The address every program shows (loopback on a loopback-only machine); port 0 means any free port.
    const std::string shown = ks::lan_ipv4_address();
    EXPECT_NE(out.find("  UDP listen : " + shown + ":0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  HTTP listen: " + shown + ":4480\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Config     : " + config("kestrune_hub.json") + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Web dir    : " + dir_.path() + "/web/  (using files)\n"), std::string::npos)
        << out;

    // The whole health body is compared as one string, so key order (alphabetical here), spacing
    // and the pid all matter. The pid is the hub's own, which is the field the launcher's health
    // probe checks.
    const std::string expected = R"({"host":")" + std::string(host) + R"(","ok":true,"phase":"D","pid":)" +
                                 std::to_string(p->pid()) + R"(,"uuid":")" + uuid + R"(","version":"1.4.4+412"})";
    // The health route answers the same whatever the method.
    for (const std::string method : {"GET", "POST", "DELETE"}) {
        std::string answer = http_request(4480, method, "/api/health");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
        EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << answer;
        EXPECT_EQ(body_of(answer), expected);
    }
    // The web folder beside the program holds the dashboard the hub serves.
    EXPECT_EQ(body_of(http_request(4480, "GET", "/")), "<!doctype html>");
    p->send_signal(SIGTERM);
    // wait returns an optional status, compared here to an engaged optional holding 0.
    EXPECT_EQ(p->wait(std::chrono::seconds(60)), std::optional<int>(0));
}

TEST_F(HubProgram, DamagedConfigurationIsMovedAsideAndTheHubStartsEmpty) {
    fs::create_directories(dir_.path() + "/config");
    // Truncated JSON, an unterminated array, which the hub cannot parse.
    write_file(config("kestrune_hub.json"), "{\"version\": 1, \"routes\": [");
    auto p = start({});
    ASSERT_TRUE(p->wait_for_text(kRunning));
    // Standard error is collected apart from the output: wait for it as well.
    EXPECT_TRUE(p->wait_for_text("moved bad file to " + config("kestrune_hub.json.broken-"))) << p->err();
    // The parse error is the first thing on standard error.
    EXPECT_EQ(p->err().rfind("hub_config: parse error (", 0), 0u) << p->err();
    // The damaged file is moved, not copied: nothing is left under its old name while the hub
    // runs.
    EXPECT_FALSE(fs::exists(config("kestrune_hub.json")));
    p->send_signal(SIGTERM);
    EXPECT_EQ(p->wait(std::chrono::seconds(60)), std::optional<int>(0));
    bool moved = false;
    // Finds the moved file by its prefix and checks its content is unchanged. moved keeps the
    // result of the last matching file only.
    for (const auto& e : fs::directory_iterator(dir_.path() + "/config"))
        if (e.path().filename().string().rfind("kestrune_hub.json.broken-", 0) == 0)
            moved = read_file(e.path().string()) == "{\"version\": 1, \"routes\": [";
    EXPECT_TRUE(moved);
}

// A configuration in the program's own folder, not in config/. The hub copies it into config/ byte
// for byte and leaves the original in place.
TEST_F(HubProgram, ConfigurationBesideTheProgramIsCopiedAndPinnedLeaderAnnounced) {
    const std::string doc = R"({"version": 1, "routes": [], "preferred_leader": true})";
    write_file(dir_.file("kestrune_hub.json"), doc);
    auto p = start({});
    ASSERT_TRUE(p->wait_for_text(kRunning));
    EXPECT_EQ(read_file(config("kestrune_hub.json")), doc);
    EXPECT_EQ(read_file(dir_.file("kestrune_hub.json")), doc);
    // With preferred_leader true, the hub says on standard error that it is the pinned primary.
    EXPECT_TRUE(p->wait_for_text("hub: this hub is the operator-pinned primary\n")) << p->err();
    p->send_signal(SIGTERM);
    EXPECT_EQ(p->wait(std::chrono::seconds(60)), std::optional<int>(0));
}

// A configuration in a folder that is not there could never be saved: the hub says so at once.
TEST_F(HubProgram, ConfigInAFolderThatDoesNotExistIsRefusedAtStart) {
    std::unique_ptr<Process> p;
    const std::string path = dir_.file("no/such/folder/kestrune_hub.json");
    // Status 2, as for other usage errors, before anything starts.
    EXPECT_EQ(run({"--config", path}, p), 2);
    // The message names both the path as given and the missing folder it lies in.
    EXPECT_EQ(p->err(), "ks_hub: --config " + path + ": the folder " + dir_.file("no/such/folder") +
                            " does not exist\n");
    EXPECT_EQ(p->out(), "");
}

TEST_F(HubProgram, ExplicitConfigPathIsUsedUnchanged) {
    const std::string path = dir_.file("elsewhere.json");
    // An explicit configuration path is shown and used as given, not moved into config/. A web
    // folder that does not exist falls back to the embedded page.
    auto p = start({"--config", path, "--web-dir", "/nonexistent/"});
    ASSERT_TRUE(p->wait_for_text(kRunning));
    EXPECT_NE(p->out().find("  Config     : " + path + "\n"), std::string::npos) << p->out();
    EXPECT_NE(p->out().find("/nonexistent/  (using embedded fallback)\n"), std::string::npos) << p->out();
    p->send_signal(SIGTERM);
    EXPECT_EQ(p->wait(std::chrono::seconds(60)), std::optional<int>(0));
}

// The program serves the status document with what its control loop heard.
TEST_F(HubProgram, StatusShowsANodeThatRegistered) {
    // Ports apart from the defaults; the fake node is pointed at the UDP one.
    auto p = start({"--udp-port", "4481", "--http-port", "4482"});
    ASSERT_TRUE(p->wait_for_text(kRunning));
    const std::string node_uuid = "5e5e5e5e-0000-4000-8000-000000000001";
    FakeNode node(node_uuid, KSRole::SENDER, "Stage");
    node.report_to("127.0.0.1", 4481);
    ASSERT_TRUE(node.send_register());
    nlohmann::json doc;
    // Polls, since registration and leadership both take time. With allow_exceptions false, parse
    // gives a discarded value on bad input, which is_object rejects, so a failed or partial answer
    // only means another try.
    ASSERT_TRUE(wait_until([&] {
        doc = nlohmann::json::parse(body_of(http_request(4482, "GET", "/api/status")), nullptr, false);
        // Alone, it leads once it has listened for other hubs.
        return doc.is_object() && doc["senders"].size() == 1 && doc["hub"]["ha"]["role"] == "leader";
    })) << doc.dump();
    EXPECT_EQ(doc["senders"][0]["name"], "Stage");
    // The status names the same UUID the identity file holds, and the default configuration path.
    EXPECT_EQ(doc["hub"]["uuid"], read_file(config("kestrune_id_hub")).substr(0, 36));
    EXPECT_EQ(doc["hub"]["config_path"], config("kestrune_hub.json"));
    EXPECT_EQ(doc["hub"]["ha"]["role"], "leader");
    // Checks only that uptime is present as a non-negative integer.
    EXPECT_GE(doc["hub"]["uptime_s"].get<int64_t>(), 0);
    p->send_signal(SIGTERM);
    EXPECT_EQ(p->wait(std::chrono::seconds(60)), std::optional<int>(0));
}

// Started by hand, a hub asked to restart ends as after any stop; under the launcher it ends saying
// it stopped to be started again, and a hub stopped there by a signal still ends as stopped.
TEST_F(HubProgram, RestartRouteEndsTheHub) {
    // One start of the hub under a given launcher-child variable value, ended either by the
    // restart route or by SIGTERM.
    struct Case {
        std::string launcher_child;  // the variable's value
        bool asked;                  // a restart, else SIGTERM
        // The exit status expected.
        int status;
    };
    // With the variable empty, a restart ends as a plain stop (0). With "1", a restart ends with
    // kStoppedToRestartStatus, but SIGTERM still ends with 0.
    const Case cases[] = {{"", true, 0}, {"1", true, kStoppedToRestartStatus}, {"1", false, 0}};
    for (const Case& c : cases) {
        // Each case starts a new hub on the same port, once the previous one has ended.
        auto p = start({"--http-port", "4483"}, false, {{kLauncherChildVariable, c.launcher_child}});
        ASSERT_TRUE(p->wait_for_text(kRunning));
        if (c.asked) {
            const std::string answer = http_request(4483, "POST", "/api/restart");
            // 202 Accepted comes back before the hub ends, so the request gets an answer.
            EXPECT_EQ(answer.rfind("HTTP/1.1 202 Accepted\r\n", 0), 0u) << answer;
        } else {
            p->send_signal(SIGTERM);
        }
        EXPECT_EQ(p->wait(std::chrono::seconds(60)), std::optional<int>(c.status)) << c.launcher_child << c.asked;
        // The restart line is on standard error exactly when the route was used.
        EXPECT_EQ(p->err().find("[hub] restart requested via /api/restart\n") != std::string::npos, c.asked) << p->err();
        // Every case prints "Hub stopped.", whichever way it ended.
        EXPECT_NE(p->out().find("Hub stopped.\n"), std::string::npos) << p->out();
    }
}

}  // namespace
}  // namespace ks::test
