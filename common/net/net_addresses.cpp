/*
 * Lists this machine's IPv4 interface addresses through getifaddrs. It also checks whether an
 * address given as a listen option can be used, by binding a throwaway UDP socket to it.
 */
#include "common/net/net_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ks {

std::vector<std::string> local_ipv4_addresses(bool include_loopback) {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_RUNNING) == 0) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        // Loopback is judged by a first octet of 127, covering all of 127/8.
        bool loopback = (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
        if (loopback && !include_loopback) continue;
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
        // An address that turns up again later in the list is kept only at its first position.
        if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
    ::freeifaddrs(list);
    return out;
}

std::string listen_address_problem(const std::string& ip) {
    // These two mean every interface and always pass.
    if (ip.empty() || ip == "0.0.0.0") return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return "'" + ip + "' is not an IPv4 address";
    // A socket bound to the address on a port the system picks tells whether it is one of ours,
    // without taking any port the program will want.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // If no probe socket can be made, nothing can be learned, so no problem is reported.
    if (fd < 0) return {};
    // Port 0 is left in addr, so the system picks a port. Only EADDRNOTAVAIL marks the address as
    // not local; any other bind error passes.
    const bool foreign = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRNOTAVAIL;
    ::close(fd);
    return foreign ? "'" + ip + "' is not an address of this machine" : std::string();
}

}  // namespace ks
