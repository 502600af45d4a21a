// A real hub run as an ordinary user, as an operator runs it (no --config), with a sender and a
// receiver that report to it. Between two runs its configuration file turns unreadable to that
// user (owner root, mode 000: a backup restored with the wrong owner): the hub does not lead with
// an empty configuration, and the receiver is sent nothing that would stop what it plays. Once the
// file is readable again, the hub serves the route and sends it as before.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/wire/hub_messages.h"
#include "tests/support/fake_node.h"
#include "tests/support/joined_thread.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::test::FakeNode;
using ks::test::Process;

const std::string kHub = "0b0b0000-0000-4000-8000-0000000000a1";
const std::string kTx = "5e4de700-0000-4000-8000-0000000000a1";
const std::string kRx = "2ece1e00-0000-4000-8000-0000000000a1";
constexpr uint16_t kUdpPort = 4465;
constexpr uint16_t kHttpPort = 4466;
constexpr uid_t kNobody = 65534;
const char* const kSetpriv = "/usr/bin/setpriv";

json get(const std::string& path) {
    return json::parse(ks::test::exchange(kHttpPort, ks::test::request("GET", path)).body, nullptr, false);
}

int put(const std::string& path, const json& body) {
    const ks::test::RawReply r = ks::test::exchange(kHttpPort, ks::test::request("PUT", path, body.dump()));
    const size_t space = r.status_line.find(' ');
    return space == std::string::npos ? 0 : std::atoi(r.status_line.c_str() + space + 1);
}

// Hands a folder and everything in it to `uid`.
void give_to(const std::string& folder, uid_t uid) {
    ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
}

// The sender and the receiver, reporting as real nodes do (a register and a status every 100 ms),
// so that a hub that starts hears them within moments.
class Nodes {
public:
    FakeNode tx{kTx, ks::KSRole::SENDER, "Mic"};
    FakeNode rx{kRx, ks::KSRole::RECEIVER, "Desk"};

private:
    std::atomic<bool> running_{true};
    ks::test::JoinedThread reporter_{[this] {
                                         for (FakeNode* node : {&tx, &rx}) node->report_to("127.0.0.1", kUdpPort);
                                         while (running_) {
                                             for (FakeNode* node : {&tx, &rx}) {
                                                 node->send_register();
                                                 node->send_status({});
                                             }
                                             std::this_thread::sleep_for(100ms);
                                         }
                                     },
                                     [this] { running_ = false; }};
};

class UnreadableConfig : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << kSetpriv << " is not installed";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        folder_.identity("hub", kHub);
        program_ = folder_.program("ks_hub");
        ASSERT_NO_FATAL_FAILURE(give_to(dir_.file("bin/config"), kNobody));
    }

    // The hub as the ordinary user, with its files in "bin/config".
    std::unique_ptr<Process> start_hub() const {
        ks::ProcessOptions opts;
        opts.env = {{"HOME", dir_.path()}};
        return std::make_unique<Process>(
            std::vector<std::string>{kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--", program_,
                                     "--udp-port", std::to_string(kUdpPort), "--http-port", std::to_string(kHttpPort)},
            opts);
    }

    std::string config_file() const { return dir_.file("bin/config/kestrune_hub.json"); }

    ks::test::TempDir dir_;
    ks::test::ProgramFolder folder_{dir_};
    std::string program_;
};

// The entries of the receiver's latest assignment; nothing before the first.
std::optional<size_t> assigned(const FakeNode& rx) {
    const std::optional<ks::KSHubAssignmentBody> a = rx.last_assignment();
    if (!a) return std::nullopt;
    return a->entries.size();
}

TEST_F(UnreadableConfig, TheHubDoesNotLeadWithoutItsConfiguration) {
    Nodes nodes;
    std::unique_ptr<Process> hub = start_hub();
    ASSERT_TRUE(hub->wait_for_text("Hub running.")) << hub->err();
    ASSERT_TRUE(ks::wait_until([] { return ks::test::hub_leads(kHttpPort); }, 60s)) << hub->err();
    ASSERT_EQ(put("/api/config", {{"version", 1}, {"routes", {{{"receiver_uuid", kRx}, {"primary_sender_uuid", kTx}}}}}),
              200)
        << hub->err();
    ASSERT_TRUE(ks::wait_until([&] { return assigned(nodes.rx) == 1u; }, 60s)) << "the receiver plays the sender";
    hub->send_signal(SIGTERM);
    ASSERT_EQ(hub->wait(60s), std::optional<int>(0)) << hub->err();

    // Restored from a backup with the wrong owner.
    ASSERT_EQ(::chown(config_file().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(config_file().c_str(), 0), 0);
    nodes.rx.clear();
    hub = start_hub();
    // A hub that leads sends the receiver its assignment within moments of hearing it.
    ks::wait_until([&] { return hub->poll().has_value() || nodes.rx.count_of(ks::KSPacketType::HUB_ASSIGNMENT) > 0; },
                   60s);
    EXPECT_EQ(nodes.rx.count_of(ks::KSPacketType::HUB_ASSIGNMENT), 0u)
        << "the receiver was sent an assignment of " << assigned(nodes.rx).value_or(0) << " entries";
    EXPECT_EQ(hub->wait(60s), std::optional<int>(1)) << hub->err();
    EXPECT_NE(hub->err().find("the configuration " + config_file() + " exists but can not be read"),
              std::string::npos)
        << hub->err();
    EXPECT_NE(hub->err().find("Permission denied"), std::string::npos) << hub->err();
    hub.reset();

    // Readable again: the route is served and sent.
    ASSERT_EQ(::chown(config_file().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(config_file().c_str(), 0644), 0);
    hub = start_hub();
    ASSERT_TRUE(hub->wait_for_text("Hub running.")) << hub->err();
    EXPECT_TRUE(ks::wait_until([&] { return assigned(nodes.rx) == 1u; }, 60s)) << hub->err();
    const json routes = get("/api/config")["routes"];
    ASSERT_EQ(routes.size(), 1u) << routes.dump();
    EXPECT_EQ(routes[0].value("primary_sender_uuid", ""), kTx);
    hub->send_signal(SIGTERM);
    hub->wait(60s);
}

}  // namespace
