// A real hub that strangers at 250 addresses hold open in every way a client can: request heads
// that never end, PUT bodies that never end, and GETs of the whole configuration whose answers
// they never read, three connections an address. Someone at an address of their own still edits
// the configuration and asks for the hub's health, and is answered at once, every time.
//
// The addresses are added to the loopback of the test's own network namespace, whose packets are
// made the size of a LAN's (an MTU of 1500): the kernel then holds only some tens of kilobytes of
// an answer a client does not read, as it does on a real network, and the rest waits at the hub.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/http_server.h"
#include "tests/support/asked_again.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/slow_clients.h"
#include "tests/support/tcp_table.h"
#include "tests/support/temp_dir.h"
#include "tests/system/loopback_hub.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kHubUdp = 4465;
const std::string kHubUuid = "0b0b0000-0000-4000-8000-0000000c0069";
const std::string kHubAddress = "10.69.0.1";
const std::string kVisitor = "10.69.2.1";
constexpr size_t kStrangers = 250;
constexpr size_t kConfigBytes = 56 * 1024;

std::string stranger(size_t i) { return "10.69.1." + std::to_string(i + 1); }

// Whether this process's network namespace has no interface but the loopback, as the namespace
// tests/netns_run.sh makes for a test: only there may the test change the loopback.
bool in_loopback_only_namespace() {
    std::ifstream devices("/proc/self/net/dev");
    std::string line;
    size_t interfaces = 0;
    bool loopback = false;
    while (std::getline(devices, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;  // the two heading lines
        const size_t name = line.find_first_not_of(' ');
        ++interfaces;
        loopback = loopback || line.substr(name, colon - name) == "lo";
    }
    return interfaces == 1 && loopback;
}

// Runs `ip -batch` with these commands; true when all of them succeeded.
bool ip_batch(const ks::test::TempDir& dir, const std::vector<std::string>& commands) {
    std::string text;
    for (const std::string& c : commands) text += c + "\n";
    ks::test::write_file(dir.file("ip.batch"), text);
    ks::test::ProcessOptions options;
    options.search_path = true;
    ks::test::Process ip({"ip", "-batch", dir.file("ip.batch")}, options);
    return ip.wait(60s) == std::optional<int>(0);
}

// A configuration of about `bytes`: labels for as many nodes as that takes.
std::string config_of_size(size_t bytes) {
    nlohmann::json doc = {{"version", 1}, {"routes", nlohmann::json::array()}, {"labels", nlohmann::json::object()}};
    for (size_t i = 0; doc.dump().size() < bytes; ++i) {
        char uuid[37];
        std::snprintf(uuid, sizeof uuid, "1abe1000-0000-4000-8000-%012zx", i);
        doc["labels"][uuid] = "Channel strip " + std::to_string(i) + std::string(40, '.');
    }
    return doc.dump();
}

// One exchange with the hub from `source`.
ks::test::RawReply ask_from(const std::string& source, uint16_t port, const std::string& request) {
    ks::test::RawReply r;
    const int sock = ks::test::connect_from(source, kHubAddress, port);
    if (sock < 0) {
        r.status_line = "<connect failed>";
        return r;
    }
    ks::test::send_bytes(sock, request);
    r = ks::test::parse_reply(ks::test::read_to_end(sock));
    ::close(sock);
    return r;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Connections the hub has accepted on its HTTP port; with `unsent`, only those whose answer waits
// for a client that does not take it.
size_t held(uint16_t port, bool unsent = false) {
    size_t n = 0;
    for (const ks::test::TcpTableRow& row : ks::test::tcp_table())
        n += row.local_port == port && row.held && row.established && (!unsent || row.unsent > 0) ? 1 : 0;
    return n;
}

TEST(HubSlowCrowd, AVisitorIsServedWhateverStrangersAtManyAddressesHold) {
    if (!in_loopback_only_namespace())
        GTEST_SKIP() << "changes the loopback: run it in a namespace of its own (tests/netns_run.sh)";
    ks::test::TempDir dir;
    std::vector<std::string> commands = {"link set lo mtu 1500", "address add " + kHubAddress + "/32 dev lo",
                                         "address add " + kVisitor + "/32 dev lo"};
    for (size_t i = 0; i < kStrangers; ++i) commands.push_back("address add " + stranger(i) + "/32 dev lo");
    ASSERT_TRUE(ip_batch(dir, commands)) << "cannot add addresses to this namespace's loopback";

    ks::test::LoopbackHub hub(kHubUdp, kHubUuid, {});
    const std::string config = config_of_size(kConfigBytes);
    hub.write_config(config);
    ASSERT_NO_FATAL_FAILURE(hub.start());
    const std::string put = ks::test::request("PUT", "/api/config", config, "Content-Type: application/json\r\n");
    const std::string health = ks::test::request("GET", "/api/health");
    // Edits are taken once the hub knows it leads.
    ASSERT_TRUE(ks::test::wait_until(
        [&] { return ask_from(kVisitor, hub.http_port(), put).status_line == "HTTP/1.1 200 OK"; }, 60s))
        << hub.err();

    // First the requests that never end take the hub's waiting room (all but a few places), then
    // each address also asks for the configuration and never reads it.
    ks::test::CrowdPlan plan;
    plan.server_ip = kHubAddress;
    plan.port = hub.http_port();
    for (size_t i = 0; i < kStrangers; ++i) plan.sources.push_back(stranger(i));
    plan.count = 2 * kStrangers;
    plan.kinds = {ks::test::Slowness::head, ks::test::Slowness::body};
    ks::test::SlowClients arriving(plan);
    ASSERT_TRUE(ks::test::wait_until([&] { return held(hub.http_port()) >= plan.count; }, 60s))
        << held(hub.http_port()) << " connections held";
    plan.count = kStrangers;
    plan.kinds = {ks::test::Slowness::unread};
    plan.unread_hold = 40s;  // longer than the hub waits for a client to take its answer
    ks::test::SlowClients unread(plan);
    // Every GET has had its answer (or as much of it as its client takes); at least as many
    // answers wait for their clients as the hub has threads for requests.
    ASSERT_TRUE(ks::test::wait_until([&] { return ks::test::unread_by_clients(hub.http_port()) >= kStrangers; }, 60s))
        << ks::test::unread_by_clients(hub.http_port()) << " answered";
    const size_t threads = ks::HttpServerLimits{}.max_connections;
    ASSERT_TRUE(ks::test::wait_until([&] { return held(hub.http_port(), true) >= threads; }, 60s))
        << held(hub.http_port(), true) << " answers wait";

    std::vector<double> put_ms, health_ms;
    ks::test::AskedAgain visitor({hub.pid()});
    const auto visit = [&](const std::string& request, std::vector<double>& times) {
        const auto start = Clock::now();
        const ks::test::RawReply r = visitor.ask([&] { return ask_from(kVisitor, hub.http_port(), request); });
        times.push_back(ms(Clock::now() - start));
        return r;
    };
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const ks::test::RawReply edited = visit(put, put_ms);
        EXPECT_EQ(edited.status_line, "HTTP/1.1 200 OK") << edited.body;
        const ks::test::RawReply healthy = visit(health, health_ms);
        EXPECT_EQ(healthy.status_line, "HTTP/1.1 200 OK") << healthy.body;
    }
    visitor.expect_no_refusal_where_quiet();
    // How long the visitor waited is printed, not judged: on a loaded machine most of it is the
    // hub's own work (a PUT saves the file and syncs it).
    auto listed = [](std::vector<double> times) {
        std::sort(times.begin(), times.end());
        char text[96];
        std::snprintf(text, sizeof text, "median %.1f ms, slowest %.1f ms", times[times.size() / 2], times.back());
        return std::string(text);
    };
    std::printf("strangers: %zu connections open; the visitor's 56 KB PUT: %s; its health: %s\n",
                arriving.counts().open + unread.counts().open, listed(put_ms).c_str(), listed(health_ms).c_str());
    RecordProperty("put_ms", listed(put_ms));
    RecordProperty("health_ms", listed(health_ms));
}

}  // namespace
