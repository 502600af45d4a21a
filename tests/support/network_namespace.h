#pragma once
// Network namespaces the test makes itself, so that programs that find each other by mDNS run
// side by side, each group on a network of its own (several runs of one test at once, say). A
// namespace has its loopback up; a Lan joins two by a veth pair, as two machines on one switch,
// with multicast routed over it. Made only inside the test's own namespace (tests/netns_run.sh
// sets KS_IN_NETNS); each goes with its object, its links with it.
//
//   ks::test::NetworkNamespace ns;
//   if (!ns.problem().empty()) GTEST_SKIP() << ns.problem();
//   ns.route_multicast("lo");
//   ns.run_inside([&] { hub = std::make_unique<ks::test::Process>(args); });  // the hub runs in there
//
//   ks::test::Lan lan("10.9.1.1", "10.9.1.2");
//   lan.side(1).run({"nft", "-f", rules});
//
//   ks::test::Lan show({"10.9.5.1", "10.9.5.2", "10.9.5.3"});  // three machines on a switch

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ks::test {

// Runs the program `argv` in the calling thread's namespace (a bare name is looked for in
// /usr/sbin, /sbin, /usr/bin, /bin); true when it ends with status 0.
bool run_command(std::vector<std::string> argv);

class NetworkNamespace {
public:
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // Why it could not be made; empty when it stands.
    const std::string& problem() const { return problem_; }

    // Runs `fn` on a thread inside the namespace and returns when it has. Sockets it opens and
    // processes it starts belong to the namespace, whichever thread uses them later.
    void run_inside(const std::function<void()>& fn) const;
    // run_command inside the namespace.
    bool run(const std::vector<std::string>& argv) const;
    // Routes multicast (mDNS) over `link` ("lo" keeps it inside the namespace); true when done.
    bool route_multicast(const std::string& link) const;
    // The name other namespaces' commands give this one ("/proc/<pid>/fd/<n>").
    std::string path() const;

private:
    std::string problem_;
    int fd_ = -1;
};

// Runs `run_one` for every run at once, each on a thread inside a namespace of its own with
// multicast kept on its loopback: several runs of one scenario side by side. A run whose namespace
// can't be made gets the reason in its `problem`, one without the route a fault in its `faults`.
template <typename Run>
void run_each_in_a_namespace(std::vector<Run>& runs, const std::function<void(Run&)>& run_one) {
    std::vector<std::thread> threads;
    for (Run& run : runs)
        threads.emplace_back([&run, &run_one] {
            const NetworkNamespace network;
            if (!network.problem().empty()) return void(run.problem = network.problem());
            if (!network.route_multicast("lo")) return run.faults.push_back("no multicast route");
            network.run_inside([&] { run_one(run); });
        });
    for (std::thread& t : threads) t.join();
}

// Namespaces joined as machines on one LAN ("lan0" in each, its address in one /24, multicast
// routed over it): two by a veth pair, more by veth pairs to a bridge in a namespace of its own
// (the switch, which forwards every frame, multicast included, to every port).
class Lan {
public:
    Lan(const std::string& ip0, const std::string& ip1) : Lan(std::vector<std::string>{ip0, ip1}) {}
    explicit Lan(const std::vector<std::string>& ips);

    const std::string& problem() const { return problem_; }
    const NetworkNamespace& side(int i) const { return *sides_[i]; }
    const std::string& ip(int i) const { return ips_[i]; }
    int size() const { return static_cast<int>(ips_.size()); }

private:
    bool join_by_a_pair();
    bool join_by_a_bridge();

    std::unique_ptr<NetworkNamespace> switch_;
    std::vector<std::unique_ptr<NetworkNamespace>> sides_;
    std::vector<std::string> ips_;
    std::string problem_;
};

}  // namespace ks::test
