// The handover the README describes on one machine: a receiver started by hand from the program
// folder reports to this machine's hub at the machine's own address; the main command, started
// then, starts the hub and the sender and waits for that receiver; once it has ended, the main
// command starts its own, with the same identity, reporting on loopback. One process took over its
// own identity at another address of the same machine: the hub never flags it as a collision, and
// lists the receiver at its new address.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>

#include "tests/support/other_machine.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ks::test::Process;
using ks::test::ProcessOptions;

const std::string kReceiver = "2ece1e00-0000-4000-8000-0000000040a1";  // the program's; its output has its own
// This machine's address on its network (the other machine is there only to make it one).
constexpr const char* kHere = "10.9.4.1";
constexpr const char* kThere = "10.9.4.2";

// The receiver's output as the launcher's hub lists it (the only receiver there); null while none.
json listed_receiver() {
    const std::string answer = ks::test::exchange(4466, ks::test::request("GET", "/api/status")).body;
    const json status = json::parse(answer, nullptr, false);
    if (!status.is_object() || !status.contains("receivers") || status["receivers"].size() != 1) return nullptr;
    return status["receivers"][0];
}

TEST(IdentityHandover, AReceiverTheMainCommandTakesOverIsNoCollision) {
    ks::test::OtherMachine lan(kHere, kThere);
    if (!lan.problem().empty()) GTEST_SKIP() << lan.problem();
    ks::test::TempDir dir;
    ks::test::ProgramFolder folder(dir);
    const ks::test::MainCommand programs = ks::test::main_command_programs(folder);
    folder.identity("receiver", kReceiver);
    const ProcessOptions opts = ks::test::headless_on_virtual_devices(dir);
    Process by_hand({programs.receiver, "--hub", std::string(kHere) + ":4465"}, opts);
    by_hand.close_stdin();
    Process launcher({programs.launcher, "--no-browser"}, opts);
    launcher.close_stdin();
    const auto said = [&](const std::string& text) {
        return (launcher.out() + launcher.err()).find(text) != std::string::npos;
    };
    ASSERT_TRUE(ks::test::wait_until([&] { return said("Kestrune: the receiver is not started: process"); }, 60s))
        << launcher.out() << launcher.err();
    json listed;
    ASSERT_TRUE(ks::test::wait_until([&] {
        listed = listed_receiver();
        return listed.is_object() && listed.value("ip", "") == kHere && listed.value("state", "") != "not_reporting";
    }, 60s)) << listed.dump() << "\n" << launcher.out() << launcher.err() << by_hand.err();
    const std::string output = listed.value("uuid", "");

    by_hand.send_signal(SIGTERM);
    EXPECT_EQ(by_hand.wait(30s), 0) << by_hand.err();
    // From its end until the launcher's own has reported on loopback for a while, the hub never
    // calls it a collision.
    std::vector<std::string> flagged;
    auto steady_on_loopback_since = std::chrono::steady_clock::time_point{};
    const bool taken_over = ks::test::wait_until([&] {
        listed = listed_receiver();
        if (!listed.is_object()) return false;
        EXPECT_EQ(listed.value("uuid", ""), output) << "the same identity";
        if (listed.value("uuid_collision", false)) flagged.push_back(listed.dump());
        const bool on_loopback = listed.value("ip", "") == "127.0.0.1" && listed.value("state", "") != "not_reporting";
        if (!on_loopback) steady_on_loopback_since = {};
        else if (steady_on_loopback_since == std::chrono::steady_clock::time_point{})
            steady_on_loopback_since = std::chrono::steady_clock::now();
        return on_loopback && std::chrono::steady_clock::now() - steady_on_loopback_since > 3s;
    }, 60s);
    EXPECT_TRUE(taken_over) << listed.dump() << "\n" << launcher.out() << launcher.err();
    EXPECT_TRUE(said("Kestrune: the receiver's identity is free: starting the receiver.")) << launcher.err();
    EXPECT_TRUE(flagged.empty()) << flagged.size() << " answers called it a collision, the first: "
                                 << (flagged.empty() ? std::string() : flagged.front()) << "\n"
                                 << ks::test::read_file(dir.file("bin/config/logs/hub.log"));

    launcher.send_signal(SIGTERM);
    EXPECT_EQ(launcher.wait(60s), 0) << launcher.out() << launcher.err();
}

}  // namespace
