// "/api/export_bundle": one JSON document that backs up the hub's machine, the configuration and
// the persistent files of the configuration folder (every program's identity file and the
// configuration file), each file's bytes in Base64. It belongs to the machine it came from: the
// identity files restored elsewhere would make two machines report with the same UUIDs.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "hub/api/api_conventions.h"
#include "hub/api/route_handlers.h"
#include "hub/hub_config.h"
#include "hub/hub_options.h"

namespace ks {

namespace {

using json = nlohmann::json;

const char* const kBundleWarning =
    "Contains per-device identity files. Restore on the ORIGINAL machine only \u2014 running this bundle on a "
    "different host AS-IS will cause UUID collisions with whatever's still using the original identities.";

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// The whole content of a regular file; empty when it is anything else or cannot be read (a FIFO
// or a device under that name would block or never end).
std::string read_regular_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The identity files ("kestrune_id*") of the folder, by name.
std::vector<std::string> identity_file_names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("kestrune_id", 0) == 0 && !it->is_directory(ec)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void add_file(json& files, const std::string& folder, const std::string& name) {
    const std::string content = read_regular_file(folder + name);
    if (content.empty()) return;
    files.push_back({{"base64", base64(content)}, {"bytes", content.size()}, {"path", "config/" + name}});
}

// Room for a bundle's text, before it is written: it holds the configuration (written one level
// deeper than in its file, at most twice the file's size) and each file's bytes in Base64 (a third
// more than the file). The document it is written from is one at a time (see the handler).
uint64_t bundle_room(const std::string& config_path, const std::string& folder) {
    auto size_of = [](const std::string& path) -> uint64_t {
        std::error_code unknown;
        const uintmax_t size = std::filesystem::file_size(path, unknown);
        return unknown ? 0 : size;
    };
    uint64_t files = size_of(folder + "kestrune_hub.json");
    for (const std::string& name : identity_file_names(folder)) files += size_of(folder + name);
    return 2 * size_of(config_path) + files * 4 / 3 + (64 << 10);
}

std::string utc_now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

HttpHandler make_export_bundle_handler(const std::string& host, const std::string& hub_uuid, const HubConfig& config,
                                       std::string config_dir) {
    if (!config_dir.empty() && config_dir.back() != '/') config_dir += '/';
    // One bundle is written at a time: each holds the whole configuration as a document, some
    // times its text, besides the files.
    auto writing = std::make_shared<std::mutex>();
    return [host, hub_uuid, &config, config_dir, writing](const HttpRequest& req) {
        std::unique_lock<std::mutex> one_at_a_time(*writing, std::try_to_lock);
        if (!one_at_a_time.owns_lock()) {
            return busy_answer("the hub is writing a backup for another request; try again");
        }
        if (auto refusal = room_refusal(req, bundle_room(config.path(), config_dir), "backup too large to send"))
            return *refusal;
        json bundle = {{"_kestrune_export", "bundle"},
                       {"bundle_version", 1},
                       {"exported_at", utc_now_text()},
                       {"host", host},
                       {"hub_uuid", hub_uuid},
                       {"version", kHubVersion},
                       {"warning", kBundleWarning}};
        try {
            bundle["config"] = config.to_json();
        } catch (const std::exception&) {
            bundle["config"] = nullptr;
        }
        json files = json::array();
        for (const std::string& name : identity_file_names(config_dir)) add_file(files, config_dir, name);
        add_file(files, config_dir, "kestrune_hub.json");
        bundle["files"] = std::move(files);

        HttpResponse answer{200, "application/json", config_document_text(bundle), {}};
        bundle = json();
        answer.headers["Content-Disposition"] = "attachment; filename=\"kestrune_hub.bundle." + host + ".json\"";
        return answer;
    };
}

}  // namespace ks
