// The hub program's command line, configuration path, peers and banner.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "hub/hub_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace ks::test {
namespace {

// The command is version in every case. That includes where --version would be the value of
// --config, and where an unknown --bogus comes before -v. So no other error or value reading hides
// it. A failure is labelled with the first argument.
TEST(HubArgs, VersionIsFoundAnywhere) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"-v"}, {"--config", "--version"}, {"--udp-port", "1", "--bogus", "-v"}}) {
        EXPECT_EQ(parse_hub_args(args).command, HubCommand::version) << args.front();
    }
}

// Unlike --version, help is recognised only where an option is expected. After --config, the text
// "--help" is taken as the configuration path and the command stays run.
TEST(HubArgs, HelpOnlyInOptionPosition) {
    EXPECT_EQ(parse_hub_args({"--help"}).command, HubCommand::help);
    EXPECT_EQ(parse_hub_args({"--udp-port", "5", "-h"}).command, HubCommand::help);
    HubArgs as_value = parse_hub_args({"--config", "--help"});
    EXPECT_EQ(as_value.command, HubCommand::run);
    EXPECT_EQ(as_value.options.config_path, "--help");
}

// Each case pairs the arguments with the one that must be reported as bad. A bare number and the
// joined "--udp-port=4465" form are both refused whole, so values are read only from a separate
// following argument.
TEST(HubArgs, UnknownArgumentsNameTheOption) {
    struct Case {
        std::vector<std::string> args;
        std::string bad;
    } cases[] = {{{"--bogus"}, "--bogus"},
                 {{"4465"}, "4465"},
                 {{"--udp-port=4465"}, "--udp-port=4465"},
                 {{"--udp-port", "1", "--bogus"}, "--bogus"}};
    for (const auto& c : cases) {
        HubArgs a = parse_hub_args(c.args);
        EXPECT_EQ(a.command, HubCommand::usage_error) << c.bad;
        EXPECT_EQ(a.bad_argument, c.bad);
    }
}

// Every option that takes a value, given last without it, says so instead of calling itself unknown.
TEST(HubArgs, AnOptionWithoutItsValueSaysTheValueIsMissing) {
    // Each value-taking option is tried alone, after a complete --udp-port pair and after a
    // complete --peer pair. In each position, an option given last without its value must be named
    // as missing_value.
    for (const char* option : {"--udp-port", "--http-port", "--http-bind", "--config", "--web-dir", "--peer"}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{option}, {"--udp-port", "5000", option}, {"--peer", "10.0.0.5", option}}) {
            HubArgs a = parse_hub_args(args);
            EXPECT_EQ(a.command, HubCommand::missing_value) << option;
            EXPECT_EQ(a.bad_argument, option);
        }
    }
}

// With no arguments, the ports default to 4465 for UDP and 4466 for HTTP, and the bind address is
// empty. Repeated --peer options gather in the order given, and each peer text is kept as written,
// port suffix included.
TEST(HubArgs, ValuesAndDefaults) {
    HubArgs none = parse_hub_args({});
    EXPECT_EQ(none.command, HubCommand::run);
    EXPECT_EQ(none.options.udp_port, 4465);
    EXPECT_EQ(none.options.http_port, 4466);
    EXPECT_EQ(none.options.http_bind, "");
    HubArgs a = parse_hub_args({"--udp-port", "5000", "--http-port", "8080", "--http-bind", "127.0.0.1", "--config",
                                "/x/c.json", "--web-dir", "/w/", "--peer", "10.0.0.5", "--peer", "10.0.0.6:7"});
    EXPECT_EQ(a.command, HubCommand::run);
    EXPECT_EQ(a.options.udp_port, 5000);
    EXPECT_EQ(a.options.http_port, 8080);
    EXPECT_EQ(a.options.http_bind, "127.0.0.1");
    EXPECT_EQ(a.options.config_path, "/x/c.json");
    EXPECT_EQ(a.options.web_dir, "/w/");
    EXPECT_EQ(a.options.peers, (std::vector<std::string>{"10.0.0.5", "10.0.0.6:7"}));
}

// The ranges differ by option: the listening ports accept 0 through 65535, but a peer's port must
// be 1 through 65535. Trailing letters ("12ab"), an empty value, a negative number and a
// twenty-digit number that overflows any integer are all refused. A peer or bind host must be a
// dotted IPv4 address, not a name.
TEST(HubArgs, PortsAndPeersThatAreNotNumbersOrOutOfRangeAreRefused) {
    struct Case {
        std::vector<std::string> args;
        // The first character being the terminating zero marks a case that must parse to run
        // rather than bad_value.
        const char* message;  // empty: accepted
    } cases[] = {
        {{"--udp-port", "0"}, ""},
        {{"--udp-port", "65535"}, ""},
        {{"--udp-port", "abc"}, "--udp-port 'abc' is not a number from 0 to 65535"},
        {{"--udp-port", "70000"}, "--udp-port '70000' is not a number from 0 to 65535"},
        {{"--udp-port", "65536"}, "--udp-port '65536' is not a number from 0 to 65535"},
        {{"--udp-port", "12ab"}, "--udp-port '12ab' is not a number from 0 to 65535"},
        {{"--udp-port", ""}, "--udp-port '' is not a number from 0 to 65535"},
        {{"--http-port", "-5"}, "--http-port '-5' is not a number from 0 to 65535"},
        {{"--http-port", "99999999999999999999"}, "--http-port '99999999999999999999' is not a number from 0 to 65535"},
        {{"--peer", "10.0.0.5:5000"}, ""},
        {{"--peer", "10.0.0.5:abc"}, "--peer port 'abc' is not a number from 1 to 65535"},
        {{"--peer", "10.0.0.5:0"}, "--peer port '0' is not a number from 1 to 65535"},
        {{"--peer", "myhost:4465"}, "--peer 'myhost' is not an IPv4 address"},
        {{"--http-bind", "127.0.0.1"}, ""},
        {{"--http-bind", "0.0.0.0"}, ""},
        {{"--http-bind", "999.1.1.1"}, "--http-bind '999.1.1.1' is not an IPv4 address"},
        {{"--http-bind", "localhost"}, "--http-bind 'localhost' is not an IPv4 address"},
        // The test runs in a namespace of its own with loopback alone.
        {{"--http-bind", "10.99.0.1"}, "--http-bind '10.99.0.1' is not an address of this machine"},
    };
    for (const auto& c : cases) {
        HubArgs a = parse_hub_args(c.args);
        if (*c.message == 0) {
            // Failures are labelled with c.args[1], the value under test. Every case has exactly
            // two arguments, so this index is always in range.
            EXPECT_EQ(a.command, HubCommand::run) << c.args[1];
        } else {
            EXPECT_EQ(a.command, HubCommand::bad_value) << c.args[1];
            EXPECT_EQ(a.message, c.message);
        }
    }
}

TEST(HubPeers, AddressesPortsAndDroppedTexts) {
    auto peers = parse_peer_addresses({"10.0.0.5", "10.0.0.5:5000", "myhost:4465", "10.0.0.7:", "300.1.1.1"}, 4470);
    ASSERT_EQ(peers.size(), 3u);
    // INET_ADDRSTRLEN holds any dotted IPv4 text with its terminator. sin_addr and sin_port are
    // stored in network byte order, hence inet_ntop and ntohs.
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &peers[0].sin_addr, text, sizeof text), "10.0.0.5");
    EXPECT_EQ(ntohs(peers[0].sin_port), 4470);
    EXPECT_EQ(ntohs(peers[1].sin_port), 5000);
    EXPECT_STREQ(inet_ntop(AF_INET, &peers[2].sin_addr, text, sizeof text), "10.0.0.7");
    EXPECT_EQ(ntohs(peers[2].sin_port), 0);
}

// A program folder holding an older hub's configuration, and an empty "config" beside it.
class OlderConfiguration : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts with an empty config folder and a file reading "older" in the program
        // folder, so there is always a configuration to move.
        std::filesystem::create_directories(cfg);
        write_file(exe + "kestrune_hub.json", "older");
    }
    // What resolve_hub_config_path says of a problem, run as an ordinary user (root reads and
    // writes any file); the path is config's either way.
    std::string problem_of_an_ordinary_user() const {
        std::string err;
        // The lambda runs as an unprivileged user. Whatever it writes to stderr comes back in err,
        // and its return value becomes the exit status. A status of 0 confirms the returned path
        // was the config folder's file even when a problem was reported.
        const int status = ks::test::run_unprivileged([&] {
            std::string problem;
            const std::string path = resolve_hub_config_path(cfg, exe, &problem);
            std::fprintf(stderr, "%s", problem.c_str());
            return path == cfg + "kestrune_hub.json" ? 0 : 1;
        }, &err);
        EXPECT_EQ(status, 0);
        return err;
    }

    // dir is declared before exe and cfg, so it is built first. Both strings end in "/" because
    // every path here is joined by plain concatenation.
    TempDir dir;
    const std::string exe = dir.path() + "/";
    const std::string cfg = dir.path() + "/config/";
};

// The first call copies the older file into the config folder and returns the copy's path. The
// second call finds the copy already there, so a later change to the original is not copied again.
TEST_F(OlderConfiguration, IsCopiedOnce) {
    EXPECT_EQ(resolve_hub_config_path(cfg, exe), cfg + "kestrune_hub.json");
    EXPECT_EQ(read_file(cfg + "kestrune_hub.json"), "older");
    EXPECT_EQ(read_file(exe + "kestrune_hub.json"), "older") << "the original stays";
    // From then on only the copy is used.
    write_file(exe + "kestrune_hub.json", "changed");
    EXPECT_EQ(resolve_hub_config_path(cfg, exe), cfg + "kestrune_hub.json");
    EXPECT_EQ(read_file(cfg + "kestrune_hub.json"), "older");
}

// A hub that could not copy the older file would lead without the show's configuration: it is told.
TEST_F(OlderConfiguration, ThatCanNotBeCopiedIsSaid) {
    // Setting 0755 on the top folder lets the ordinary user reach cfg. Setting 0555 on cfg makes
    // it unwritable, so the copy fails with EACCES. The message names both paths and offers
    // --config as a way round, and no partial copy is left behind.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(cfg, std::filesystem::perms(0555));
    EXPECT_EQ(problem_of_an_ordinary_user(),
              "the configuration " + exe + "kestrune_hub.json could not be copied to " + cfg +
                  "kestrune_hub.json (Permission denied).\n  Start again once the folder can be written, or with "
                  "--config " + exe + "kestrune_hub.json.");
    EXPECT_FALSE(file_exists(cfg + "kestrune_hub.json"));
}

// An older file the hub can not read holds the show's configuration all the same: it is said,
// rather than have the hub lead without it.
TEST_F(OlderConfiguration, ThatCanNotBeReadIsSaid) {
    // Here cfg is writable, but the source file has no permissions at all, so the read fails first
    // and nothing is created in cfg.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(cfg, std::filesystem::perms(0777));
    std::filesystem::permissions(exe + "kestrune_hub.json", std::filesystem::perms::none);
    EXPECT_EQ(problem_of_an_ordinary_user(),
              "the configuration " + exe +
                  "kestrune_hub.json can not be read (Permission denied).\n  Make it readable, then start again.");
    EXPECT_FALSE(file_exists(cfg + "kestrune_hub.json"));
}

// With no older file to copy, the path in the given folder is returned even though that file does
// not exist, and no file is created there. The same holds when the config and program folders are
// one.
TEST(HubConfigPath, NothingToCopyAndSameFolder) {
    TempDir dir;
    const std::string folder = dir.path() + "/";
    EXPECT_EQ(resolve_hub_config_path(folder, folder), folder + "kestrune_hub.json");
    std::filesystem::create_directories(folder + "config");
    EXPECT_EQ(resolve_hub_config_path(folder + "config/", folder), folder + "config/kestrune_hub.json");
    EXPECT_FALSE(file_exists(folder + "config/kestrune_hub.json"));
}

// Names are shown bold and values dim, and addresses are bold cyan. With http_bind left empty, the
// HTTP line shows i.address. With web_files false, the web line says the embedded fallback is in
// use.
TEST(HubBanner, LinesAndColours) {
    HubBannerInfo i;
    i.host = "studio";
    i.uuid = "0123abcd-ef01-4567-89ab-cdef01234567";
    i.address = "192.168.1.20";
    i.udp_port = 4465;
    i.http_port = 4466;
    i.config_path = "/opt/ks/config/kestrune_hub.json";
    i.web_dir = "/opt/ks/web/";
    EXPECT_EQ(hub_banner(i),
              "\n\x1b[1mKestrune Hub\x1b[0m \x1b[2mv1.4.4+412\x1b[0m  (\x1b[1mstudio\x1b[0m)\n"
              "  Identity   : \x1b[2m0123abcd-ef01-4567-89ab-cdef01234567\x1b[0m\n"
              "  UDP listen : \x1b[1;36m192.168.1.20:4465\x1b[0m\n"
              "  HTTP listen: \x1b[1;36m192.168.1.20:4466\x1b[0m\n"
              "  Config     : \x1b[2m/opt/ks/config/kestrune_hub.json\x1b[0m\n"
              "  Web dir    : \x1b[2m/opt/ks/web/\x1b[0m  (using embedded fallback)\n");
    i.web_files = true;
    EXPECT_NE(hub_banner(i).find("\x1b[0m  (using files)\n"), std::string::npos);
    // The dashboard's address is where it answers: the one address it is bound to, if any.
    for (const auto& [bind, shown] : {std::pair{"127.0.0.1", "127.0.0.1:4466"}, std::pair{"0.0.0.0", "192.168.1.20:4466"}}) {
        i.http_bind = bind;
        EXPECT_NE(hub_banner(i).find(std::string("HTTP listen: \x1b[1;36m") + shown + "\x1b[0m"), std::string::npos) << bind;
    }
}

// The folder counts only once index.html exists and is non-empty: it is false with no file, still
// false for an empty file, and true after "<!doctype html>" is written.
TEST(HubBanner, WebFolderCountsOnlyWithANonEmptyIndex) {
    TempDir dir;
    const std::string web = dir.path() + "/";
    EXPECT_FALSE(web_dir_has_index(web));
    write_file(web + "index.html", "");
    EXPECT_FALSE(web_dir_has_index(web));
    write_file(web + "index.html", "<!doctype html>");
    EXPECT_TRUE(web_dir_has_index(web));
}

}  // namespace
}  // namespace ks::test
