// An edit answered as done is on disk and can come back: a hub whose file cannot be written
// refuses edits and says since when, and whatever configuration it serves or keeps beside its
// file goes back in through PUT /api/config, however large the store has grown.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/hub/api/fixture/api_hub.h"
#include "tests/support/read_only_folder.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

std::string node_uuid(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "1abe1000-0000-4000-8000-%012d", i);
    return text;
}

// The tag a GET names its document by.
std::string etag_of(const ApiReply& reply) {
    std::smatch m;
    return std::regex_search(reply.raw.head, m, std::regex("\r\nETag: (\"[0-9]+\")")) ? m[1].str() : std::string();
}

std::string label_body(const std::string& uuid, const std::string& name) {
    return json{{"uuid", uuid}, {"name", name}}.dump();
}

// A read-only configuration folder: the first edit that meets it is answered 500 and is not made,
// and the status says since when the hub cannot save; every later edit is refused alike, until
// the folder is writable again. Nothing refused is written then.
TEST(KeptOnDisk, EditsAreRefusedWhileTheFolderIsReadOnly) {
    const bool private_mounts = use_private_mounts();  // before the hub's threads start
    ApiHub hub;
    ASSERT_EQ(hub.post("/api/label", label_body(node_uuid(1), "saved")).status, 200);
    EXPECT_FALSE(hub.status()["hub"].contains("save_failed"));
    ReadOnlyFolder locked(hub.dir.path());
    if (!locked.ok()) GTEST_SKIP() << locked.why() << (private_mounts ? "" : " (no private mounts)");

    const ApiReply first = hub.post("/api/label", label_body(node_uuid(2), "met the failure"));
    EXPECT_EQ(first.status, 500);
    EXPECT_EQ(first.body, R"({"error":"failed to write config to disk"})");
    EXPECT_EQ(hub.config.label(node_uuid(2)), "") << "a refused edit is not made";
    const json failed = hub.status()["hub"]["save_failed"];
    ASSERT_TRUE(failed.is_object()) << hub.status()["hub"].dump();
    EXPECT_NE(failed["error"].get<std::string>().find("Read-only file system"), std::string::npos) << failed;
    const int64_t since = failed["since"].get<int64_t>();
    EXPECT_LE(std::abs(since - static_cast<int64_t>(std::time(nullptr))), 60);

    const ApiReply later = hub.post("/api/label", label_body(node_uuid(3), "refused"));
    EXPECT_EQ(later.status, 500);
    EXPECT_EQ(hub.config.label(node_uuid(3)), "") << "a refused edit changes nothing";
    EXPECT_EQ(hub.status()["hub"]["save_failed"]["since"], since) << "since the first failure";

    // Writable again: the next edit is written, and nothing refused.
    locked.release();
    ASSERT_EQ(hub.post("/api/label", label_body(node_uuid(4), "saved again")).status, 200);
    EXPECT_FALSE(hub.status()["hub"].contains("save_failed"));
    HubConfig reloaded;
    ASSERT_TRUE(reloaded.load(hub.config_path()));
    EXPECT_EQ(reloaded.to_json(), hub.config.to_json());
    EXPECT_EQ(reloaded.label(node_uuid(2)), "");
    EXPECT_EQ(reloaded.label(node_uuid(4)), "saved again");
}

// The largest document the store holds: 1000 labels of 60 bytes and a position for every node
// card the layout keeps (about 170 KB) is read and written back with its tag, and the copy a hub
// keeps beside its file when it gives way, indented as the file is, imports. Other routes keep
// their own bound.
TEST(KeptOnDisk, ALargeConfigurationGoesBackWhole) {
    ApiHub hub;
    // One edit: each of its own would write the file again.
    const HubConfig::Commit filled = hub.config.edit([](HubConfig::Content& c) {
        for (int i = 0; i < 1000; ++i) c.set_label(node_uuid(i), std::string(56, 'L') + std::to_string(1000 + i));
        for (int i = 0; i < static_cast<int>(HubConfig::kMaxLayoutPositions); ++i)
            c.set_layout(node_uuid(i), 12345.5 + i, -23456.25 - i);
        return HubConfig::Drafted::changed;
    });
    ASSERT_EQ(filled.outcome, HubConfig::Outcome::saved);
    ASSERT_EQ(hub.config.all_labels().size(), 1000u);
    ASSERT_EQ(hub.config.all_layout().size(), HubConfig::kMaxLayoutPositions);

    const ApiReply got = hub.get("/api/config");
    ASSERT_EQ(got.status, 200);
    EXPECT_GT(got.body.size(), 150u * 1024);
    const std::string etag = etag_of(got);
    ASSERT_FALSE(etag.empty());
    const ApiReply put = hub.request("PUT", "/api/config", got.body, "If-Match: " + etag + "\r\n");
    EXPECT_EQ(put.status, 200) << put.body.substr(0, 200);

    // The copy a hub keeps of the configuration it led with when it gives way to another leader.
    const std::string other = hub.dir.file("other.json");
    HubConfig gave_way;
    ASSERT_TRUE(gave_way.load(other));
    ASSERT_TRUE(gave_way.from_json(json::parse(got.body)));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(gave_way.apply_leader_replica(json{{"version", 1}, {"routes", json::array()}}, {"leader", 1}, true));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(gave_way.last_set_aside());
    const std::string copy = gave_way.last_set_aside()->file;
    const ApiReply imported = hub.request("PUT", "/api/config", read_file(copy));
    EXPECT_EQ(imported.status, 200) << "the copy is " << read_file(copy).size() << " bytes: " << imported.body;

    const ApiReply label = hub.post("/api/label", label_body(node_uuid(1), std::string(70 * 1024, 'x')));
    EXPECT_EQ(label.status, 413);
}

// The configuration a hub kept aside as it gave way is served whole to be imported on the leader
// (from either hub's page), and named in the status with what it holds that the leader lacks until
// the operator dismisses that copy by its time; the file stays.
TEST(KeptOnDisk, TheCopyKeptAsideIsServedUntilDismissed) {
    ApiHub hub;
    EXPECT_EQ(hub.get("/api/set_aside").status, 404);
    ASSERT_EQ(hub.post("/api/label", label_body(node_uuid(1), "made here")).status, 200);
    ASSERT_EQ(hub.post("/api/label", label_body(node_uuid(2), "made on both")).status, 200);
    const json held = json::parse(hub.get("/api/config").body);
    const json leaders = {{"version", 1}, {"routes", json::array()}, {"labels", {{node_uuid(2), "made on both"}}}};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(hub.config.apply_leader_replica(leaders, {"0e0e0e0e-0000-4000-8000-0000000000ee", 7}, true));
    testing::internal::GetCapturedStderr();

    const json kept = hub.status()["hub"]["ha"]["gave_way"];
    EXPECT_EQ(kept["holds"], json({{"labels", 1}})) << kept;
    EXPECT_EQ(kept["leader"], "0e0e0e0e-0000-4000-8000-0000000000ee");
    const ApiReply copy = hub.get("/api/set_aside");
    ASSERT_EQ(copy.status, 200) << copy.body;
    EXPECT_EQ(copy.content_type, "application/json");
    EXPECT_EQ(json::parse(copy.body)["labels"], held["labels"]);
    EXPECT_EQ(hub.request("PUT", "/api/config", copy.body).status, 200) << "it goes back in";

    const int64_t at = kept.value("at", int64_t{0});
    EXPECT_EQ(hub.request("DELETE", "/api/set_aside", "{}").status, 400);
    EXPECT_EQ(hub.request("DELETE", "/api/set_aside", json{{"at", at - 1}}.dump()).status, 409);
    const ApiReply dismissed = hub.request("DELETE", "/api/set_aside", json{{"at", at}}.dump());
    EXPECT_EQ(dismissed.status, 200) << dismissed.body;
    EXPECT_EQ(json::parse(dismissed.body)["dismissed"], kept["file"]);
    EXPECT_FALSE(hub.status()["hub"]["ha"].contains("gave_way"));
    EXPECT_EQ(hub.get("/api/set_aside").status, 404);
    EXPECT_EQ(hub.request("DELETE", "/api/set_aside", json{{"at", at}}.dump()).status, 404);
    EXPECT_TRUE(std::filesystem::exists(kept.value("file", ""))) << "the file stays";
}

}  // namespace
}  // namespace ks::test
