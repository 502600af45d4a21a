// The settings file: what a text gives, the template, reading and saving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "launcher/launcher_settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

using ks::test::read_file;
using ks::test::write_file;

// Each case pairs a text with the HTTP port, UDP port and browser choice its parse must give; the
// empty text shows the defaults of 4466, 4465 and no choice.
TEST(LauncherSettings, ValuesReadFromText) {
    struct Case {
        std::string text;
        uint16_t http, udp;
        std::optional<bool> browser;
    };
    // Texts longer than the 511 bytes that count, and one with a NUL byte.
    std::string keys_after_the_limit(511, ' ');
    // 511 spaces fill every byte that counts, so the whole template lies past the limit and all
    // three values stay at their defaults.
    keys_after_the_limit += ks::launcher_settings_text(8080, 9000, false);
    // The 497 spaces and the 13 bytes of the quoted key, colon and space make 510, so only the 1
    // of 12345 falls inside the 511 and the port reads as 1.
    std::string cut_inside_a_value(497, ' ');
    cut_inside_a_value += R"("http_port": 12345)";
    // Reading ends at the NUL, so the 8080 written here reads as 8.
    std::string nul_inside = R"({"http_port": 8)";
    nul_inside += '\0';
    nul_inside += "080}";
    // A port of 0, 70000, -5 or a non-number keeps its default while the other port is still read;
    // open_browser is false only for the bare word false, found past blanks and extra colons,
    // while any other value, even quoted or cut short, reads as true; a key with no value leaves
    // the choice unset.
    const std::vector<Case> cases = {
        {ks::launcher_settings_text(8080, 9000, false), 8080, 9000, false},
        {ks::launcher_settings_text(4466, 4465, true), 4466, 4465, true},
        {"", 4466, 4465, std::nullopt},
        {R"({"http_port": 0, "udp_port": 9000})", 4466, 9000, std::nullopt},
        {R"({"http_port": 70000, "udp_port": 9000})", 4466, 9000, std::nullopt},
        {R"({"http_port": -5, "udp_port": "x"})", 4466, 4465, std::nullopt},
        {R"({"http_port"})", 4466, 4465, std::nullopt},
        {R"({"http_port":	 8081 ,"udp_port":65535})", 8081, 65535, std::nullopt},
        {R"({"open_browser":false})", 4466, 4465, false},
        {R"({"open_browser": :	false})", 4466, 4465, false},
        {R"({"open_browser": no})", 4466, 4465, true},
        {R"({"open_browser": "false"})", 4466, 4465, true},
        {R"({"open_browser": fals})", 4466, 4465, true},
        {R"({"open_browser"})", 4466, 4465, std::nullopt},
        {R"({http_port: 8080})", 4466, 4465, std::nullopt},  // the key counts only in quotes
        {nul_inside, 8, 4465, std::nullopt},
        {keys_after_the_limit, 4466, 4465, std::nullopt},
        {cut_inside_a_value, 1, 4465, std::nullopt},
    };
    // Each expectation streams the case's text, so a failure names the case that broke.
    for (const Case& c : cases) {
        ks::SavedSettings s = ks::parse_launcher_settings(c.text);
        EXPECT_EQ(s.http_port, c.http) << c.text;
        EXPECT_EQ(s.udp_port, c.udp) << c.text;
        EXPECT_EQ(s.open_browser, c.browser) << c.text;
    }
}

// The keys come in the order http_port, udp_port, open_browser, with a two-space indent and a
// closing newline; the first two cases above read this exact text back.
TEST(LauncherSettings, TemplateText) {
    EXPECT_EQ(ks::launcher_settings_text(8080, 9000, false),
              "{\n  \"http_port\": 8080,\n  \"udp_port\": 9000,\n  \"open_browser\": false\n}\n");
}

// A missing file and an empty file both give the defaults with no browser choice, and a written
// file then reads back whole.
TEST(LauncherSettings, FileMissingEmptyOrWritten) {
    ks::test::TempDir dir;
    const std::string path = dir.file("launcher.json");
    ks::SavedSettings missing = ks::read_launcher_settings(path);
    EXPECT_EQ(missing.http_port, 4466);
    EXPECT_EQ(missing.udp_port, 4465);
    EXPECT_FALSE(missing.open_browser.has_value());

    write_file(path, "");
    EXPECT_FALSE(ks::read_launcher_settings(path).open_browser.has_value());

    ASSERT_TRUE(ks::write_launcher_settings(path, 8080, 9000, false));
    ks::SavedSettings back = ks::read_launcher_settings(path);
    EXPECT_EQ(back.http_port, 8080);
    EXPECT_EQ(back.udp_port, 9000);
    EXPECT_EQ(back.open_browser, false);
    // A successful write leaves no file with .tmp added to its name beside the settings.
    EXPECT_FALSE(ks::test::file_exists(path + ".tmp"));
}

// A settings file that is there but can not be read holds the show's ports all the same: the
// launcher is told why, rather than take the defaults for them.
TEST(LauncherSettings, AFileThatCanNotBeReadIsSaid) {
    ks::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir.file("launcher.json");
    // The file is written while it still can be and only then set to mode 0; the folder's 0755
    // lets another user reach it.
    ASSERT_TRUE(ks::write_launcher_settings(path, 8080, 9000, false));
    ::chmod(path.c_str(), 0);
    std::string err;
    // The read runs through run_unprivileged because a privileged process could still read a
    // mode-0 file; its reason goes to standard error, which ends up in err, and the status is 0
    // only when the port fell back to the default.
    const int status = ks::test::run_unprivileged([&] {
        const ks::SavedSettings s = ks::read_launcher_settings(path);
        std::fprintf(stderr, "%s", s.unreadable.c_str());
        return s.http_port == ks::kDefaultDashboardPort ? 0 : 1;
    }, &err);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "Permission denied");

    // A folder in the file's place yields the system's reason as well, while a missing file leaves
    // unreadable empty.
    const std::string folder = dir.file("folder.json");
    ::mkdir(folder.c_str(), 0755);
    EXPECT_EQ(ks::read_launcher_settings(folder).unreadable, "Is a directory");
    EXPECT_EQ(ks::read_launcher_settings(dir.file("missing.json")).unreadable, "") << "a missing file is no fault";
}

// The values set after construction, not the ones given to it, are what save writes, in the
// template's text.
TEST(LauncherSettings, SaveWritesTheCurrentValues) {
    ks::test::TempDir dir;
    ks::LauncherSettings settings(dir.file("launcher.json"), 4466, 4465, true);
    settings.set_open_browser(false);
    settings.set_ports(8080, 9000);
    ASSERT_TRUE(settings.save());
    EXPECT_EQ(read_file(dir.file("launcher.json")), ks::launcher_settings_text(8080, 9000, false));
}

TEST(LauncherSettings, SaveFailureLeavesNothingBehind) {
    ks::test::TempDir dir;
    // A write into folders that do not exist fails instead of creating them.
    EXPECT_FALSE(ks::write_launcher_settings(dir.file("no/such/folder/launcher.json"), 8080, 9000, true));
    // A folder in the file's place is not replaced.
    ::mkdir(dir.file("launcher.json").c_str(), 0755);
    EXPECT_FALSE(ks::write_launcher_settings(dir.file("launcher.json"), 8080, 9000, true));
    // Neither failure leaves a temporary file behind.
    EXPECT_FALSE(ks::test::file_exists(dir.file("launcher.json.tmp")));
}

}  // namespace
