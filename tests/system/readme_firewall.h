#pragma once
// The README's firewall as a new user builds it on machines of a test LAN: a desktop's usual
// firewall (in the table and chain of Debian's /etc/nftables.conf: loopback and answers accepted,
// the rest dropped), opened with the nft commands the README's "Two machines" section gives, typed
// as written (its indented lines that start with "nft"), with the README's example network and
// machines (192.168.1.0/24; A 192.168.1.10, B .11, C .12) put in as the LAN's. The README gives
// the same commands for every machine of a show.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/network_namespace.h"
#include "tests/support/temp_dir.h"

namespace ks::test {

inline bool shell_on(const NetworkNamespace& machine, const std::string& command) {
    return machine.run({"bash", "-c", command});
}

// The README's example addresses put in as the LAN's: its network as the LAN's /24, its machine
// A, B, C as the LAN's sides 0, 1, 2.
inline std::string as_on_the_lan(std::string text, const Lan& lan) {
    auto replace_all = [&text](const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    const std::string network = lan.ip(0).substr(0, lan.ip(0).rfind('.')) + ".0/24";
    replace_all("192.168.1.0/24", network);
    const char* const machines[] = {"192.168.1.10", "192.168.1.11", "192.168.1.12"};
    for (int i = 0; i < 3 && i < lan.size(); ++i) replace_all(machines[i], lan.ip(i));
    return text;
}

// The nft commands of the README's "Two machines" section, in its order, put in as on `lan`.
inline std::vector<std::string> readme_nft_commands(const Lan& lan) {
    const std::string readme = read_file(KS_SYSTEM_TEST_DIR "/../../README.md");
    const size_t from = readme.find("### Two machines");
    const size_t to = readme.find("\n### ", from + 1);
    std::istringstream section(readme.substr(from, to - from));
    std::vector<std::string> commands;
    for (std::string line; std::getline(section, line);)
        if (line.rfind("    nft ", 0) == 0) commands.push_back(as_on_the_lan(line.substr(4), lan));
    return commands;
}

// A desktop's firewall: the rest dropped by the chain's policy, or by a last rule (after which a
// rule appended with `nft add` never acts).
enum class Rest { dropped_by_policy, dropped_by_last_rule };
inline bool desktop_firewall(const NetworkNamespace& machine, Rest rest) {
    const bool by_rule = rest == Rest::dropped_by_last_rule;
    return shell_on(machine, std::string("nft -f - <<'EOF'\ntable inet filter {\n  chain input {\n"
                                         "    type filter hook input priority filter; policy ") +
                                 (by_rule ? "accept" : "drop") +
                                 ";\n    iif \"lo\" accept\n    ct state established,related accept\n" +
                                 (by_rule ? "    drop\n" : "") + "  }\n}\nEOF");
}

// Why no firewall can be built here; empty when one can.
inline std::string firewall_problem() {
    if (!std::filesystem::exists("/usr/sbin/nft") && !std::filesystem::exists("/sbin/nft")) return "no nft here";
    return {};
}

// The README's commands typed on the LAN's side `machine`; empty, or what could not be done.
inline std::string open_as_the_readme_says(const Lan& lan, int machine) {
    const std::vector<std::string> rules = readme_nft_commands(lan);
    if (rules.empty()) return "the README's Two machines section shows no nft command";
    for (const std::string& rule : rules)
        if (!shell_on(lan.side(machine), rule)) return "the README's command does not apply: " + rule;
    return {};
}

}  // namespace ks::test
