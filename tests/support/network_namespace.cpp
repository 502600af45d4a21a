/*
 * Makes Linux network namespaces that live as long as an open descriptor, and wires them into
 * small virtual networks with the ip tool. A NetworkNamespace creates its namespace on a
 * short-lived thread and keeps it alive through fd_. Later work enters the namespace with setns on
 * another fresh thread, so the calling thread's namespace never changes. Commands go through
 * run_command, which looks up bare program names in the sbin and bin folders. A Lan makes one
 * namespace per address, joins them with a veth pair (two sides) or with a bridge in a further
 * namespace (any other count), then gives each side its address, brings lan0 up and routes
 * multicast over it.
 */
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

// A name containing a slash is used as given. A bare name becomes the first of the four folders
// where it exists, e.g. "ip" becomes "/usr/sbin/ip" when that file is there; if none has it, the
// bare name is returned unchanged.
std::string program_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (std::filesystem::exists(folder + name)) return folder + name;
    return name;
}

}  // namespace

// False for an empty argv, for a process that cannot be started (the Process constructor
// throwing), and for any exit status other than 0, an absent status included.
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
    // Without KS_IN_NETNS, fd_ stays at -1, so every later run returns false and run_inside's
    // setns fails without calling fn.
    if (std::getenv("KS_IN_NETNS") == nullptr) {
        problem_ = "makes network namespaces: only inside the test's own namespace";
        return;
    }
    // A thread of its own makes the namespace; the descriptor keeps it once the thread is gone.
    std::thread([&] {
        // unshare moves only this thread into the new namespace, and /proc/thread-self names that
        // same thread's namespace, so the open has to happen here, before the thread ends.
        if (::unshare(CLONE_NEWNET) == 0) fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
    if (fd_ < 0) {
        problem_ = "no network namespace can be made here";
        return;
    }
    // Goes through run, so ip executes inside the new namespace and not in the caller's.
    if (!run({"ip", "link", "set", "lo", "up"})) problem_ = "the namespace's loopback could not be set up";
}

NetworkNamespace::~NetworkNamespace() {
    if (fd_ >= 0) ::close(fd_);
}

// The lambda captures by reference because join returns only after the thread has finished. If
// setns fails, fn is not called and nothing reports it.
void NetworkNamespace::run_inside(const std::function<void()>& fn) const {
    std::thread([&] {
        if (::setns(fd_, CLONE_NEWNET) == 0) fn();
    }).join();
}

bool NetworkNamespace::run(const std::vector<std::string>& argv) const {
    if (fd_ < 0) return false;
    bool ok = false;
    // ok is written on the inner thread and read here, after run_inside has joined it.
    run_inside([&] { ok = run_command(argv); });
    return ok;
}

bool NetworkNamespace::route_multicast(const std::string& link) const {
    return run({"ip", "route", "replace", "224.0.0.0/4", "dev", link});
}

// ip commands run in other namespaces open this path to reach this namespace; it resolves only
// while this process keeps fd_ open.
std::string NetworkNamespace::path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

// Stops at the first namespace that cannot be made and copies its problem, which leaves sides_
// only partly filled.
Lan::Lan(const std::vector<std::string>& ips) : ips_(ips) {
    for (size_t i = 0; i < ips_.size(); ++i) {
        sides_.push_back(std::make_unique<NetworkNamespace>());
        if (!sides_.back()->problem().empty()) {
            problem_ = sides_.back()->problem();
            return;
        }
    }
    // The join functions set problem_ themselves on failure, so returning here keeps their reason.
    if (!(ips_.size() == 2 ? join_by_a_pair() : join_by_a_bridge())) return;
    for (size_t i = 0; i < ips_.size(); ++i) {
        const bool up = sides_[i]->run({"ip", "addr", "add", ips_[i] + "/24", "dev", "lan0"}) &&
                        sides_[i]->run({"ip", "link", "set", "lan0", "up"}) && sides_[i]->route_multicast("lan0");
        // Later sides are still set up after one fails, so problem_ ends up naming the last side
        // that failed.
        if (!up) problem_ = "the LAN's side " + std::to_string(i) + " could not be set up";
    }
}

bool Lan::join_by_a_pair() {
    // The veth is created inside side 0, and its peer, also named lan0, is moved straight into
    // side 1 through its path, so both sides see a link of the same name.
    if (sides_[0]->run({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0", "netns", sides_[1]->path()}))
        return true;
    problem_ = "no veth pair can be made here";
    return false;
}

bool Lan::join_by_a_bridge() {
    switch_ = std::make_unique<NetworkNamespace>();
    // Without snooping the bridge floods multicast to every port, as a plain switch does.
    if (!switch_->problem().empty() ||
        !switch_->run({"ip", "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) ||
        !switch_->run({"ip", "link", "set", "br0", "up"})) {
        problem_ = "no bridge can be made here";
        return false;
    }
    // Each side gets a veth whose switch end, portN, is made a port of br0 and brought up, and
    // whose other end lands in the side as lan0. Three addresses, for example, give port0, port1
    // and port2.
    for (size_t i = 0; i < sides_.size(); ++i) {
        const std::string port = "port" + std::to_string(i);
        const bool joined =
            switch_->run({"ip", "link", "add", port, "type", "veth", "peer", "name", "lan0", "netns", sides_[i]->path()}) &&
            switch_->run({"ip", "link", "set", port, "master", "br0"}) && switch_->run({"ip", "link", "set", port, "up"});
        if (!joined) {
            problem_ = "the bridge's port " + std::to_string(i) + " could not be made";
            return false;
        }
    }
    return true;
}

}  // namespace ks::test
