/*
 * Tests how a node finds, creates and holds its identity file, and the helpers around it.
 * load_or_create_uuid_in reads a role's UUID file from a config folder, may fall back to a
 * roleless file or to a copy beside the program, and writes back a UUID line and a host line.
 * acquire_identity_lock and a copied probe program check that a second process with the same role
 * ends with status 1 and names the holder. Cases that depend on permission bits run in an
 * unprivileged child, and choose_config_folder is checked against folder states the same way. UUID
 * generation, the dashboard address, notice blocks and the folder helpers are covered at the end.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "common/node/identity.h"
#include "common/node/user_notice.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

using ks::test::file_exists;
using ks::test::read_file;
using ks::test::TempDir;
using ks::test::write_file;

// Both UUIDs are lower-case and have the version digit '4' at index 14 and '8' at index 19, so
// they count as well formed and stay apart from fresh ones.
const std::string kUuidA = "0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kUuidB = "11111111-2222-4333-8444-555555555555";
const std::string kHost = "studio-pc";

// Each case gets its own temporary tree with config/ and bin/. Both paths end in '/', so a file
// name is simply appended.
struct Fixture {
    TempDir dir;
    std::string config, exe;
    Fixture() {
        config = dir.path() + "/config/";
        exe = dir.path() + "/bin/";
        ::mkdir(config.c_str(), 0755);
        ::mkdir(exe.c_str(), 0755);
    }
};


// One case: what lies in the folders, and what the call returns, leaves and prints.
struct IdentityCase {
    const char* name;
    std::string role;
    std::string primary;       // content of config/<file>; "-" = missing
    std::string beside;        // content of bin/<file>; "-" = missing
    std::string roleless;      // content of config/kestrune_id; "-" = missing
    std::string expect_uuid;   // "new" = a fresh valid UUID
    std::string expect_file;   // primary afterwards; "{uuid}" stands for the returned UUID
    std::string expect_err;    // a substring of standard error; "" = nothing printed
};

// Each row is run in a fresh Fixture. The uuid, the primary file's content afterwards, and what
// standard error shows must all match the row.
TEST(Identity, TableOfFileContents) {
    // This is the layout the loader writes: the UUID line, then the host line, each ended by a
    // line feed. A file holding only the UUID gets the host line appended and ends up equal to
    // this.
    const std::string matching = kUuidA + "\n" + kHost + "\n";
    const IdentityCase cases[] = {
        {"missing everywhere", "sender", "-", "-", "-", "new", "{uuid}\n" + kHost + "\n", ""},
        {"valid with this host is kept untouched", "sender", kUuidA + "\n" + kHost + "  \r\n", "-", "-", kUuidA,
         kUuidA + "\n" + kHost + "  \r\n", ""},
        {"crlf file keeps its uuid", "sender", kUuidA + "\r\n" + kHost + "\r\n", "-", "-", kUuidA,
         kUuidA + "\r\n" + kHost + "\r\n", ""},
        {"no second line gets the host", "sender", kUuidA, "-", "-", kUuidA, matching, ""},
        {"empty second line gets the host", "sender", kUuidA + "\n\n", "-", "-", kUuidA, matching, ""},
        {"other host regenerates and ignores older files", "sender", kUuidA + "\nother-pc\n", kUuidB + "\n", "-",
         "new", "{uuid}\n" + kHost + "\n", "was written on 'other-pc', running on 'studio-pc'"},
        {"upper-case digits are malformed", "sender", "0A1B2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D\n", "-", "-", "new",
         "{uuid}\n" + kHost + "\n", "is malformed; regenerating"},
        {"file beside the program is copied", "sender", "-", kUuidB + "\n" + kHost + "\n", "-", kUuidB,
         kUuidB + "\n" + kHost + "\n", ""},
        {"file beside the program with empty host is copied", "sender", "-", kUuidB + "\n", "-", kUuidB,
         kUuidB + "\n" + kHost + "\n", ""},
        {"file beside the program from another host is not", "sender", "-", kUuidB + "\nother\n", "-", "new",
         "{uuid}\n" + kHost + "\n", ""},
        {"roleless file serves a malformed role file", "sender", "abc", "-", kUuidB + "\n" + kHost + "\n", kUuidB,
         kUuidB + "\n" + kHost + "\n", "is malformed"},
        {"blanks only is an empty uuid, no message", "sender", "   \t ", "-", "-", "new", "{uuid}\n" + kHost + "\n",
         ""},
        {"leading line feed is an empty uuid", "sender", "\n" + kUuidA + "\n", "-", "-", "new",
         "{uuid}\n" + kHost + "\n", ""},
        {"blank before line feed is malformed", "sender", kUuidA + " \n" + kHost + "\n", "-", "-", "new",
         "{uuid}\n" + kHost + "\n", "is malformed"},
        {"empty role uses kestrune_id", "", matching, "-", "-", kUuidA, matching, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The role picks the file name: "sender" gives kestrune_id_sender, and an empty role gives
        // the roleless kestrune_id, which is also what the roleless column writes.
        const std::string name = c.role.empty() ? "kestrune_id" : "kestrune_id_" + c.role;
        if (c.primary != "-") write_file(f.config + name, c.primary);
        if (c.beside != "-") write_file(f.exe + name, c.beside);
        if (c.roleless != "-") write_file(f.config + "kestrune_id", c.roleless);
        std::string err;
        testing::internal::CaptureStderr();
        // The host is passed in rather than read from the machine, so the host-matching rows do
        // not depend on where the test runs.
        std::string uuid = ks::load_or_create_uuid_in(c.role, f.config, f.exe, kHost);
        err = testing::internal::GetCapturedStderr();

        // A fresh UUID can not be known in advance, so the test checks only its form and that it
        // is neither stored UUID.
        if (c.expect_uuid == "new") {
            EXPECT_TRUE(ks::is_valid_uuid_text(uuid)) << uuid;
            EXPECT_NE(uuid, kUuidA);
            EXPECT_NE(uuid, kUuidB);
        } else {
            EXPECT_EQ(uuid, c.expect_uuid);
        }
        std::string expect_file = c.expect_file;
        // "{uuid}" is replaced by the returned value: "{uuid}\nstudio-pc\n" becomes that UUID, a
        // line feed, then "studio-pc" and a line feed.
        size_t at = expect_file.find("{uuid}");
        if (at != std::string::npos) expect_file.replace(at, 6, uuid);
        EXPECT_EQ(read_file(f.config + name), expect_file);
        if (c.expect_err.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(c.expect_err), std::string::npos) << err;
        }
        // When the UUID came from the file beside the program, only the config copy is written.
        // The bin/ file must keep its content byte for byte.
        if (c.beside != "-") {
            EXPECT_EQ(read_file(f.exe + name), c.beside) << "older file is only read";
        }
    }
}

// The file is a 36-character UUID plus a line feed (37 bytes), then 300 'h'. If only 255 bytes are
// read, 218 bytes of host remain, which matches the 218-'h' host passed in, so the UUID is kept
// with no message.
TEST(Identity, OnlyFirst255BytesAreRead) {
    Fixture f;
    write_file(f.config + "kestrune_id_r", kUuidA + "\n" + std::string(300, 'h'));
    std::string err;
    testing::internal::CaptureStderr();
    std::string uuid = ks::load_or_create_uuid_in("r", f.config, f.exe, std::string(218, 'h'));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(uuid, kUuidA) << "the stored name is cut to 255 - 37 bytes and matches";
    EXPECT_EQ(err, "");
}

// In the unprivileged child, config/ at 0555 can not be written. The call must still return a
// well-formed UUID, report "could not write", and leave no file behind.
TEST(Identity, UnwritableFolderGivesNonPersistentUuid) {
    Fixture f;
    ::chmod(f.dir.path().c_str(), 0755);  // the unprivileged child must reach the folders
    ::chmod(f.config.c_str(), 0555);
    std::string err;
    int status = ks::test::run_unprivileged(
        [&] { return ks::is_valid_uuid_text(ks::load_or_create_uuid_in("x", f.config, f.exe, kHost)) ? 0 : 1; }, &err);
    EXPECT_EQ(status, 0) << "a valid UUID all the same";
    EXPECT_NE(err.find("could not write"), std::string::npos) << err;
    EXPECT_FALSE(file_exists(f.config + "kestrune_id_x"));
}

// A file that is there but can not be read holds a UUID all the same: the program stops rather
// than report as another node. One that can be read but not written is used and still locked.
TEST(Identity, UnreadableFileStopsAndReadOnlyFileIsUsedAndHeld) {
    Fixture f;
    ::chmod(f.dir.path().c_str(), 0755);  // the unprivileged child must reach the folders
    write_file(f.config + "kestrune_id_locked", kUuidA + "\n" + kHost + "\n");
    write_file(f.config + "kestrune_id_kept", kUuidB + "\n");  // its host would be added, but can not be
    ::chmod((f.config + "kestrune_id_locked").c_str(), 0000);
    ::chmod((f.config + "kestrune_id_kept").c_str(), 0444);
    ::chmod(f.config.c_str(), 0555);
    std::string err;
    // The child's function would return 3 or 2. Expecting status 1 means the unreadable file ends
    // the child inside the loader, before the function returns, with an error that names the path
    // and the system's reason.
    EXPECT_EQ(ks::test::run_unprivileged([&] { return ks::load_or_create_uuid_in("locked", f.config, f.exe, kHost).empty() ? 3 : 2; }, &err), 1);
    EXPECT_NE(err.find(f.config + "kestrune_id_locked can not be read (Permission denied)"), std::string::npos) << err;

    // The 0444 file lacks its host line and can not be written, so the UUID must be used as it is
    // and the file left unchanged. A second open in the same child must then fail a non-blocking
    // exclusive flock, which shows the loader holds a lock through its own open.
    const int kept = ks::test::run_unprivileged([&] {
        if (ks::load_or_create_uuid_in("kept", f.config, f.exe, kHost) != kUuidB) return 2;
        const int other = ::open((f.config + "kestrune_id_kept").c_str(), O_RDONLY | O_CLOEXEC);
        return other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) != 0 ? 0 : 3;
    }, &err);
    EXPECT_EQ(kept, 0) << "2: another UUID, 3: not held\n" << err;
    EXPECT_EQ(read_file(f.config + "kestrune_id_kept"), kUuidB + "\n");
    ::chmod(f.config.c_str(), 0755);
}

// Which folder a program keeps its files in, by what the folders beside it allow. Run as an
// unprivileged user, for whom permission bits bind: writable folders are 0777 here.
TEST(ConfigFolder, TableOfFolderStates) {
    // One folder state per row, with the folder the chooser must pick, the notice it gives, and
    // whether the result is marked unusable.
    struct Case {
        const char* name;
        mode_t exe_mode;
        const char* config;  // "-": none; "file": a file of that name; else the folder's mode, octal text
        bool config_holds_a_file;
        bool user_holds_identities;
        const char* expect;  // "config", "exe" or "user"
        const char* notice;  // a substring of the notice; "" = none
        bool unusable;
    };
    // The rows differ in what can be done with config: made, read, written, or found holding
    // files. For example, with bin/ at 0555 and no config, the folder can not be made and the user
    // folder is picked.
    const Case cases[] = {
        {"made beside a writable program", 0777, "-", false, false, "config", "", false},
        {"writable config", 0555, "777", true, false, "config", "", false},
        {"read-only config holding files is kept", 0777, "555", true, false, "config",
         "config/ can not be written (Permission denied): identities and settings are read from it", false},
        {"read-only empty config gives way", 0777, "555", false, false, "exe",
         "config/ can not be written (Permission denied) and holds nothing: using the program's folder", false},
        {"config that can not be made", 0555, "-", false, false, "user",
         "config can not be made (Permission denied): using", false},
        {"a file named config", 0777, "file", false, false, "exe",
         "config can not be made (something that is not a folder has that name)", false},
        {"config that can not be read", 0777, "111", true, false, "config", "config/ can not be read", true},
        {"made while the user's folder holds identities", 0777, "-", false, true, "config", "was made", false},
    };
    // Each row starts from a fresh tree. home/ is 0777 so that the unprivileged child can create
    // the user folder when the chooser falls back to it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        // exe ends in '/', so config is bin/config with no trailing slash. That is why the
        // expected path for "config" below has a '/' added.
        const std::string exe = dir.file("bin/"), user = dir.file("home/kestrune/"), config = exe + "config";
        ks::test::make_dir(dir.file("bin"));
        ks::test::make_dir(dir.file("home"));
        ::chmod(dir.file("home").c_str(), 0777);
        // This row checks that identities already in the user folder do not stop config from being
        // made beside a writable program.
        if (c.user_holds_identities) {
            ks::test::make_dir(user);
            write_file(user + "kestrune_id_hub", kUuidA + "\n");
        }
        if (std::string(c.config) == "file") {
            write_file(config, "");
        } else if (std::string(c.config) != "-") {
            ks::test::make_dir(config);
            if (c.config_holds_a_file) write_file(config + "/kestrune_id_hub", kUuidA + "\n");
            ::chmod(config.c_str(), static_cast<mode_t>(std::stoul(c.config, nullptr, 8)));
        }
        ::chmod(exe.c_str(), c.exe_mode);
        const std::string expect = std::string(c.expect) == "config" ? config + "/" : std::string(c.expect) == "exe" ? exe : user;
        std::string err;
        // The child prints what it chose on standard error, so a failing row shows the actual
        // path, notice and flag next to the expected path.
        const int status = ks::test::run_unprivileged([&] {
            const ks::ConfigFolder chosen = ks::choose_config_folder(exe, user, true);
            std::fprintf(stderr, "path=%s\nnotice=%s\nunusable=%d\n", chosen.path.c_str(), chosen.notice.c_str(),
                         chosen.unusable ? 1 : 0);
            const bool notice_fits = c.notice[0] == '\0' ? chosen.notice.empty() : chosen.notice.find(c.notice) != std::string::npos;
            return chosen.path == expect && notice_fits && chosen.unusable == c.unusable ? 0 : 1;
        }, &err);
        EXPECT_EQ(status, 0) << "expected " << expect << "\n" << err;
        ::chmod(exe.c_str(), 0755);
        if (std::string(c.config) != "-" && std::string(c.config) != "file") ::chmod(config.c_str(), 0755);
    }
}

// In the version 4 text layout, index 14 holds the version digit and index 19 the variant digit,
// which must be one of 8, 9, a or b.
TEST(Identity, GeneratedUuidsAreVersion4AndDistinct) {
    std::string a = ks::generate_uuid_v4(), b = ks::generate_uuid_v4();
    EXPECT_TRUE(ks::is_valid_uuid_text(a));
    EXPECT_NE(a, b);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

// Taking the same identity lock again in one process must not fail.
TEST(Identity, LockTwiceInOneProcessSucceeds) {
    Fixture f;
    write_file(f.config + "kestrune_id_lock", kUuidA + "\n");
    EXPECT_TRUE(ks::acquire_identity_lock(f.config + "kestrune_id_lock"));
    EXPECT_TRUE(ks::acquire_identity_lock(f.config + "kestrune_id_lock"));
}

// Two processes that start together on a machine without an identity file must not both run: the
// first one creates the file and holds it.
TEST(Identity, AMissingFileIsCreatedAndHeld) {
    // The path does not exist beforehand. Acquiring the lock must create the file and hold it, so
    // a separate open of that file is refused a non-blocking exclusive flock.
    Fixture f;
    const std::string path = f.config + "kestrune_id_fresh";
    ASSERT_TRUE(ks::acquire_identity_lock(path));
    ASSERT_TRUE(file_exists(path));
    int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "another open of the file cannot take the lock";
    ::close(other);
}

// A copy of the probe program in a temporary folder keeps its identity in that folder's "config".
TEST(Identity, SecondProcessWithSameRoleEndsWithStatus1) {
    // The probe is copied next to the temporary folder, so the probe's program folder is that
    // folder and its identity goes to dir/config/kestrune_id_sender.
    TempDir dir;
    const std::string probe = dir.file("probe_identity");
    write_file(probe, read_file(ks::test::bin_path("probe_identity")));
    ::chmod(probe.c_str(), 0755);

    {  // first start: no identity file yet; the file it creates is held all the same
        // Once the first probe has printed "uuid=", it holds the freshly created file, so a second
        // sender started now must end with status 1. Closing the first probe's input lets it end
        // with status 0.
        ks::test::Process first({probe, "sender"});
        ASSERT_TRUE(first.wait_for_text("uuid="));
        ks::test::Process racing({probe, "sender"});
        EXPECT_EQ(racing.wait(), 1) << racing.err();
        first.close_stdin();
        ASSERT_EQ(first.wait(), 0);
    }
    const std::string id_file = dir.path() + "/config/kestrune_id_sender";
    ASSERT_TRUE(file_exists(id_file));
    const std::string stored = read_file(id_file);

    ks::test::Process holder({probe, "sender"});
    // The stored file starts with the 36-character UUID, and a new holder must report that same
    // UUID.
    ASSERT_TRUE(holder.wait_for_text("uuid=" + stored.substr(0, 36)));
    ks::test::Process second({probe, "sender"});
    EXPECT_EQ(second.wait(), 1);
    // The process that holds it is named, with its command line, so that one knows what to stop.
    const std::string holder_named = "process " + std::to_string(holder.pid()) + " (" + probe + " sender)";
    EXPECT_NE(second.err().find(id_file + " is already held by another running process.\n           It is " +
                                holder_named + ".\n"),
              std::string::npos)
        << second.err();
    EXPECT_EQ(second.out(), "");
    // identity_holder returns the same text that is printed in the refusal, and an empty string
    // once no process holds the file.
    EXPECT_EQ(ks::identity_holder(id_file), holder_named);

    // Another role uses its own file, so it starts while the sender's file is held.
    ks::test::Process other_role({probe, "receiver"});
    EXPECT_TRUE(other_role.wait_for_text("uuid="));
    other_role.close_stdin();
    EXPECT_EQ(other_role.wait(), 0);

    holder.close_stdin();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(ks::identity_holder(id_file), "") << "no one holds it once the holder has ended";
    ks::test::Process after({probe, "sender"});
    EXPECT_TRUE(after.wait_for_text("uuid=" + stored.substr(0, 36))) << "lock ends with the holder";
}

// The rows show that the dashboard port is the hub's port plus one, and 4466 when no port is given
// (the same as 4465). A port of 65535, 0, or text that is not a number gives an empty address,
// because no valid next port can follow.
TEST(HubDashboardUrl, Table) {
    struct Case {
        const char* hub;
        const char* url;
    } cases[] = {
        {"", ""},
        {"192.168.1.10", "http://192.168.1.10:4466/"},
        {"192.168.1.10:4465", "http://192.168.1.10:4466/"},
        {"10.0.0.1:65534", "http://10.0.0.1:65535/"},
        // No dashboard port can follow these: nothing is shown rather than a wrong address.
        {"10.0.0.1:65535", ""},
        {"10.0.0.1: 5000x", ""},
        {"10.0.0.1:abc", ""},
        {"10.0.0.1:0", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ks::hub_dashboard_url(c.hub), c.url) << c.hub;
}

// Kinds 0, 1 and 2 give NOTE, WARNING and ERROR, and kind 7, outside these, gives NOTE. Every
// notice is a blank line, "[TAG] Title", the body, and a blank line, all on standard error.
TEST(UserNotice, StandardErrorBlock) {
    struct Case {
        int kind;
        const char* tag;
    } cases[] = {{0, "NOTE"}, {1, "WARNING"}, {2, "ERROR"}, {7, "NOTE"}};
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        ks::notify(static_cast<ks::NoticeKind>(c.kind), "Title", "Body text");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("\n[") + c.tag + "] Title\nBody text\n\n");
    }
}

// Both folder helpers return paths that end in '/', so callers append file names directly.
TEST(Folders, ExecutableAndConfigFolders) {
    std::string exe = ks::executable_dir();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.back(), '/');
    std::string cfg = ks::config_dir();
    EXPECT_EQ(cfg.back(), '/');
    EXPECT_FALSE(ks::default_hostname().empty());
}

}  // namespace
