/*
 * Finds the IPv4 address at which a peer on another machine reaches this one, and uses it in place
 * of a loopback address. It gives an empty string when the peer is on loopback or when only
 * loopback leads there.
 */
#include "hub/hub_addresses.h"

#include "common/net/udp_socket.h"
#include "hub/hub_inventory.h"

namespace ks {

std::string this_machine_toward(const sockaddr_in& peer) {
    if (is_loopback_ip(ipv4_text(peer))) return {};
    std::string local = local_ipv4_toward(peer);
    return is_loopback_ip(local) ? std::string() : local;
}

std::string this_machine_toward(const std::string& peer_ip) {
    sockaddr_in peer{};
    // Any port: the way is looked up, nothing is sent.
    if (!make_ipv4_address(peer_ip, 9, peer)) return {};
    return this_machine_toward(peer);
}

std::string named_toward(const std::string& ip, const std::string& this_machine) {
    return !this_machine.empty() && is_loopback_ip(ip) ? this_machine : ip;
}

}  // namespace ks
