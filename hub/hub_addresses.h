#pragma once
// Addresses of this machine as someone on another machine must see them. The hub knows a node
// started beside it at a loopback address (127.x.y.z); toward a node or a browser on another
// machine that address would name the other machine itself, so it is named by this machine's
// address toward that peer instead: the one the peer's packets arrive at.
//
//   const std::string here = ks::this_machine_toward(receiver_address);  // "" for a local receiver
//   entry.ip = ks::named_toward(sender.ip, here);

#include <netinet/in.h>

#include <string>

namespace ks {

// This machine's address toward `peer` when `peer` is on another machine; empty when `peer` is on
// loopback (this machine's loopback addresses serve it as they are) or when no address of this
// machine other than loopback leads there.
std::string this_machine_toward(const sockaddr_in& peer);
// The same for a peer given as dotted IPv4 text (empty for anything else).
std::string this_machine_toward(const std::string& peer_ip);

// `ip` as seen by a peer that reaches this machine at `this_machine` (empty: a peer on this
// machine): a loopback address becomes `this_machine`, any other stays.
std::string named_toward(const std::string& ip, const std::string& this_machine);

}  // namespace ks
