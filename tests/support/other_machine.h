#pragma once
// A second machine for tests: a network namespace of its own, joined to the test's namespace by a
// veth pair, so that addresses on both sides are real and not loopback (a node "on another
// machine" sees the test's machine at `here_ip`, and is itself at `there_ip`). Made only inside
// the test's own namespace (tests/netns_run.sh sets KS_IN_NETNS); the pair goes with the object.
//
//   ks::test::OtherMachine far("10.9.0.1", "10.9.0.2");
//   if (!far.problem().empty()) GTEST_SKIP() << far.problem();
//   std::unique_ptr<ks::test::UdpEndpoint> node;
//   far.run_inside([&] { node = std::make_unique<ks::test::UdpEndpoint>("10.9.0.2"); });

#include <functional>
#include <string>

#include "tests/support/network_namespace.h"

namespace ks::test {

class OtherMachine {
public:
    // Both addresses in one /24.
    OtherMachine(std::string here_ip, std::string there_ip);
    ~OtherMachine();
    OtherMachine(const OtherMachine&) = delete;
    OtherMachine& operator=(const OtherMachine&) = delete;

    // Why the machine could not be made (no namespace of the test's own, no veth support); empty
    // when it stands.
    const std::string& problem() const { return problem_; }
    const std::string& here_ip() const { return here_ip_; }
    const std::string& there_ip() const { return there_ip_; }

    // Runs `fn` on a thread inside the other machine and returns when it has. Sockets it opens
    // and processes it starts belong to that machine, whichever thread uses them later.
    void run_inside(const std::function<void()>& fn) const;
    // The other machine's namespace.
    const NetworkNamespace& network() const { return far_; }

private:
    bool setup();

    NetworkNamespace far_;
    std::string here_ip_, there_ip_;
    std::string problem_;
    bool pair_made_ = false;
};

}  // namespace ks::test
