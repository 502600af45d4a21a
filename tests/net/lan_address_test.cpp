// The address in the dashboard link, and the addresses a server may be told to listen on.
#include <gtest/gtest.h>

#include "common/net/lan_address.h"
#include "common/net/net_addresses.h"

namespace {

TEST(DashboardAddress, FirstPrivateThenFirstOtherThenLoopback) {
    struct Case {
        std::vector<std::string> addresses;
        std::string chosen;
    };
    const Case cases[] = {
        {{"169.254.10.20", "203.0.113.5"}, "203.0.113.5"},
        {{"169.254.10.20", "203.0.113.5", "192.168.1.20"}, "192.168.1.20"},
        {{"10.1.2.3", "192.168.1.20"}, "10.1.2.3"},
        {{"172.15.0.1", "172.16.0.1", "172.31.255.255", "172.32.0.1"}, "172.16.0.1"},
        {{"198.51.100.1", "198.51.100.2"}, "198.51.100.1"},
        {{"127.0.0.1", "127.1.2.3", "169.254.0.1"}, "127.0.0.1"},
        {{}, "127.0.0.1"},
        {{"not-an-address", "11.0.0.1"}, "11.0.0.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ks::choose_dashboard_address(c.addresses), c.chosen) << ::testing::PrintToString(c.addresses);
}

TEST(DashboardAddress, LoopbackOnlyNamespaceGivesLoopback) {
    // Every test runs in a network namespace with only a loopback interface.
    if (std::getenv("KS_IN_NETNS") == nullptr) GTEST_SKIP() << "not in a test namespace";
    EXPECT_EQ(ks::lan_ipv4_address(), "127.0.0.1");
}

// What a program's option to listen on one address is refused for, before anything starts.
TEST(ListenAddress, NotAnAddressOrNotThisMachines) {
    if (std::getenv("KS_IN_NETNS") == nullptr) GTEST_SKIP() << "not in a test namespace";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"0.0.0.0", ""},
        {"127.0.0.1", ""},
        {"127.0.0.2", ""},  // the whole of 127/8 is this machine's
        {"999.1.1.1", "'999.1.1.1' is not an IPv4 address"},
        {"localhost", "'localhost' is not an IPv4 address"},
        {"10.0.0.1:80", "'10.0.0.1:80' is not an IPv4 address"},
        {"::1", "'::1' is not an IPv4 address"},
        // Every test runs in a namespace with loopback alone.
        {"10.99.0.1", "'10.99.0.1' is not an address of this machine"},
        {"192.168.1.10", "'192.168.1.10' is not an address of this machine"},
    };
    for (const auto& [ip, problem] : cases) EXPECT_EQ(ks::listen_address_problem(ip), problem) << ip;
}

}  // namespace
