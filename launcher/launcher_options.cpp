/*
 * Turns the launcher's arguments into a form and options. launch_form looks only at the first
 * argument, and parse_launch_options reads every argument only when that form is normal.
 * launch_parse_error_text turns a failed parse into the text for standard error, adding the usage
 * for an unknown or incomplete option.
 */
#include "launcher/launcher_options.h"

#include "common/base/number_text.h"

namespace ks {

LaunchForm launch_form(const std::vector<std::string>& args, std::string& program) {
    // No arguments at all is the normal start with every default.
    if (args.empty()) return LaunchForm::normal;
    const std::string& first = args[0];
    if (first == "-h" || first == "--help") return LaunchForm::help;
    // Only the first argument is matched. A program word or "-h" later in the line reaches the
    // option parser, which refuses it as an unknown option.
    for (const char* word : {"hub", "sender", "receiver", "align"}) {
        if (first == word) {
            program = word;
            return LaunchForm::pass_through;
        }
    }
    return LaunchForm::normal;
}

LaunchParse parse_launch_options(const std::vector<std::string>& args, LaunchOptions& out, std::string& bad) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--no-sender") {
            out.want_sender = false;
        } else if (a == "--no-receiver") {
            out.want_receiver = false;
        } else if (a == "--no-browser") {
            out.open_browser = false;
        } else if (a == "--browser") {
            out.open_browser = true;
        } else if (a == "--verbose") {
            out.verbose = true;
        } else if (a == "--http-port" || a == "--udp-port") {
            // The option is the last argument. `bad` keeps only the option's name, and
            // launch_parse_error_text builds the message around it.
            if (i + 1 == args.size()) {
                bad = a;
                return LaunchParse::missing_value;
            }
            // Consumes the value so the loop does not read it as an option. "--http-port 8080"
            // sets http_port to 8080, while "--http-port 0" or "--http-port x" ends the parse.
            const std::string& value = args[++i];
            const auto port = parse_decimal(value, 1, 65535);
            if (!port) {
                // Here `bad` holds a finished message, which launch_parse_error_text prints as it
                // is, without the usage.
                bad = not_a_number_message(a, value, 1, 65535);
                return LaunchParse::bad_value;
            }
            (a == "--http-port" ? out.http_port : out.udp_port) = static_cast<uint16_t>(*port);
        } else {
            // Any other argument stops the parse at once, a stray value included; options read
            // before it stay set in `out`.
            bad = a;
            return LaunchParse::unknown_option;
        }
    }
    return LaunchParse::ok;
}

std::string launcher_usage_text() {
    const std::string name = kLauncherName;
    return "Kestrune \u2014 all-in-one launcher\n"
           "\n"
           "  " + name + "                      start the hub, a receiver and a sender, then\n"
           "                                open the dashboard in your browser\n"
           "\n"
           "Options for that mode:\n"
           "  --no-sender                   don't offer this machine's audio (hub +\n"
           "                                receiver only)\n"
           "  --no-receiver                 don't play audio on this machine\n"
           "  --no-browser                  don't open a browser this run\n"
           "  --browser                     do open one, overriding a saved preference\n"
           "                                (the menu's \"Open Dashboard at Launch\" sets\n"
           "                                 the default, which persists)\n"
           "  --http-port <N>               dashboard port (default 4466)\n"
           "  --udp-port <N>                hub control port (default 4465)\n"
           "  --verbose                     let the children draw their own terminal UIs\n"
           "\n"
           "Running one component, exactly as the separate binaries do:\n"
           "  " + name + " hub [args...]              -> ks_hub\n"
           "  " + name + " sender [args...]           -> ks_sender\n"
           "  " + name + " receiver [args...]         -> ks_receiver\n"
           "  " + name + " align [args...]            -> ks_align\n"
           "\n"
           "Those forms pass every argument straight through, so existing scripts and\n"
           "service units keep working. The individual binaries also still ship.\n";
}

std::string launch_parse_error_text(LaunchParse result, const std::string& bad) {
    const std::string name = kLauncherName;
    switch (result) {
    case LaunchParse::ok:
        return {};
    case LaunchParse::bad_value:
        return name + ": " + bad + "\n";
    case LaunchParse::missing_value:
        return name + ": " + missing_value_message(bad) + "\n\n" + launcher_usage_text();
    case LaunchParse::unknown_option:
        // Left to the return after the switch, which also answers for any value outside the enum.
        break;
    }
    return name + ": unknown option '" + bad + "'\n\n" + launcher_usage_text();
}

}  // namespace ks
