// A real hub, sender and receiver on loopback: the hub pushes the receiver's route as an
// assignment, and standard WebSocket clients get the live meters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/node/identity.h"
#include "tests/support/process.h"
#include "tests/system/program_folder.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ks::test::Process;
using ks::test::ProcessOptions;

const std::string kSender = "5e4de700-0000-4000-8000-00000000e2e0";
const std::string kReceiver = "2ece1e00-0000-4000-8000-00000000e2e0";

// Watches loopback and prints every hub push of type 18 as "assign <dst port> <target> <count>".
const char* kSnifferPy = R"PY(
import socket, struct, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind(("lo", 0))
print("sniffing", flush=True)
while True:
    f = s.recv(70000)
    ip = f[14:]
    if len(ip) < 20 or ip[9] != 17:
        continue
    ihl = (ip[0] & 15) * 4
    sport, dport = struct.unpack("!HH", ip[ihl:ihl + 4])
    d = ip[ihl + 8:]
    if sport != int(sys.argv[1]) or len(d) < 76 or d[0:4] != b"KSRG" or d[5] != 18:
        continue
    print("assign", dport, d[36:72].rstrip(b"\0").decode(), d[72], flush=True)
)PY";

// Prints every meters frame as one line; with "stall" it connects and never reads.
const char* kMetersPy = R"PY(
import sys, time, websocket
ws = websocket.create_connection(sys.argv[1], timeout=60)
print("connected", flush=True)
if len(sys.argv) > 2:
    time.sleep(3600)
while True:
    print(ws.recv(), flush=True)
)PY";

// Counts occurrences of `needle`, not lines: each search restarts one character past the last hit,
// so overlapping hits count too. For example, "ab\nab\n" with "ab" hits at 0 and 3, giving 2.
size_t count_lines_with(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(HubWithNodes, RoutePushedAndMetersStreamed) {
    // The sniffer and the WebSocket clients are Python scripts, so without an interpreter the test
    // skips instead of failing.
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    ks::test::TempDir dir;
    ks::test::ProgramFolder folder(dir);
    const std::string hub_bin = folder.program("ks_hub");
    const std::string sender_bin = folder.program("ks_sender");
    const std::string receiver_bin = folder.program("ks_receiver");
    folder.identity("sender.e2e", kSender);
    folder.identity("receiver.e2e", kReceiver);
    // Routes kReceiver to kSender as its primary, which is the assignment the sniffer later
    // expects the hub to push.
    ks::test::write_file(dir.file("hub.json"), R"({"version": 1, "routes": [{"receiver_uuid": ")" + kReceiver +
                                                   R"(", "primary_sender_uuid": ")" + kSender + "\"}]}");
    ks::test::write_file(dir.file("sniff.py"), kSnifferPy);
    ks::test::write_file(dir.file("meters.py"), kMetersPy);

    // The argument 4465 must match the hub's --udp-port below, since the sniffer keeps only
    // datagrams from that source port. Waiting for "sniffing" ensures the raw socket is bound
    // before the hub starts, so early pushes are not missed; a raw packet socket may be refused,
    // hence the skip.
    Process sniffer({"/usr/bin/python3", dir.file("sniff.py"), "4465"});
    if (!sniffer.wait_for_text("sniffing", 30s)) GTEST_SKIP() << "cannot watch loopback: " << sniffer.err();

    ProcessOptions opts;
    // HOME points into the temp dir for every program, and the virtual backend provides the
    // devices they name.
    opts.env = {{"KS_AUDIO_BACKEND", "virtual"}, {"HOME", dir.path()}};
    Process hub({hub_bin, "--udp-port", "4465", "--http-port", "4466", "--config", dir.file("hub.json")}, opts);
    ASSERT_TRUE(hub.wait_for_text("Hub running.")) << hub.out() << hub.err();

    Process receiver({receiver_bin, "--hub", "127.0.0.1:4465", "--id", "e2e", "--device", "Null Output"}, opts);
    Process sender({sender_bin, "--hub", "127.0.0.1:4465", "--id", "e2e", "--device", "Test Tone 2ch", "4464"}, opts);

    // The hub sends the receiver its route: the one sender, at its control port.
    EXPECT_TRUE(sniffer.wait_for_text("assign ", 60s)) << hub.err() << receiver.err() << sender.err();
    // The first wait proves only that some assignment went out. This one requires a line whose
    // target field is kReceiver and whose count is 1.
    EXPECT_TRUE(sniffer.wait_for_output([](const std::string& s) {
        return s.find(" " + kReceiver + " 1\n") != std::string::npos;
    }, 60s)) << sniffer.out() << "\nreceiver: " << receiver.out() << receiver.err();

    // A standard WebSocket client gets meter frames with the sender's levels.
    const std::string url = "ws://127.0.0.1:4466/ws/meters";
    Process reader({"/usr/bin/python3", dir.file("meters.py"), url});
    ASSERT_TRUE(reader.wait_for_text("connected")) << reader.err();
    // Matches a frame whose object ends with the sender's "u" field, so the receiver's or hub's
    // entries are not taken for the sender's.
    const std::string sender_status = "\"u\":\"" + kSender + "\"}";
    auto sender_level_seen = [&](const std::string& out) {
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            // A cheap substring filter runs before parsing. Parsing with exceptions off yields a
            // discarded value on a partial or bad line, which then fails is_object.
            if (line.find(sender_status) == std::string::npos || line.find("\"pl\"") == std::string::npos) continue;
            auto j = nlohmann::json::parse(line, nullptr, false);
            // The sender's "pl" must lie within 0.02 of 0.5; any other level on the line is
            // ignored.
            if (j.is_object() && j.contains("pl") && std::fabs(j["pl"].get<double>() - 0.5) < 0.02) return true;
        }
        return false;
    };
    EXPECT_TRUE(reader.wait_for_output(sender_level_seen, 60s)) << reader.out().substr(0, 2000);

    // A second client that never reads does not hold the first one up.
    Process stalled({"/usr/bin/python3", dir.file("meters.py"), url, "stall"});
    ASSERT_TRUE(stalled.wait_for_text("connected")) << stalled.err();
    // Frames the reader had before the stalled client connected. Needing 200 more shows the hub
    // keeps feeding the reader while the second client's socket backs up.
    const size_t before = count_lines_with(reader.out(), "\"u\":");
    EXPECT_TRUE(reader.wait_for_output([&](const std::string& s) { return count_lines_with(s, "\"u\":") >= before + 200; },
                                       60s))
        << "frames before: " << before;

    // Nodes stop before the hub, so their clean exit (status 0) is checked while the hub is still
    // up. "Hub stopped." is looked for only after the hub's own exit.
    sender.send_signal(SIGTERM);
    receiver.send_signal(SIGTERM);
    EXPECT_EQ(sender.wait(), 0);
    EXPECT_EQ(receiver.wait(), 0);
    hub.send_signal(SIGTERM);
    EXPECT_EQ(hub.wait(), 0) << hub.err();
    EXPECT_TRUE(hub.wait_for_text("Hub stopped."));
}

}  // namespace
