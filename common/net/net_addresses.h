#pragma once

#include <string>
#include <vector>

namespace ks {

// Dotted IPv4 addresses of the interfaces that are up and running, in the system's order.
// 127.0.0.1 (and the rest of 127/8) is left out unless `include_loopback`.
std::vector<std::string> local_ipv4_addresses(bool include_loopback);

}  // namespace ks
