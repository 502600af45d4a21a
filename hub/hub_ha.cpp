/*
 * Keeps this hub's side of the hub election. Hellos go through note_peer, reaps through reap and
 * announcing ticks through note_tick; each changes the peer table or the listening window.
 * settle_leader_locked then ranks the hubs again, updates the cached leader, claim, lead terms and
 * silent leader, and bumps news_ to wake the announcing thread. Every public method takes mu_, and
 * each *_locked helper assumes it is held. Many const queries settle first, so the mutable cached
 * fields are brought up to date on reading. The ranking folds ranks_above over this hub and every
 * peer in UUID order; the hub left best leads, and it is this one when no peer beats it.
 */
#include "hub/hub_ha.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <utility>

#include "common/base/clock.h"
#include "common/net/udp_socket.h"

namespace ks {

namespace {

// Host-order port after the dotted address; configured, browsed, own and heard addresses are all
// matched by this exact string.
std::string address_key(const sockaddr_in& addr) {
    return ipv4_text(addr) + ":" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

// An empty Clock falls back to the boot clock. The listening window opens at construction, which
// relies on clock_ being declared before listen_from_ns_. This hub names itself leader until a
// settle says otherwise.
HubHA::HubHA(std::string my_uuid, Clock clock)
    : my_uuid_(std::move(my_uuid)),
      clock_(clock ? std::move(clock) : Clock(boot_now_ns)),
      listen_from_ns_(clock_()),
      leader_(my_uuid_) {}

// The first criterion that differs decides, and the string returned is the reason that is logged.
// Pin times are compared only when both hubs are pinned. Example: a unpinned with edited_at 5
// against b unpinned with edited_at 0 gives a, even if b leads. Identical UUIDs give null both
// ways.
const char* HubHA::ranks_above(const Candidate& a, const Candidate& b) {
    if (a.preferred != b.preferred) return a.preferred ? "pinned by the operator" : nullptr;
    if (a.preferred && a.preferred_since_gen != b.preferred_since_gen)
        return a.preferred_since_gen > b.preferred_since_gen ? "pinned later by the operator" : nullptr;
    const bool a_edited = a.edited_at != 0, b_edited = b.edited_at != 0;
    if (a_edited != b_edited) return a_edited ? "it holds the operator's configuration, the other none" : nullptr;
    if (a.leading != b.leading) return a.leading ? "it already leads" : nullptr;
    if (a.edited_at != b.edited_at) return a.edited_at > b.edited_at ? "it holds the later operator's edit" : nullptr;
    if (a.gen != b.gen) return a.gen > b.gen ? "it holds the newer configuration" : nullptr;
    return *a.uuid < *b.uuid ? "equal configurations, the smaller UUID" : nullptr;
}

// Example with kSettleMs 1500 and kSilenceMs 5000: at 2000 ms with a configured hub still unheard
// it returns false; at 5000 ms it logs that hub as down and ends the wait. The result is latched
// in start_wait_over_, which only note_tick clears.
bool HubHA::start_wait_over_locked() const {
    if (start_wait_over_) return true;
    const int64_t listened_ms = (clock_() - listen_from_ns_) / 1000000;
    if (listened_ms < kSettleMs) return false;
    // Browses are waited for however late they come (a busy machine) until a hub has been heard.
    if (start_browses_done_ < start_browses_wanted_ && (listened_ms < kSilenceMs || !heard_a_hub_)) return false;
    // An address counts as heard when this hub's own hello came back from it, or when a peer at it
    // sent a hello since the window opened, so hellos from before a hold-up do not count.
    auto heard = [&](const std::string& key) {
        if (std::find(own_addresses_.begin(), own_addresses_.end(), key) != own_addresses_.end()) return true;
        for (const auto& [uuid, peer] : peers_)
            if (peer.last_seen >= listen_from_ns_ && address_key(peer.addr) == key) return true;
        return false;
    };
    std::set<std::string> unheard;
    for (const std::string& key : configured_hubs_)
        if (!heard(key)) unheard.insert(key);
    for (const auto& [key, found] : browsed_hubs_)
        if (!heard(key)) unheard.insert(key);
    if (!unheard.empty() && listened_ms < kSilenceMs) return false;
    if (!unheard.empty()) {
        std::string list;
        for (const std::string& key : unheard) list += (list.empty() ? "" : ", ") + key;
        std::fprintf(stderr, "[hub] no hello from %s since this hub %s: taken as down\n", list.c_str(),
                     held_up_ ? "was held up" : "started");
    }
    start_wait_over_ = true;
    return true;
}

// 0 until the first tick, so a hub that never ticks is never seen as held up here.
int64_t HubHA::since_tick_ms_locked() const { return ticking_ ? (clock_() - last_tick_ns_) / 1000000 : 0; }

// Ticks stopped for more than kHeldUpMs also count as listening, before note_tick comes to see the
// gap.
bool HubHA::listening_locked() const { return !start_wait_over_locked() || since_tick_ms_locked() > kHeldUpMs; }

// The silence check comes first, so a long stall ends the claim even when claim_kept_ or claimed_
// holds.
bool HubHA::claims_lead_locked() const {
    // Silent as long as a failed hub, it may have been counted failed, whether or not its ticks
    // have come to see it.
    if (since_tick_ms_locked() >= kSilenceMs) return false;
    // claim_kept_ lets a hub held up only briefly claim while its start wait runs again.
    if (!leading_ || !(start_wait_over_locked() || claim_kept_)) return false;
    // It comes to claim the lead only once no hub it hears claims it, and once it holds the
    // configuration edited last; a claim it holds, it keeps.
    return claimed_ || (claim_in_the_way_locked() == peers_.end() && !waits_for_later_configuration_locked());
}

// The timer starts the first time any later configuration is seen and is reset only once none is.
// It is not restarted when a different hub becomes the later one. After kConfigWaitMs (10 s) it
// stops waiting, and logs once for each hub it gives up on.
bool HubHA::waits_for_later_configuration_locked() const {
    auto later = later_configuration_locked();
    if (later == peers_.end()) {
        config_wait_from_.reset();
        return false;
    }
    const int64_t now = clock_();
    if (!config_wait_from_) config_wait_from_ = now;
    if ((now - *config_wait_from_) / 1000000 < kConfigWaitMs) return true;
    // A configuration this hub could not take (refused, not fetched) keeps no network without a
    // leader: it leads with its own, and the other hub keeps what it held aside as it gives way.
    if (config_wait_said_ != later->first) {
        config_wait_said_ = later->first;
        std::fprintf(stderr,
                     "[hub] hub %s holds a configuration edited after this hub's, which this hub has not taken in %lld "
                     "s: it leads with its own\n",
                     later->first.c_str(), static_cast<long long>(kConfigWaitMs / 1000));
    }
    return false;
}

// The first peer in UUID order whose hello says it leads, whether or not it hears this hub or is
// discounted.
std::map<std::string, HubHA::Peer>::const_iterator HubHA::claim_in_the_way_locked() const {
    return std::find_if(peers_.begin(), peers_.end(), [](const auto& peer) { return peer.second.leader; });
}

// Leaving peers and peers edited at or before this hub's time are skipped; on a tie at the highest
// time, the first in UUID order stays.
std::map<std::string, HubHA::Peer>::const_iterator HubHA::later_configuration_locked() const {
    auto later = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        const Peer& p = it->second;
        if (p.leaving || p.edited_at <= my_edited_at_) continue;
        if (later == peers_.end() || p.edited_at > later->second.edited_at) later = it;
    }
    return later;
}

bool HubHA::claim_discounted_by_a_peer_locked() const {
    return std::any_of(peers_.begin(), peers_.end(),
                       [](const auto& peer) { return peer.second.leader && peer.second.discounts_my_claim; });
}

// The best candidate starts as this hub, whose leading flag is its own claim, unless some leader's
// hello discounts it. The end of the map means no peer ranks above it.
std::map<std::string, HubHA::Peer>::const_iterator HubHA::leader_locked(std::string* why) const {
    const bool claims = claims_lead_locked();
    // A claim that the hub it did not hear does not count weighs nothing against that hub.
    Candidate best{preferred_,     preferred_since_gen_, claims && !claim_discounted_by_a_peer_locked(),
                   my_edited_at_, my_config_gen_,       &my_uuid_};
    auto best_it = peers_.end();
    const char* reason = "no other hub ranks above it";
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        const Peer& p = it->second;
        // While this hub claims the lead, the claim of a hub that does not hear it does not count
        // (that hub took this one for failed), nor does one this hub heard begin so.
        const bool leading = p.leader && (p.hears_me || !claims) && !(claims && discounted_.count(it->first) != 0);
        Candidate c{p.preferred, p.preferred_since_gen, leading, p.edited_at, p.config_gen, &it->first};
        if (const char* above = ranks_above(c, best)) {
            best = c;
            best_it = it;
            reason = above;
        }
    }
    if (why != nullptr) *why = reason;
    return best_it;
}

// leading_ is set from the ranking before claims_lead_locked runs, because the claim reads
// leading_. The claim's change, not the ranking's, decides lead_terms_ and leads_since_
// (wall-clock seconds).
void HubHA::settle_leader_locked(const char* event) const {
    std::string why;
    auto it = leader_locked(&why);
    const std::string now = it == peers_.end() ? my_uuid_ : it->first;
    const bool was_leading = leading_;
    leading_ = it == peers_.end();
    const bool claims = claims_lead_locked();
    const bool came_to_claim = claims && !claimed_;
    if (came_to_claim) {
        ++lead_terms_;
        leads_since_ = static_cast<int64_t>(std::time(nullptr));
    }
    if (!claims) leads_since_ = 0;
    // News is counted only when the claim, this hub's leading or the leader's UUID changes.
    if (claims != claimed_ || leading_ != was_leading || now != leader_) {
        ++news_;
        news_cv_.notify_all();
    }
    claimed_ = claims;
    // Only a claim of this hub's own discounts another's.
    if (!claims) discounted_.clear();
    // Standing by records the leader it follows; takes_sync_from later accepts that hub's
    // configuration while this one takes over.
    if (!leading_) {
        leader_silent_.clear();
        stood_by_for_ = now;
    }
    if (now == leader_) {
        // It ranked first already (alone, or at its start): it claims the lead from now on.
        if (came_to_claim)
            std::fprintf(stderr, "[hub] this hub leads now: %s%s%s\n", why.c_str(), event[0] != '\0' ? "; on " : "",
                         event);
        return;
    }
    // The old leader is taken as fallen silent when it is neither this hub nor still a peer. If
    // reap moved it into silent_ and this hub now leads, it becomes leader_silent_.
    const bool old_heard = leader_ == my_uuid_ || peers_.count(leader_) != 0;
    if (leading_ && !old_heard && silent_.count(leader_) != 0) leader_silent_ = leader_;
    std::fprintf(stderr, "[hub] leader now %s%s (was %s%s): %s%s%s\n", now.c_str(),
                 leading_ ? ", this hub" : "", leader_.c_str(), old_heard ? "" : ", fell silent", why.c_str(),
                 event[0] != '\0' ? "; on " : "", event);
    leader_ = now;
}

// Compared with start_browses_done_ in start_wait_over_locked; with the default of 0, browses
// never hold the wait.
void HubHA::wait_for_browses(int browses) {
    std::lock_guard<std::mutex> lock(mu_);
    start_browses_wanted_ = browses;
}

void HubHA::note_browse_done() {
    std::lock_guard<std::mutex> lock(mu_);
    ++start_browses_done_;
}

// Duplicates are ignored; the list is never trimmed.
void HubHA::add_configured_hub(const sockaddr_in& addr) {
    const std::string key = address_key(addr);
    std::lock_guard<std::mutex> lock(mu_);
    if (std::find(configured_hubs_.begin(), configured_hubs_.end(), key) == configured_hubs_.end())
        configured_hubs_.push_back(key);
}

// Expired entries go first (30000 ms since last heard), then known addresses are refreshed. New
// ones are added only while fewer than kMaxBrowsedHubs are kept, so at the limit a new address is
// dropped while a known one still refreshes.
void HubHA::note_browsed_hubs(const std::vector<sockaddr_in>& addrs) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = browsed_hubs_.begin(); it != browsed_hubs_.end();) {
        if ((now - it->second.last_heard) / 1000000 > kBrowsedHubLifetimeMs)
            it = browsed_hubs_.erase(it);
        else
            ++it;
    }
    for (const auto& addr : addrs) {
        const std::string key = address_key(addr);
        auto it = browsed_hubs_.find(key);
        if (it != browsed_hubs_.end())
            it->second.last_heard = now;
        else if (browsed_hubs_.size() < kMaxBrowsedHubs)
            browsed_hubs_.emplace(key, BrowsedHub{addr, now});
    }
}

// In the order of the "ip:port" key strings.
std::vector<sockaddr_in> HubHA::browsed_hub_addrs() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<sockaddr_in> out;
    for (const auto& [key, hub] : browsed_hubs_) out.push_back(hub.addr);
    return out;
}

bool HubHA::knows_hub_locked(const sockaddr_in& addr) const {
    const std::string key = address_key(addr);
    return browsed_hubs_.count(key) != 0 ||
           std::find(configured_hubs_.begin(), configured_hubs_.end(), key) != configured_hubs_.end();
}

bool HubHA::knows_hub(const sockaddr_in& addr) const {
    std::lock_guard<std::mutex> lock(mu_);
    return knows_hub_locked(addr);
}

void HubHA::set_preferred(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    set_preferred_locked(on, on ? "the operator's pin" : "the pin's removal");
}

void HubHA::promote() {
    std::lock_guard<std::mutex> lock(mu_);
    // The operator chose this hub: it need not listen any longer for a leader at its start.
    start_wait_over_ = true;
    set_preferred_locked(true, "the operator's promotion");
}

// The pin time is the current generation, so set_my_config_gen must come first for the pin to rank
// above older pins. News is counted even when the pin did not change.
void HubHA::set_preferred_locked(bool on, const char* event) {
    preferred_ = on;
    preferred_since_gen_ = on ? my_config_gen_ : 0;
    pin_given_way_ = false;
    ++news_;
    news_cv_.notify_all();
    if (on) {
        // Until their next hello the others count as unpinned, so this hub leads at once.
        for (auto& [uuid, peer] : peers_) peer.preferred = false;
    }
    settle_leader_locked(event);
}

bool HubHA::preferred() const {
    std::lock_guard<std::mutex> lock(mu_);
    return preferred_;
}

uint32_t HubHA::preferred_since_gen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return preferred_since_gen_;
}

bool HubHA::take_pin_given_way() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns the flag once and clears it.
    return std::exchange(pin_given_way_, false);
}

// A peer silent for more than `ms` moves into silent_ unless its last hello said it was leaving;
// those are forgotten. silent_ is then trimmed to kMaxPeers by dropping the oldest last_seen, and
// heard_at_ loses addresses silent past kSilenceMs.
void HubHA::reap(int64_t ms) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = peers_.begin(); it != peers_.end();) {
        if ((now - it->second.last_seen) / 1000000 <= ms) {
            ++it;
            continue;
        }
        const Peer& p = it->second;
        if (!p.leaving) silent_[it->first] = SilentHub{p.addr, p.http_port, p.last_seen, p.last_seen_unix};
        it = peers_.erase(it);
    }
    while (silent_.size() > kMaxPeers) {
        auto oldest = std::min_element(silent_.begin(), silent_.end(), [](const auto& a, const auto& b) {
            return a.second.last_seen < b.second.last_seen;
        });
        silent_.erase(oldest);
    }
    std::erase_if(heard_at_, [&](const auto& heard) { return (now - heard.second) / 1000000 > kSilenceMs; });
    settle_leader_locked("");
}

void HubHA::set_my_config_gen(uint32_t gen) {
    std::lock_guard<std::mutex> lock(mu_);
    my_config_gen_ = gen;
    // highest_gen_seen_ also bounds what believable_locked accepts from others.
    highest_gen_seen_ = std::max(highest_gen_seen_, gen);
    settle_leader_locked("");
}

uint32_t HubHA::my_config_gen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return my_config_gen_;
}

void HubHA::set_my_edited_at(uint64_t edited_at) {
    std::lock_guard<std::mutex> lock(mu_);
    // While leading, the time only moves forward: holding 200, a call with 150 keeps 200. Standing
    // by, it takes the given value even if it is earlier, as the leader's replica says.
    my_edited_at_ = leading_ ? std::max(my_edited_at_, edited_at) : edited_at;
    settle_leader_locked("");
}

uint64_t HubHA::my_edited_at() const {
    std::lock_guard<std::mutex> lock(mu_);
    return my_edited_at_;
}

bool HubHA::hears_hub_at(const sockaddr_in& addr) const {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = heard_at_.find(address_key(addr));
    // Within kSilenceMs inclusive of the last hello from exactly that address and port.
    return it != heard_at_.end() && (now - it->second) / 1000000 <= kSilenceMs;
}

bool HubHA::is_leader() const {
    std::lock_guard<std::mutex> lock(mu_);
    settle_leader_locked("");
    return leading_;
}

bool HubHA::claims_lead() const {
    std::lock_guard<std::mutex> lock(mu_);
    settle_leader_locked("");
    return claims_lead_locked();
}

bool HubHA::knows_it_leads() const {
    std::lock_guard<std::mutex> lock(mu_);
    settle_leader_locked("");
    return claims_lead_locked() && !listening_locked();
}

// The gap is measured before last_tick_ns_ moves, and the first tick has a gap of 0. Example: a
// gap of 4000 ms while claiming keeps the claim through the renewed wait; a gap of 6000 ms does
// not, and the hub returns as a starting one.
void HubHA::note_tick() {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t gap_ms = ticking_ ? (now - last_tick_ns_) / 1000000 : 0;
    ticking_ = true;
    last_tick_ns_ = now;
    if (gap_ms <= kHeldUpMs) return;
    // Counted failed after kSilenceMs, it comes back as a starting hub; before, it still leads for
    // the others.
    claim_kept_ = gap_ms < kSilenceMs && claimed_;
    held_up_ = true;
    listen_from_ns_ = now;
    start_wait_over_ = false;
    std::fprintf(stderr,
                 "[hub] this hub was held up for %.1f s (its process stopped, or the machine slept): it sends nothing "
                 "to the nodes and takes no edit until it has heard the other hubs again\n",
                 static_cast<double>(gap_ms) / 1000.0);
    settle_leader_locked("");
}

HubHA::Standing HubHA::standing() const {
    std::lock_guard<std::mutex> lock(mu_);
    settle_leader_locked("");
    if (!listening_locked()) {
        if (!leading_) return Standing::standby;
        return claims_lead_locked() ? Standing::leading : Standing::taking_over;
    }
    // Still listening: a hub heard claiming the lead that ranks above this one leads.
    auto it = leader_locked();
    // While listening, this hub stands by only when the top-ranked peer itself says it leads;
    // otherwise it is still starting.
    return it != peers_.end() && it->second.leader ? Standing::standby : Standing::starting;
}

std::string HubHA::taking_over_from() const {
    std::lock_guard<std::mutex> lock(mu_);
    settle_leader_locked("");
    // Empty unless the wait is over, this hub ranks first and it does not claim. Then it names the
    // claimant in the way, else the hub with the later configuration, else nothing.
    if (listening_locked() || !leading_ || claims_lead_locked()) return {};
    auto it = claim_in_the_way_locked();
    if (it == peers_.end()) it = later_configuration_locked();
    return it == peers_.end() ? std::string() : it->first;
}

bool HubHA::wait_for_news(uint64_t& seen, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers news counted before the wait began and spurious wakeups. On timeout
    // `seen` is left unchanged.
    if (!news_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return news_ != seen; })) return false;
    seen = news_;
    return true;
}

uint64_t HubHA::lead_terms() const {
    std::lock_guard<std::mutex> lock(mu_);
    settle_leader_locked("");
    return lead_terms_;
}

std::optional<sockaddr_in> HubHA::take_unknown_hello() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns the stored address once and clears it.
    return std::exchange(unknown_hello_, std::nullopt);
}

size_t HubHA::peer_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peers_.size();
}

size_t HubHA::followers() const {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now = clock_();
    return static_cast<size_t>(std::count_if(peers_.begin(), peers_.end(), [&](const auto& entry) {
        const Peer& peer = entry.second;
        // A follower is a non-leading, non-leaving peer that hears this hub and sent a hello
        // within kSilenceMs.
        return !peer.leader && peer.hears_me && !peer.leaving && (now - peer.last_seen) / 1000000 <= kSilenceMs;
    }));
}

uint32_t HubHA::max_peer_config_gen() const {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t best = 0;
    for (const auto& [uuid, peer] : peers_) best = std::max(best, peer.config_gen);
    return best;
}

uint32_t HubHA::max_unheard_claim_gen() const {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t best = 0;
    for (const auto& [uuid, peer] : peers_)
        if (peer.leader && !peer.hears_me) best = std::max(best, peer.config_gen);
    return best;
}

std::string HubHA::leader_uuid() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Ranks afresh but does not settle, so the cached leader_ and news are not updated here.
    auto it = leader_locked();
    return it == peers_.end() ? my_uuid_ : it->first;
}

std::string HubHA::leader_ip(uint16_t* port) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = leader_locked();
    if (it == peers_.end()) return {};
    if (port != nullptr) *port = ntohs(it->second.addr.sin_port);
    return ipv4_text(it->second.addr);
}

// http_port must not be null: unlike leader_ip, it is written without a check.
std::string HubHA::leader_http_address(uint16_t* http_port) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = leader_locked();
    if (it == peers_.end()) return {};
    const Peer& leader = it->second;
    *http_port = leader.http_port != 0 ? leader.http_port : static_cast<uint16_t>(ntohs(leader.addr.sin_port) + 1);
    return ipv4_text(leader.addr);
}

// Before any hello has been taken, every hello is believed. The limit is computed in 64 bits so
// highest plus 2^24 cannot wrap. Example: highest 100 gives limit 16777316, and a hello with
// generation 16777317 is ignored.
bool HubHA::believable_locked(const KSHubHelloBody& hello, const sockaddr_in& addr) {
    if (!heard_a_hub_) return true;
    const uint64_t limit = uint64_t{highest_gen_seen_} + kMaxGenerationLead;
    const uint32_t claimed = std::max(hello.config_gen, hello.preferred ? hello.preferred_since_gen : 0u);
    if (claimed <= limit) return true;
    // Logged again only when a different hub is disbelieved in between.
    if (disbelieved_ != hello.uuid) {
        disbelieved_ = hello.uuid;
        std::fprintf(stderr,
                     "[hub] hello of hub %s from %s ignored: generation %u lies far beyond every one seen (%u)\n",
                     hello.uuid.c_str(), address_key(addr).c_str(), static_cast<unsigned>(claimed),
                     static_cast<unsigned>(highest_gen_seen_));
    }
    return false;
}

bool HubHA::note_peer(const KSHubHelloBody& hello, const sockaddr_in& addr) {
    if (hello.uuid.empty()) return false;
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    // This hub's own UUID: the address is remembered as its own only if that address is a
    // configured or browsed hub, up to kMaxOwnAddresses.
    if (hello.uuid == my_uuid_) {
        // This hub's own hello, sent to an address its browse found: that hub is this one.
        const std::string key = address_key(addr);
        if (knows_hub_locked(addr) && own_addresses_.size() < kMaxOwnAddresses &&
            std::find(own_addresses_.begin(), own_addresses_.end(), key) == own_addresses_.end())
            own_addresses_.push_back(key);
        return false;
    }
    // Unknown senders are only kept for take_unknown_hello; a later one replaces an earlier one
    // not yet taken.
    if (!knows_hub_locked(addr)) {
        unknown_hello_ = addr;
        return false;
    }
    // One address holds one hub: a hello naming another UUID from a peer's exact endpoint is
    // dropped.
    for (const auto& [uuid, peer] : peers_)
        if (uuid != hello.uuid && same_ipv4_endpoint(peer.addr, addr)) return false;
    if (!believable_locked(hello, addr)) return false;
    auto it = peers_.find(hello.uuid);
    const bool heard_before = it != peers_.end();
    if (it == peers_.end()) {
        // The table limit applies only to new UUIDs; known ones keep being updated.
        if (peers_.size() >= kMaxPeers) return false;
        it = peers_.emplace(hello.uuid, Peer{}).first;
    }
    Peer& p = it->second;
    // It stood by as this hub, which claims the lead, heard it, and now claims the lead without
    // hearing this hub: its claim does not count for as long as it lasts.
    if (hello.leader && !hello.hears_you && heard_before && !p.leader && claims_lead_locked())
        discounted_.insert(hello.uuid);
    if (!hello.leader) discounted_.erase(hello.uuid);
    const bool unheard_claim = hello.leader && !hello.hears_you;
    const auto now_unix = static_cast<int64_t>(std::time(nullptr));
    // The wall-clock start is kept for as long as the unheard claim lasts, and is cleared when it
    // stops.
    if (!unheard_claim) p.unheard_claim_since = 0;
    else if (p.unheard_claim_since == 0) p.unheard_claim_since = now_unix;
    p.discounts_my_claim = hello.your_claim_discounted;
    p.leaving = hello.leaving;
    p.save_failed_since = hello.save_failed_since;
    p.set_aside_at = hello.set_aside_at;
    p.set_aside_holds = hello.set_aside_holds;
    // Heard again: it leaves silent_, and if it was the silent leader, that mark goes.
    silent_.erase(hello.uuid);
    if (leader_silent_ == hello.uuid) leader_silent_.clear();
    p.addr = addr;
    p.leader = hello.leader;
    p.config_gen = hello.config_gen;
    p.preferred = hello.preferred;
    p.preferred_since_gen = hello.preferred ? hello.preferred_since_gen : 0;
    p.http_port = hello.http_port;
    p.replica_fault = hello.replica_fault;
    p.edited_at = hello.edited_at;
    p.hears_me = hello.hears_you;
    p.last_seen = now;
    p.last_seen_unix = now_unix;
    // Refreshing the browsed entry keeps a hub that says hello known however many browses miss it.
    heard_at_[address_key(addr)] = now;
    if (auto browsed = browsed_hubs_.find(address_key(addr)); browsed != browsed_hubs_.end())
        browsed->second.last_heard = now;
    heard_a_hub_ = true;
    highest_gen_seen_ = std::max({highest_gen_seen_, p.config_gen, p.preferred_since_gen});
    // The operator pinned that hub after this one: the latest promotion leads.
    if (preferred_ && p.preferred && p.preferred_since_gen > preferred_since_gen_) {
        preferred_ = false;
        preferred_since_gen_ = 0;
        pin_given_way_ = true;
    }
    // Called before settling, so the claim it tests uses the leading_ of the previous settle.
    say_unheard_claim_locked(hello.uuid, p);
    settle_leader_locked("a hello");
    return true;
}

void HubHA::say_unheard_claim_locked(const std::string& uuid, Peer& peer) {
    const bool unheard_claim = peer.leader && !peer.hears_me && claims_lead_locked();
    if (unheard_claim && !peer.unheard_claim_said)
        std::fprintf(stderr,
                     "[hub] hub %s at %s claims the lead but does not hear this hub, which leads: its claim does "
                     "not count%s\n",
                     uuid.c_str(), address_key(peer.addr).c_str(),
                     discounted_.count(uuid) != 0
                         ? ", and it stands by once it hears this hub (what it holds then gives way)"
                         : "");
    // The flag tracks the condition, so the message is logged again if the claim stops and starts
    // again.
    peer.unheard_claim_said = unheard_claim;
}

bool HubHA::note_peer(const std::string& uuid, bool leader, uint32_t gen, const sockaddr_in& addr, bool preferred) {
    KSHubHelloBody hello;
    hello.uuid = uuid;
    hello.leader = leader;
    hello.config_gen = gen;
    hello.preferred = preferred;
    // The pin time is taken to be the generation itself; every other hello field keeps its
    // default.
    hello.preferred_since_gen = preferred ? gen : 0;
    return note_peer(hello, addr);
}

std::vector<sockaddr_in> HubHA::peer_addrs() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<sockaddr_in> out;
    out.reserve(peers_.size());
    for (const auto& [uuid, peer] : peers_) out.push_back(peer.addr);
    return out;
}

bool HubHA::http_address_of(const std::string& uuid, sockaddr_in& out) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = peers_.find(uuid);
    if (it == peers_.end() || it->second.http_port == 0) return false;
    out = it->second.addr;
    // The address is the one the peer's hellos come from, with only the port replaced by its named
    // HTTP port.
    out.sin_port = htons(it->second.http_port);
    return true;
}

void HubHA::set_replica_fault(ReplicaFault fault) {
    std::lock_guard<std::mutex> lock(mu_);
    replica_fault_ = fault;
}

ReplicaFault HubHA::replica_fault() const {
    std::lock_guard<std::mutex> lock(mu_);
    // While claiming, this hub reports none, whatever the replica intake set.
    return claims_lead_locked() ? ReplicaFault::none : replica_fault_;
}

std::vector<HubHA::PeerWithoutReplica> HubHA::peers_without_replica() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<PeerWithoutReplica> out;
    for (const auto& [uuid, peer] : peers_)
        if (peer.replica_fault != ReplicaFault::none) out.push_back({uuid, peer.addr, peer.replica_fault});
    return out;
}

// Standing by: only the ranked leader's configuration is taken. Ranking first without a claim: the
// hub with the later configuration is taken, else the claimant in the way, but only if it is the
// hub this one last stood by for. The sender's address and port must match the peer's.
bool HubHA::takes_sync_from(const std::string& uuid, const sockaddr_in& from) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = leader_locked();
    // Until it claims the lead, a hub that ranks first takes the configuration edited last, which
    // it leads with: that of a hub heard whose operator edited it after this hub's (a pinned hub
    // that returns after a failover), and until the hub it takes over from lets go, that hub's
    // when it stood by for it (it was promoted): the edits it took last are handed over with the
    // lead. One that ranks first with the configuration edited last keeps that.
    if (it == peers_.end() && !claims_lead_locked()) {
        it = later_configuration_locked();
        if (it == peers_.end()) {
            it = claim_in_the_way_locked();
            if (it != peers_.end() && it->first != stood_by_for_) it = peers_.end();
        }
    }
    return it != peers_.end() && it->first == uuid && same_ipv4_endpoint(it->second.addr, from);
}

bool HubHA::hands_over() const {
    std::lock_guard<std::mutex> lock(mu_);
    // A hub still listening at its start sends no configuration (it may hold an older one).
    if (listening_locked() || claims_lead_locked()) return false;
    auto it = leader_locked();
    // Only to a ranked leader that does not claim yet, is not leaving, and was edited before this
    // hub.
    return it != peers_.end() && !it->second.leader && !it->second.leaving && it->second.edited_at < my_edited_at_;
}

int64_t HubHA::leads_since() const {
    std::lock_guard<std::mutex> lock(mu_);
    settle_leader_locked("");
    return leads_since_;
}

// Matches discounted hubs at both heard and silent addresses, so a discounted hub that fell silent
// is still told.
bool HubHA::discounts_claim_at(const sockaddr_in& addr) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!claims_lead_locked()) return false;
    for (const std::string& uuid : discounted_) {
        auto peer = peers_.find(uuid);
        if (peer != peers_.end() && same_ipv4_endpoint(peer->second.addr, addr)) return true;
        auto silent = silent_.find(uuid);
        if (silent != silent_.end() && same_ipv4_endpoint(silent->second.addr, addr)) return true;
    }
    return false;
}

std::vector<HubHA::OtherHub> HubHA::other_hubs() const {
    std::lock_guard<std::mutex> lock(mu_);
    const bool claims = claims_lead_locked();
    std::vector<OtherHub> out;
    // A UUID sits in either peers_ or silent_, never both, since reap moves it and note_peer
    // erases it, so each hub appears once.
    for (const auto& [uuid, p] : peers_) {
        OtherHub hub;
        hub.uuid = uuid;
        hub.addr = p.addr;
        hub.http_port = p.http_port;
        hub.last_heard = p.last_seen_unix;
        hub.claims_lead = p.leader;
        hub.hears_me = p.hears_me;
        hub.claim_discounted = claims && discounted_.count(uuid) != 0;
        hub.unheard_claim_since = p.unheard_claim_since;
        hub.replica_fault = p.replica_fault;
        hub.save_failed_since = p.save_failed_since;
        hub.set_aside_at = p.set_aside_at;
        hub.set_aside_holds = p.set_aside_holds;
        out.push_back(std::move(hub));
    }
    for (const auto& [uuid, silent] : silent_) {
        OtherHub hub;
        hub.uuid = uuid;
        hub.addr = silent.addr;
        hub.http_port = silent.http_port;
        hub.heard = false;
        hub.last_heard = silent.last_seen_unix;
        hub.claim_discounted = claims && discounted_.count(uuid) != 0;
        out.push_back(std::move(hub));
    }
    std::sort(out.begin(), out.end(), [](const OtherHub& a, const OtherHub& b) { return a.uuid < b.uuid; });
    return out;
}

std::optional<HubHA::SilentLeader> HubHA::leader_silent() const {
    std::lock_guard<std::mutex> lock(mu_);
    settle_leader_locked("");
    auto it = silent_.find(leader_silent_);
    // Empty when no silent leader is marked, or when reap's trimming has dropped it from silent_.
    if (leader_silent_.empty() || it == silent_.end()) return std::nullopt;
    return SilentLeader{leader_silent_, it->second.addr, it->second.last_seen_unix};
}

}  // namespace ks
