#include "tests/support/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/process.h"

namespace ks::test {

namespace {

std::string program_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (std::filesystem::exists(folder + name)) return folder + name;
    return name;
}

}  // namespace

bool run_command(std::vector<std::string> argv) {
    if (argv.empty()) return false;
    argv[0] = program_path(argv[0]);
    try {
        Process p(argv);
        return p.wait() == std::optional<int>(0);
    } catch (const std::exception&) {
        return false;
    }
}

NetworkNamespace::NetworkNamespace() {
    if (std::getenv("KS_IN_NETNS") == nullptr) {
        problem_ = "makes network namespaces: only inside the test's own namespace";
        return;
    }
    // A thread of its own makes the namespace; the descriptor keeps it once the thread is gone.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) == 0) fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
    if (fd_ < 0) {
        problem_ = "no network namespace can be made here";
        return;
    }
    if (!run({"ip", "link", "set", "lo", "up"})) problem_ = "the namespace's loopback could not be set up";
}

NetworkNamespace::~NetworkNamespace() {
    if (fd_ >= 0) ::close(fd_);
}

void NetworkNamespace::run_inside(const std::function<void()>& fn) const {
    std::thread([&] {
        if (::setns(fd_, CLONE_NEWNET) == 0) fn();
    }).join();
}

bool NetworkNamespace::run(const std::vector<std::string>& argv) const {
    if (fd_ < 0) return false;
    bool ok = false;
    run_inside([&] { ok = run_command(argv); });
    return ok;
}

bool NetworkNamespace::route_multicast(const std::string& link) const {
    return run({"ip", "route", "replace", "224.0.0.0/4", "dev", link});
}

std::string NetworkNamespace::path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

Lan::Lan(const std::string& ip0, const std::string& ip1) : ips_{ip0, ip1} {
    for (const NetworkNamespace& side : sides_)
        if (!side.problem().empty()) {
            problem_ = side.problem();
            return;
        }
    if (!sides_[0].run({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0", "netns", sides_[1].path()})) {
        problem_ = "no veth pair can be made here";
        return;
    }
    for (int i = 0; i < 2; ++i) {
        const bool up = sides_[i].run({"ip", "addr", "add", ips_[i] + "/24", "dev", "lan0"}) &&
                        sides_[i].run({"ip", "link", "set", "lan0", "up"}) &&
                        sides_[i].route_multicast("lan0");
        if (!up) problem_ = "the pair's side " + std::to_string(i) + " could not be set up";
    }
}

}  // namespace ks::test
