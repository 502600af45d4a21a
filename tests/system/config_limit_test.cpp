// Two hubs on loopback. A show file is imported on the leader, then the configuration grows
// through ordinary edits, effect groups put on the canvas (each request under the 64 KiB a route
// takes, some 30 times that in the file, which indents each number of a noise profile on a line of
// its own), until the leader refuses one because the effects would take more of the file than the
// store keeps of them. What the leader serves then still goes back by PUT with its ETag, a standby
// that joins takes it and follows (a label answered 200 after that reaches it), and once the leader
// is killed the standby leads with that label.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/system/loopback_hub.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kLeaderUuid = "0b0b0000-0000-4000-8000-000000000074";
const std::string kStandbyUuid = "0b0b0000-0000-4000-8000-000000000174";
const std::string kLabelled = "1abe1000-0000-4000-8000-000000000074";
constexpr uint16_t kLeaderPort = 4465;
constexpr uint16_t kStandbyPort = 4475;
constexpr size_t kLimit = 16u << 20;  // what PUT /api/config and a standby's fetch take
constexpr size_t kProfile = 16000;    // a group's noise profile: some 32 KiB of request, 0.4 MiB in the file
constexpr size_t kImported = 8;       // groups of the show file: some 3 MiB in the file

using Reply = ks::test::HubAnswer;
using ks::test::patient_hub_call;
using ks::test::hub_config;
using ks::test::hub_role;

// A group of effect nodes, as a page puts one on the canvas from a preset: a noise removal with
// its profile, deep in the group, where the file indents its numbers most.
json group(size_t n) {
    const json nodes = json::array({{{"node_id", "denoise"},
                                     {"type", "noise_removal"},
                                     {"profile", json(std::vector<int>(kProfile, 1))},
                                     {"bypassed", false},
                                     {"pos_x", 0.0},
                                     {"pos_y", 0.0}}});
    return {{"node_id", "group-" + std::to_string(n)},
            {"type", "chain_group"},
            {"name", "Vocal " + std::to_string(n)},
            {"inner", {{"nodes", nodes}}}};
}

std::string group_added(size_t n) { return json{{"action", "add"}, {"node", group(n)}}.dump(); }

size_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// `look` at most every 200 ms: each look at a hub that holds this much costs it a whole answer.
std::function<bool()> now_and_then(std::function<bool()> look) {
    auto next = std::make_shared<std::chrono::steady_clock::time_point>();
    return [look = std::move(look), next] {
        const auto now = std::chrono::steady_clock::now();
        if (now < *next) return false;
        *next = now + 200ms;
        return look();
    };
}

TEST(ConfigLimit, AConfigurationGrownToTheLimitStillGoesEverywhere) {
    ks::test::LoopbackHub leader(kLeaderPort, kLeaderUuid, {kStandbyPort});
    ks::test::LoopbackHub standby(kStandbyPort, kStandbyUuid, {kLeaderPort});
    ASSERT_NO_FATAL_FAILURE(leader.start());
    ASSERT_TRUE(ks::wait_until([&] { return hub_role(leader) == "leader"; }, 60s)) << leader.err();

    // A show file that holds most of what a hub takes, as an operator brings one along; then
    // ordinary edits, each far less than the limit, until the first one refused.
    json show = {{"version", 1}, {"routes", json::array()}, {"floating_fx", json::array()}};
    for (size_t n = 0; n < kImported; ++n) show["floating_fx"].push_back(group(n));
    const Reply imported = patient_hub_call(leader.http_port(), "PUT", "/api/config", show.dump());
    ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 200);
    const size_t request_bytes = group_added(0).size();
    ASSERT_LT(request_bytes, 64u << 10);
    const size_t most_edits = kImported + kLimit / request_bytes;  // far more than the effects take
    Reply refused;
    size_t edits = kImported;  // the groups held
    for (; edits < most_edits; ++edits) {
        Reply r = patient_hub_call(leader.http_port(), "POST", "/api/floating_fx", group_added(edits));
        // A hub held up by a busy machine takes no edit until it has heard the other hub again: it
        // answers 503 with Retry-After: 1 and makes nothing, and the edit is sent again after that
        // second, as a client does.
        for (int tries = 0; r.status == 503 && tries < 30; ++tries) {
            std::this_thread::sleep_for(1s);
            r = patient_hub_call(leader.http_port(), "POST", "/api/floating_fx", group_added(edits));
        }
        if (r.status == 413) {
            refused = r;
            break;
        }
        ASSERT_EQ(r.status, 200) << "edit " << edits << ": " << r.body;
        // The file, and every copy kept of it, must go back in by an import.
        ASSERT_LE(file_size(leader.config_path()), kLimit) << "edit " << edits << " took the file past the limit";
    }
    ASSERT_EQ(refused.status, 413) << "no edit refused up to " << edits << " groups; the file holds "
                                   << file_size(leader.config_path()) << " bytes";
    EXPECT_NE(refused.body.find("effect chains and nodes take at most 4194304 bytes"), std::string::npos)
        << "the answer names the bound: " << refused.body;
    EXPECT_GT(file_size(leader.config_path()), 3u << 20) << "megabytes, more than a datagram carries";

    // What the leader serves goes back whole, with its tag: the refused edit, asked again, is
    // refused again and moved the generation no further.
    const Reply served = patient_hub_call(leader.http_port(), "GET", "/api/config");
    EXPECT_EQ(served.body.find("\"group-" + std::to_string(edits) + "\""), std::string::npos);
    EXPECT_EQ(patient_hub_call(leader.http_port(), "POST", "/api/floating_fx", group_added(edits)).status, 413);
    const Reply put = patient_hub_call(leader.http_port(), "PUT", "/api/config", served.body, "If-Match: " + served.etag + "\r\n");
    EXPECT_EQ(put.status, 200) << put.body.substr(0, 200);

    // A standby takes it and follows: an edit answered 200 after that reaches it, and it leads
    // with it once the leader is killed.
    ASSERT_NO_FATAL_FAILURE(standby.start());
    ASSERT_TRUE(ks::wait_until(now_and_then([&] { return hub_role(standby) == "standby"; }), 60s)) << standby.err();
    const Reply label = patient_hub_call(leader.http_port(), "POST", "/api/label",
                             json{{"uuid", kLabelled}, {"name", "after the limit"}}.dump());
    ASSERT_EQ(label.status, 200) << label.body;
    auto has_label = [&](const ks::test::LoopbackHub& hub) {
        const json doc = hub_config(hub);
        return doc.is_object() && doc.contains("labels") && doc["labels"].value(kLabelled, "") == "after the limit";
    };
    EXPECT_TRUE(ks::wait_until(now_and_then([&] { return has_label(standby); }), 60s)) << standby.err();
    leader.end(SIGKILL);
    ASSERT_TRUE(ks::wait_until(now_and_then([&] { return hub_role(standby) == "leader"; }), 60s)) << standby.err();
    const json led = hub_config(standby);
    EXPECT_EQ(led["labels"].value(kLabelled, ""), "after the limit");
    EXPECT_EQ(led["floating_fx"].size(), edits) << "every group answered 200";
    standby.end(SIGTERM);
}

}  // namespace
