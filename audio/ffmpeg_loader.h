#pragma once
// Finds the FFmpeg codec and utility libraries at run time, so the programs start and work without
// them; only the AAC stream needs them.
//
//   std::string err;
//   if (!ks::ffmpeg::ffmpeg_load(libs_dir, &err)) { /* show err and install_hints(); no stream */ }
//   ... later: if (ks::ffmpeg::ffmpeg_available()) use ks::ffmpeg::api().avcodec_find_encoder ...
//
// Loading happens once per process: after a success every later call returns true at once. Only
// libraries whose major version equals that of the headers this program was built with are taken;
// others are skipped as failed attempts, with the reason in the message. Safe to call from
// several threads; meant for start-up.

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace ks::ffmpeg {

// The resolved entry points. Valid once ffmpeg_available() is true; never changes afterwards.
struct Api {
    decltype(&::avcodec_find_encoder) avcodec_find_encoder = nullptr;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
    decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
    decltype(&::avcodec_open2) avcodec_open2 = nullptr;
    decltype(&::avcodec_send_frame) avcodec_send_frame = nullptr;
    decltype(&::avcodec_receive_packet) avcodec_receive_packet = nullptr;
    decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
    decltype(&::av_packet_free) av_packet_free = nullptr;
    decltype(&::av_packet_unref) av_packet_unref = nullptr;
    decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
    decltype(&::av_frame_free) av_frame_free = nullptr;
    decltype(&::av_frame_get_buffer) av_frame_get_buffer = nullptr;
    decltype(&::av_frame_make_writable) av_frame_make_writable = nullptr;
    decltype(&::av_channel_layout_default) av_channel_layout_default = nullptr;
    // Never called: present only in FFmpeg builds older than 5.1 and newer ones that keep it.
    void* av_get_default_channel_layout = nullptr;
    // Optional; called once at load so the libraries print errors only (no encoder statistics).
    decltype(&::av_log_set_level) av_log_set_level = nullptr;
};

// Loads both libraries and resolves every entry point. `dir` is searched first (empty: skipped),
// then "ffmpeg-libs" beside the program, then the system's default library search. False with
// the reason in `*error` (when not null); nothing is printed. Once loaded, the libraries' own log
// prints errors only.
bool ffmpeg_load(const std::string& dir, std::string* error);

// True once a load has succeeded.
bool ffmpeg_available();

// The entry points; all null until ffmpeg_available().
const Api& api();

// Several lines (no final line end) telling a user how to provide the libraries.
const char* install_hints();

namespace detail {

// What a load tries: folders in order ("" = the default library search), and the file names of
// each library in order.
struct SearchPlan {
    std::vector<std::string> folders;
    std::vector<std::string> codec_names;
    std::vector<std::string> util_names;
};

// The plan ffmpeg_load(dir) follows.
SearchPlan default_plan(const std::string& dir);

// Path tried for `name` in `folder`: the bare name for "", folder + name when the folder ends
// with '/', else folder + "/" + name.
std::string join_path(const std::string& folder, const std::string& name);

// ffmpeg_load with an explicit plan (tests use names that the system cannot have).
bool load_with(const SearchPlan& plan, std::string* error);

}  // namespace detail

}  // namespace ks::ffmpeg
