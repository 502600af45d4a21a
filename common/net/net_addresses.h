#pragma once

#include <string>
#include <vector>

namespace ks {

// Dotted IPv4 addresses of the interfaces that are up and running, in the system's order.
// 127.0.0.1 (and the rest of 127/8) is left out unless `include_loopback`.
std::vector<std::string> local_ipv4_addresses(bool include_loopback);

// Why a server cannot listen on `ip` as an option gives it: "'<ip>' is not an IPv4 address", or
// "'<ip>' is not an address of this machine"; empty when it can ("" and "0.0.0.0" name every
// interface). Checked before a program starts anything, so that a mistyped address is a usage
// error and not a server that fails later under another name.
std::string listen_address_problem(const std::string& ip);

}  // namespace ks
