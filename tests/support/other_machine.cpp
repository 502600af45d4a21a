/*
 * Builds a second network namespace, far_, linked to the caller's current namespace by a veth
 * pair: ksmach0 stays here and ksmach1 moves into far_, and each end gets its /24 address and is
 * brought up. far_ is fully constructed before the constructor body runs, so its problem is
 * checked first. setup sets problem_ itself only when the pair cannot be made; for any later
 * failure the constructor supplies a general reason.
 */
#include "tests/support/other_machine.h"

#include <vector>

namespace ks::test {

namespace {

constexpr const char* kHereLink = "ksmach0";
constexpr const char* kThereLink = "ksmach1";

bool ip_command(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return run_command(std::move(args));
}

}  // namespace

OtherMachine::OtherMachine(std::string here_ip, std::string there_ip)
    : here_ip_(std::move(here_ip)), there_ip_(std::move(there_ip)) {
    if (!far_.problem().empty()) problem_ = far_.problem();
    else if (!setup() && problem_.empty()) problem_ = "the other machine could not be set up";
}

OtherMachine::~OtherMachine() {
    if (pair_made_) ip_command({"link", "del", kHereLink});  // takes the other end with it
}

bool OtherMachine::setup() {
    if (!ip_command({"link", "add", kHereLink, "type", "veth", "peer", "name", kThereLink})) {
        problem_ = "no veth pair can be made here";
        return false;
    }
    // Set before the remaining steps, so the destructor deletes the pair even when a later step
    // fails.
    pair_made_ = true;
    return ip_command({"link", "set", kThereLink, "netns", far_.path()}) &&
           ip_command({"addr", "add", here_ip_ + "/24", "dev", kHereLink}) &&
           ip_command({"link", "set", kHereLink, "up"}) &&
           far_.run({"ip", "addr", "add", there_ip_ + "/24", "dev", kThereLink}) &&
           far_.run({"ip", "link", "set", kThereLink, "up"});
}

void OtherMachine::run_inside(const std::function<void()>& fn) const { far_.run_inside(fn); }

}  // namespace ks::test
