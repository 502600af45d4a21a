#include "tests/support/other_machine.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace ks::test {

namespace {

constexpr const char* kHereLink = "ksmach0";
constexpr const char* kThereLink = "ksmach1";

// Runs `ip` with the arguments (in the calling thread's namespace); true when it succeeds.
bool ip_command(const std::vector<std::string>& args) {
    const char* program = std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    try {
        Process p(argv);
        return p.wait() == std::optional<int>(0);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

OtherMachine::OtherMachine(std::string here_ip, std::string there_ip)
    : here_ip_(std::move(here_ip)), there_ip_(std::move(there_ip)) {
    if (std::getenv("KS_IN_NETNS") == nullptr) problem_ = "changes interfaces: only inside the test's namespace";
    else if (!setup() && problem_.empty()) problem_ = "the other machine could not be set up";
}

OtherMachine::~OtherMachine() {
    if (pair_made_) ip_command({"link", "del", kHereLink});  // takes the other end with it
    if (ns_fd_ >= 0) ::close(ns_fd_);
}

bool OtherMachine::setup() {
    // A thread of its own makes the namespace; the descriptor keeps it once the thread is gone.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) == 0) ns_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
    if (ns_fd_ < 0) {
        problem_ = "no network namespace can be made here";
        return false;
    }
    if (!ip_command({"link", "add", kHereLink, "type", "veth", "peer", "name", kThereLink})) {
        problem_ = "no veth pair can be made here";
        return false;
    }
    pair_made_ = true;
    const std::string ns_path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(ns_fd_);
    if (!ip_command({"link", "set", kThereLink, "netns", ns_path}) ||
        !ip_command({"addr", "add", here_ip_ + "/24", "dev", kHereLink}) ||
        !ip_command({"link", "set", kHereLink, "up"}))
        return false;
    bool inside = false;
    run_inside([&] {
        inside = ip_command({"link", "set", "lo", "up"}) &&
                 ip_command({"addr", "add", there_ip_ + "/24", "dev", kThereLink}) &&
                 ip_command({"link", "set", kThereLink, "up"});
    });
    return inside;
}

void OtherMachine::run_inside(const std::function<void()>& fn) const {
    std::thread([&] {
        if (::setns(ns_fd_, CLONE_NEWNET) == 0) fn();
    }).join();
}

}  // namespace ks::test
