// Every program's command line as a user mistypes it: the program names itself and what is wrong
// (and, for an option it does not know or one without its value, where to look), ends with status
// 2 and starts nothing: no banner, no identity, no folder beside it or in the home folder. An
// address to listen on is checked the same way, before anything starts. --help prints the usage,
// which says where a node finds its hub, and creates nothing either.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace ks::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names below `folder`, sorted.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(fs::relative(e.path(), folder));
    std::sort(names.begin(), names.end());
    return names;
}

TEST(UsageErrors, EveryProgramNamesItselfEndsWithStatus2AndStartsNothing) {
    const std::vector<std::string> programs = {"ks_hub", "ks_sender", "ks_receiver", "ks_align", "Kestrune"};
    const std::string kestrune_usage_start = "Kestrune \u2014 all-in-one launcher\n";
    struct Case {
        std::vector<std::string> argv;  // the program, then its arguments
        int status;
        std::string err;  // whole, or its start when it ends in "..."
        std::string out;  // whole, or its start when it ends in "..."
    };
    const Case cases[] = {
        {{"ks_hub", "--bogus"}, 2, "ks_hub: unknown option '--bogus' (try --help)\n", ""},
        {{"ks_hub", "studio"}, 2, "ks_hub: unexpected argument 'studio' (try --help)\n", ""},
        {{"ks_hub", "--http-port"}, 2, "ks_hub: missing value for --http-port (try --help)\n", ""},
        {{"ks_hub", "--http-bind", "999.1.1.1"}, 2, "ks_hub: --http-bind '999.1.1.1' is not an IPv4 address\n", ""},
        // This test's namespace has loopback alone.
        {{"ks_hub", "--http-bind", "10.99.0.1"}, 2,
         "ks_hub: --http-bind '10.99.0.1' is not an address of this machine\n", ""},
        {{"ks_hub", "--peer", "studio"}, 2, "ks_hub: --peer 'studio' is not an IPv4 address\n", ""},
        {{"ks_hub", "--help"}, 0, "", "Usage: ks_hub ..."},

        {{"ks_sender", "--bogus"}, 2, "ks_sender: unknown option '--bogus' (try --help)\n", ""},
        {{"ks_sender", "--hub"}, 2, "ks_sender: missing value for --hub (try --help)\n", ""},
        {{"ks_sender", "--hub", "studio"}, 2, "ks_sender: --hub 'studio': 'studio' is not an IPv4 address\n", ""},
        {{"ks_sender", "--http-bind", "999.1.1.1"}, 2, "ks_sender: --http-bind '999.1.1.1' is not an IPv4 address\n",
         ""},
        {{"ks_sender", "--http-bind", "10.99.0.1"}, 2,
         "ks_sender: --http-bind '10.99.0.1' is not an address of this machine\n", ""},
        {{"ks_sender", "abc"}, 2, "ks_sender: port 'abc' is not a number from 1 to 65535\n", ""},
        {{"ks_sender", "--help"}, 0, "",
         "Usage: ks_sender [options] [port] [sample_rate] [channels] [buffer_ms]\n"
         "Valid options:\n"
         "  --hub <ip[:port]>      Use this hub. Default: $KS_HUB, else a hub\n"
         "                         found by mDNS, else 127.0.0.1:4465.\n..."},

        {{"ks_receiver", "--bogus"}, 2, "ks_receiver: unknown option '--bogus' (try --help)\n", ""},
        {{"ks_receiver", "--hub"}, 2, "ks_receiver: missing value for --hub (try --help)\n", ""},
        {{"ks_receiver", "--hub", "studio"}, 2, "ks_receiver: --hub 'studio': 'studio' is not an IPv4 address\n", ""},
        {{"ks_receiver", "studio-sender"}, 2, "ks_receiver: sender address 'studio-sender' is not an IPv4 address\n",
         ""},
        {{"ks_receiver", "--help"}, 0, "",
         "Usage: ks_receiver [options] [sender_ip] [port] [buffer_ms] [prefill_ms]\n"
         "Valid options:\n"
         "  --hub <ip[:port]>      Use this hub. Default: $KS_HUB, else (without\n"
         "                         a sender_ip) a hub found by mDNS, else\n"
         "                         127.0.0.1:4465. ..."},

        {{"ks_align", "--bogus"}, 2, "ks_align: unknown option '--bogus' (try --help)\n", ""},
        {{"ks_align", "session", "--reaper"}, 2, "ks_align: --reaper needs a path (try --help)\n", ""},
        {{"ks_align", "--help"}, 0, "", "ks_align \u2014 align a Kestrune multitrack recording session.\n..."},

        {{"Kestrune", "--bogus"}, 2, "Kestrune: unknown option '--bogus'\n\n" + kestrune_usage_start + "...", ""},
        {{"Kestrune", "--help"}, 0, "", kestrune_usage_start + "..."},
        {{"Kestrune", "hub", "--help"}, 0, "", "Usage: ks_hub ..."},
        {{"Kestrune", "hub", "--http-bind", "999.1.1.1"}, 2,
         "ks_hub: --http-bind '999.1.1.1' is not an IPv4 address\n", ""},
        {{"Kestrune", "sender", "--bogus"}, 2, "ks_sender: unknown option '--bogus' (try --help)\n", ""},
    };
    auto matches = [](const std::string& got, const std::string& want) {
        if (want.size() >= 3 && want.compare(want.size() - 3, 3, "...") == 0)
            return got.rfind(want.substr(0, want.size() - 3), 0) == 0;
        return got == want;
    };
    for (const Case& c : cases) {
        const std::string what = ::testing::PrintToString(c.argv);
        // Each run in a folder of its own holding the programs, with a home folder of its own.
        TempDir dir;
        make_dir(dir.file("bin"));
        make_dir(dir.file("home"));
        for (const std::string& program : programs) fs::copy_file(bin_path(program), dir.file("bin/" + program));
        const std::vector<std::string> installed = entries(dir.file("bin"));
        std::vector<std::string> argv = c.argv;
        argv[0] = dir.file("bin/" + argv[0]);
        ProcessOptions options;
        options.cwd = dir.path();
        options.env = {{"HOME", dir.file("home")},
                       {"XDG_CONFIG_HOME", dir.file("home/.config")},
                       {"KS_AUDIO_BACKEND", "virtual"}};
        Process p(argv, options);
        const std::optional<int> status = p.wait(60s);
        if (!status) {
            ADD_FAILURE() << what << ": still running\n" << p.out() << p.err();
            continue;
        }
        EXPECT_EQ(*status, c.status) << what << "\n" << p.err();
        EXPECT_TRUE(matches(p.err(), c.err)) << what << ": standard error\n" << p.err();
        EXPECT_TRUE(matches(p.out(), c.out)) << what << ": standard output\n" << p.out();
        EXPECT_EQ(entries(dir.file("bin")), installed) << what << ": made beside the program";
        EXPECT_EQ(entries(dir.file("home")), std::vector<std::string>{}) << what << ": made in the home folder";
        std::vector<std::string> top;
        for (const auto& e : fs::directory_iterator(dir.path())) top.push_back(e.path().filename());
        std::sort(top.begin(), top.end());
        EXPECT_EQ(top, (std::vector<std::string>{"bin", "home"})) << what << ": made in the working folder";
    }
}

}  // namespace
}  // namespace ks::test
