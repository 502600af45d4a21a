// A real hub with its default folder (no --config) and a real sender, killed and started again with
// their "config" folder read-only (a read-only bind mount in a mount namespace of the test's own),
// as a disk remounted read-only after an error leaves it: both keep the identities that folder
// holds and the hub the routes and labels it holds; an edit is not answered as done; nothing is
// written beside the programs or in the user's folder instead; and once the folder is writable
// again and the hub restarts, everything answered 200 is there.
#include <gtest/gtest.h>

#include <dirent.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/read_only_folder.h"
#include "tests/support/temp_dir.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::test::Process;

constexpr uint16_t kHttpPort = 4466;
const std::string kReceiver = "2ece1e00-0000-4000-8000-00000000f074";  // named by the route only

int status_of(const ks::test::RawReply& reply) {
    const size_t space = reply.status_line.find(' ');
    return space == std::string::npos ? 0 : std::atoi(reply.status_line.c_str() + space + 1);
}

int post(const std::string& path, const json& body) {
    return status_of(ks::test::exchange(kHttpPort, ks::test::request("POST", path, body.dump())));
}

json get(const std::string& path) {
    return json::parse(ks::test::exchange(kHttpPort, ks::test::request("GET", path)).body, nullptr, false);
}

// The names in a folder, "." and ".." aside.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

// A hub and a sender started from one program folder as an operator starts them: the hub with no
// --config, the sender on both test-tone inputs, each keeping its files in "bin/config".
class Programs {
public:
    explicit Programs(const ks::test::TempDir& dir)
        : dir_(dir), folder_(dir), hub_program_(folder_.program("ks_hub")),
          sender_program_(folder_.program("ks_sender")) {}

    std::string config_folder() const { return dir_.file("bin/config"); }

    // The identity files of the folder: name and content.
    std::map<std::string, std::string> identities() const {
        std::map<std::string, std::string> files;
        for (const std::string& name : names_in(config_folder()))
            if (name.rfind("kestrune_id", 0) == 0) files[name] = ks::test::read_file(config_folder() + "/" + name);
        return files;
    }

    void start_hub() {
        hub_ = std::make_unique<Process>(
            std::vector<std::string>{hub_program_, "--udp-port", "4465", "--http-port", std::to_string(kHttpPort)},
            ks::test::on_virtual_devices(dir_));
        ASSERT_TRUE(hub_->wait_for_text("Hub running.")) << hub_->out() << hub_->err();
        ASSERT_TRUE(ks::test::wait_until([] { return ks::test::hub_leads(kHttpPort); }, 60s)) << hub_->err();
    }

    void start_sender() {
        sender_ = std::make_unique<Process>(std::vector<std::string>{sender_program_, "--hub", "127.0.0.1:4465"},
                                            ks::test::on_virtual_devices(dir_));
        sender_->close_stdin();
    }

    // Waits until the hub lists every UUID of `uuids` (the sender's inputs).
    bool hub_lists_all(const std::vector<std::string>& uuids) const {
        return ks::test::wait_until([&] {
            for (const std::string& uuid : uuids)
                if (!ks::test::hub_lists(uuid, kHttpPort)) return false;
            return true;
        }, 60s);
    }

    void kill_both() {
        for (Process* p : {hub_.get(), sender_.get()}) {
            if (p == nullptr) continue;
            p->send_signal(SIGKILL);
            p->wait(60s);
        }
    }

    const Process& hub() const { return *hub_; }
    const Process& sender() const { return *sender_; }

private:
    const ks::test::TempDir& dir_;
    ks::test::ProgramFolder folder_;
    std::string hub_program_, sender_program_;
    std::unique_ptr<Process> hub_, sender_;
};

// True once every identity file is written whole ("<uuid>\n<host>\n"): a program creates the file
// before it writes it.
bool all_written(const std::map<std::string, std::string>& identities) {
    for (const auto& [name, text] : identities)
        if (text.size() < 38 || text[36] != '\n' || text.back() != '\n') return false;
    return true;
}

// The UUIDs the sender's inputs report with: the identity files of its devices.
std::vector<std::string> input_uuids(const std::map<std::string, std::string>& identities) {
    std::vector<std::string> uuids;
    for (const auto& [name, text] : identities)
        if (name.rfind("kestrune_id_sender.dev.", 0) == 0) uuids.push_back(text.substr(0, 36));
    return uuids;
}

TEST(ReadOnlyConfig, NodesKeepTheirFolderIdentitiesAndConfiguration) {
    if (!ks::test::use_private_mounts()) GTEST_SKIP() << "no private mounts";  // before the programs start
    ks::test::TempDir dir;
    Programs programs(dir);

    // First run: the programs make their identities, and the hub takes a label and a route.
    ASSERT_NO_FATAL_FAILURE(programs.start_hub());
    programs.start_sender();
    std::map<std::string, std::string> identities;
    ASSERT_TRUE(ks::wait_until([&] {
        identities = programs.identities();
        return input_uuids(identities).size() == 2 && identities.count("kestrune_id_sender") == 1 &&
               identities.count("kestrune_id_hub") == 1 && all_written(identities);
    }, 60s)) << programs.sender().err();
    const std::vector<std::string> inputs = input_uuids(identities);
    ASSERT_TRUE(programs.hub_lists_all(inputs)) << programs.sender().err();
    // Every label answered 200, by node: each must be there at the end.
    std::map<std::string, std::string> labelled;
    ASSERT_EQ(post("/api/label", {{"uuid", inputs[0]}, {"name", "Stage left"}}), 200);
    labelled[inputs[0]] = "Stage left";
    ASSERT_EQ(post("/api/select_channel", {{"receiver_uuid", kReceiver}, {"sender_uuid", inputs[0]}, {"channel", 1}}),
              200);
    json answered = get("/api/config");
    ASSERT_EQ(answered["routes"].size(), 1u) << answered.dump();
    programs.kill_both();
    const std::set<std::string> program_folder = names_in(dir.file("bin"));

    // Second run, the folder read-only.
    {
        ks::test::ReadOnlyFolder locked(programs.config_folder());
        if (!locked.ok()) GTEST_SKIP() << locked.why();
        ASSERT_NO_FATAL_FAILURE(programs.start_hub());
        programs.start_sender();
        EXPECT_EQ(get("/api/status")["hub"].value("uuid", ""), identities["kestrune_id_hub"].substr(0, 36))
            << programs.hub().out();
        EXPECT_TRUE(programs.hub_lists_all(inputs)) << "the sender's inputs keep their UUIDs\n"
                                                    << programs.sender().out() << programs.sender().err();
        EXPECT_TRUE(programs.sender().wait_for_text(identities["kestrune_id_sender"].substr(0, 36)))
            << programs.sender().out();
        // The identity a read-only file holds is still locked against a second copy.
        Process second({dir.file("bin/ks_hub"), "--udp-port", "4475", "--http-port", "4476"},
                       ks::test::on_virtual_devices(dir));
        EXPECT_EQ(second.wait(60s), std::optional<int>(1)) << second.out() << second.err();
        EXPECT_NE(second.err().find("already held"), std::string::npos) << second.err();
        json served = get("/api/config");
        EXPECT_EQ(served["routes"], answered["routes"]);
        EXPECT_EQ(served["labels"], answered["labels"]);

        const int refused = post("/api/label", {{"uuid", inputs[1]}, {"name", "While read-only"}});
        EXPECT_NE(refused, 200);
        if (refused == 200) labelled[inputs[1]] = "While read-only";
        const json status = get("/api/status")["hub"];
        EXPECT_TRUE(status.contains("save_failed")) << status.dump();
        EXPECT_NE(status.value("config_folder_notice", "").find(programs.config_folder()), std::string::npos)
            << status.dump();
        EXPECT_NE(programs.hub().err().find(programs.config_folder() + "/ can not be written"), std::string::npos)
            << programs.hub().err();
        EXPECT_NE(programs.sender().err().find(programs.config_folder() + "/ can not be written"), std::string::npos)
            << programs.sender().err();
        programs.kill_both();
    }
    EXPECT_EQ(names_in(dir.file("bin")), program_folder) << "nothing was written beside the programs";
    EXPECT_FALSE(ks::test::file_exists(dir.file(".config"))) << "nor in the user's folder";
    EXPECT_EQ(programs.identities(), identities);

    // Writable again: what was answered 200 is there, under the same identities.
    ASSERT_NO_FATAL_FAILURE(programs.start_hub());
    programs.start_sender();
    EXPECT_EQ(get("/api/status")["hub"].value("uuid", ""), identities["kestrune_id_hub"].substr(0, 36));
    EXPECT_TRUE(programs.hub_lists_all(inputs)) << programs.sender().err();
    json restarted = get("/api/config");
    EXPECT_EQ(restarted["routes"], answered["routes"]);
    for (const auto& [uuid, name] : labelled)
        EXPECT_EQ(restarted.value("labels", json::object()).value(uuid, ""), name) << uuid << " was answered 200: " << restarted.dump();
    programs.kill_both();
    EXPECT_EQ(programs.identities(), identities);
}

}  // namespace
