#pragma once
// The hub's announcements to the other hubs, every 500 ms from its control socket (the address
// and port the other hubs know it by): a HUB_HELLO to every hub it knows of, once (its `--peer`
// addresses, the peers it has heard, the hubs its mDNS browses found and that still say hello or
// were found lately), each telling that hub whether this one hears it, and, while it leads, a HUB_SYNC with the whole configuration every 4 s and
// on the next tick after the configuration changed. A configuration too large for one datagram
// goes out as its generation alone; the standbys fetch it from the HTTP port the hellos name.
// Peers silent for 5 s are reaped first. Then the tick browses mDNS for hubs when a browse is
// due, and greets a hub found for the first time at once: while the hub is still listening at its
// start and has heard no hub, for 400 of every 500 ms, and it claims no lead before three such
// browses have ended (a browse repeats its question every 100 ms, so a leader that answers is
// found before this hub may claim the lead even where much multicast is lost); alone, briefly
// every tick of its first 20; else every 10 ticks. A hello from
// a hub this hub does not know (one that has just started with this hub as its --peer, or found
// it by mDNS) is answered with one hello on the next tick (the last such address only), so that
// hub hears who leads, and has the next tick browse, at most every 2 s: when the browse finds that
// hub, it counts and is sent hellos and syncs from then on.
//
// A leader keeps its generation above every peer's (a pin restored at start begins at a low one),
// so its syncs are always newer than what the standbys applied last, and strictly above that of a
// hub that claims the lead without hearing it (see HubHA). When the own pin
// gives way to a hub pinned later, the stored pin goes too.
//
// Each tick first tells the election state that it came (HubHA::note_tick): a tick that comes far
// too late shows that the hub was held up.
//
// Between ticks, news of who leads or claims the lead, or of the pin (HubHA::wait_for_news), is
// said in hellos (and a sync while it leads) at once. A hub that stops claiming the lead first lets
// an edit under way end (HubConfig's edit gate refuses every edit that begins after it let go) and
// sends its configuration once more, before any hello says it let go: a hub that takes over leads
// only once it has heard that, with the edits this one took last. While the hub it let go to
// holds a configuration edited before this one's (a pinned hub back after a failover), this one
// sends it its configuration at every announcement until it claims the lead (HubHA::hands_over).
// Each tick also counts again what the copy set aside holds newer than the configuration held,
// and saves when that copy is no longer named (HubConfig::recount_set_aside). Its hellos name since when it
// cannot save its configuration and the copy of it kept aside as it gave way, with what that copy
// holds that it now lacks; its last hello, as the hub stops, says it leaves.
//
// A hub that has just started sends no configuration before it claims the lead, that is before it
// has listened for the hubs it knows (HubHA): a hub that restarts with an older or empty file must
// first learn that others hold a newer one, or it would overwrite theirs.
//
//   ks::HaSender sender(control_socket, ha, config, peers, udp_port);
//   std::thread t([&] { sender.run(ks::g_running); });
//
// tick() is one cycle without the pause, so tests drive it with their own browse (and the
// election state's clock).

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/net/mdns_discovery.h"
#include "common/net/udp_socket.h"
#include "common/wire/hub_messages.h"

namespace ks {

class HubConfig;
class HubHA;

class HaSender {
public:
    using Browse = std::function<std::vector<mdns::Service>(int timeout_ms)>;

    static constexpr int kTickMs = 500;
    static constexpr uint64_t kSyncEveryTicks = 8;
    // A configuration whose file is larger than this goes out as its generation alone, without
    // building its text: the file is indented, the datagram's text compact, and four times a
    // datagram's room leaves room for any indentation. (One that would have fitted is fetched.)
    static constexpr size_t kLargestInlineFileBytes = 4 * hub_wire::kMaxDatagram;
    // Browses asked for by hellos from hubs this hub does not know: at most one every so many ticks.
    static constexpr uint64_t kAskedBrowseEveryTicks = 4;

    HaSender(const UdpSocket& sock, HubHA& ha, HubConfig& config, std::vector<sockaddr_in> configured_peers,
             uint16_t own_udp_port, Browse browse = nullptr);

    // The HTTP port the hellos name (the standbys fetch large configurations there); call before
    // run. 0 names none.
    void set_http_port(uint16_t port) { own_http_port_ = port; }

    // One cycle: reap, hellos, and the sync when one is due.
    void tick();
    // Ticks every 500 ms until `running` is cleared, and says news in between; then says goodbye.
    void run(const std::atomic<bool>& running);
    // The hellos and, while this hub leads, the sync when one is due: what the tick says, and what
    // news between ticks makes it say. A let-go waits for the edit under way (see above). Whether
    // the hellos said this hub claims the lead.
    bool announce(const std::vector<sockaddr_in>& to);
    // The last hellos, saying this hub leaves.
    void say_goodbye();
    // How often a let-go that waits for an edit under way looks again.
    static constexpr int kLetGoLookMs = 5;

private:
    // Every hub known of, once: --peer addresses, peers heard, hubs browses found.
    std::vector<sockaddr_in> targets() const;
    // How long this tick browses; 0: not at all.
    int browse_ms();
    // The hubs one browse of `timeout_ms` finds, noted in the election state.
    std::vector<sockaddr_in> browse_for_hubs(int timeout_ms);
    void follow_the_pin();
    void keep_leading_generation();
    void send_hello(const std::vector<sockaddr_in>& targets, bool claims);
    void send_sync_when_due(const std::vector<sockaddr_in>& targets, bool claims);
    // The whole configuration, or its generation when it does not fit a datagram.
    void send_sync(const std::vector<sockaddr_in>& targets);

    const UdpSocket& sock_;
    HubHA& ha_;
    HubConfig& config_;
    const std::vector<sockaddr_in> configured_peers_;
    const uint16_t own_udp_port_;
    uint16_t own_http_port_ = 0;
    const Browse browse_;
    uint64_t cycle_ = 0;
    bool browse_asked_ = false;       // a hello from a hub this hub does not know came
    uint64_t next_asked_browse_ = 0;  // the first cycle at which a hello may ask for a browse
    uint32_t last_sent_gen_ = 0;
    bool claimed_ = false;        // the last hellos said this hub claims the lead
    bool let_go_waits_ = false;   // it let go, and waits for an edit under way to end
    bool leaving_ = false;        // the hub stops: its hellos say so
};

// Ties the store to the election state: the state ranks this hub by what the file holds from the
// first hello it hears, and hears of each edit's time before the store holds it (a hello from a
// standby that took the edit never finds the leader ranking itself by less); only a hub that
// leads takes an edit of what the hubs share, as the edit is made.
void tie_store_to_election(HubConfig& config, HubHA& ha);

}  // namespace ks
