/*
 * Turns the hub's argument list into HubArgs. A first pass looks only for a version request. A
 * second pass walks option and value pairs and stores each value in HubOptions. It stops at the
 * first help request, unknown argument, missing value or bad value, and sets the command that says
 * which. Ports are checked by port_value and addresses by the shared address checks.
 */
#include "hub/hub_options.h"

#include "common/base/number_text.h"
#include "common/net/net_addresses.h"
#include "common/net/udp_socket.h"

namespace ks {

namespace {

// Only these six names take a value; anything else in option position, a stray value included, is
// a usage error.
bool is_option(const std::string& a) {
    return a == "--udp-port" || a == "--http-port" || a == "--http-bind" || a == "--config" ||
           a == "--web-dir" || a == "--peer";
}

}  // namespace

// The value of a port option; a message in `problem` when it is not a port.
uint16_t port_value(const std::string& option, const std::string& text, std::string& problem) {
    // The caller must judge by `problem`, not by the result: 0 is both a valid port (any free one)
    // and what a bad text yields.
    auto port = parse_decimal(text, 0, 65535);
    if (!port) problem = not_a_number_message(option, text, 0, 65535);
    return static_cast<uint16_t>(port.value_or(0));
}

HubArgs parse_hub_args(const std::vector<std::string>& args) {
    HubArgs out;
    for (const auto& a : args) {
        if (a == "--version" || a == "-v") {
            out.command = HubCommand::version;
            return out;
        }
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            out.command = HubCommand::help;
            return out;
        }
        // Example: ["--udp-port"] gives i + 1 = 1 >= 1, so missing_value naming "--udp-port";
        // ["foo"] gives usage_error naming "foo".
        if (!is_option(a) || i + 1 >= args.size()) {
            out.command = is_option(a) ? HubCommand::missing_value : HubCommand::usage_error;
            out.bad_argument = a;
            return out;
        }
        // The ++i consumes the value, so the loop's own ++i lands on the next option; "--config
        // --peer" sets config_path to "--peer".
        const std::string& value = args[++i];
        HubOptions& o = out.options;
        std::string problem;
        if (a == "--udp-port") o.udp_port = port_value(a, value, problem);
        else if (a == "--http-port") o.http_port = port_value(a, value, problem);
        else if (a == "--http-bind") {
            // The text is stored even when it fails the check, but the bad_value return then
            // discards these options anyway.
            o.http_bind = value;
            if (std::string why = listen_address_problem(value); !why.empty()) problem = "--http-bind " + why;
        }
        else if (a == "--config") o.config_path = value;
        else if (a == "--web-dir") o.web_dir = value;
        else if (std::string why = host_port_problem(value); !why.empty()) problem = "--peer " + why;
        else o.peers.push_back(value);
        // The first problem ends the parse, so later arguments are never checked.
        if (!problem.empty()) {
            out.command = HubCommand::bad_value;
            out.message = problem;
            return out;
        }
    }
    return out;
}

std::string hub_usage_text(const std::string& default_config_path) {
    return "Usage: ks_hub [--udp-port N] [--http-port N] [--http-bind IP]\n"
           "              [--config PATH] [--web-dir DIR]\n"
           "              [--peer IP[:PORT]]        (HA partner hub; repeatable)\n"
           "Defaults: --udp-port 4465 --http-port 4466 --http-bind 0.0.0.0\n"
           "Config defaults to " + default_config_path + ".\n"
           "Web dir defaults to <bindir>/web/. If absent, uses embedded UI.\n";
}

}  // namespace ks
