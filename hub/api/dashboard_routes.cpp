/*
 * Serves the browser dashboard and the static files of the web folder. dashboard_response reads
 * "index.html" again on each call and falls back to the built-in copy. web_file_response strips
 * the "/web/" prefix, vets the rest, reads the file and labels it through content_type_for.
 */
#include "hub/api/dashboard_routes.h"

#include <utility>

#include "common/node/filesystem.h"

namespace ks {

namespace {

constexpr std::string_view kWebPrefix = "/web/";

HttpResponse plain_text(int status, std::string text) { return HttpResponse{status, "text/plain", std::move(text), {}}; }

// The size check comes first so the offset passed to compare never underflows; "a.js" checked
// against ".json" is simply false.
bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Keeps every request inside the web folder: no climbing out, no absolute path, no second
// separator that another platform would honour.
bool relative_path_allowed(const std::string& rel) {
    if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return false;
    // ".." is refused anywhere, so a plain name like "a..b.css" is refused too.
    return rel.find("..") == std::string::npos && rel.find('\\') == std::string::npos;
}

}  // namespace

HttpResponse dashboard_response(const std::string& web_dir, std::string_view builtin) {
    std::string body = read_file(web_dir + "index.html");
    // An empty read falls back, so an empty "index.html" counts as absent.
    if (body.empty()) body.assign(builtin);
    return HttpResponse{200, "text/html; charset=utf-8", std::move(body), {{"Cache-Control", "no-store"}}};
}

HttpResponse web_file_response(const std::string& web_dir, const std::string& path) {
    // A path shorter than the prefix, such as "/we", compares unequal and gets 404.
    if (path.compare(0, kWebPrefix.size(), kWebPrefix) != 0) return plain_text(404, "not found");
    const std::string rel = path.substr(kWebPrefix.size());
    if (!relative_path_allowed(rel)) return plain_text(400, "bad path");
    std::string body = read_file(web_dir + rel);
    if (body.empty()) return plain_text(404, "not found");
    return HttpResponse{200, content_type_for(rel), std::move(body), {}};
}

std::string content_type_for(const std::string& rel) {
    static const std::pair<std::string_view, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
    };
    // Endings are matched case-sensitively, so "LOGO.PNG" falls through to
    // "application/octet-stream".
    for (const auto& [ending, type] : kTypes)
        if (ends_with(rel, ending)) return type;
    return "application/octet-stream";
}

}  // namespace ks
