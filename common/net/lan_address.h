#pragma once
// The machine's address to show to people on other machines (dashboard links, stream addresses).

#include <string>
#include <vector>

namespace ks {

// The address to show among `addresses` (dotted IPv4, in the system's order): the first private
// one (10/8, 172.16/12, 192.168/16), else the first other one; loopback and link-local
// (169.254/16) addresses never count. "127.0.0.1" when none is left.
std::string choose_dashboard_address(const std::vector<std::string>& addresses);

// The same over the interfaces that are up.
std::string lan_ipv4_address();

}  // namespace ks
