#pragma once
// Leader election among the hubs of one network. Every hub ranks all hubs it hears by the same
// rule and the top one leads; no negotiation is needed. The rule: pinned first, of two pinned the
// one pinned later; then a hub holding a configuration an operator has edited (routes, labels,
// chains...) over one holding none; then the hub that already leads; then the later operator's
// edit; then the newest configuration (generation); then the smaller UUID. The time of the last
// operator's edit is kept in the configuration file and travels with the leader's replica, so it
// survives a restart, while generations count from 1 at each start and move with the nodes'
// registrations too. The UDP control loop records the hellos; routes ask who leads.
//
// A hub that leads says so in its hellos and keeps the lead however many edits it makes: a
// standby that takes its syncs holds the same configuration, and the edits' times and the
// generations decide only between hubs of which none leads yet (hubs that start together) or both
// do (two halves of a network that hear each other again). So only a failure (the leader falls
// silent), a promotion or a pin moves the lead, or a hub that holds the operator's configuration
// meeting one that leads with none (a new machine's hub that led alone before it could hear the
// others): that one never displaces the show's configuration, however many nodes registered to
// it. A hub that claims the lead says in each hello whether it hears the hub the hello goes to;
// a leader does not count the claim of a hub that does not hear it (one that takes this leader
// for failed because it hears nothing, while this one hears its nodes), and keeps its generation
// above that hub's, so that the two settle on this one when that hub hears again. A hub that has just
// started claims no lead before it knows whether another leads: it listens for at least
// `kSettleMs`, and longer while a hub it knows of (a `--peer` address, a hub its browse found) has
// not been heard, until that hub has been silent as long as a failed one (`kSilenceMs`). A hub
// that looks for the others by mDNS also waits until its browses have asked often enough
// (`wait_for_browses`): on a network that loses multicast a leader is found only by asking again.
// However late a busy machine runs them, it waits for them while it has heard no hub; once it
// has, up to `kSilenceMs`. Until then it takes no edit (`standing` says `starting`), unless the operator
// promotes it: a promoted hub waits no longer (it leads once no hub it hears claims the lead, see
// below). Every change of the leader is said on standard
// error, with the reason, and so is the moment this hub comes to claim the lead.
//
// A hub that was held up (its process stopped, the machine slept, its announcing thread ran far
// too late: `note_tick` sees the gap on the boot clock, which counts a sleep too) may have been
// counted failed, and another hub may lead and have sent the nodes other edits: until it has
// listened again as at its start (`kSettleMs` from the gap on, and every hub it knows heard since,
// or `kSilenceMs`), it sends nothing to the nodes and takes no edit (`knows_it_leads` is false,
// `standing` says `starting` or `standby`). Held up as long as a failed hub is silent, it also
// stops claiming the lead meanwhile, as a starting hub, and so never takes it from a hub that
// came to lead; held up for less, the others still count it as the leader and it keeps its claim.
//
// A hub that claimed the lead and then ranks below another (two halves of a network meet again,
// a later pin) holds a configuration with edits the new leader may not have: `lead_terms` counts
// how often this hub came to claim the lead, so that the replica intake knows when what it
// replaces is such a configuration.
//
// A hub that leads and heard another hub go from standing by to claiming the lead without hearing
// this one (a firewall drops what comes in there) does not count that claim for as long as it lasts,
// even once that hub hears again, and says so in its hellos to it: that hub took a leader for
// failed that the nodes and this hub still heard, so it stands by as soon as it hears this one,
// whatever was edited where, and what it holds gives way. Two hubs that each lead without having
// heard the other come to claim (two halves of a network) are ranked as the rule above has it.
//
// A hub comes to claim the lead only once no hub it hears claims it: one promoted, or holding the
// operator's configuration beside a leader holding none, ranks first at once but claims the lead
// (and takes edits) only once the leader's hellos say it has let go (`taking_over_from` names that
// leader meanwhile, and the replica intake still takes its configuration when this hub stood by
// for it), so that two hubs never take edits at once. A pin decides which hub leads, not whose
// configuration it leads with: a hub that ranks first also claims the lead only once it holds the
// configuration edited last of the hubs it hears (a pinned hub that returns after a failover, with
// the file it had, finds the hub that led meanwhile edited later). Until then it takes that hub's
// configuration (`takes_sync_from`), and that hub, which no longer claims the lead, sends it
// (`hands_over`); what this hub held is kept aside when it holds edits the other lacks (see
// ReplicaIntake). A hub that already claims keeps its claim while it ranks first. Every change
// of who leads or claims, or of the pin, is news the announcing thread waits for (`wait_for_news`)
// to say it in hellos at once.
//
// What the other hubs' pages show: the hubs this one heard and no longer hears (`other_hubs`, until
// heard again; a hub whose last hello said it stops is forgotten), the hub whose silence made this
// one lead (`leader_silent`, until it is heard again or this hub no longer leads), and what each
// hub's hellos say of its save failures and of the copy it kept aside as it gave way.
//
// Only hubs this hub knows take part: the `--peer` addresses and the hubs its own mDNS browse
// finds (known from then on while they say hello), matched by IP address and UDP port (every hub sends its hellos and syncs from its control
// socket, the port the others know it by). One address holds one hub: a hello naming another UUID
// from the address of a hub still heard is ignored. A datagram from anywhere else cannot make a
// leader, and the peer table is bounded and forgets silent hubs.
//
// Generations count edits and every hub starts at 1, so a generation far beyond every one this
// hub has seen was not made by edits: a hello whose generation or pin time lies more than
// `kMaxGenerationLead` above the highest this hub has seen (its own, and the ones it took from
// other hubs) is ignored and said once. A hub that has taken no hello since it started has seen
// nothing yet and takes the first hub it hears as it is (that is how a restarted hub rejoins).
//
// The own pin is set only through `set_preferred`, that is by the operator (the stored flag at
// start, or a promotion), and it gives way when a known hub shows a pin made later: the
// operator's latest promotion leads. A pin's time is the generation at which it was made; a
// promotion raises the generation above every hub this hub knows.
//
// Hub-to-hub messages carry no authentication: whoever can send from a known hub's address and
// port speaks for it. Hubs belong on a trusted network.

#include <netinet/in.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/wire/hub_peer_messages.h"

namespace ks {

class HubHA {
public:
    struct Peer {
        sockaddr_in addr{};
        bool leader = false;
        uint32_t config_gen = 0;
        bool preferred = false;
        uint32_t preferred_since_gen = 0;  // when it was pinned
        uint16_t http_port = 0;            // 0: none named
        uint64_t edited_at = 0;            // when an operator last edited its configuration
        bool hears_me = true;              // its hellos to this hub say it hears this hub
        bool unheard_claim_said = false;   // its claim that does not count has been said
        bool discounts_my_claim = false;   // its hellos say this hub's claim does not count for it
        bool leaving = false;              // its last hello said it stops
        int64_t last_seen = 0;             // the election's clock, ns
        int64_t last_seen_unix = 0;        // the same in seconds since 1970, for the pages
        int64_t unheard_claim_since = 0;   // since when it claims without hearing this hub (s since 1970); 0: it does not
        ReplicaFault replica_fault = ReplicaFault::none;  // as its last hello says
        uint64_t save_failed_since = 0;    // as its last hello says
        uint64_t set_aside_at = 0;         // as its last hello says
        std::array<uint16_t, kOperatorSections.size()> set_aside_holds{};
    };
    // Nanoseconds; the boot clock when none is given.
    using Clock = std::function<int64_t()>;

    // Hubs beyond this are not recorded until silent ones have been reaped.
    static constexpr size_t kMaxPeers = 32;
    // Addresses remembered from mDNS browses, and how long one stays known after the last browse
    // that found it or the last hello it sent: a hub that says hello stays known however much
    // multicast the network loses.
    static constexpr size_t kMaxBrowsedHubs = 32;
    static constexpr int64_t kBrowsedHubLifetimeMs = 30000;
    // Addresses at which this hub's own hellos were heard (its own advertisement, found by its
    // browse), remembered at most.
    static constexpr size_t kMaxOwnAddresses = 8;
    // How long a hub that has just started listens at least before it claims the lead.
    static constexpr int64_t kSettleMs = 1500;
    // A hub silent this long has failed: it is reaped, and a hub that has just started stops
    // waiting for it.
    static constexpr int64_t kSilenceMs = 5000;
    // Announcing ticks this far apart: the hub was held up (see above).
    static constexpr int64_t kHeldUpMs = 3000;
    // How long a hub that ranks first waits at most for the configuration edited last (see above)
    // before it claims the lead with its own: the hub that holds it sends it every tick, and a
    // large one is fetched within its deadline.
    static constexpr int64_t kConfigWaitMs = 10000;
    // How far above the highest generation seen a hello's generation may lie (see above): 16.7
    // million edits, months of an operator's faders, while a 32-bit generation has room for 256
    // such steps.
    static constexpr uint32_t kMaxGenerationLead = 1u << 24;

    explicit HubHA(std::string my_uuid, Clock clock = nullptr);

    // ---- Which hubs count (address and UDP port).
    // A `--peer` address: known for the life of the process.
    void add_configured_hub(const sockaddr_in& addr);
    // The addresses one mDNS browse found; addresses neither a browse nor a hello has come from for
    // a while are dropped.
    void note_browsed_hubs(const std::vector<sockaddr_in>& addrs);
    // The addresses browses found that are still known.
    std::vector<sockaddr_in> browsed_hub_addrs() const;
    bool knows_hub(const sockaddr_in& addr) const;

    // This hub looks for the others by mDNS: it claims no lead before `browses` browses have ended
    // (note_browse_done), unless it has heard a hub and listened as long as a failed hub is silent.
    void wait_for_browses(int browses);
    void note_browse_done();

    // ---- Election.
    // On: pinned as of the current generation (set_my_config_gen first when promoting).
    void set_preferred(bool on);
    // The operator's promotion: pinned as set_preferred(true), and ranking first at once, however
    // short a time this hub has listened since its start; it claims the lead once no hub it hears
    // claims it.
    void promote();
    bool preferred() const;
    // The generation at which this hub was pinned; 0 when it is not.
    uint32_t preferred_since_gen() const;
    // True once after the own pin gave way to a hub pinned later (then the stored pin goes too).
    bool take_pin_given_way();
    // Drops peers silent for more than `ms` milliseconds.
    void reap(int64_t ms);
    void set_my_config_gen(uint32_t gen);
    // The generation this hub ranks itself by, as set last: what its hellos announce, so that every
    // hub ranks it by the same number (the store's may have moved on since).
    uint32_t my_config_gen() const;
    // When an operator last edited this hub's configuration (HubConfig::edited_at), as its hellos
    // announce it. While this hub ranks first only its own edits change what it holds, and they
    // only move that time on: a later call with an earlier time (a reading of the store taken
    // before an edit) leaves it as it is.
    void set_my_edited_at(uint64_t edited_at);
    uint64_t my_edited_at() const;
    // Whether this hub hears the hub at `addr`: a hello came from there within kSilenceMs (a hub
    // that sends from two addresses, say loopback and the LAN, is heard at both). What its hello to
    // that address says.
    bool hears_hub_at(const sockaddr_in& addr) const;
    bool is_leader() const;
    // What this hub's hellos say: it leads and has listened long enough to claim it.
    bool claims_lead() const;
    // It leads, has listened long enough and has not been held up since: only then does it send the
    // nodes what to play.
    bool knows_it_leads() const;
    // The announcing thread's tick: a tick more than kHeldUpMs after the one before starts the
    // listening again (see above).
    void note_tick();
    // Where this hub stands toward the operator's edits.
    enum class Standing {
        starting,     // just started: it does not know yet which hub leads, and takes no edit
        standby,      // another hub leads
        taking_over,  // this hub ranks first, and claims the lead once the hub that claims it lets go
        leading,      // this hub leads and claims it
    };
    Standing standing() const;
    // The hub whose claim keeps this one, which ranks first, from claiming the lead, or whose
    // configuration it waits for (see above); empty when none.
    std::string taking_over_from() const;
    // Waits up to `timeout_ms` for news (who leads, who claims, the pin) after the news `seen`
    // stands for; true, with `seen` moved on, when there is some.
    bool wait_for_news(uint64_t& seen, int timeout_ms) const;
    // How often this hub has come to claim the lead since it started.
    uint64_t lead_terms() const;
    // The address and port of the last hello from a hub this hub does not know, once: a hub that
    // knows this one may have just started. It is answered with a hello (so it hears who leads
    // before this hub counts it), and a browse finds out whether it is one to count.
    std::optional<sockaddr_in> take_unknown_hello();
    size_t peer_count() const;
    // The other hubs heard lately that stand by and hear this one: what a node that hears two
    // hubs claim the lead weighs (the show's leader is the one the others follow).
    size_t followers() const;
    uint32_t max_peer_config_gen() const;
    // The highest generation among the hubs that claim the lead without hearing this one; 0 when
    // none does.
    uint32_t max_unheard_claim_gen() const;
    std::string leader_uuid() const;
    // The top-ranked peer's address, empty when this hub leads.
    std::string leader_ip(uint16_t* port) const;
    // The top-ranked peer's address and the port of its HTTP server: the one its hellos name, else
    // one above its control port (as hubs that name none listen). Empty when this hub leads.
    std::string leader_http_address(uint16_t* http_port) const;
    // Records a hello that came from `addr`. False, with nothing recorded, for this hub's own UUID
    // or an empty one, a sender this hub does not know, an address where another hub is heard, a
    // generation beyond belief, or a new UUID while the table is full.
    bool note_peer(const KSHubHelloBody& hello, const sockaddr_in& addr);
    // The same for a hello that names no time of its pin (its generation stands for it) and no
    // HTTP port.
    bool note_peer(const std::string& uuid, bool leader, uint32_t gen, const sockaddr_in& addr, bool preferred);
    // Every peer's address, in UUID order.
    std::vector<sockaddr_in> peer_addrs() const;
    // True when a configuration from hub `uuid`, arriving from `from`, is one this hub takes: this
    // hub stands by and that hub is the one it ranks as leader, heard at that address and port; or
    // this hub ranks first and does not claim the lead yet, and that hub holds the configuration
    // edited last (see above), or is the hub it stood by for and takes over from.
    bool takes_sync_from(const std::string& uuid, const sockaddr_in& from) const;
    // This hub has listened since its start (or a hold-up), does not claim the lead, and the hub
    // that ranks first does not claim it yet and holds a configuration edited before this hub's:
    // this one hands it its configuration (syncs) until it claims.
    bool hands_over() const;
    // When this hub came to claim the lead it claims now, in seconds since 1970; 0 while it does
    // not claim it.
    int64_t leads_since() const;
    // Where hub `uuid` serves HTTP, as its hellos name it; false when unknown or none is named.
    bool http_address_of(const std::string& uuid, sockaddr_in& out) const;
    // Why this hub, standing by, does not hold its leader's configuration (set by the replica
    // intake), as its hellos say it; `none` while it leads.
    void set_replica_fault(ReplicaFault fault);
    ReplicaFault replica_fault() const;
    // The peers whose hellos say they cannot take their leader's configuration, by UUID, with the
    // address they are heard at.
    struct PeerWithoutReplica {
        std::string uuid;
        sockaddr_in addr{};
        ReplicaFault fault = ReplicaFault::none;
    };
    std::vector<PeerWithoutReplica> peers_without_replica() const;
    // Whether this hub does not count the claim of the hub at `addr` (see above): what its hello to
    // that hub says.
    bool discounts_claim_at(const sockaddr_in& addr) const;
    // Every other hub this one has heard: those it hears, and those that fell silent since (until
    // heard again), in UUID order, with what their hellos said last.
    struct OtherHub {
        std::string uuid;
        sockaddr_in addr{};
        uint16_t http_port = 0;      // as its hellos name it; 0: none named
        bool heard = true;           // false: silent for longer than kSilenceMs
        int64_t last_heard = 0;      // its last hello, seconds since 1970
        bool claims_lead = false;
        bool hears_me = true;
        bool claim_discounted = false;  // its claim does not count here (see above)
        int64_t unheard_claim_since = 0;  // since when it claims the lead without hearing this hub (s since 1970); 0: it does not
        ReplicaFault replica_fault = ReplicaFault::none;
        uint64_t save_failed_since = 0;
        uint64_t set_aside_at = 0;
        std::array<uint16_t, kOperatorSections.size()> set_aside_holds{};
    };
    std::vector<OtherHub> other_hubs() const;
    // The hub that led until it fell silent, which made this one lead: while this hub leads and
    // has not heard that one since.
    struct SilentLeader {
        std::string uuid;
        sockaddr_in addr{};
        int64_t last_heard = 0;  // its last hello, seconds since 1970
    };
    std::optional<SilentLeader> leader_silent() const;
    const std::string& my_uuid() const { return my_uuid_; }

private:
    struct Candidate {
        bool preferred;
        uint32_t preferred_since_gen;
        bool leading;
        uint64_t edited_at;
        uint32_t gen;
        const std::string* uuid;
    };
    // Null when `a` does not rank above `b`; else why it does.
    static const char* ranks_above(const Candidate& a, const Candidate& b);
    // The top-ranked peer, or the end of the map when this hub leads; `why` says what put it there.
    std::map<std::string, Peer>::const_iterator leader_locked(std::string* why = nullptr) const;
    bool knows_hub_locked(const sockaddr_in& addr) const;
    // The start-up wait (or the one after a hold-up) is over: listened for kSettleMs, browsed as
    // asked and heard every hub known of since, or listened for kSilenceMs (and browsed, while no
    // hub was heard). Once over it stays over until the next hold-up.
    bool start_wait_over_locked() const;
    // How long since the last announcing tick, once ticks are noted; 0 before.
    int64_t since_tick_ms_locked() const;
    // It does not know yet which hub leads: the wait is not over, or the ticks have stopped.
    bool listening_locked() const;
    bool claims_lead_locked() const;
    // A hub heard claiming the lead while this one does not claim it yet; the end of the map when none.
    std::map<std::string, Peer>::const_iterator claim_in_the_way_locked() const;
    // The hub heard whose configuration an operator edited last, after this hub's; the end of the
    // map when none is: a hub that ranks first takes that configuration before it claims the lead.
    std::map<std::string, Peer>::const_iterator later_configuration_locked() const;
    // Whether this hub, which no hub claiming the lead keeps from claiming it, waits for that
    // configuration: for at most kConfigWaitMs from when it began to.
    bool waits_for_later_configuration_locked() const;
    // Whether a hello of a known hub says this hub's claim does not count.
    bool claim_discounted_by_a_peer_locked() const;
    // Takes note of who leads now and says so when that changed.
    void settle_leader_locked(const char* event) const;
    bool believable_locked(const KSHubHelloBody& hello, const sockaddr_in& addr);
    void set_preferred_locked(bool on, const char* event);
    // Says once that a hub claims the lead without hearing this one, which leads.
    void say_unheard_claim_locked(const std::string& uuid, Peer& peer);

    const std::string my_uuid_;
    const Clock clock_;
    mutable std::mutex mu_;
    uint32_t my_config_gen_ = 1;
    uint64_t my_edited_at_ = 0;
    bool preferred_ = false;
    uint32_t preferred_since_gen_ = 0;
    bool pin_given_way_ = false;
    std::map<std::string, Peer> peers_;
    std::vector<std::string> configured_hubs_;     // "ip:port"
    struct BrowsedHub {
        sockaddr_in addr{};
        int64_t last_heard = 0;  // the last browse that found it or hello it sent (ns)
    };
    std::map<std::string, BrowsedHub> browsed_hubs_;  // by "ip:port"
    int64_t listen_from_ns_;       // the start, or the end of the last hold-up
    bool held_up_ = false;         // it has been held up since it started
    bool claim_kept_ = false;      // held up briefly while claiming the lead: the claim stays
    bool ticking_ = false;         // note_tick has been called
    int64_t last_tick_ns_ = 0;
    int start_browses_wanted_ = 0;
    int start_browses_done_ = 0;
    uint32_t highest_gen_seen_ = 1;  // own and believed generations and pin times
    bool heard_a_hub_ = false;
    std::vector<std::string> own_addresses_;  // "ip:port" this hub's own hellos came back from
    std::map<std::string, int64_t> heard_at_;  // "ip:port" of known hubs -> the last hello from there (ns)
    std::optional<sockaddr_in> unknown_hello_;
    mutable bool start_wait_over_ = false;
    mutable bool claimed_ = false;  // claimed the lead as of the last look
    mutable uint64_t lead_terms_ = 0;
    mutable int64_t leads_since_ = 0;  // see leads_since
    mutable std::optional<int64_t> config_wait_from_;  // see waits_for_later_configuration_locked
    mutable std::string config_wait_said_;             // the hub whose configuration it gave up on
    std::string disbelieved_;       // the last hub whose hello was not believed (said once)
    ReplicaFault replica_fault_ = ReplicaFault::none;
    mutable bool leading_ = true;   // as of the last look
    mutable std::string leader_;    // the leader's UUID as of the last look
    // Hubs whose claim of the lead does not count while this one claims it (see above), by UUID;
    // kept while they fall silent, dropped when they stand by or this hub no longer claims.
    mutable std::set<std::string> discounted_;
    // Hubs heard once that fell silent, by UUID, until heard again (at most kMaxPeers).
    struct SilentHub {
        sockaddr_in addr{};
        uint16_t http_port = 0;
        int64_t last_seen = 0;       // the election's clock, ns
        int64_t last_seen_unix = 0;  // seconds since 1970
    };
    std::map<std::string, SilentHub> silent_;
    mutable std::string leader_silent_;  // see leader_silent; empty: none
    mutable std::string stood_by_for_;   // the hub this one last stood by for; empty: none
    // News for the announcing thread: counted under mu_.
    mutable uint64_t news_ = 0;
    mutable std::condition_variable news_cv_;
};

}  // namespace ks
