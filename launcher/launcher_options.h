#pragma once
// The launcher's command line: the first-argument forms (help, one program passed through) and
// the options of the normal start.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ks {

inline constexpr const char* kLauncherName = "Kestrune";
inline constexpr const char* kLauncherVersion = "1.4.4+412";

enum class LaunchForm {
    help,          // print the usage, status 0
    pass_through,  // run one program with the remaining arguments
    normal,        // start and supervise hub, receiver and sender
};

// What the first argument asks for; the program word ("hub", "sender", "receiver", "align") of a
// pass-through goes to `program`.
LaunchForm launch_form(const std::vector<std::string>& args, std::string& program);

struct LaunchOptions {
    bool want_receiver = true;
    bool want_sender = true;
    std::optional<bool> open_browser;  // set by --browser / --no-browser for this run
    std::optional<uint16_t> http_port;
    std::optional<uint16_t> udp_port;
    bool verbose = false;  // the children keep the launcher's standard output and error
};

enum class LaunchParse {
    ok,
    unknown_option,  // `bad` holds the argument
    missing_value,   // `bad` holds the option that ends the line without its value
    bad_value,       // `bad` holds what is wrong with a port value
};

// Reads every argument as an option, a later one overriding an earlier one; stops at the first
// problem. A port must be a number from 1 to 65535, refused as the other programs refuse theirs.
LaunchParse parse_launch_options(const std::vector<std::string>& args, LaunchOptions& out, std::string& bad);

// The usage text, each line ending in '\n'.
std::string launcher_usage_text();

// What the launcher says on standard error for a parse that was not ok: the problem, and the usage
// when an option was not understood.
std::string launch_parse_error_text(LaunchParse result, const std::string& bad);

}  // namespace ks
