/*
 * Tests the receiver's command-line parsing, hub choice, output-device selection, instance naming,
 * source start/stop lines and status-screen text against fixed expectations. Arguments go through
 * the local parse helper into a ReceiverOptions. The env argument is read as the KS_HUB value, as
 * the refusal messages show. Hub tests then feed those parsed options to choose_hub with a lambda
 * that counts browses. The screen tests build ReceiverOutputLine rows and search the rendered
 * string, ANSI colour codes included.
 */
#include <gtest/gtest.h>

#include "common/node/status_screen.h"
#include "receiver/receiver_options.h"
#include "common/wire/uuid_text.h"

namespace {

using ks::ArgsResult;
using ks::ReceiverOptions;

// Wraps parse_receiver_args so callers can leave out the environment value and the offending-text
// output. The bad string is copied out only when bad_out is non-null.
ArgsResult parse(std::vector<std::string> args, ReceiverOptions& o, const char* env = nullptr,
                 std::string* bad_out = nullptr) {
    std::string bad;
    ArgsResult r = ks::parse_receiver_args(args, env, o, bad);
    if (bad_out) *bad_out = bad;
    return r;
}

// Options are accepted both as "--opt value" and "--opt=value" and may be mixed with positionals.
// Positionals fill sender address, port, buffer and prefill in that order. The fifth positional
// "extra" does not stop the result being run.
TEST(ReceiverArgs, OptionsInBothFormsAndPositionals) {
    ReceiverOptions o;
    ASSERT_EQ(parse({"--name", "Studio", "--hub=10.0.0.2:5000", "--id", "two", "--device=1,Speakers", "10.0.0.9",
                     "--record-root", "/mnt/a", "5000", "40", "80", "--record-root=b", "extra"},
                    o),
              ArgsResult::run);
    // Repeated --record-root values accumulate in the order given.
    EXPECT_EQ(o.record_roots, (std::vector<std::string>{"/mnt/a", "b"}));
    EXPECT_EQ(o.name, "Studio");
    EXPECT_EQ(o.hub, "10.0.0.2:5000");
    EXPECT_TRUE(o.hub_given);
    // --id two becomes the role "receiver.two", and --instance does the same below.
    EXPECT_EQ(o.role, "receiver.two");
    EXPECT_TRUE(o.id_given);
    EXPECT_EQ(o.device_spec, "1,Speakers");
    EXPECT_EQ(o.sender_ip, "10.0.0.9");
    EXPECT_EQ(o.sender_port, 5000);
    EXPECT_EQ(o.buffer_ms, 40u);
    EXPECT_EQ(o.prefill_ms, 80u);
    // With no --source-expiry-ms the expiry is 60000.
    EXPECT_EQ(o.source_expiry_ms, 60000u);
    // Parsing again into the same object overwrites the expiry value.
    ASSERT_EQ(parse({"--source-expiry-ms", "1500"}, o), ArgsResult::run);
    EXPECT_EQ(o.source_expiry_ms, 1500u);

    // A fresh object shows the defaults: port 4464, buffer 20, prefill 50, and no hub given.
    ReceiverOptions d;
    ASSERT_EQ(parse({"--instance=x"}, d), ArgsResult::run);
    EXPECT_EQ(d.role, "receiver.x");
    EXPECT_EQ(d.sender_port, 4464);
    EXPECT_EQ(d.buffer_ms, 20u);
    EXPECT_EQ(d.prefill_ms, 50u);
    EXPECT_FALSE(d.hub_given);
}

// Near misses such as "--hubx" are refused both bare and after a positional. The reported text
// always starts with '-'.
TEST(ReceiverArgs, UnknownOptions) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"-x", "1.2.3.4"}, {"--hubx=1"}, {"10.0.0.1", "--hubx"}}) {
        ReceiverOptions o;
        std::string bad;
        EXPECT_EQ(parse(args, o, nullptr, &bad), ArgsResult::unknown_option) << args.back();
        EXPECT_EQ(bad[0], '-');
    }
    ReceiverOptions o;
    std::string bad;
    // Only the option is reported, not the value that follows it.
    parse({"1.2.3.4", "--hubx", "1"}, o, nullptr, &bad);
    EXPECT_EQ(bad, "--hubx");
    EXPECT_EQ(ks::receiver_usage_text().substr(0, 14), "Valid options:");
}

// Every option that takes a value, given last without it, says so instead of calling itself unknown.
TEST(ReceiverArgs, AnOptionWithoutItsValueSaysTheValueIsMissing) {
    for (const char* option :
         {"--hub", "--name", "--id", "--instance", "--device", "--record-root", "--source-expiry-ms"}) {
        // The second form checks that a positional and a complete option placed before it do not
        // hide the missing value.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{option}, {"10.0.0.1", "--name", "x", option}}) {
            ReceiverOptions o;
            std::string bad;
            EXPECT_EQ(parse(args, o, nullptr, &bad), ArgsResult::missing_value) << option;
            EXPECT_EQ(bad, option);
        }
    }
}

// Version and help requests are honoured even after an unknown option. With "--help" followed by
// "-v" the result is version. "--helpx" is not taken as a prefix of "--help".
TEST(ReceiverArgs, VersionAndHelpAnywhereWin) {
    const std::pair<std::vector<std::string>, ArgsResult> table[] = {
        {{"--bogus", "-v"}, ArgsResult::version},      {{"1.2.3.4", "--version"}, ArgsResult::version},
        {{"--help"}, ArgsResult::help},                {{"-h"}, ArgsResult::help},
        {{"1.2.3.4", "--help"}, ArgsResult::help},     {{"--bogus", "-h"}, ArgsResult::help},
        {{"--help", "-v"}, ArgsResult::version},       {{"--helpx"}, ArgsResult::unknown_option},
    };
    for (const auto& [args, result] : table) {
        ReceiverOptions o;
        EXPECT_EQ(parse(args, o), result) << args.back();
    }
}

// A number brought into its range says so, and to what; one in range says nothing.
TEST(ReceiverArgs, NumbersAreClampedAndSaidSoAndEmptyPositionalsKeepTheirDefaults) {
    // Each case gives the three positionals as text, the values expected after clamping, and the
    // notes expected in order. For example, buffer "0" lies below 2, so it becomes 2 and adds one
    // note. Values exactly at the bounds (2, 200, 500) add none. Empty strings keep the defaults
    // 4464/20/50.
    struct Case {
        std::string port, buffer, prefill;
        uint16_t want_port;
        uint32_t want_buffer, want_prefill;
        std::vector<std::string> notes;
    } cases[] = {
        {"4464", "0", "600", 4464, 2, 500,
         {"buffer_ms 0 is outside 2 to 200: using 2", "prefill_ms 600 is outside 2 to 500: using 500"}},
        {"65535", "1000", "1", 65535, 200, 2,
         {"buffer_ms 1000 is outside 2 to 200: using 200", "prefill_ms 1 is outside 2 to 500: using 2"}},
        {"4464", "1", "1", 4464, 2, 2,
         {"buffer_ms 1 is outside 2 to 200: using 2", "prefill_ms 1 is outside 2 to 500: using 2"}},
        {"5001", "20", "50", 5001, 20, 50, {}},
        {"5001", "200", "500", 5001, 200, 500, {}},
        {"5001", "2", "2", 5001, 2, 2, {}},
        {"", "", "", 4464, 20, 50, {}},
    };
    for (const Case& c : cases) {
        ReceiverOptions o;
        // The sender address is fixed so that only the numeric positionals vary.
        ASSERT_EQ(parse({"10.0.0.1", c.port, c.buffer, c.prefill}, o), ArgsResult::run);
        EXPECT_EQ(o.sender_port, c.want_port) << c.port;
        EXPECT_EQ(o.buffer_ms, c.want_buffer) << c.buffer;
        EXPECT_EQ(o.prefill_ms, c.want_prefill) << c.prefill;
        // Notes list the buffer note before the prefill note.
        EXPECT_EQ(o.notes, c.notes) << c.buffer << " " << c.prefill;
    }
}

// Unlike buffer and prefill, a port outside 1..65535 is refused rather than clamped. Text with a
// leading space (" -5") or a suffix ("12ms") is not a number. The sender must be an IPv4 literal,
// so host names and IPv6 are refused. Hub values, from --hub or KS_HUB, are checked with the
// source named in the message. Source expiry outside 100..86400000 is refused.
TEST(ReceiverArgs, ValuesThatCannotBeUsedAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* ks_hub;
        const char* message;
    } cases[] = {
        {{"10.0.0.1", "abc"}, nullptr, "port 'abc' is not a number from 1 to 65535"},
        {{"10.0.0.1", "70000"}, nullptr, "port '70000' is not a number from 1 to 65535"},
        {{"10.0.0.1", "0"}, nullptr, "port '0' is not a number from 1 to 65535"},
        {{"10.0.0.1", "4464", " -5"}, nullptr, "buffer_ms ' -5' is not a number from 2 to 200"},
        {{"10.0.0.1", "4464", "20", "12ms"}, nullptr, "prefill_ms '12ms' is not a number from 2 to 500"},
        {{"studio-sender"}, nullptr, "sender address 'studio-sender' is not an IPv4 address"},
        {{"fe80::1"}, nullptr, "sender address 'fe80::1' is not an IPv4 address"},
        {{"--hub", "127.0.0.1:abc"}, nullptr, "--hub '127.0.0.1:abc': port 'abc' is not a number from 1 to 65535"},
        {{}, "hub.local", "KS_HUB 'hub.local': 'hub.local' is not an IPv4 address"},
        {{"--record-root="}, nullptr, "--record-root needs a folder"},
        {{"--source-expiry-ms=99"}, nullptr, "--source-expiry-ms '99' is not a number from 100 to 86400000"},
        {{"--source-expiry-ms", "1s"}, nullptr, "--source-expiry-ms '1s' is not a number from 100 to 86400000"},
    };
    for (const auto& c : cases) {
        ReceiverOptions o;
        std::string bad;
        // For bad_value, bad holds the full message rather than an option name.
        EXPECT_EQ(parse(c.args, o, c.ks_hub, &bad), ArgsResult::bad_value) << c.message;
        EXPECT_EQ(bad, c.message);
    }
}

// States 0 and 3 count as playing; 1 and 2 do not. Each update is compared with the previous one,
// and a line is produced only when a source's playing status changes.
TEST(ReceiverSources, StartAndStopLines) {
    ks::SourceActivity activity;
    // Builds a source entry from a textual UUID and a state number.
    auto source = [](const std::string& uuid, uint16_t state) {
        ks::HubSourceInfo s;
        s.source_uuid = ks::pack_uuid(uuid);
        s.state = state;
        return s;
    };
    const std::string a = "aaaaaaaa-0000-4000-8000-000000000001", b = "bbbbbbbb-0000-4000-8000-000000000002";
    // An empty first update yields no lines.
    EXPECT_TRUE(activity.update("Null Output", {}).empty());
    EXPECT_EQ(activity.update("Null Output", {source(a, 0), source(b, 1)}),
              (std::vector<std::string>{"[receiver] Null Output: audio from " + a + " started\n"}))
        << "a rejected source does not play";
    EXPECT_TRUE(activity.update("Null Output", {source(a, 3), source(b, 1)}).empty()) << "a warning still plays";
    // When lines of both kinds arise together, "started" lines come before "stopped" lines.
    EXPECT_EQ(activity.update("Null Output", {source(a, 2), source(b, 0)}),
              (std::vector<std::string>{"[receiver] Null Output: audio from " + b + " started\n",
                                        "[receiver] Null Output: audio from " + a + " stopped\n"}));
    EXPECT_EQ(activity.update("Null Output", {}),
              (std::vector<std::string>{"[receiver] Null Output: audio from " + b + " stopped\n"}));
}

// note_silent returns the line only when the silent address goes from empty to set. Repeating the
// same address gives "". Clearing it with "" lets the next silence be reported again, as the fifth
// step shows.
TEST(ReceiverSources, ALineWhenASendersAudioDoesNotArrive) {
    ks::SourceActivity activity;
    const std::string line = "[receiver] Out: no audio arriving from 10.0.0.1:4464 (the sender is not sending, or a "
                             "firewall on this machine drops UDP from it)\n";
    struct Step {
        std::string silent;
        std::string line;
    };
    for (const Step& step : {Step{"", ""}, Step{"10.0.0.1:4464", line}, Step{"10.0.0.1:4464", ""}, Step{"", ""},
                             Step{"10.0.0.1:4464", line}}) {
        EXPECT_EQ(activity.note_silent("Out", step.silent), step.line) << "silent: " << step.silent;
    }
}

// The word of an output on the status screen: "live" only while audio arrives.
TEST(ReceiverScreen, StatusWords) {
    // In these cases audio 2 means arriving, 1 means not arriving and 0 means idle. A row that has
    // not started shows "failed" whatever its audio. "no audio" wins over muted. Each word is
    // padded to eight columns.
    struct Case {
        bool started, muted;
        uint8_t audio;
        std::string word;
    };
    for (const Case& c : {Case{true, false, 2, "\33[1;32mlive    "}, Case{true, false, 1, "\33[1;31mno audio"},
                          Case{true, true, 1, "\33[1;31mno audio"}, Case{true, true, 2, "\33[1;33mmuted   "},
                          Case{true, false, 0, "\33[2midle    "}, Case{false, false, 2, "\33[1;31mfailed  "}}) {
        // Fields in order: name, started, muted, left and right level, error text, audio state,
        // silent sender.
        const std::vector<ks::ReceiverOutputLine> outputs = {{"Out", c.started, c.muted, 0.0f, 0.0f, "", c.audio, ""}};
        // The name is padded to 30 columns, here "Out" plus 27 spaces, then two spaces precede the
        // word.
        EXPECT_NE(ks::receiver_status_lines(outputs).find("Out" + std::string(27, ' ') + "  " + c.word + "\33[0m"),
                  std::string::npos)
            << c.word;
    }
}

// Each output's line fits the terminal (up to 40 columns of its name, which is cut with "…"
// beyond), and under an output whose sender's audio does not arrive, a line names that sender.
TEST(ReceiverScreen, LinesFitTheTerminalAndNameTheSilentSender) {
    // At 55 bytes this name is longer than the 40-column limit.
    const std::string long_name = "HDA Intel PCH: ALC3246 Analog (hw:0,0) with a long tail";
    const std::vector<ks::ReceiverOutputLine> outputs = {
        {long_name, true, false, 0.5f, 0.5f, "", 1, "10.0.0.1:4464"},
        {"Out", true, false, 0.0f, 0.0f, "", 2, ""}};
    for (int columns : {80, 132}) {
        const std::string s = ks::receiver_status_lines(outputs, columns);
        // Walks each line by its newline. It finishes because the rendered text ends in a newline,
        // so the last step lands on s.size().
        for (size_t at = 0; at < s.size(); at = s.find('\n', at) + 1)
            EXPECT_LT(ks::text_columns(s.substr(at, s.find('\n', at) - at)), static_cast<size_t>(columns))
                << columns << ": " << s.substr(at, s.find('\n', at) - at);
        // The silent sender is named on its own line, indented six spaces, in red.
        EXPECT_NE(s.find("\n      \33[0;31mno audio arriving from 10.0.0.1:4464\33[0m\n"), std::string::npos) << s;
        // Searching from "Out " shows the silent-sender line appears only under the first output.
        EXPECT_EQ(s.find("no audio arriving", s.find("Out ")), std::string::npos) << "only under the silent output";
        // At 132 columns the name is cut to 39 bytes plus the ellipsis. At 80 columns only its
        // start is checked.
        EXPECT_NE(s.find(columns == 132 ? long_name.substr(0, 39) + "\xE2\x80\xA6" : "  HDA Intel PCH"), std::string::npos)
            << s;
    }
}

TEST(ReceiverHub, ChoiceRules) {
    int browses = 0;
    std::vector<std::string> found;
    // Counts calls and returns whatever the current case put in found.
    auto browse = [&] {
        ++browses;
        return found;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* env;
        std::vector<std::string> found;
        std::string hub;
        bool via_mdns, is_default;
        int browses;
    } cases[] = {
        {"sender, nothing else", {"10.0.0.5"}, nullptr, {"10.0.0.7:4465"}, "127.0.0.1:4465", false, true, 0},
        {"sender and --hub", {"--hub", "10.0.0.2", "10.0.0.5"}, nullptr, {}, "10.0.0.2", false, false, 0},
        {"sender and empty KS_HUB", {"10.0.0.5"}, "", {}, "", false, false, 0},
        {"no sender, KS_HUB", {}, "10.0.0.3:4000", {}, "10.0.0.3:4000", false, false, 0},
        {"--hub beats KS_HUB", {"--hub=10.0.0.4"}, "10.0.0.3", {}, "10.0.0.4", false, false, 0},
        {"no sender, browse finds", {}, nullptr, {"10.0.0.7:4465", "10.0.0.8:4465"}, "10.0.0.7:4465", true, false, 1},
        {"no sender, browse finds nothing", {}, nullptr, {}, "127.0.0.1:4465", false, true, 1},
        {"empty --hub, browse finds nothing", {"--hub="}, nullptr, {}, "", false, false, 1},
        {"empty --hub, browse finds", {"--hub="}, nullptr, {"10.0.0.9:1"}, "10.0.0.9:1", true, false, 1},
    };
    for (const Case& c : cases) {
        ReceiverOptions o;
        ASSERT_EQ(parse(c.args, o, c.env), ArgsResult::run) << c.what;
        // Both captured values are reset per case, because the lambda holds them by reference.
        browses = 0;
        found = c.found;
        ks::HubChoice h = ks::choose_hub(o, browse);
        EXPECT_EQ(h.hub, c.hub) << c.what;
        EXPECT_EQ(h.via_mdns, c.via_mdns) << c.what;
        EXPECT_EQ(h.is_default, c.is_default) << c.what;
        EXPECT_EQ(browses, c.browses) << c.what;
    }
}

// Indexes are zero-based. An empty spec or "ALL" picks every device.
TEST(ReceiverDevices, SelectionTable) {
    const std::vector<std::string> names = {"Built-in Speakers", "USB Headset", "HDMI 1", "Null Output"};
    struct Case {
        std::string spec;
        std::vector<size_t> picked;
        std::vector<std::string> unmatched;
    } cases[] = {
        {"", {0, 1, 2, 3}, {}},
        {"ALL", {0, 1, 2, 3}, {}},
        {"1,1,usb", {1}, {}},
        {"2,0", {2, 0}, {}},
        {"speak,,null", {0, 3}, {}},
        {"1", {1}, {}},
        {"4", {}, {"4"}},
        {"HDMI,nothing", {2}, {"nothing"}},
        {"0x1", {}, {"0x1"}},
        {"-1", {}, {"-1"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> unmatched;
        EXPECT_EQ(ks::select_output_devices(c.spec, names, &unmatched), c.picked) << c.spec;
        EXPECT_EQ(unmatched, c.unmatched) << c.spec;
    }
    // A number beyond the list is looked for as a name part.
    std::vector<std::string> numbered = {"Out A", "Out 7"};
    // "7" is past this two-item list, so it is matched as part of "Out 7". A null unmatched
    // pointer is accepted.
    EXPECT_EQ(ks::select_output_devices("7", numbered, nullptr), std::vector<size_t>{1});
}

TEST(ReceiverInstances, IdentityAndDisplayNames) {
    // With true and a count of 1 the role stands alone. A count of 2, or false with 1, appends
    // ".dev." and the lowercased device name.
    EXPECT_EQ(ks::instance_identity_role("receiver.two", true, 1, "USB Headset"), "receiver.two");
    EXPECT_EQ(ks::instance_identity_role("receiver.two", true, 2, "USB Headset"), "receiver.two.dev.usb_headset");
    // Every byte that is not an ASCII letter or digit becomes '_', both bytes of a UTF-8 letter too.
    EXPECT_EQ(ks::instance_identity_role("receiver", false, 1, "HDMI-1 (\xC3\x84)"), "receiver.dev.hdmi_1_____");

    // The given name is used alone only for index 0 when it differs from the host name. Otherwise
    // the result is "host / device".
    EXPECT_EQ(ks::instance_display_name("Studio", "host", 0, "Out A"), "Studio");
    EXPECT_EQ(ks::instance_display_name("Studio", "host", 1, "Out B"), "host / Out B");
    EXPECT_EQ(ks::instance_display_name("host", "host", 0, "Out A"), "host / Out A");
}

TEST(ReceiverScreen, MeterBarsAndLines) {
    // Bars are 16 cells. 0.5 × 16 = 8 marks, and levels from 1 up, such as 7, fill all 16. 0.03 ×
    // 16 = 0.48 gives no mark, while 0.032 × 16 = 0.512 gives one. Negative levels are empty.
    EXPECT_EQ(ks::receiver_meter_bar(0.0f), "................");
    EXPECT_EQ(ks::receiver_meter_bar(-1.0f), "................");
    EXPECT_EQ(ks::receiver_meter_bar(0.5f), "########........");
    EXPECT_EQ(ks::receiver_meter_bar(0.03f), "................");
    EXPECT_EQ(ks::receiver_meter_bar(0.032f), "#...............");
    EXPECT_EQ(ks::receiver_meter_bar(7.0f), "################");

    // The second row has not started, so its error text should appear on an indented red line
    // beneath it.
    const std::vector<ks::ReceiverOutputLine> outputs = {{"Null Output", true, false, 1.0f, 0.0f, "", 2, ""},
                                                         {"Other", false, false, 0.0f, 0.0f, "failed to open output device", 2, ""}};
    const std::string s = ks::receiver_status_lines(outputs);
    // Left and right meters follow the word, marked L and R.
    EXPECT_NE(s.find("  Null Output" + std::string(19, ' ') + "  \33[1;32mlive    \33[0m  L################ R................\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\n      \33[0;31mfailed to open output device\33[0m\n"), std::string::npos) << s;
    // The screen ends with the key help line.
    EXPECT_TRUE(s.ends_with("\n\33[2m  m = mute all   q = quit\33[0m\n")) << s;

    ks::ReceiverBannerInfo b;
    b.sender_port = 4464;
    b.buffer_ms = 20;
    b.prefill_ms = 50;
    b.backend = "Virtual";
    b.hub.hub = "10.0.0.2:4465";
    b.hub.via_mdns = true;
    std::string banner = ks::receiver_banner(b);
    // With no sender address, the target reads "the senders its hub assigns". A hub found by
    // browsing is marked "(via mDNS)".
    EXPECT_NE(banner.find("  ->  the senders its hub assigns  |  buffer 20ms  prefill 50ms  |  Virtual\n"),
              std::string::npos)
        << banner;
    EXPECT_NE(banner.find("(via mDNS)"), std::string::npos);
    // Once a sender address is set, the target becomes address:port.
    b.sender_ip = "10.0.0.7";
    banner = ks::receiver_banner(b);
    EXPECT_NE(banner.find("  ->  10.0.0.7:4464  |  buffer 20ms"), std::string::npos) << banner;
}

}  // namespace
