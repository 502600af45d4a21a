// The folder browser a node serves: a request as the hub relays it (or as anyone on the network
// may send it) handled by the real handler over recording folders in a folder of the process's own,
// and the path checks under it: where a path lands below the roots, and the lexical normaliser.
// Nothing may be listed or made outside the roots.
//
// The first byte picks list or mkdir and the method (PUT or another); the rest is the body, where
// "%R" stands for the first recording folder (whose name differs from run to run). The same rest,
// read as a path, goes through the normaliser and the placement.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/node/fs_browser.h"
#include "common/node/record_roots.h"
#include "fuzz/fuzz_hub.h"
#include "fuzz/fuzz_input.h"

namespace {

using ks::fuzz::require;

// Two roots: "rec" with a sub-folder and a link that leads out of the roots, and "more".
struct Roots {
    std::string base = ks::fuzz::fuzz_folder().path();
    ks::RecordRoots roots;
    Roots() {
        std::filesystem::create_directories(base + "/rec/takes");
        std::filesystem::create_directories(base + "/more");
        std::error_code ignored;
        std::filesystem::create_directory_symlink(base + "/web", base + "/rec/out", ignored);
        roots = ks::RecordRoots::open({base + "/rec", base + "/more"}, nullptr);
        require(roots.folders().size() == 2);
    }
    // Folders made by the requests go again now and then, so that the tree stays small.
    void tidy() {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(base + "/rec", ignored))
            if (entry.path().filename() != "takes" && entry.path().filename() != "out")
                std::filesystem::remove_all(entry.path(), ignored);
        std::filesystem::remove_all(base + "/more", ignored);
        std::filesystem::create_directory(base + "/more", ignored);
    }
};

void check_lexical(const std::string& path) {
    std::string out;
    if (!ks::lexical_absolute_path(path, out)) return;
    require(!out.empty() && out[0] == '/');
    require(out == "/" || out.back() != '/');
    for (const char* bad : {"//", "/./", "/../"}) require(out.find(bad) == std::string::npos);
    require(!out.ends_with("/.") && !out.ends_with("/.."));
    std::string again;
    require(ks::lexical_absolute_path(out, again) && again == out);
}

void check_place(const ks::RecordRoots& roots, const std::string& path) {
    const ks::RecordPlace place = roots.place(path);
    if (!place.ok) return;
    require(place.root < roots.folders().size() && roots.holds(place.path));
    for (const std::string& part : place.parts)
        require(!part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos);
}

// Every path an answer names lies in the roots; an answer is a listing, a made folder or an error.
void check_answer(const ks::RecordRoots& roots, const ks::HttpResponse& r) {
    if (r.status == 405) return;
    require(r.status == 200);
    const auto doc = nlohmann::json::parse(r.body, nullptr, false);
    require(doc.is_object());
    if (doc.contains("error")) return;
    const std::string path = doc.at("path").get<std::string>();
    require(path.empty() || roots.holds(path));
    if (!doc.contains("entries")) return;
    for (const auto& entry : doc.at("entries")) require(roots.holds(entry.at("path").get<std::string>()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Roots roots;
    static int runs = 0;
    if (++runs % 1024 == 0) roots.tidy();

    ks::fuzz::FuzzInput in(data, size);
    const uint8_t pick = in.byte();
    std::string rest(in.rest());
    for (size_t at = 0; (at = rest.find("%R", at)) != std::string::npos; at += roots.base.size() + 4)
        rest.replace(at, 2, roots.base + "/rec");

    ks::HttpRequest req;
    req.method = pick & 2 ? "GET" : "PUT";
    req.path = pick & 1 ? "/fs/mkdir" : "/fs/list";
    req.body = rest;
    const ks::FsRoute route = pick & 1 ? ks::FsRoute::mkdir : ks::FsRoute::list;
    check_answer(roots.roots, ks::make_fs_handler(route, roots.roots)(req));

    check_lexical(rest);
    check_place(roots.roots, rest);
    return 0;
}
