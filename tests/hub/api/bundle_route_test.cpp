// The backup bundle: the files of the configuration folder, their bytes in Base64 (checked with
// the system's own base64), the configuration, and the download header.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "hub/hub_options.h"
#include "tests/hub/api/fixture/api_hub.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

// Encodes the file with the system's base64 (-w0 keeps it on one line) through a shell redirect
// into b64.txt in the same folder, and returns that text. A nonzero exit fails the test, but
// whatever the file holds is still returned. Both paths go inside single quotes, so they must
// contain none.
std::string system_base64(const TempDir& dir, const std::string& file) {
    const std::string out = dir.file("b64.txt");
    const std::string command = "base64 -w0 '" + file + "' > '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_file(out);
}

class Bundle : public testing::Test {
protected:
    // Checks the reply's head before parsing: status 200, the JSON type, and the attachment header
    // naming the hub's file. Then rfind at position 0 works as a starts-with test, so the body
    // must open with the export marker as its first member, at two-space indentation.
    json bundle() {
        const ApiReply r = hub_.get("/api/export_bundle");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_TRUE(r.raw.has_line("Content-Disposition: attachment; filename=\"kestrune_hub.bundle.testhub.json\""))
            << r.raw.head;
        EXPECT_EQ(r.body.rfind("{\n  \"_kestrune_export\": \"bundle\",\n", 0), 0u) << r.body.substr(0, 80);
        return json::parse(r.body);
    }

    ApiHub hub_;
};

TEST_F(Bundle, HoldsTheIdentityFilesByNameAndTheConfigurationFile) {
    write_file(hub_.dir.file("kestrune_id_sender"), "A");  // one byte
    write_file(hub_.dir.file("kestrune_id_hub"), std::string(ApiHub::kHubUuid) + "\nhost\n");
    write_file(hub_.dir.file("kestrune_id"), "xy");
    write_file(hub_.dir.file("kestrune_id_empty"), "");
    std::filesystem::create_directory(hub_.dir.file("kestrune_id_folder"));
    write_file(hub_.dir.file("other.txt"), "not taken");

    // Before the first save: the configuration in memory, no file entry for it.
    json b = bundle();
    // Only three entries: the empty file, the folder and other.txt are not taken. The rest come in
    // order of path, so kestrune_id comes before kestrune_id_hub.
    ASSERT_EQ(b["files"].size(), 3u);
    EXPECT_EQ(b["files"][0], json::parse(R"({"base64":"eHk=","bytes":2,"path":"config/kestrune_id"})"));
    EXPECT_EQ(b["files"][1]["path"], "config/kestrune_id_hub");
    EXPECT_EQ(b["files"][1]["base64"], system_base64(hub_.dir, hub_.dir.file("kestrune_id_hub")));
    EXPECT_EQ(b["files"][2], json::parse(R"({"base64":"QQ==","bytes":1,"path":"config/kestrune_id_sender"})"));
    EXPECT_EQ(b["config"], hub_.config.to_json());

    hub_.config.set_label("0a0a0a0a-0000-4000-8000-000000000001", "Desk");
    ASSERT_TRUE(hub_.config.save());
    b = bundle();
    // Once saved, the configuration file joins as a fourth entry after the identity files, with
    // its size and bytes read from disk.
    ASSERT_EQ(b["files"].size(), 4u);
    EXPECT_EQ(b["files"][3]["path"], "config/kestrune_hub.json");
    EXPECT_EQ(b["files"][3]["bytes"], std::filesystem::file_size(hub_.config_path()));
    EXPECT_EQ(b["files"][3]["base64"], system_base64(hub_.dir, hub_.config_path()));
    EXPECT_EQ(b["config"]["labels"]["0a0a0a0a-0000-4000-8000-000000000001"], "Desk");

    EXPECT_EQ(b["_kestrune_export"], "bundle");
    EXPECT_EQ(b["bundle_version"], 1);
    EXPECT_EQ(b["host"], ApiHub::kHost);
    EXPECT_EQ(b["hub_uuid"], ApiHub::kHubUuid);
    EXPECT_EQ(b["version"], kHubVersion);
    EXPECT_NE(b["warning"].get<std::string>().find("Restore on the ORIGINAL machine only"), std::string::npos);
    EXPECT_TRUE(std::regex_match(b["exported_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // The export answers GET only.
    EXPECT_EQ(hub_.request("POST", "/api/export_bundle").status, 405);
}

TEST_F(Bundle, AStandbyAnswersWithItsOwnFiles) {
    write_file(hub_.dir.file("kestrune_id_hub"), "id");
    hub_.make_standby();
    const json b = bundle();
    // A standby's bundle holds its own folder's file: "id" is encoded as aWQ=.
    ASSERT_EQ(b["files"].size(), 1u);
    EXPECT_EQ(b["files"][0]["base64"], "aWQ=");
}

}  // namespace
}  // namespace ks::test
