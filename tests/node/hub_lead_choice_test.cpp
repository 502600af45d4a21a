// Which hub a node follows while more than one claims the lead.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/node/hub_lead_choice.h"
#include "common/wire/uuid_text.h"

namespace {

using namespace std::chrono_literals;
using ks::HubLeadChoice;
using ks::KSHubLeadBody;

// Every hub is on the loopback address and differs only by port, so the port alone tells which hub
// a claim came from. The port and address are stored in network byte order.
sockaddr_in hub_at(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7F000001);
    return a;
}

// The fixed true marks the body as a claim to lead, which the second test clears through the leads
// field. The other arguments set whether the hub hears the node, how many hubs follow it, and when
// it was last edited.
KSHubLeadBody claim(const std::string& hub, bool hears_you, uint8_t followers, uint64_t edited_at) {
    return {"", ks::pack_uuid(hub), true, hears_you, followers, edited_at};
}

// As text, kShow sorts before kOther, so when two claims are otherwise equal, kShow's claim is the
// one followed.
const std::string kShow = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kOther = "bbbbbbbb-0000-4000-8000-000000000002";

// Of two claims, the one followed, whichever came first.
TEST(HubLeadChoice, TheShowsLeaderIsFollowed) {
    // In each row, kShow's claim must win by exactly one rule. For example, in the first row kShow
    // hears the node with 0 followers and edit time 1, while kOther hears nothing with 3 followers
    // and edit time 9. This shows that hearing the node outranks both the follower count and the
    // edit time.
    struct Case {
        const char* what;
        KSHubLeadBody show, other;
    } cases[] = {
        {"one that hears the node, over one that hears nothing", claim(kShow, true, 0, 1), claim(kOther, false, 3, 9)},
        {"the one other hubs stand by for", claim(kShow, true, 1, 1), claim(kOther, true, 0, 9)},
        {"the one edited last", claim(kShow, true, 1, 9), claim(kOther, true, 1, 1)},
        {"one holding the operator's edits, over an empty newcomer", claim(kShow, true, 0, 1), claim(kOther, true, 0, 0)},
        {"of equals, the smaller UUID", claim(kShow, true, 0, 5), claim(kOther, true, 0, 5)},
    };
    // A single time point is used for the whole case, so no claim lapses while it runs.
    const auto now = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        // Each row is run with kShow taken both first and last, so the outcome can not depend on
        // arrival order.
        for (bool show_first : {true, false}) {
            HubLeadChoice choice;
            if (show_first) choice.take(hub_at(1), c.show, now);
            choice.take(hub_at(2), c.other, now);
            if (!show_first) choice.take(hub_at(1), c.show, now);
            EXPECT_EQ(choice.followed(now), ks::pack_uuid(kShow)) << c.what;
            EXPECT_TRUE(choice.takes_from(hub_at(1), now)) << c.what;
            EXPECT_FALSE(choice.takes_from(hub_at(2), now)) << c.what;
            EXPECT_FALSE(choice.takes_from(hub_at(3), now)) << c.what << ": a hub that claims nothing";
        }
    }
}

TEST(HubLeadChoice, WithoutAClaimEveryHubIsTakenAndAClaimEndsOrLapses) {
    const auto now = std::chrono::steady_clock::now();
    HubLeadChoice choice;
    EXPECT_EQ(choice.followed(now), ks::KSPackedUuid{});
    EXPECT_TRUE(choice.takes_from(hub_at(1), now));
    EXPECT_TRUE(choice.takes_from(hub_at(2), now));

    // kShow leads here, with 1 follower against 0.
    choice.take(hub_at(1), claim(kShow, true, 1, 9), now);
    choice.take(hub_at(2), claim(kOther, true, 0, 1), now);
    EXPECT_FALSE(choice.takes_from(hub_at(2), now));
    // The show's leader lets go: the other is followed at once.
    KSHubLeadBody let_go = claim(kShow, true, 1, 9);
    // The same body with leads cleared withdraws hub 1's claim as of the take time, with no wait
    // for it to lapse.
    let_go.leads = false;
    choice.take(hub_at(1), let_go, now + 100ms);
    EXPECT_EQ(choice.followed(now + 100ms), ks::pack_uuid(kOther));
    EXPECT_TRUE(choice.takes_from(hub_at(2), now + 100ms));
    // Its claim not said again lapses: every hub is taken again.
    EXPECT_TRUE(choice.takes_from(hub_at(2), now + HubLeadChoice::kClaimLifetime));
    EXPECT_FALSE(choice.takes_from(hub_at(1), now + HubLeadChoice::kClaimLifetime));
    EXPECT_TRUE(choice.takes_from(hub_at(1), now + HubLeadChoice::kClaimLifetime + 1ms));
    EXPECT_EQ(choice.followed(now + HubLeadChoice::kClaimLifetime + 1ms), ks::KSPackedUuid{});
}

TEST(HubLeadChoice, ClaimsKeptAreBounded) {
    const auto now = std::chrono::steady_clock::now();
    HubLeadChoice choice;
    // All 100 claims carry kOther's UUID, so only the edit time, equal to the port, separates
    // them. Hub 100's claim is both the newest and the highest.
    for (uint16_t port = 1; port <= 100; ++port)
        choice.take(hub_at(port), claim(kOther, true, 0, port), now + std::chrono::milliseconds(port));
    // The newest claims are kept; the best of them is followed.
    EXPECT_TRUE(choice.takes_from(hub_at(100), now + 100ms));
    EXPECT_FALSE(choice.takes_from(hub_at(1), now + 100ms));
}

}  // namespace
