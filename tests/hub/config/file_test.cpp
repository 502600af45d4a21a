// The configuration file on disk: which changes write it, saving through a synced temporary file,
// files that must never be overwritten, moving damaged files aside, and crash safety.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/proc/process.h"
#include "tests/hub/config/hubconfig_fixtures.h"
#include "tests/support/full_folder.h"
#include "tests/support/process.h"
#include "tests/support/read_only_folder.h"

namespace ks::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Lists the plain file names in a folder, sorted because directory_iterator gives no fixed order.
// Tests compare the result to an exact list, so a leftover temporary or moved-aside file shows up
// as an extra name.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Every binding made here has the trigger port "P", type "cc" and number 7, so two of them differ
// only in target and mode. The cases below rely on this to tell replacing by trigger and target
// from appending.
HubConfig::MidiBinding binding(const std::string& target, const std::string& mode = "absolute") {
    HubConfig::MidiBinding b;
    b.port = "P";
    b.type = "cc";
    b.number = 7;
    b.target = target;
    b.mode = mode;
    return b;
}

// Edits: whether each call changes the generation and writes the file.
struct SaveCase {
    const char* name;
    std::function<void(HubConfig&)> setup;
    std::function<void(HubConfig&)> act;
    // How much generation() must rise across act; 0 means the call counts as no change at all.
    uint32_t delta;
    // Whether act writes the file; the loop deletes the file after setup, so the file being there
    // afterwards proves act wrote it.
    bool saves;
    // Optional assertions on the store after act; a nullptr skips them.
    std::function<void(const HubConfig&)> check;
};

// Each case runs on a fresh loaded store. A call that finds nothing to change (an unknown id, the
// same text, a missing required field, a tap already there) must neither bump the generation nor
// write.
TEST(HubConfigFile, EveryEditSavesItself) {
    auto none = [](HubConfig&) {};
    const SaveCase cases[] = {
        {"put_floating_fx appends", none, [](HubConfig& c) { c.put_floating_fx(gain_node("a")); }, 1, true, nullptr},
        {"put_floating_fx replaces in place",
         [](HubConfig& c) {
             // The setup puts "a" before "b" with gain 1, so the replace must keep "a" first and
             // carry gain 2: it is replaced in place, not removed and appended.
             c.put_floating_fx(gain_node("a", 1));
             c.put_floating_fx(gain_node("b"));
         },
         [](HubConfig& c) { c.put_floating_fx(gain_node("a", 2)); }, 1, true,
         [](const HubConfig& c) {
             auto list = c.all_floating_fx();
             ASSERT_EQ(list.size(), 2u);
             EXPECT_EQ(list[0].node_id, "a");
             json j;
             list[0].to_json(j);
             EXPECT_EQ(j["gain_db"], 2.0);
         }},
        {"remove_floating_fx unknown", none, [](HubConfig& c) { EXPECT_FALSE(c.remove_floating_fx("zz")); }, 0,
         false, nullptr},
        {"remove_floating_fx known", [](HubConfig& c) { c.put_floating_fx(gain_node("a")); },
         [](HubConfig& c) { EXPECT_TRUE(c.remove_floating_fx("a")); }, 1, true, nullptr},
        {"put_record_profile without base_path", none, [](HubConfig& c) { c.put_record_profile({"n", "", "s"}); }, 0,
         false, [](const HubConfig& c) { EXPECT_TRUE(c.all_record_profiles().empty()); }},
        {"put_record_profile without name", none, [](HubConfig& c) { c.put_record_profile({"", "/b", "s"}); }, 0,
         false, nullptr},
        {"put_record_profile replaces session_default with empty",
         [](HubConfig& c) { c.put_record_profile({"n", "/a", "s"}); },
         [](HubConfig& c) { c.put_record_profile({"n", "/b", ""}); }, 1, true,
         [](const HubConfig& c) {
             // The empty session_default replaces "s" rather than being read as absent, and the
             // stored profile equals the new one field by field.
             EXPECT_EQ(c.all_record_profiles(), (std::vector<HubConfig::RecordProfile>{{"n", "/b", ""}}));
         }},
        {"remove_record_profile unknown", none, [](HubConfig& c) { EXPECT_FALSE(c.remove_record_profile("n")); }, 0,
         false, nullptr},
        {"put_record_node without node_id", none, [](HubConfig& c) { c.put_record_node({}); }, 0, false, nullptr},
        {"put_record_node replaces the whole tap list",
         [](HubConfig& c) {
             HubConfig::RecordNode n;
             n.node_id = "r";
             // The setup's node has a tap that the act's node lacks. The check finds no taps, so
             // put_record_node takes the new node whole rather than merging it into the old one.
             n.taps.push_back({kSendB, -1, -1, "", "", "", ""});
             c.put_record_node(n);
         },
         [](HubConfig& c) {
             HubConfig::RecordNode n;
             n.node_id = "r";
             n.label = "new";
             c.put_record_node(n);
         },
         1, true,
         [](const HubConfig& c) {
             auto list = c.all_record_nodes();
             ASSERT_EQ(list.size(), 1u);
             EXPECT_TRUE(list[0].taps.empty());
             EXPECT_EQ(list[0].label, "new");
         }},
        {"remove_record_node known",
         [](HubConfig& c) {
             HubConfig::RecordNode n;
             n.node_id = "r";
             c.put_record_node(n);
         },
         [](HubConfig& c) { EXPECT_TRUE(c.remove_record_node("r")); }, 1, true, nullptr},
        {"set_midi_bindings", none, [](HubConfig& c) { c.set_midi_bindings({}); }, 1, true, nullptr},
        {"put_midi_binding same trigger and target replaces", [](HubConfig& c) { c.put_midi_binding(binding("T")); },
         [](HubConfig& c) { c.put_midi_binding(binding("T", "relative")); }, 1, true,
         [](const HubConfig& c) {
             auto b = c.all_midi_bindings();
             ASSERT_EQ(b.size(), 1u);
             EXPECT_EQ(b[0].mode, "relative");
         }},
        {"put_midi_binding other target appends", [](HubConfig& c) { c.put_midi_binding(binding("T")); },
         [](HubConfig& c) { c.put_midi_binding(binding("U")); }, 1, true,
         [](const HubConfig& c) { EXPECT_EQ(c.all_midi_bindings().size(), 2u); }},
        {"remove_midi_binding_by_trigger removes every target",
         [](HubConfig& c) {
             c.put_midi_binding(binding("T"));
             c.put_midi_binding(binding("U"));
         },
         [](HubConfig& c) { EXPECT_TRUE(c.remove_midi_binding_by_trigger("P", 1, "cc", 7)); }, 1, true,
         [](const HubConfig& c) { EXPECT_TRUE(c.all_midi_bindings().empty()); }},
        {"remove_midi_binding_by_trigger unknown", [](HubConfig& c) { c.put_midi_binding(binding("T")); },
         [](HubConfig& c) { EXPECT_FALSE(c.remove_midi_binding_by_trigger("P", 2, "cc", 7)); }, 0, false, nullptr},
        {"remove_midi_bindings_for_target none", none,
         [](HubConfig& c) { EXPECT_EQ(c.remove_midi_bindings_for_target("T"), 0); }, 0, false, nullptr},
        {"remove_midi_bindings_for_target counts",
         [](HubConfig& c) {
             // Two of the three bindings target "T", so the call returns 2 and leaves the one for
             // "U".
             c.set_midi_bindings({binding("T"), binding("U"), binding("T")});
         },
         [](HubConfig& c) { EXPECT_EQ(c.remove_midi_bindings_for_target("T"), 2); }, 1, true, nullptr},
        {"set_midi_port_activated off for unknown port", none,
         [](HubConfig& c) { c.set_midi_port_activated("P", false); }, 0, false,
         [](const HubConfig& c) { EXPECT_TRUE(c.all_midi_port_activations().empty()); }},
        {"set_midi_port_activated off keeps the entry", [](HubConfig& c) { c.set_midi_port_activated("P", true); },
         [](HubConfig& c) { c.set_midi_port_activated("P", false); }, 1, true,
         [](const HubConfig& c) {
             // Turning a port off keeps its entry, set to false; a port never seen also reads as
             // not activated.
             EXPECT_EQ(c.all_midi_port_activations(), (std::map<std::string, bool>{{"P", false}}));
             EXPECT_FALSE(c.midi_port_activated("P"));
             EXPECT_FALSE(c.midi_port_activated("unknown"));
         }},
        {"set_midi_ignore_list same text", [](HubConfig& c) { c.set_midi_ignore_list("x"); },
         [](HubConfig& c) { c.set_midi_ignore_list("x"); }, 0, false, nullptr},
        {"set_midi_ignore_list new text", none, [](HubConfig& c) { c.set_midi_ignore_list("x"); }, 1, true, nullptr},
        // Every edit is written before it is held, a label or a tap as well.
        {"set_label", none, [](HubConfig& c) { c.set_label(kSendB, "x"); }, 1, true, nullptr},
        {"add_tap", none, [](HubConfig& c) { c.add_tap(kRecvA, kSendB, 1, -1); }, 1, true, nullptr},
        {"add_tap again", [](HubConfig& c) { c.add_tap(kRecvA, kSendB, 1, -1); },
         [](HubConfig& c) { c.add_tap(kRecvA, kSendB, 1, -1); }, 0, false, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        const std::string path = dir.file("kestrune_hub.json");
        HubConfig cfg;
        // Loading a missing path succeeds and records the path, so later edits have somewhere to
        // write.
        ASSERT_TRUE(cfg.load(path));
        tc.setup(cfg);
        // With the file removed after setup, only a write made by act can bring it back.
        fs::remove(path);
        uint32_t before = cfg.generation();
        tc.act(cfg);
        EXPECT_EQ(cfg.generation(), before + tc.delta);
        EXPECT_EQ(file_exists(path), tc.saves);
        if (tc.saves) {
            // The written text must be exactly the canonical text of what the store now holds, not
            // an older or partial document.
            EXPECT_EQ(read_file(path), config_document_text(cfg.to_json()));
        }
        if (tc.check) tc.check(cfg);
    }
}

TEST(HubConfigFile, MissingOrEmptyFileStartsEmptyWithoutMessage) {
    // A missing file and a zero-byte file both count as a fresh start. load succeeds, prints
    // nothing and keeps the path. A save then leaves only the config file, so the temporary file
    // was renamed into place.
    for (bool empty_file : {false, true}) {
        TempDir dir;
        const std::string path = dir.file("kestrune_hub.json");
        if (empty_file) write_file(path, "");
        HubConfig cfg;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(cfg.load(path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(cfg.path(), path);
        EXPECT_TRUE(cfg.save());
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kestrune_hub.json"}) << "no .tmp remains";
    }
}

TEST(HubConfigFile, SaveWithoutPathFails) {
    // A store that was never loaded has no path, so save has nowhere to write.
    HubConfig cfg;
    EXPECT_FALSE(cfg.save());
}

TEST(HubConfigFile, FailedSaveIsReportedAndKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir.file("kestrune_hub.json");
    HubConfig cfg;
    ASSERT_TRUE(cfg.load(path));
    cfg.set_label(kSendB, "first");
    ASSERT_TRUE(cfg.save());
    const std::string before = read_file(path);
    // A folder where the temporary file must go: it can be neither removed nor created.
    fs::create_directories(path + ".tmp/inside");
    testing::internal::CaptureStderr();
    // The non-empty folder at the temporary path cannot be removed as a stale file, so both the
    // edit and a plain save fail, and the message names that step.
    EXPECT_FALSE(cfg.set_label(kSendB, "second"));
    EXPECT_FALSE(cfg.save());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("hub_config: save failed: cannot remove stale " + path + ".tmp", 0), 0u) << err;
    // The failure came before any rename over the file, so the old text is untouched.
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(cfg.label(kSendB), "first") << "an edit the file did not take is not held";
    fs::remove_all(path + ".tmp");
    // Once the obstacle is gone the same edit is tried afresh and written; the failed attempt
    // leaves nothing in its way.
    EXPECT_TRUE(cfg.set_label(kSendB, "second")) << "the next edit tries again";
    EXPECT_NE(read_file(path).find("second"), std::string::npos);
}

TEST(HubConfigFile, StaleTemporaryFileOrLinkIsReplacedNotFollowed) {
    TempDir dir;
    const std::string path = dir.file("kestrune_hub.json");
    write_file(dir.file("victim"), "precious");
    // The temporary name is a link to another file, and writing through it would overwrite
    // "victim".
    fs::create_symlink(dir.file("victim"), path + ".tmp");
    HubConfig cfg;
    ASSERT_TRUE(cfg.load(path));
    EXPECT_TRUE(cfg.save());
    // "victim" is unchanged and the config holds the empty document, so the link was removed and a
    // new file was written. symlink_status sees the link itself, even a dangling one.
    EXPECT_EQ(read_file(dir.file("victim")), "precious");
    EXPECT_EQ(read_file(path), golden("empty.json"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
}

// A folder that takes no file (read-only, full) is named as what failed: no temporary file is there
// to blame.
TEST(HubConfigFile, AFolderThatTakesNoFileIsNamed) {
    TempDir dir;
    const std::string folder = dir.file("config");
    make_dir(folder);
    const std::string path = folder + "/kestrune_hub.json";
    HubConfig cfg;
    ASSERT_TRUE(cfg.load(path));
    ASSERT_TRUE(cfg.set_label(kSendB, "first"));
    struct Case {
        const char* what;
        std::function<std::string()> lock;  // an empty text when the folder could not be locked so
        std::function<void()> release;
        // The system's error text expected inside the parentheses of the message.
        std::string reason;
    };
    // The lock objects live outside the cases so that release can reset them; resetting the
    // pointer is what gives the folder back.
    std::unique_ptr<ReadOnlyFolder> read_only;
    std::unique_ptr<FullFolder> full;
    const Case cases[] = {
        {"read-only",
         [&] {
             read_only = std::make_unique<ReadOnlyFolder>(folder);
             return read_only->ok() ? std::string() : read_only->why();
         },
         [&] { read_only.reset(); }, "Read-only file system"},
        {"full",
         [&] {
             full = std::make_unique<FullFolder>(folder);
             if (!full->ok()) return full->why();
             return full->fill() ? std::string() : std::string("the folder could not be filled");
         },
         [&] { full.reset(); }, "No space left on device"},
    };
    // The cases built above only hold lambdas, so neither folder has been locked before this skip.
    if (!use_private_mounts()) GTEST_SKIP() << "no private mounts";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A lock that could not be set is a failure of the test's set-up, not of the store. The
        // case is released and reported, and the other case still runs.
        if (const std::string why = c.lock(); !why.empty()) {
            c.release();
            ADD_FAILURE() << why;
            continue;
        }
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cfg.set_label(kSendB, c.what));
        const std::string err = testing::internal::GetCapturedStderr();
        // The message names the folder, with a trailing slash, and the system's reason; it does
        // not name the temporary file.
        EXPECT_EQ(err, "hub_config: save failed: the folder " + folder + "/ can not be written (" + c.reason + ")\n");
        ASSERT_TRUE(cfg.save_failure());
        // save_failure holds the same text without the "hub_config: " prefix and the newline.
        EXPECT_EQ(cfg.save_failure()->why, "save failed: the folder " + folder + "/ can not be written (" + c.reason + ")");
        c.release();
        // With the folder writable again the same edit succeeds, so the earlier failure leaves
        // nothing blocked.
        EXPECT_TRUE(cfg.set_label(kSendB, c.what)) << "writable again";
    }
}

TEST(HubConfigFile, FileThatCannotBeReadIsNeverOverwritten) {
    TempDir dir;
    const std::string path = dir.file("kestrune_hub.json");
    // A valid document with one label; any overwrite by the store would lose that label.
    const std::string original = "{\"version\": 1, \"routes\": [], \"labels\": {\"a\": \"operator's\"}}";
    write_file(path, original);
    ::chmod(path.c_str(), 0600);
    ::chmod(dir.path().c_str(), 0777);  // the folder stays writable: a rename over the file would work

    // Root reads any file: the store then runs as an unprivileged user, in a child process.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Root reads past file modes, so the child gives up root for a fixed unprivileged id.
        // Otherwise it takes every permission off the file. Either way the file exists but cannot
        // be read.
        if (::geteuid() == 0) {
            // Each _exit code names the check that failed, so only 0 means every step in the child
            // behaved; 10 means the ids could not be dropped.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
        } else {
            ::chmod(path.c_str(), 0);
        }
        HubConfig cfg;
        if (cfg.load(path)) _exit(11);  // the store may not lead without what the file holds
        if (!cfg.all_labels().empty()) _exit(12);
        cfg.put_record_profile({"n", "/b", ""});  // saves itself
        // Both edits and the final save must leave the file alone, even though the writable folder
        // would allow a rename over it.
        cfg.set_label("x", "y");
        if (cfg.save()) _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must end through _exit, not by a signal, so a crash in the child fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::chmod(path.c_str(), 0600);
    // The parent restored read permission just above. The text must be the original byte for byte,
    // and no temporary or moved-aside file may remain.
    EXPECT_EQ(read_file(path), original);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kestrune_hub.json"});
}

TEST(HubConfigFile, FolderInPlaceOfTheFileIsNotReplaced) {
    TempDir dir;
    const std::string path = dir.file("kestrune_hub.json");
    // A folder with content sits where the file should be.
    fs::create_directories(path + "/keep");
    HubConfig cfg;
    testing::internal::CaptureStderr();
    // load fails because it cannot read a folder, and save refuses ("not saving") rather than
    // putting a file in the folder's place.
    EXPECT_FALSE(cfg.load(path));
    EXPECT_FALSE(cfg.save());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("hub_config: cannot read " + path), std::string::npos) << err;
    EXPECT_NE(err.find("hub_config: not saving " + path), std::string::npos) << err;
    EXPECT_TRUE(fs::is_directory(path + "/keep"));
}

TEST(HubConfigFile, MovingAsideNeverReplacesAnEarlierMovedFile) {
    TempDir dir;
    const std::string path = dir.file("kestrune_hub.json");
    long long now = static_cast<long long>(std::time(nullptr));
    // Earlier damaged files under every name the next seconds could give.
    for (long long t = now - 1; t <= now + 5; ++t) {
        // For each second from one before now to five after, both the plain name and the "-2" name
        // already exist. Whatever name the move takes from the clock must therefore avoid all of
        // them.
        write_file(path + ".broken-" + std::to_string(t), "earlier " + std::to_string(t));
        write_file(path + ".broken-" + std::to_string(t) + "-2", "earlier-2 " + std::to_string(t));
    }
    write_file(path, "{ damaged");
    HubConfig cfg;
    testing::internal::CaptureStderr();
    // A damaged file does not make load fail: the file is moved aside and the store starts empty.
    EXPECT_TRUE(cfg.load(path));
    std::string err = testing::internal::GetCapturedStderr();
    for (long long t = now - 1; t <= now + 5; ++t) {
        EXPECT_EQ(read_file(path + ".broken-" + std::to_string(t)), "earlier " + std::to_string(t));
        EXPECT_EQ(read_file(path + ".broken-" + std::to_string(t) + "-2"), "earlier-2 " + std::to_string(t));
    }
    size_t at = err.find("moved bad file to ");
    ASSERT_NE(at, std::string::npos) << err;
    // "moved bad file to " is 18 characters long, so what follows is the new name plus a trailing
    // newline, which pop_back drops.
    std::string moved = err.substr(at + 18);
    moved.pop_back();
    EXPECT_EQ(moved.rfind(path + ".broken-", 0), 0u);
    // The moved file holds the damaged text, and nothing remains under the original name.
    EXPECT_EQ(read_file(moved), "{ damaged");
    EXPECT_FALSE(file_exists(path));
}

TEST(HubConfigFile, DamagedFileThatCannotBeMovedIsKeptAndNotOverwritten) {
    TempDir dir;
    const std::string path = dir.file("kestrune_hub.json");
    write_file(path, "{ damaged");
    // A folder the store may not change: the damaged file can be neither moved nor replaced.
    ::chmod(dir.path().c_str(), 0555);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Root would ignore the folder's 0555 mode, so the child drops to an unprivileged id and
        // exits with 10 if it cannot.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(10);
        HubConfig cfg;
        // load's result is not checked here; what matters is that the file can be neither moved
        // nor replaced.
        cfg.load(path);
        // The child exits 0 only when save fails.
        _exit(cfg.save() ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::chmod(dir.path().c_str(), 0777);
    // The damaged text is still there after the parent makes the folder writable again.
    EXPECT_EQ(read_file(path), "{ damaged");
}

// A document whose every label carries the same marker: a torn or mixed file cannot pass.
void write_marked(HubConfig& cfg, int marker) {
    // The dots make the length vary with the marker: 42 % 41 is 1, so marker 42 gives
    // "generation-42." with one dot, and marker 41 gives no dots. Files of successive generations
    // then differ in size as well as in text.
    std::string value = "generation-" + std::to_string(marker) + std::string(static_cast<size_t>(marker % 41), '.');
    // One edit sets all 300 labels, so each save writes them together; a file that mixed two
    // generations would show two values.
    cfg.edit([&](HubConfig::Content& c) {
        for (int i = 0; i < 300; ++i) {
            char uuid[37];
            // Ids are built from i+1 in hex, so i=0 gives "00000001-0000-4000-8000-000000000000"
            // and all 300 ids are distinct.
            std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-000000000000", static_cast<unsigned>(i + 1));
            c.set_label(uuid, value);
        }
        return HubConfig::Drafted::changed;
    });
}

void expect_complete(const std::string& path) {
    HubConfig check;
    testing::internal::CaptureStderr();
    // A torn file would fail to parse and be moved aside with a message, so an empty stderr is
    // part of the check.
    ASSERT_TRUE(check.load(path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the file must load without being moved aside";
    auto labels = check.all_labels();
    ASSERT_EQ(labels.size(), 300u);
    // Every value must equal the first one; a file that mixes generations fails here.
    for (const auto& [k, v] : labels) ASSERT_EQ(v, labels.begin()->second);
}

TEST(HubConfigFile, KillingTheProcessDuringSavesAlwaysLeavesACompleteFile) {
    TempDir dir;
    const std::string path = dir.file("kestrune_hub.json");
    // A fixed seed keeps the sequence of kill delays the same from run to run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The child writes one byte through this pipe after it has finished two whole saves.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            HubConfig cfg;
            // load's result is ignored. In round 0 there is no file; later rounds load whatever
            // the last killed child left.
            cfg.load(path);
            for (int marker = 1;; ++marker) {
                // round * 100000 + marker keeps markers distinct across rounds: round 2, marker 3
                // gives 200003.
                write_marked(cfg, round * 100000 + marker);
                cfg.save();
                // The byte goes out only after the second save; the loop then keeps saving until
                // the child is killed.
                if (marker == 2 && ::write(ready[1], "r", 1) != 1) _exit(1);
            }
        }
        ::close(ready[1]);
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);  // two whole saves done; now somewhere in the next ones
        ::close(ready[0]);
        // Not a wait for anything: spreads the kill over every point of the save.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Wherever the kill landed, the file must load whole and consistent.
        expect_complete(path);
        // No round may have moved a file aside as damaged.
        for (const auto& name : names_in(dir.path())) EXPECT_EQ(name.find(".broken-"), std::string::npos) << name;
    }
}

// An edit is made on the store only once the file holds it: one the file does not take leaves the
// store as it was (nothing served, nothing published, nothing written later), and the same edit
// made once the file takes it again is held, published once and on disk.
TEST(HubConfigFile, AnEditIsHeldOnlyOnceTheFileHoldsIt) {
    struct Case {
        const char* name;
        HubConfig::Edit edit;
    };
    // Each case drafts its change on Content and reports changed, so only the failing write can
    // stop it; the label case refuses if set_label reports no change.
    const Case cases[] = {
        {"a label",
         [](HubConfig::Content& c) { return c.set_label(kSendB, "x") ? HubConfig::Drafted::changed : HubConfig::Drafted::refused; }},
        {"a tap",
         [](HubConfig::Content& c) {
             c.add_tap(kRecvA, kSendB, 1, -1);
             return HubConfig::Drafted::changed;
         }},
        {"a level",
         [](HubConfig::Content& c) {
             c.set_level(kRecvA, "", HubConfig::Level::mute, 1);
             return HubConfig::Drafted::changed;
         }},
        {"a floating node and a chain",
         [](HubConfig::Content& c) {
             c.put_floating_fx(gain_node("f"));
             c.set_effect_chain(kRecvA, kSendB, chain_of({"g"}));
             return HubConfig::Drafted::changed;
         }},
        {"the pin", [](HubConfig::Content& c) {
             // The pin raises the generation and sets the preferred leader in one edit, and the
             // checks below show that neither sticks when the write fails.
             c.bump_generation_above(c.generation() + 9);
             c.set_preferred_leader();
             return HubConfig::Drafted::changed;
         }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        const std::string path = dir.file("c.json");
        HubConfig cfg;
        ASSERT_TRUE(cfg.load(path));
        // An earlier edit makes the file exist with known content, "before", which the failed edit
        // is measured against.
        cfg.set_midi_ignore_list("held");
        const std::string before = read_file(path);
        const json served = cfg.to_json();
        const uint32_t generation = cfg.generation();
        const uint64_t changes = cfg.changes();
        int published = 0;
        // publish must call hold for the edit to be held, and counting the calls shows whether
        // anything was published at all.
        auto publish = [&](const std::function<void()>& hold) {
            hold();
            ++published;
        };

        fs::create_directories(path + ".tmp/inside");  // the write fails
        testing::internal::CaptureStderr();
        // With the temporary path blocked the edit is reported unsaved, and nothing the store
        // serves changes: not the document, generation, change count, leader pin or publications,
        // and not the file.
        EXPECT_EQ(cfg.edit(tc.edit, publish).outcome, HubConfig::Outcome::unsaved);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(cfg.save_failure());
        EXPECT_EQ(cfg.to_json(), served);
        EXPECT_EQ(cfg.generation(), generation);
        EXPECT_EQ(cfg.changes(), changes);
        EXPECT_FALSE(cfg.preferred_leader());
        EXPECT_EQ(published, 0);
        EXPECT_EQ(read_file(path), before);

        fs::remove_all(path + ".tmp");
        testing::internal::CaptureStderr();
        EXPECT_TRUE(cfg.save_if_failed()) << "writes what the store holds, and nothing refused";
        testing::internal::GetCapturedStderr();
        // The file still equals "before": save_if_failed wrote the store, which never took the
        // refused edit.
        EXPECT_EQ(read_file(path), before);

        // Once the file is writable, the same edit is saved, raises both counters and is published
        // exactly once.
        EXPECT_EQ(cfg.edit(tc.edit, publish).outcome, HubConfig::Outcome::saved);
        EXPECT_NE(cfg.to_json(), served);
        EXPECT_GT(cfg.generation(), generation);
        EXPECT_GT(cfg.changes(), changes);
        EXPECT_EQ(published, 1);
        EXPECT_EQ(read_file(path), config_document_text(cfg.to_json()));
    }
}

// A publisher that does not hold the edit (a later edit of a level was sent meanwhile) refuses it
// after it was written: the store stays as it was and the file holds the store again.
TEST(HubConfigFile, AnEditItsPublisherRefusesIsNotHeld) {
    TempDir dir;
    const std::string path = dir.file("c.json");
    HubConfig cfg;
    ASSERT_TRUE(cfg.load(path));
    cfg.set_label(kSendB, "kept");
    const json served = cfg.to_json();
    // The publisher never calls its argument, so the edit is written but never held.
    const HubConfig::Commit done = cfg.edit(
        [](HubConfig::Content& c) {
            c.set_label(kSendB, "not held");
            return HubConfig::Drafted::changed;
        },
        [](const std::function<void()>&) {});
    // The refusal comes from the publisher after the write, so the outcome is refused rather than
    // unsaved.
    EXPECT_EQ(done.outcome, HubConfig::Outcome::refused);
    EXPECT_EQ(cfg.to_json(), served);
    // The file again holds the served document's text, so the written-then-refused edit does not
    // stay on disk.
    EXPECT_EQ(read_file(path), config_document_text(served));
}

// Edits that come while one is written wait for it and are then written together, in the order
// they came: each is drafted on what those before it left, made and published in that order, and
// answered with its own outcome; what one refuses, throws, has its publisher refuse or finds its
// sender gave up on (it waited for its turn longer than its thread's deadline) touches none of the others, and a
// write that fails fails every one of them.
TEST(HubConfigFile, EditsThatWaitAreWrittenTogetherEachWithItsOwnOutcome) {
    // What the middle waiting edit does: set a plain label, draft a change and then refuse, throw,
    // have its publisher not hold it, or reach its turn after its deadline.
    enum class Second { labels, refuses_after_a_change, throws, publisher_refuses, too_late };
    struct Case {
        const char* name;
        Second second;
        // When true, the temporary path is blocked after all three edits wait, so their shared
        // write fails.
        bool write_fails;
    };
    const Case cases[] = {
        {"three labels", Second::labels, false},
        {"the second refuses what it changed", Second::refuses_after_a_change, false},
        {"the second throws", Second::throws, false},
        {"the second's publisher refuses", Second::publisher_refuses, false},
        {"the second's turn comes past its deadline", Second::too_late, false},
        {"the write fails", Second::labels, true},
    };
    using Outcome = HubConfig::Outcome;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        const std::string path = dir.file("c.json");
        HubConfig cfg;
        ASSERT_TRUE(cfg.load(path));
        std::mutex order_mu;
        std::vector<std::string> published;
        auto label_edit = [](const std::string& uuid, const std::string& text) {
            return [uuid, text](HubConfig::Content& c) {
                c.set_label(uuid, text);
                return HubConfig::Drafted::changed;
            };
        };
        // Builds a publisher that calls made only when hold is true and always records its name
        // under the mutex. The publishing order is then visible even for a publisher that refuses.
        auto noting = [&](const std::string& name, bool hold = true) {
            return [&, name, hold](const std::function<void()>& made) {
                if (hold) made();
                std::lock_guard<std::mutex> lock(order_mu);
                published.push_back(name);
            };
        };
        // The first edit's publisher holds its batch open until the others wait, one after the other.
        std::atomic<bool> go{false};
        // The first edit's publisher holds its edit with made() and then blocks until go, keeping
        // that write's turn open while the others queue behind it.
        std::thread first([&] {
            EXPECT_EQ(cfg.edit(label_edit(kSendB, "first"),
                               [&](const std::function<void()>& made) {
                                   made();
                                   ASSERT_TRUE(wait_until([&] { return go.load(); }));
                               })
                          .outcome,
                      Outcome::saved);
        });
        // The label reads "first" once made() has run, so from here the first edit is held and its
        // publisher is blocked.
        ASSERT_TRUE(wait_until([&] { return cfg.label(kSendB) == "first"; }));
        // The file as the first edit left it; the failing case compares against it.
        const std::string after_first = read_file(path);
        // The second edit changes a label before it refuses or throws, which shows that a partial
        // draft does not reach the store.
        const HubConfig::Edit second_edit = [&](HubConfig::Content& c) {
            c.set_label(kRecvA, "second");
            if (tc.second == Second::throws) throw std::runtime_error("second");
            return tc.second == Second::refuses_after_a_change ? HubConfig::Drafted::refused
                                                                : HubConfig::Drafted::changed;
        };
        Outcome outcomes[3] = {};
        bool second_threw = false;
        std::vector<std::thread> waiting;
        waiting.emplace_back([&] { outcomes[0] = cfg.edit(label_edit(kSendC, "third"), noting("a")).outcome; });
        // Waiting for the count to reach 1, then 2, then 3 fixes the queue order as a, b, c before
        // any of them is released.
        ASSERT_TRUE(wait_until([&] { return cfg.edits_waiting() == 1; }));
        waiting.emplace_back([&] {
            std::optional<EditDeadline> deadline;
            // A zero-length deadline has run out by the time the turn comes, which the checks
            // expect as waited_too_long.
            if (tc.second == Second::too_late) deadline.emplace(std::chrono::milliseconds(0));
            try {
                outcomes[1] = cfg.edit(second_edit, noting("b", tc.second != Second::publisher_refuses)).outcome;
            } catch (const std::runtime_error&) {
                second_threw = true;
            }
        });
        ASSERT_TRUE(wait_until([&] { return cfg.edits_waiting() == 2; }));
        waiting.emplace_back([&] { outcomes[2] = cfg.edit(label_edit(kRecvD, "fourth"), noting("c")).outcome; });
        ASSERT_TRUE(wait_until([&] { return cfg.edits_waiting() == 3; }));
        // Blocking the path only now, after the first edit was saved, makes only the batched write
        // of the three waiting edits fail.
        if (tc.write_fails) fs::create_directories(path + ".tmp/inside");
        testing::internal::CaptureStderr();
        // Setting go unblocks the first publisher; its turn ends and the three waiting edits are
        // drafted and written together.
        go = true;
        first.join();
        for (std::thread& t : waiting) t.join();
        testing::internal::GetCapturedStderr();

        if (tc.write_fails) {
            // A failed batch write fails all three edits, publishes none and leaves the store and
            // the file as the first edit left them.
            for (Outcome o : outcomes) EXPECT_EQ(o, Outcome::unsaved);
            EXPECT_TRUE(published.empty());
            EXPECT_EQ(cfg.all_labels(), (std::map<std::string, std::string>{{kSendB, "first"}}));
            EXPECT_EQ(read_file(path), after_first);
            continue;
        }
        EXPECT_EQ(outcomes[0], Outcome::saved);
        EXPECT_EQ(outcomes[2], Outcome::saved);
        EXPECT_EQ(second_threw, tc.second == Second::throws);
        const bool second_held = tc.second == Second::labels;
        if (!second_threw) {
            // outcomes[1] is read only when no throw happened, since it is never set otherwise.
            EXPECT_EQ(outcomes[1], second_held                     ? Outcome::saved
                                   : tc.second == Second::too_late ? Outcome::waited_too_long
                                                                   : Outcome::refused);
        }
        std::map<std::string, std::string> labels{{kSendB, "first"}, {kSendC, "third"}, {kRecvD, "fourth"}};
        if (second_held) labels[kRecvA] = "second";
        EXPECT_EQ(cfg.all_labels(), labels);
        EXPECT_EQ(read_file(path), config_document_text(cfg.to_json())) << "the file holds what the store holds";
        // The second's publisher runs for a plain label and for publisher_refuses, which records
        // without holding. Refused, thrown and late drafts never reach publishing.
        const bool second_published = tc.second == Second::labels || tc.second == Second::publisher_refuses;
        const std::vector<std::string> in_order =
            second_published ? std::vector<std::string>{"a", "b", "c"} : std::vector<std::string>{"a", "c"};
        // Names are published in queue order, with b absent when its publisher never ran.
        EXPECT_EQ(published, in_order);
    }
}

// The file's text never grows past what a hub takes in whole (an import, a standby's fetch): the
// edit that would take it there is refused and changes nothing. A document already past it (an
// older hub wrote it) is held to the sections' bounds at load, which take it back within.
TEST(HubConfigFile, AnEditThatWouldGrowTheDocumentPastTheLimitIsRefused) {
    // A group whose inner chain holds `bytes` of text.
    auto group = [](const std::string& id, size_t bytes) {
        // A chain_group node whose inner note is `bytes` characters of 'x', so its size in the
        // document is set by `bytes`.
        EffectNode n = node_from({{"node_id", id}, {"type", "chain_group"}});
        n.chain_group.inner = {{"nodes", json::array()}, {"note", std::string(bytes, 'x')}};
        return n;
    };
    TempDir dir;
    const std::string path = dir.file("c.json");
    HubConfig cfg;
    ASSERT_TRUE(cfg.load(path));
    // Each group takes a quarter of the limit, so three groups take three quarters and fit. A
    // fourth brings the notes alone to the full limit, and the rest of the document pushes it
    // past.
    const size_t part = kMaxConfigDocumentBytes / 4;
    for (int i = 0; i < 3; ++i) cfg.put_floating_fx(group("g" + std::to_string(i), part));
    ASSERT_EQ(cfg.all_floating_fx().size(), 3u);
    const json served = cfg.to_json();
    const HubConfig::Commit refused = cfg.edit([&](HubConfig::Content& c) {
        c.put_floating_fx(group("g3", part));
        return HubConfig::Drafted::changed;
    });
    // The edit is refused before any write, and document_bytes reports the size the document would
    // have had.
    EXPECT_EQ(refused.outcome, HubConfig::Outcome::too_large);
    EXPECT_GT(refused.document_bytes, kMaxConfigDocumentBytes);
    EXPECT_EQ(cfg.to_json(), served);
    EXPECT_FALSE(cfg.save_failure()) << "the disk did not fail";
    // The file on disk stayed within the limit.
    EXPECT_LE(fs::file_size(path), kMaxConfigDocumentBytes);

    // Past the limit already (an older hub wrote it): the effects past their bound are left out
    // at load, which takes the document back within the limit, and the next edit is taken.
    json past = served;
    // A fourth copy of a group under a new id, written straight to disk, makes a document past the
    // limit.
    past["floating_fx"].push_back(served["floating_fx"][0]);
    past["floating_fx"].back()["node_id"] = "g3";
    write_file(path, config_document_text(past));
    HubConfig loaded;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(loaded.load(path));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(loaded.all_floating_fx().empty()) << "each group alone takes more of the file than the effects may";
    // Once load has taken the document back within bounds, an ordinary edit is saved and the file
    // again stays within the limit.
    EXPECT_EQ(loaded.edit([](HubConfig::Content& c) {
                  c.set_label(kSendB, "more");
                  return HubConfig::Drafted::changed;
              }).outcome,
              HubConfig::Outcome::saved);
    EXPECT_LE(fs::file_size(path), kMaxConfigDocumentBytes);
}

// An edit writes again only the sections it changed; each write still holds every section as the
// store holds it, changes held at once (names, addresses, a control surface's levels, a replica)
// and edits the file did not take included.
TEST(HubConfigFile, EachWriteHoldsEverySectionAsTheStoreHoldsIt) {
    TempDir dir;
    const std::string path = dir.file("c.json");
    HubConfig cfg;
    ASSERT_TRUE(cfg.load(path));
    struct Step {
        const char* name;
        std::function<void(HubConfig&)> change;
    };
    const Step steps[] = {
        {"a label", [](HubConfig& c) { c.set_label(kSendB, "Drums"); }},
        {"a name heard", [](HubConfig& c) { c.touch_last_known_name(kSendC, "Bass DI"); }},
        {"an address heard", [](HubConfig& c) { c.touch_sender_address(kSendB, {"10.0.0.2", 4464}); }},
        {"a route", [](HubConfig& c) { c.add_tap(kRecvA, kSendB, 1, 0); }},
        {"a receiver's name", [](HubConfig& c) { c.touch_receiver_name(kRecvA, "Wedge 1"); }},
        {"a fader", [](HubConfig& c) { c.set_level(kRecvA, kSendB, HubConfig::Level::gain, 0x2000); }},
        {"a position", [](HubConfig& c) { c.set_layout(kRecvA, 10, 20); }},
        {"a chain", [](HubConfig& c) { c.set_effect_chain(kRecvA, kSendB, chain_of({"e1", "e2"})); }},
        {"the chain's position", [](HubConfig& c) { c.set_layout("e1", 30, 40); }},
        {"the chain gone, its position with it", [](HubConfig& c) { c.remove_effect_chain(kRecvA, kSendB); }},
        {"a pool node", [](HubConfig& c) { c.put_floating_fx(gain_node("f1")); }},
        {"a binding", [](HubConfig& c) { c.put_midi_binding(binding("gain")); }},
        {"a port", [](HubConfig& c) { c.set_midi_port_activated("P", true); }},
        {"an ignore list", [](HubConfig& c) { c.set_midi_ignore_list("Through"); }},
        {"a profile", [](HubConfig& c) { c.put_record_profile({"show", "/rec", "take"}); }},
        {"a record node", [](HubConfig& c) { c.put_record_node({"r1", 1, 2, "Rec", "s", "/rec", {}}); }},
        {"the pinned leader", [](HubConfig& c) { c.set_preferred_leader(true); }},
        {"an edit the file refuses",
         [&](HubConfig& c) {
             fs::create_directories(path + ".tmp/inside");
             testing::internal::CaptureStderr();
             EXPECT_FALSE(c.set_label(kSendB, "refused"));
             testing::internal::GetCapturedStderr();
             fs::remove_all(path + ".tmp");
         }},
        {"an import",
         [](HubConfig& c) {
             json document = c.to_json();
             document["labels"] = {{kSendC, "Keys"}};
             EXPECT_TRUE(c.from_json(document));
         }},
        {"a label taken away", [](HubConfig& c) { c.set_label(kSendC, ""); }},
        {"a leader's replica", [](HubConfig& c) {
             json document = c.to_json();
             document["labels"] = {{kSendB, "Leader's"}};
             EXPECT_TRUE(c.apply_leader_replica(document, {"leader", 7}, false));
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(cfg);
        // Some changes are held at once and written by the next save; an edit of the labels writes too.
        ASSERT_TRUE(cfg.save());
        const json held = cfg.to_json();
        json file = json::parse(read_file(path));
        // The file's text must be the canonical text of its own parse, the form a whole-document
        // write produces.
        EXPECT_EQ(read_file(path), config_document_text(file)) << "written as the whole document is";
        // The file may carry replica_of, which the store's document does not show. Erasing it,
        // which does nothing where it is absent, lets the rest be compared member for member.
        file.erase("replica_of");
        EXPECT_EQ(file, held);
        // Each step ends with a label edit named after the step, and that write too must carry
        // every section as the store holds it.
        ASSERT_TRUE(cfg.set_label(kRecvD, step.name));
        EXPECT_EQ(read_file(path), config_document_text(cfg.to_json()));
    }
}

TEST(HubConfigFile, ConcurrentChangesAndSavesEndWithTheFinalState) {
    TempDir dir;
    HubConfig cfg;
    ASSERT_TRUE(cfg.load(dir.file("c.json")));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&cfg, t] {
            for (int i = 0; i < 15; ++i) {
                // Each thread edits its own label with text that grows by 50 characters a round,
                // to 700 at i=14. Writes therefore differ in size, and a late write of an earlier
                // state would be visible.
                cfg.set_label("t" + std::to_string(t), std::to_string(i) + std::string(static_cast<size_t>(i * 50), 'x'));
                cfg.save();
            }
        });
    for (auto& th : threads) th.join();
    // After all threads end, the file must be the canonical text of the final store, so no earlier
    // save can have landed last.
    EXPECT_EQ(read_file(dir.file("c.json")), config_document_text(cfg.to_json()));
}

// A save that failed is held, with since when and why, until a save writes all that the store
// holds; a file the store must not write holds it from the load on, and no try is made.
TEST(HubConfigFile, ASaveFailureIsHeldUntilTheStoreIsOnDisk) {
    TempDir dir;
    const std::string path = dir.file("kestrune_hub.json");
    HubConfig cfg;
    ASSERT_TRUE(cfg.load(path));
    EXPECT_FALSE(cfg.save_failure());
    fs::create_directories(path + ".tmp/inside");
    cfg.set_level(kRecvA, "", HubConfig::Level::mute, 1);  // a control surface's, held at once
    testing::internal::CaptureStderr();
    const auto before = std::time(nullptr);
    // While the path is blocked, all three calls fail.
    EXPECT_FALSE(cfg.save());
    EXPECT_FALSE(cfg.save_if_failed());
    EXPECT_FALSE(cfg.save());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "said once while it lasts: " << err;
    const auto failure = cfg.save_failure();
    ASSERT_TRUE(failure);
    // since must lie between the moment before the failing saves and now.
    EXPECT_GE(failure->since, before);
    EXPECT_LE(failure->since, std::time(nullptr));
    EXPECT_EQ(failure->why.rfind("save failed: cannot remove stale " + path + ".tmp", 0), 0u) << failure->why;

    fs::remove_all(path + ".tmp");
    testing::internal::CaptureStderr();
    // save_if_failed writes everything the store holds, which clears the held failure.
    EXPECT_TRUE(cfg.save_if_failed());
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(cfg.save_failure());
    EXPECT_EQ(read_file(path), config_document_text(cfg.to_json()));

    const std::string blocked_path = dir.file("blocked.json");
    fs::create_directories(blocked_path + "/keep");
    HubConfig blocked;
    testing::internal::CaptureStderr();
    ASSERT_FALSE(blocked.load(blocked_path)) << "a folder in the file's place can not be read";
    ASSERT_TRUE(blocked.save_failure()) << "from the load on";
    EXPECT_EQ(blocked.save_failure()->why.rfind("not saving " + blocked_path + ": ", 0), 0u);
    // No write is tried for a file the store must not write: the call returns false and the folder
    // stays.
    EXPECT_FALSE(blocked.save_if_failed());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_directory(blocked_path + "/keep"));
}

// A file with an entry the store leaves out is copied once, however often it is loaded before a
// save writes it without that entry.
TEST(HubConfigFile, AFileWithSkippedEntriesIsCopiedOnce) {
    TempDir dir;
    const std::string path = dir.file("kestrune_hub.json");
    // A valid document whose one layout entry is left out by the store at load, so the layout
    // comes back empty.
    write_file(path, R"({"version": 1, "routes": [], "layout": {"gone-node": {"x": 1, "y": 2}}})");
    // Three loads in a row, none of them followed by a save that would rewrite the file without
    // the entry.
    for (int start = 0; start < 3; ++start) {
        HubConfig cfg;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(cfg.load(path));
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(cfg.all_layout().empty());
    }
    std::vector<std::string> names = names_in(dir.path());
    // Sorting puts the config file before its longer ".broken-" copy, and exactly one copy exists
    // despite three loads.
    ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
    EXPECT_EQ(names[0], "kestrune_hub.json");
    EXPECT_EQ(names[1].rfind("kestrune_hub.json.broken-", 0), 0u) << names[1];
}

}  // namespace
}  // namespace ks::test
