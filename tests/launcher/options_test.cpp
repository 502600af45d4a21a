// The launcher's command line: first-argument forms, options and the usage text.
#include <gtest/gtest.h>

#include "launcher/launcher_options.h"

namespace {

using ks::LaunchForm;
using Args = std::vector<std::string>;

// Only the first argument decides the form. So "--verbose --help" stays normal and "--no-sender
// hub" is not passed through. "Hub" shows that program names are matched case by case, and only
// exact names give pass_through with the name copied into `program`.
TEST(LaunchForm, FirstArgumentDecides) {
    struct Case {
        Args args;
        LaunchForm form;
        std::string program;
    };
    const Case cases[] = {
        {{}, LaunchForm::normal, ""},
        {{"-h"}, LaunchForm::help, ""},
        {{"--help", "--verbose"}, LaunchForm::help, ""},
        {{"--verbose", "--help"}, LaunchForm::normal, ""},  // then an unknown option
        {{"hub", "--udp-port", "1"}, LaunchForm::pass_through, "hub"},
        {{"sender"}, LaunchForm::pass_through, "sender"},
        {{"receiver"}, LaunchForm::pass_through, "receiver"},
        {{"align", "/x", "--csv"}, LaunchForm::pass_through, "align"},
        {{"Hub"}, LaunchForm::normal, ""},
        {{"--no-sender", "hub"}, LaunchForm::normal, ""},
    };
    for (const Case& c : cases) {
        // `program` starts empty for each case, so the expected "" also checks that forms other
        // than pass_through leave nothing in it.
        std::string program;
        EXPECT_EQ(ks::launch_form(c.args, program), c.form) << ::testing::PrintToString(c.args);
        EXPECT_EQ(program, c.program) << ::testing::PrintToString(c.args);
    }
}

// Options that overlap show that later ones replace earlier ones: --browser then --no-browser
// leaves open_browser false, and the second --http-port (65535) overrides 8080.
TEST(LaunchOptions, EachOptionAndLaterOnesWin) {
    ks::LaunchOptions o;
    std::string bad;
    ASSERT_EQ(ks::parse_launch_options({"--no-sender", "--no-receiver", "--browser", "--no-browser", "--http-port",
                                        "8080", "--udp-port", "9000", "--http-port", "65535", "--verbose"},
                                       o, bad),
              ks::LaunchParse::ok);
    EXPECT_FALSE(o.want_sender);
    EXPECT_FALSE(o.want_receiver);
    EXPECT_EQ(o.open_browser, false);
    EXPECT_EQ(o.http_port, 65535);
    EXPECT_EQ(o.udp_port, 9000);
    EXPECT_TRUE(o.verbose);

    // With no arguments, sender and receiver are wanted and verbose is off. open_browser and
    // http_port stay empty optionals, so "not given" stays distinct from an explicit choice.
    ks::LaunchOptions none;
    ASSERT_EQ(ks::parse_launch_options({}, none, bad), ks::LaunchParse::ok);
    EXPECT_TRUE(none.want_sender && none.want_receiver && !none.verbose);
    EXPECT_FALSE(none.open_browser.has_value());
    EXPECT_FALSE(none.http_port.has_value());
}

// An option not understood, or a port option at the end without its value: the argument is named,
// and the launcher says which it is.
TEST(LaunchOptions, UnknownOptionsAndMissingValues) {
    using ks::LaunchParse;
    struct Case {
        Args args;
        LaunchParse result;
        std::string first_line;  // of what the launcher prints on standard error
    };
    // parse_launch_options gives "--help" and "-h" no special meaning; they count only as the
    // first argument seen by launch_form. "--http-port=8080" shows the joined name=value form is
    // not accepted.
    const Case cases[] = {
        {{"--help"}, LaunchParse::unknown_option, "Kestrune: unknown option '--help'"},
        {{"--verbose", "-h"}, LaunchParse::unknown_option, "Kestrune: unknown option '-h'"},
        {{"--http-port=8080"}, LaunchParse::unknown_option, "Kestrune: unknown option '--http-port=8080'"},
        {{"--Verbose"}, LaunchParse::unknown_option, "Kestrune: unknown option '--Verbose'"},
        {{"stray"}, LaunchParse::unknown_option, "Kestrune: unknown option 'stray'"},
        {{"--udp-port"}, LaunchParse::missing_value, "Kestrune: missing value for --udp-port"},
        {{"--no-browser", "--http-port"}, LaunchParse::missing_value, "Kestrune: missing value for --http-port"},
        {{"--udp-port", "9000", "--udp-port"}, LaunchParse::missing_value, "Kestrune: missing value for --udp-port"},
    };
    for (const Case& c : cases) {
        ks::LaunchOptions o;
        std::string bad;
        const LaunchParse result = ks::parse_launch_options(c.args, o, bad);
        EXPECT_EQ(result, c.result) << ::testing::PrintToString(c.args);
        // In each case the offending argument is the last one. For an unknown option it is the
        // option itself. For a missing value it is the port option left at the end with nothing
        // after it.
        EXPECT_EQ(bad, c.args.back()) << ::testing::PrintToString(c.args);
        // The error text is the one-line message, then an empty line, then the whole usage text.
        EXPECT_EQ(ks::launch_parse_error_text(result, bad), c.first_line + "\n\n" + ks::launcher_usage_text())
            << ::testing::PrintToString(c.args);
    }
}

// A port is a number from 1 to 65535, written in digits alone; anything else is refused with the
// words the other programs use, before anything starts.
TEST(LaunchOptions, PortValuesOutsideTheRangeAreRefused) {
    struct Case {
        Args args;
        std::string message;  // empty: taken
    };
    // The last case shows that a bad port value is reported ahead of the unknown "--bogus" after
    // it, so the first error met in argument order wins. " 42" and "" show that spaces and empty
    // values are refused.
    const Case cases[] = {
        {{"--http-port", "1"}, ""},
        {{"--udp-port", "65535"}, ""},
        {{"--http-port", "70000"}, "--http-port '70000' is not a number from 1 to 65535"},
        {{"--http-port", "abc"}, "--http-port 'abc' is not a number from 1 to 65535"},
        {{"--udp-port", "0"}, "--udp-port '0' is not a number from 1 to 65535"},
        {{"--udp-port", "-1"}, "--udp-port '-1' is not a number from 1 to 65535"},
        {{"--udp-port", " 42"}, "--udp-port ' 42' is not a number from 1 to 65535"},
        {{"--udp-port", "42x"}, "--udp-port '42x' is not a number from 1 to 65535"},
        {{"--http-port", ""}, "--http-port '' is not a number from 1 to 65535"},
        {{"--http-port", "65536", "--bogus"}, "--http-port '65536' is not a number from 1 to 65535"},
    };
    for (const Case& c : cases) {
        ks::LaunchOptions o;
        std::string bad;
        const ks::LaunchParse result = ks::parse_launch_options(c.args, o, bad);
        if (c.message.empty()) {
            // `bad` is streamed only so that a failure shows what the parser complained about.
            EXPECT_EQ(result, ks::LaunchParse::ok) << ::testing::PrintToString(c.args) << bad;
        } else {
            EXPECT_EQ(result, ks::LaunchParse::bad_value) << ::testing::PrintToString(c.args);
            // For bad_value, `bad` holds the whole message, not just the argument as in the
            // unknown and missing cases.
            EXPECT_EQ(bad, c.message) << ::testing::PrintToString(c.args);
        }
    }
}

TEST(LaunchOptions, UsageText) {
    const std::string text = ks::launcher_usage_text();
    std::vector<std::string> lines;
    size_t start = 0;
    // Only lines ending in a line feed are collected. `start` finishes one past the last line
    // feed, so it equals text.size() only when the text ends with one.
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "every line ends in a line feed";
    // The line count is fixed at 25, and the spot checks pin the title, the default form, part of
    // the browser note, a pass-through mapping and the closing line. Any change to the usage
    // layout must move these indices too.
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(lines[0], "Kestrune \u2014 all-in-one launcher");
    EXPECT_EQ(lines[2], "  Kestrune                      start the hub, a receiver and a sender, then");
    EXPECT_EQ(lines[11], "                                (the menu's \"Open Dashboard at Launch\" sets");
    EXPECT_EQ(lines[18], "  Kestrune hub [args...]              -> ks_hub");
    EXPECT_EQ(lines[24], "service units keep working. The individual binaries also still ship.");
}

}  // namespace
