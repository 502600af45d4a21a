#include "hub/hub_options.h"

namespace ks {

namespace {

bool is_option(const std::string& a) {
    return a == "--udp-port" || a == "--http-port" || a == "--http-bind" || a == "--config" ||
           a == "--web-dir" || a == "--peer";
}

}  // namespace

uint16_t parse_port_value(const std::string& text) {
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = (value * 10 + static_cast<uint32_t>(c - '0')) & 0xFFFFu;  // only the low 16 bits matter
    }
    return static_cast<uint16_t>(value);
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
        if (!is_option(a) || i + 1 >= args.size()) {
            out.command = HubCommand::usage_error;
            out.bad_argument = a;
            return out;
        }
        const std::string& value = args[++i];
        HubOptions& o = out.options;
        if (a == "--udp-port") o.udp_port = parse_port_value(value);
        else if (a == "--http-port") o.http_port = parse_port_value(value);
        else if (a == "--http-bind") o.http_bind = value;
        else if (a == "--config") o.config_path = value;
        else if (a == "--web-dir") o.web_dir = value;
        else o.peers.push_back(value);
    }
    return out;
}

std::string hub_usage_text() {
    return "Usage: ks_hub [--udp-port N] [--http-port N] [--http-bind IP]\n"
           "              [--config PATH] [--web-dir DIR]\n"
           "              [--peer IP[:PORT]]        (HA partner hub; repeatable)\n"
           "Defaults: --udp-port 4465 --http-port 4466 --http-bind 0.0.0.0\n"
           "Config defaults to <bindir>/kestrune_hub.json.\n"
           "Web dir defaults to <bindir>/web/. If absent, uses embedded UI.\n";
}

}  // namespace ks
