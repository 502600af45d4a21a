/*
 * Picks one address to show from the machine's dotted IPv4 addresses. Each address is parsed, and
 * loopback and link-local ones are skipped; the first private address and the first other address
 * are kept in separate slots, and the private one wins.
 */
#include "common/net/lan_address.h"

#include <arpa/inet.h>

#include <cstdint>

#include "common/net/net_addresses.h"

namespace ks {

namespace {

bool in_block(uint32_t address, uint32_t block, int prefix) {
    // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined; prefix 12
    // gives mask 0xFFF00000.
    uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
    return (address & mask) == block;
}

bool is_private(uint32_t a) {
    return in_block(a, 0x0A000000, 8) || in_block(a, 0xAC100000, 12) || in_block(a, 0xC0A80000, 16);
}

}  // namespace

std::string choose_dashboard_address(const std::vector<std::string>& addresses) {
    std::string first_private, first_other;
    for (const std::string& text : addresses) {
        in_addr parsed{};
        if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) continue;
        uint32_t a = ntohl(parsed.s_addr);
        if (in_block(a, 0x7F000000, 8) || in_block(a, 0xA9FE0000, 16)) continue;
        std::string& slot = is_private(a) ? first_private : first_other;
        if (slot.empty()) slot = text;
    }
    if (!first_private.empty()) return first_private;
    if (!first_other.empty()) return first_other;
    return "127.0.0.1";
}

std::string lan_ipv4_address() { return choose_dashboard_address(local_ipv4_addresses(false)); }

}  // namespace ks
