/*
 * Answers the folder browser's JSON requests, confined to the folders that RecordRoots holds.
 * roots.place resolves a request path first, then roots.open_folder opens the folder as a
 * descriptor. All later work (reading, stat, mkdir, the write check) goes through that descriptor
 * with the *at calls, not through the path text. Answers are built as ordered_json so keys keep
 * the order written. Each error is an {"error": ...} object returned with the normal answer.
 */
#include "common/node/fs_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "common/base/utf8_text.h"
#include "common/node/filesystem.h"

namespace ks {

namespace {

using ordered_json = nlohmann::ordered_json;

// Names on disk may be any bytes; invalid UTF-8 is replaced so that the answer stays valid JSON.
std::string display_text(const std::string& raw) { return clean_utf8(raw); }

// Every failure has this single-key shape, for example {"error":"mkdir failed"}.
std::string error_json(const std::string& message) { return ordered_json{{"error", message}}.dump(); }

// Avoids a double slash under the file system root: join("/", "a") gives "/a", while join("/rec",
// "a") gives "/rec/a".
std::string join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The folder of `place` below its root that holds its first `depth` parts.
std::string folder_path(const RecordRoots& roots, const RecordPlace& place, size_t depth) {
    // place.root indexes roots.folders(), and depth must not exceed place.parts.size().
    std::string path = roots.folders()[place.root];
    for (size_t i = 0; i < depth; ++i) path = join(path, place.parts[i]);
    return path;
}

// AT_EACCESS checks with the effective user and group, asked of the open folder itself.
bool writable(int folder) { return ::faccessat(folder, ".", W_OK, AT_EACCESS) == 0; }

std::string path_from_body(const std::string& body) {
    // Parses without exceptions. Invalid JSON, a non-object, or a missing or non-string "path" all
    // give "", which lists the roots and which mkdir refuses.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "";
    auto it = j.find("path");
    if (it == j.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

ordered_json entry_json(const std::string& name, const std::string& path) {
    // Always true, because only folders and links to folders inside the roots are listed.
    return {{"name", display_text(name)}, {"path", display_text(path)}, {"is_dir", true}};
}

std::string listing_json(const std::string& path, const std::string& parent, bool can_write, uint64_t free_bytes,
                         ordered_json entries) {
    ordered_json answer = {{"path", display_text(path)},
                           {"parent", display_text(parent)},
                           {"writable", can_write},
                           {"free_bytes", free_bytes},
                           {"entries", std::move(entries)}};
    return answer.dump();
}

std::string roots_json(const RecordRoots& roots) {
    ordered_json list = ordered_json::array();
    // A root is both the name and the path of its entry.
    for (const std::string& root : roots.folders()) list.push_back(entry_json(root, root));
    return listing_json("", "", false, 0, std::move(list));
}

// A sub-folder worth listing: a folder, or a link to one that stays below the roots.
bool listable(const RecordRoots& roots, int folder, const char* name) {
    struct stat st{};
    // AT_SYMLINK_NOFOLLOW looks at the link itself, so files, devices and broken links are left
    // out.
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    if (!S_ISLNK(st.st_mode)) return false;
    // O_PATH opens the link's target without needing read access; holds_open_folder then decides
    // whether that target lies below a root.
    const int fd = ::openat(folder, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool inside = roots.holds_open_folder(fd);
    ::close(fd);
    return inside;
}

}  // namespace

std::string fs_list_json(const std::string& path, const RecordRoots& roots) {
    if (path.empty()) return roots_json(roots);
    const RecordPlace place = roots.place(path);
    if (!place.ok) return error_json(place.why);
    std::string why;
    bool missing = false;
    // Opens the folder holding all of the place's parts. missing tells a folder that does not
    // exist apart from other refusals.
    const int folder = roots.open_folder(place, place.parts.size(), false, why, &missing);
    if (folder < 0) return error_json(missing ? "not a directory" : why);
    const bool can_write = writable(folder);
    // Reopened for reading through ".", so readdir lists the very folder open_folder resolved. The
    // original descriptor is closed right after.
    const int readable = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    DIR* dir = readable < 0 ? nullptr : ::fdopendir(readable);
    if (!dir) {
        // fdopendir failed, so the descriptor is still ours to close. On success, closedir closes
        // it.
        if (readable >= 0) ::close(readable);
        return error_json("cannot open directory");
    }
    std::vector<std::pair<std::string, std::string>> entries;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        // Skipping names that start with '.' also drops "." and "..".
        if (name.empty() || name[0] == '.' || !listable(roots, ::dirfd(dir), e->d_name)) continue;
        entries.emplace_back(name, join(place.path, name));
    }
    ::closedir(dir);
    // Sorts by the raw name bytes, before display_text replaces any invalid UTF-8.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    ordered_json list = ordered_json::array();
    for (const auto& [name, full] : entries) list.push_back(entry_json(name, full));
    // A root's parent is "". Otherwise it is the folder one part up: root "/rec" with parts ["a",
    // "b"] gives "/rec/a".
    const std::string parent = place.parts.empty() ? "" : folder_path(roots, place, place.parts.size() - 1);
    return listing_json(place.path, parent, can_write, filesystem_free_bytes(place.path), std::move(list));
}

std::string fs_mkdir_json(const std::string& path, const RecordRoots& roots) {
    if (path.empty() || path[0] != '/') return error_json("absolute path required");
    // The last path part: "/rec/a/new" gives "new", while a trailing slash gives "" and is refused
    // below.
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
        return error_json("invalid folder name");
    const RecordPlace place = roots.place(path);
    if (!place.ok) return error_json(place.why);
    // The path is a root itself, which already exists, so nothing is created.
    if (place.parts.empty()) return ordered_json{{"ok", true}, {"path", display_text(place.path)}}.dump();
    std::string why;
    bool missing = false;
    // Opens only the parent, that is, all parts but the last.
    const int parent = roots.open_folder(place, place.parts.size() - 1, false, why, &missing);
    if (parent < 0) return error_json(missing ? "parent directory does not exist" : why);
    std::string answer;
    struct stat st{};
    // Already existing counts as success only when the entry, looked at without following a link,
    // is a folder. The mode 0777 is narrowed by the process umask.
    if (!writable(parent)) {
        answer = error_json("parent not writable");
    } else if (::mkdirat(parent, name.c_str(), 0777) != 0 &&
               !(errno == EEXIST && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode))) {
        answer = error_json("mkdir failed");
    } else {
        answer = ordered_json{{"ok", true}, {"path", display_text(place.path)}}.dump();
    }
    ::close(parent);
    return answer;
}

HttpHandler make_fs_handler(FsRoute route, const RecordRoots& roots) {
    // Both answers share one signature, so a single lambda serves either route.
    const auto answer = route == FsRoute::mkdir ? fs_mkdir_json : fs_list_json;
    // roots is captured by reference, so it must outlive the handler.
    return [answer, &roots](const HttpRequest& req) {
        if (req.method != "PUT") return HttpResponse{405, "text/plain", "use PUT", {}};
        // Errors are answered with status 200 too, carried in the JSON.
        return HttpResponse{200, "application/json", answer(path_from_body(req.body), roots), {}};
    };
}

uint16_t fs_start_http(HttpServer& server, const RecordRoots& roots) {
    server.route("/fs/list", make_fs_handler(FsRoute::list, roots));
    server.route("/fs/mkdir", make_fs_handler(FsRoute::mkdir, roots));
    // Port 0 lets the system pick a port; the bound one is read back, or 0 is returned when start
    // fails.
    return server.start(0, "") ? server.port() : 0;
}

}  // namespace ks
