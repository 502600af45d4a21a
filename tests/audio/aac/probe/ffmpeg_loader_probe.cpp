// Runs one loading scenario and prints what happened, for the loader's tests.
//
//   probe_ffmpeg_loader load DIR [DIR2]
//       ffmpeg_load(DIR); with DIR2, a second ffmpeg_load(DIR2) after the first one.
//   probe_ffmpeg_loader plan [--folder F]... [--codec NAME]... [--util NAME]...
//       the load with exactly these folders and names.
//
// Prints "result=0|1", then "codec=PATH" and "util=PATH" (the files the entry points came from)
// and "log_level=N" (the utility library's log level, "none" when it cannot say)
// or "error=" and the message, then "second=0|1" when asked; "done" last, and "end" last on standard error.

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "audio/ffmpeg_loader.h"

namespace {

std::string file_of(const void* address) {
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "?";
    return info.dli_fname;
}

// The log level the utility library at `path` now has, asked through its own entry point.
std::string log_level_of(const std::string& path) {
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return "none";
    auto get = reinterpret_cast<int (*)()>(::dlsym(lib, "av_log_get_level"));
    std::string level = get != nullptr ? std::to_string(get()) : "none";
    ::dlclose(lib);
    return level;
}

void report(bool ok, const std::string& error) {
    std::printf("result=%d\n", ok ? 1 : 0);
    if (ok) {
        const ks::ffmpeg::Api& a = ks::ffmpeg::api();
        std::printf("codec=%s\n", file_of(reinterpret_cast<const void*>(a.avcodec_find_encoder)).c_str());
        std::printf("util=%s\n", file_of(reinterpret_cast<const void*>(a.av_frame_alloc)).c_str());
        std::printf("log_level=%s\n", log_level_of(file_of(reinterpret_cast<const void*>(a.av_frame_alloc))).c_str());
    } else {
        std::printf("error=%s<end>\n", error.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    std::string error;
    if (mode == "load" && argc >= 3) {
        bool ok = ks::ffmpeg::ffmpeg_load(argv[2], &error);
        report(ok, error);
        if (argc >= 4) {
            std::fflush(stdout);
            std::string error2;
            bool again = ks::ffmpeg::ffmpeg_load(argv[3], &error2);
            std::printf("second=%d\n", again ? 1 : 0);
            if (!again) std::printf("error2=%s<end>\n", error2.c_str());
        }
        std::printf("available=%d\ndone\n", ks::ffmpeg::ffmpeg_available() ? 1 : 0);
        std::fprintf(stderr, "end\n");
        return 0;
    }
    if (mode == "plan") {
        ks::ffmpeg::detail::SearchPlan plan;
        for (int i = 2; i + 1 < argc; i += 2) {
            if (std::strcmp(argv[i], "--folder") == 0) plan.folders.push_back(argv[i + 1]);
            else if (std::strcmp(argv[i], "--codec") == 0) plan.codec_names.push_back(argv[i + 1]);
            else if (std::strcmp(argv[i], "--util") == 0) plan.util_names.push_back(argv[i + 1]);
            else return 2;
        }
        report(ks::ffmpeg::detail::load_with(plan, &error), error);
        std::printf("done\n");
        std::fprintf(stderr, "end\n");
        return 0;
    }
    return 2;
}
