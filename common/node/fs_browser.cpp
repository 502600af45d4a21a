#include "common/node/fs_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "common/node/filesystem.h"
#include "common/base/utf8_text.h"

namespace ks {

namespace {

using ordered_json = nlohmann::ordered_json;

// Names on disk may be any bytes; invalid UTF-8 is replaced so that the answer stays valid JSON.
std::string display_text(const std::string& raw) { return clean_utf8(raw); }

std::string error_json(const char* message) { return ordered_json{{"error", message}}.dump(); }

std::string parent_of(const std::string& path) {
    if (path.empty() || path == "/") return "";
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool is_folder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

std::string path_from_body(const std::string& body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "";
    auto it = j.find("path");
    if (it == j.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

}  // namespace

bool fs_absolute_path(const std::string& path, std::string& out) {
    if (path.find('\0') != std::string::npos) return false;
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd) || cwd[0] != '/') return false;
        full = std::string(cwd) + "/" + full;
    }
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= full.size()) {
        size_t end = full.find('/', pos);
        if (end == std::string::npos) end = full.size();
        std::string part = full.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string result;
    for (const auto& part : parts) result += "/" + part;
    if (result.empty()) result = "/";
    if (result.size() >= PATH_MAX) return false;
    out = std::move(result);
    return true;
}

std::string fs_list_json(const std::string& path) {
    std::string folder;
    if (!fs_absolute_path(path.empty() ? "/" : path, folder) || !is_folder(folder)) return error_json("not a directory");
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return error_json("cannot open directory");
    std::vector<std::pair<std::string, std::string>> entries;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat st{};
        if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
        entries.emplace_back(name, join(folder, name));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    ordered_json list = ordered_json::array();
    for (const auto& [name, full] : entries)
        list.push_back({{"name", display_text(name)}, {"path", display_text(full)}, {"is_dir", true}});
    ordered_json answer = {{"path", display_text(folder)},
                           {"parent", display_text(parent_of(folder))},
                           {"writable", writable(folder)},
                           {"free_bytes", filesystem_free_bytes(folder)},
                           {"entries", std::move(list)}};
    return answer.dump();
}

std::string fs_mkdir_json(const std::string& path) {
    if (path.empty() || path[0] != '/') return error_json("absolute path required");
    std::string parent = parent_of(path);
    if (parent.empty()) {
        parent = "/";
    } else if (!fs_absolute_path(parent, parent)) {
        return error_json("parent directory does not exist");
    }
    if (!is_folder(parent)) return error_json("parent directory does not exist");
    if (!writable(parent)) return error_json("parent not writable");
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
        return error_json("invalid folder name");
    std::string full = join(parent, name);
    auto ok = [&] { return ordered_json{{"ok", true}, {"path", display_text(full)}}.dump(); };
    if (is_folder(full)) return ok();
    if (::mkdir(full.c_str(), 0777) != 0 && !(errno == EEXIST && is_folder(full))) return error_json("mkdir failed");
    return ok();
}

uint16_t fs_start_http(HttpServer& server) {
    auto route = [&server](const char* path, std::string (*answer)(const std::string&)) {
        server.route(path, [answer](const HttpRequest& req) {
            if (req.method != "PUT") return HttpResponse{405, "text/plain", "use PUT", {}};
            return HttpResponse{200, "application/json", answer(path_from_body(req.body)), {}};
        });
    };
    route("/fs/list", fs_list_json);
    route("/fs/mkdir", fs_mkdir_json);
    return server.start(0, "") ? server.port() : 0;
}

}  // namespace ks
