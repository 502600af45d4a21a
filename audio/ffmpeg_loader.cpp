/*
 * Loads libavcodec and libavutil at run time and publishes their entry points once. `ffmpeg_load`
 * builds the default search plan and hands it to `load_with`, which works under a mutex.
 * `load_with` finds libavcodec, then libavutil, taking only a file whose version function reports
 * the major number of the build's headers. It then resolves every entry point into a local `Api`
 * and, on full success, copies it into the shared table. Readers check the loaded flag with
 * acquire ordering before using `api()`.
 */
#include "audio/ffmpeg_loader.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "common/node/identity.h"

extern "C" {
#include <libavcodec/version_major.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

namespace ks::ffmpeg {

namespace {

// Written only by `load_with`, under the mutex and before `g_loaded` is stored with release, so a
// reader that sees the flag true sees the whole table.
Api g_api;
std::atomic<bool> g_loaded{false};
std::mutex g_load_mu;  // loads from two threads (two receiver outputs starting) take turns

struct LibraryKind {
    const char* version_symbol;
    unsigned major;
};

// The majors come from the headers at build time; `open_checked` compares the library's reported
// major against them.
const LibraryKind kCodec{"avcodec_version", LIBAVCODEC_VERSION_MAJOR};
const LibraryKind kUtil{"avutil_version", LIBAVUTIL_VERSION_MAJOR};

// Opens `path` and checks that it is the library kind this program was built against. On
// refusal the library is closed again, so a later name (or the default search) can be tried.
void* open_checked(const std::string& path, const LibraryKind& kind, std::string& reason) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = ::dlerror();
        reason = text != nullptr ? text : "unknown dlopen error";
        return nullptr;
    }
    using VersionFn = unsigned (*)();
    auto version = reinterpret_cast<VersionFn>(::dlsym(handle, kind.version_symbol));
    if (version == nullptr) {
        reason = std::string("no ") + kind.version_symbol + ": not an FFmpeg library";
        ::dlclose(handle);
        return nullptr;
    }
    // The version function packs major, minor and micro into one number, the major above bit 16:
    // 0x3D0364 >> 16 gives 0x3D, which is 61.
    unsigned major = version() >> 16;
    if (major != kind.major) {
        reason = "major version " + std::to_string(major) + "; this build needs " + std::to_string(kind.major);
        ::dlclose(handle);
        return nullptr;
    }
    return handle;
}

// Folders form the outer loop, so every name is tried in one folder before the next folder. With
// folders {"/opt", ""} and names {"libavcodec.so.61", "libavcodec.so"}, the order is
// /opt/libavcodec.so.61, /opt/libavcodec.so, libavcodec.so.61, libavcodec.so. Each refusal is
// appended to `tried` with its reason.
void* try_load_one(const std::vector<std::string>& names, const std::vector<std::string>& folders,
                   const LibraryKind& kind, std::string& tried) {
    for (const std::string& folder : folders) {
        for (const std::string& name : names) {
            std::string path = detail::join_path(folder, name);
            std::string reason;
            if (void* handle = open_checked(path, kind, reason)) return handle;
            tried += "  " + path + " (" + reason + ")\n";
        }
    }
    return nullptr;
}

// Sets `out` to whatever `dlsym` returned, null included, and reports whether it was found.
template <typename Fn>
bool resolve(void* handle, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(::dlsym(handle, name));
    return out != nullptr;
}

void set_error(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

std::string symbol_missing(const std::string& what) {
    return "FFmpeg symbol not found: " + what +
           ". The installed libavcodec/libavutil may be too old or built without standard symbols.";
}

}  // namespace

namespace detail {

// For example, ("/opt/ff", "libavutil.so") and ("/opt/ff/", "libavutil.so") both give
// "/opt/ff/libavutil.so", while ("", "libavutil.so") gives the bare name.
std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

SearchPlan default_plan(const std::string& dir) {
    SearchPlan plan;
    if (!dir.empty()) plan.folders.push_back(dir);
    // Without a known program folder the working folder is NOT used instead: libraries planted
    // there must not be loaded.
    std::string exe = executable_dir();
    if (exe != "./") plan.folders.push_back(exe + "ffmpeg-libs");
    // The empty folder makes `join_path` return the bare name, which `dlopen` looks up through the
    // system's default search.
    plan.folders.push_back("");
    // The name with the build's major is tried before the unversioned link name.
    plan.codec_names = {"libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), "libavcodec.so"};
    plan.util_names = {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), "libavutil.so"};
    return plan;
}

bool load_with(const SearchPlan& plan, std::string* error) {
    std::lock_guard<std::mutex> lock(g_load_mu);
    // Checked again under the lock, so a thread that waited here returns the first thread's
    // success instead of loading a second time.
    if (g_loaded.load(std::memory_order_acquire)) return true;

    std::string tried;
    void* codec = try_load_one(plan.codec_names, plan.folders, kCodec, tried);
    if (codec == nullptr) {
        set_error(error, "could not load libavcodec. Tried:\n" + tried);
        return false;
    }
    // Cleared so that a libavutil failure lists only the libavutil attempts.
    tried.clear();
    void* util = try_load_one(plan.util_names, plan.folders, kUtil, tried);
    if (util == nullptr) {
        set_error(error, "loaded libavcodec but could not load libavutil. Tried:\n" + tried);
        return false;
    }

    // Filled locally, so the shared table stays all null when any step below fails.
    Api a;
    struct Required {
        const char* name;
        bool ok;
    };
    // Every lookup runs while the array is built; the loop then reports the first missing name in
    // this order.
    const Required required[] = {
        {"avcodec_find_encoder", resolve(codec, "avcodec_find_encoder", a.avcodec_find_encoder)},
        {"avcodec_alloc_context3", resolve(codec, "avcodec_alloc_context3", a.avcodec_alloc_context3)},
        {"avcodec_free_context", resolve(codec, "avcodec_free_context", a.avcodec_free_context)},
        {"avcodec_open2", resolve(codec, "avcodec_open2", a.avcodec_open2)},
        {"avcodec_send_frame", resolve(codec, "avcodec_send_frame", a.avcodec_send_frame)},
        {"avcodec_receive_packet", resolve(codec, "avcodec_receive_packet", a.avcodec_receive_packet)},
        {"av_packet_alloc", resolve(codec, "av_packet_alloc", a.av_packet_alloc)},
        {"av_packet_free", resolve(codec, "av_packet_free", a.av_packet_free)},
        {"av_packet_unref", resolve(codec, "av_packet_unref", a.av_packet_unref)},
        {"av_frame_alloc", resolve(util, "av_frame_alloc", a.av_frame_alloc)},
        {"av_frame_free", resolve(util, "av_frame_free", a.av_frame_free)},
        {"av_frame_get_buffer", resolve(util, "av_frame_get_buffer", a.av_frame_get_buffer)},
        {"av_frame_make_writable", resolve(util, "av_frame_make_writable", a.av_frame_make_writable)},
    };
    for (const Required& r : required) {
        if (!r.ok) {
            set_error(error, symbol_missing(r.name));
            return false;
        }
    }
    bool has_layout = resolve(util, "av_channel_layout_default", a.av_channel_layout_default);
    // Looked up only to choose the wording of the error: when the old entry point exists without
    // the new one, the library predates 5.1.
    a.av_get_default_channel_layout = ::dlsym(util, "av_get_default_channel_layout");
    if (!has_layout) {
        set_error(error, symbol_missing(a.av_get_default_channel_layout != nullptr
                                            ? "av_channel_layout_default (FFmpeg 5.1+ required for AAC streaming)"
                                            : "av_channel_layout_default"));
        return false;
    }

    // The encoder's own statistics and notices ("Qavg", queue warnings) are not for our users.
    if (resolve(util, "av_log_set_level", a.av_log_set_level)) a.av_log_set_level(AV_LOG_ERROR);

    g_api = a;
    // Stored after the copy, with release, to pair with the acquire loads in `ffmpeg_load` and
    // `ffmpeg_available`.
    g_loaded.store(true, std::memory_order_release);
    return true;
}

}  // namespace detail

bool ffmpeg_load(const std::string& dir, std::string* error) {
    // This check takes no lock, so after a success later calls return without touching the mutex.
    if (g_loaded.load(std::memory_order_acquire)) return true;
    return detail::load_with(detail::default_plan(dir), error);
}

bool ffmpeg_available() { return g_loaded.load(std::memory_order_acquire); }

const Api& api() { return g_api; }

const char* install_hints() {
    return "  Debian/Ubuntu:   apt-get install libavcodec" AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR)
           " libavutil" AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR) "\n"
           "  Manual:          download an FFmpeg build from https://ffmpeg.org/download.html\n"
           "                   and copy libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR)
           " + libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR) " into\n"
           "                   <bindir>/ffmpeg-libs/  (next to ks_sender).\n"
           "  Or pass --ffmpeg-libs <dir> to point at any other location.";
}

}  // namespace ks::ffmpeg
