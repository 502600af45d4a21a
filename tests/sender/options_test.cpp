/*
 * Checks parse_sender_args against argument lists and the KS_HUB and FFmpeg-library environment
 * values. Also checks the helpers that turn the parsed options and a device's reported format into
 * each input's channels, rate, identity, name and notes. A parse result carries an outcome, the
 * options, a message or bad argument, and notes for values brought into range. Device selection is
 * checked by spec kind and by matching a comma-separated spec against device names.
 */
#include <gtest/gtest.h>

#include "sender/sender_options.h"

namespace ks {
namespace {

// hub and ff stand for the KS_HUB and FFmpeg-library environment values; null means unset.
ParseResult parse(std::vector<std::string> args, const char* hub = nullptr, const char* ff = nullptr) {
    return parse_sender_args(args, hub, ff);
}

TEST(SenderOptions, DefaultsWithoutArguments) {
    auto r = parse({});
    ASSERT_EQ(r.outcome, ParseOutcome::run);
    EXPECT_FALSE(r.options.hub_set);
    EXPECT_EQ(r.options.port, 4464);
    EXPECT_EQ(r.options.sample_rate, 48000u);
    EXPECT_FALSE(r.options.channels_given);
    EXPECT_EQ(r.options.buffer_ms, 20u);
    // Without --id or --instance the role is plain sender.
    EXPECT_EQ(r.options.role(), "sender");
}

TEST(SenderOptions, ValueOptionsInBothForms) {
    // Mixes the --opt value and --opt=value forms; the explicit --hub and --ffmpeg-libs win over
    // the environment values passed.
    auto r = parse({"--hub", "10.0.0.2:7000", "--name=Stage", "--id", "b", "--device=1,mic", "--http-bind",
                    "127.0.0.1", "--ffmpeg-libs=/opt/ff", "--record-root", "/mnt/rec", "--record-root=rel"},
                   "1.2.3.4", "/env/ff");
    ASSERT_EQ(r.outcome, ParseOutcome::run);
    const auto& o = r.options;
    EXPECT_EQ(o.hub, "10.0.0.2:7000");
    EXPECT_EQ(o.name, "Stage");
    // --id b adds its tag to the role, as --instance does below.
    EXPECT_EQ(o.role(), "sender.b");
    EXPECT_EQ(o.device, "1,mic");
    EXPECT_EQ(o.http_bind, "127.0.0.1");
    EXPECT_EQ(o.ffmpeg_libs, "/opt/ff");
    // --record-root repeats, each occurrence added in order, with relative ones kept as typed.
    EXPECT_EQ(o.record_roots, (std::vector<std::string>{"/mnt/rec", "rel"}));
    EXPECT_EQ(parse({"--instance=x"}).options.role(), "sender.x");
}

TEST(SenderOptions, EnvironmentAndEmptyHub) {
    // An empty KS_HUB counts as set, meaning no hub, unlike a null one.
    auto env = parse({}, "", "/env/ff");
    EXPECT_TRUE(env.options.hub_set);
    EXPECT_EQ(env.options.hub, "");
    EXPECT_EQ(env.options.ffmpeg_libs, "/env/ff");
    auto opt = parse({"--hub="}, "1.2.3.4");
    EXPECT_TRUE(opt.options.hub_set);
    EXPECT_EQ(opt.options.hub, "");
}

TEST(SenderOptions, PositionalArguments) {
    // Positionals fill port, sample rate, channels and buffer_ms in order; buffer 1 is raised to
    // 2, and an extra fifth value is not refused.
    auto r = parse({"5000", "44100", "4", "1", "99"});
    ASSERT_EQ(r.outcome, ParseOutcome::run);
    EXPECT_EQ(r.options.port, 5000);
    EXPECT_EQ(r.options.sample_rate, 44100u);
    EXPECT_TRUE(r.options.channels_given);
    EXPECT_EQ(r.options.channels, 4);
    EXPECT_EQ(r.options.buffer_ms, 2u);
    // buffer_ms is clamped to 2 to 200 rather than refused: 500 and 201 give 200, and 0 gives 2.
    const std::pair<const char*, uint32_t> buffers[] = {{"500", 200}, {"0", 2}, {"50", 50}, {"201", 200}};
    for (auto [text, ms] : buffers) EXPECT_EQ(parse({"1", "2", "3", text}).options.buffer_ms, ms) << text;
}

TEST(SenderOptions, NumbersAndHubAddressesThatCannotBeUsedAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* ks_hub;
        const char* message;
    } cases[] = {
        {{"abc"}, nullptr, "port 'abc' is not a number from 1 to 65535"},
        {{"70000"}, nullptr, "port '70000' is not a number from 1 to 65535"},
        {{"0"}, nullptr, "port '0' is not a number from 1 to 65535"},
        {{"4464", "48k"}, nullptr, "sample rate '48k' is not a number from 1 to 768000"},
        {{"4464", "48000", "258"}, nullptr, "channels '258' is not a number from 1 to 32"},
        {{"4464", "48000", "0"}, nullptr, "channels '0' is not a number from 1 to 32"},
        {{"4464", "48000", "2", "abc"}, nullptr, "buffer_ms 'abc' is not a number from 2 to 200"},
        {{"--hub", "127.0.0.1:abc"}, nullptr, "--hub '127.0.0.1:abc': port 'abc' is not a number from 1 to 65535"},
        {{"--hub=127.0.0.1:70000"}, nullptr, "--hub '127.0.0.1:70000': port '70000' is not a number from 1 to 65535"},
        {{"--hub", "studio-hub"}, nullptr, "--hub 'studio-hub': 'studio-hub' is not an IPv4 address"},
        {{}, "10.0.0.2:x", "KS_HUB '10.0.0.2:x': port 'x' is not a number from 1 to 65535"},
        {{"--record-root="}, nullptr, "--record-root needs a folder"},
        {{"--http-bind", "999.1.1.1"}, nullptr, "--http-bind '999.1.1.1' is not an IPv4 address"},
        // The test runs in a namespace of its own with loopback alone.
        {{"--http-bind=10.99.0.1"}, nullptr, "--http-bind '10.99.0.1' is not an address of this machine"},
    };
    // Each case must be refused as bad_value with exactly this message. The rules: ports 1 to
    // 65535, rates 1 to 768000, channels 1 to 32, a number for buffer_ms, and an IPv4 hub with an
    // optional numeric port.
    for (const auto& c : cases) {
        auto r = parse(c.args, c.ks_hub);
        EXPECT_EQ(r.outcome, ParseOutcome::bad_value) << c.message;
        EXPECT_EQ(r.message, c.message);
    }
    EXPECT_EQ(parse({"--hub", "10.0.0.2"}).outcome, ParseOutcome::run) << "the port may be left out";
    EXPECT_EQ(parse({"--hub", "10.0.0.2:abc", "--hub", "10.0.0.2:7000"}).outcome, ParseOutcome::run)
        << "the last --hub counts";
    EXPECT_EQ(parse({"--hub="}, "bad").outcome, ParseOutcome::run) << "an empty --hub overrides KS_HUB";
    EXPECT_EQ(parse({"--http-bind", "127.0.0.1"}).outcome, ParseOutcome::run);
}

TEST(SenderOptions, VersionHelpAndUnknownOptions) {
    // -v wins even after an unknown option, and --help wins over positionals and unknown options.
    // --help followed by --version gives version, and --helpx is not taken as a prefix of --help.
    const std::pair<std::vector<std::string>, ParseOutcome> table[] = {
        {{"--bogus", "-v"}, ParseOutcome::version},   {{"--version"}, ParseOutcome::version},
        {{"--help"}, ParseOutcome::help},             {{"-h"}, ParseOutcome::help},
        {{"5000", "--help"}, ParseOutcome::help},     {{"--bogus", "--help"}, ParseOutcome::help},
        {{"--help", "--version"}, ParseOutcome::version}, {{"--helpx"}, ParseOutcome::unknown_option},
    };
    for (const auto& [args, outcome] : table) EXPECT_EQ(parse(args).outcome, outcome) << args.back();
    // Each unknown argument is reported back as given, a lone dash included.
    for (const char* bad : {"--bogus", "-x", "--hubx", "-"}) {
        auto r = parse({bad});
        EXPECT_EQ(r.outcome, ParseOutcome::unknown_option) << bad;
        EXPECT_EQ(r.bad_argument, bad);
    }
    // The help text is compared in full, so any wording change must be made here too.
    EXPECT_EQ(sender_help_text(),
              "Usage: ks_sender [options] [port] [sample_rate] [channels] [buffer_ms]\n"
              "Valid options:\n"
              "  --hub <ip[:port]>      Use this hub. Default: $KS_HUB, else a hub\n"
              "                         found by mDNS, else 127.0.0.1:4465.\n"
              "                         Empty (--hub=): no hub. Several, comma-\n"
              "                         separated: the show's hubs, all reported to\n"
              "  --name <name>          Display name reported to the hub\n"
              "  --id <tag>             Run a second/third instance on one\n"
              "                         machine; each gets its own identity\n"
              "  --device <spec>        Inputs to capture. Default: all.\n"
              "                         all | pick | <idx|name>[,<idx|name>...]\n"
              "  --http-bind <ip>       Bind AAC HTTP stream to this address\n"
              "  --ffmpeg-libs <dir>    Override FFmpeg library search dir\n"
              "  --record-root <dir>    Also allow recordings below this folder\n"
              "                         (repeatable; default: config/recordings)\n"
              "Positional args: [port] [sample_rate] [channels] [buffer_ms]\n"
              "  port 4464 (the first input; the next ones 4564, 4664, ...),\n"
              "  sample_rate 48000 (when the device names none), channels: the\n"
              "  device's, buffer_ms 20 (2 to 200). An empty one keeps the default.\n");
}

// Every option that takes a value, given last without it, says so instead of calling itself unknown.
TEST(SenderOptions, AnOptionWithoutItsValueSaysTheValueIsMissing) {
    for (const char* option :
         {"--hub", "--name", "--id", "--instance", "--device", "--http-bind", "--ffmpeg-libs", "--record-root"}) {
        // Each option is tried alone and after other arguments, so the check does not depend on
        // position.
        for (const std::vector<std::string>& args : {std::vector<std::string>{option}, {"5000", "--name", "x", option}}) {
            auto r = parse(args);
            EXPECT_EQ(r.outcome, ParseOutcome::missing_value) << option;
            EXPECT_EQ(r.bad_argument, option);
        }
    }
}

// A number taken and brought into its range says so, and to what; one in range says nothing.
TEST(SenderOptions, ABufferBroughtIntoItsRangeIsSaid) {
    struct Case {
        std::vector<std::string> args;
        uint32_t buffer_ms;
        std::vector<std::string> notes;
    } cases[] = {
        {{"4464", "48000", "2", "1000"}, 200, {"buffer_ms 1000 is outside 2 to 200: using 200"}},
        {{"4464", "48000", "2", "1"}, 2, {"buffer_ms 1 is outside 2 to 200: using 2"}},
        {{"", "", "", "0"}, 2, {"buffer_ms 0 is outside 2 to 200: using 2"}},
        {{"4464", "48000", "2", "200"}, 200, {}},
        {{"4464", "48000", "2", "2"}, 2, {}},
        {{"4464"}, 20, {}},
    };
    // An out-of-range buffer_ms adds a note naming the value and the bound used. Empty positionals
    // keep their defaults, and values at the bounds or left out add no note.
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_EQ(r.outcome, ParseOutcome::run) << c.args.back();
        EXPECT_EQ(r.options.buffer_ms, c.buffer_ms) << c.args.back();
        EXPECT_EQ(r.notes, c.notes) << c.args.back();
    }
}

// An input runs with the device's channel count when more were asked for, and at the device's
// rate: each says so when the command line asked for something else.
TEST(SenderOptions, AFormatTheDeviceDoesNotHaveIsSaid) {
    struct Case {
        std::vector<std::string> args;
        uint32_t device_channels, device_rate;
        std::vector<std::string> notes;
    } cases[] = {
        {{"4464", "48000", "8"}, 2, 48000, {"Mic: 8 channels asked for; the device has 2, so 2 are sent"}},
        {{"4464", "44100"}, 2, 48000, {"Mic: sample rate 44100 asked for; the device runs at 48000, so 48000 is sent"}},
        {{"4464", "44100", "4"}, 1, 48000,
         {"Mic: 4 channels asked for; the device has 1, so 1 is sent",
          "Mic: sample rate 44100 asked for; the device runs at 48000, so 48000 is sent"}},
        {{"4464", "48000", "1"}, 2, 48000, {}},
        {{"4464", "48000", "2"}, 2, 48000, {}},
        {{"4464", "44100", "8"}, 0, 0, {}},
        {{"4464"}, 8, 44100, {}},
    };
    // Channels are cut to the device's count and the rate follows the device's, each with a note
    // when that differs from what was typed. Fewer channels than the device has, a device
    // reporting 0, or a rate never typed draw no note.
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_EQ(r.outcome, ParseOutcome::run);
        const uint8_t channels = instance_channels(r.options, c.device_channels);
        const uint32_t rate = instance_sample_rate(r.options, c.device_rate);
        EXPECT_EQ(instance_format_notes(r.options, "Mic", channels, rate), c.notes) << c.args.back();
    }
}

TEST(DeviceSelection, SpecKinds) {
    // Spec kinds ignore case: empty means all, menu is another word for pick, and anything else is
    // a list.
    EXPECT_EQ(device_spec_kind(""), DeviceSpecKind::all);
    EXPECT_EQ(device_spec_kind("ALL"), DeviceSpecKind::all);
    EXPECT_EQ(device_spec_kind("Pick"), DeviceSpecKind::pick);
    EXPECT_EQ(device_spec_kind("menu"), DeviceSpecKind::pick);
    EXPECT_EQ(device_spec_kind("0"), DeviceSpecKind::list);
}

TEST(DeviceSelection, NumbersAndNamePartsInOrderWithoutDuplicates) {
    std::vector<std::string> names = {"Built-in Mic", "USB Interface", "Test Tone", "usb headset"};
    struct Case {
        std::string spec;
        std::vector<size_t> picked;
        std::vector<std::string> unmatched;
    } cases[] = {
        {"usb,0,USB", {1, 0}, {}},
        {"2,,tone", {2}, {}},
        {"7,nothing,3", {3}, {"7", "nothing"}},
        {"HEADSET", {3}, {}},
        {",", {}, {}},
    };
    // Numbers pick by index and name parts by case-insensitive substring, taking the first
    // matching name, so usb picks 1, not 3. Repeats and empty parts are dropped, and parts
    // matching nothing, like index 7 of four names, go to unmatched.
    for (const auto& c : cases) {
        std::vector<std::string> unmatched;
        EXPECT_EQ(match_device_list(names, c.spec, unmatched), c.picked) << c.spec;
        EXPECT_EQ(unmatched, c.unmatched) << c.spec;
    }
}

TEST(InstanceSettings, IdentityNameChannelsAndRate) {
    SenderOptions o;
    // Without an id, input index 1 gets a dev suffix: the device name lowercased, with each other
    // character turned into _.
    EXPECT_EQ(instance_identity(o, 1, "USB Mic (2)"), "sender.dev.usb_mic__2_");
    o.id_set = true;
    o.id_tag = "b";
    // With an id, index 1 gets the plain tagged role, while index 2 adds the dev suffix.
    EXPECT_EQ(instance_identity(o, 1, "USB Mic"), "sender.b");
    EXPECT_EQ(instance_identity(o, 2, "USB Mic"), "sender.b.dev.usb_mic");

    // Without --name the name is host / device. A set name applies only to index 0, and a name
    // equal to the host name counts as none.
    EXPECT_EQ(instance_display_name(o, 0, "host", "Mic"), "host / Mic");
    o.name_set = true;
    o.name = "Stage";
    EXPECT_EQ(instance_display_name(o, 0, "host", "Mic"), "Stage");
    EXPECT_EQ(instance_display_name(o, 1, "host", "Line"), "host / Line");
    o.name = "host";
    EXPECT_EQ(instance_display_name(o, 0, "host", "Mic"), "host / Mic");

    SenderOptions c;
    // Not given: the device's count capped at 32, or 2 when the device reports 0.
    EXPECT_EQ(instance_channels(c, 64), 32);
    EXPECT_EQ(instance_channels(c, 0), 2);
    EXPECT_EQ(instance_channels(c, 1), 1);
    c.channels_given = true;
    c.channels = 4;
    // Given: at most the device's count, the given value when the device reports 0, and never
    // below one.
    EXPECT_EQ(instance_channels(c, 2), 2);
    EXPECT_EQ(instance_channels(c, 0), 4);
    c.channels = 0;
    EXPECT_EQ(instance_channels(c, 2), 1) << "never below one channel";

    SenderOptions r;
    r.sample_rate = 44100;
    // A nonzero device rate wins over the option; a device rate of 0 falls back to it.
    EXPECT_EQ(instance_sample_rate(r, 48000), 48000u);
    EXPECT_EQ(instance_sample_rate(r, 0), 44100u);
}

}  // namespace
}  // namespace ks
