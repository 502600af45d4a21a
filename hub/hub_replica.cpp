/*
 * Takes the leader's configuration into this hub. on_sync applies a document carried in the sync
 * itself, or passes an empty one to ask_for_fetch, which parks it in the single waiting_ slot and
 * wakes the fetcher thread that fetch_loop runs. apply checks wanted_locked both before and after
 * its unlocked parse. It then applies the document, records the generation per leader, clears any
 * refusal and saves. Every failure goes through report_locked, which keeps the refusal for
 * refusal() and HubHA. mu_ guards all the shared state.
 */
#include "hub/hub_replica.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

#include "hub/hub_config.h"
#include "hub/hub_ha.h"
#include "hub/json_nesting.h"

namespace ks {

namespace {

// Leaders remembered at once; more than this many hubs never lead one network in turn.
constexpr size_t kMaxLeaders = 64;

}  // namespace

ReplicaIntake::ReplicaIntake(HubConfig& config, HubHA& ha, ReplicaFetchLimits limits)
    : config_(config), ha_(ha), limits_(limits) {}

// stopping_ is set under the lock so that the waiting predicate sees it. A fetch already in flight
// runs to its end, including its apply, before the loop checks stopping_ again and returns.
ReplicaIntake::~ReplicaIntake() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (fetcher_.joinable()) fetcher_.join();
}

// A generation equal to the one last applied is not wanted: with 7 applied, a sync of 7 gives
// false and one of 8 gives true. HubHA must also accept the address the sync came from.
bool ReplicaIntake::wanted_locked(const Origin& origin) const {
    if (!ha_.takes_sync_from(origin.uuid, origin.from)) return false;
    auto it = applied_.find(origin.uuid);
    return it == applied_.end() || origin.gen > it->second;
}

void ReplicaIntake::report_locked(const Origin& origin, ReplicaFault fault, const std::string& why) {
    if (wanted_locked(origin)) {
        // `since` is set only when a run of refusals begins. Later refusals replace the leader,
        // generation, fault and reason but keep it.
        if (!refusal_) refusal_ = Refusal{{}, 0, ReplicaFault::none, {}, static_cast<int64_t>(std::time(nullptr))};
        refusal_->leader = origin.uuid;
        refusal_->generation = origin.gen;
        refusal_->fault = fault;
        refusal_->why = why;
        ha_.set_replica_fault(fault);
    }
    // Only a repeat of the last reported leader and generation is silent. Alternating between two
    // origins prints each time.
    if (origin.uuid == reported_.uuid && origin.gen == reported_.gen) return;
    reported_ = origin;
    std::fprintf(stderr, "[hub] configuration from hub %s (generation %u) rejected: %s\n", origin.uuid.c_str(),
                 static_cast<unsigned>(origin.gen), why.c_str());
}

std::optional<ReplicaIntake::Refusal> ReplicaIntake::refusal() const {
    std::lock_guard<std::mutex> lock(mu_);
    return refusal_;
}

void ReplicaIntake::on_sync(const KSHubSyncBody& sync, const sockaddr_in& from) {
    const Origin origin{sync.uuid, sync.config_gen, from};
    // An empty text is taken as a request to fetch the document over HTTP.
    if (sync.json.empty()) {
        ask_for_fetch(origin);
        return;
    }
    apply(origin, sync.json);
}

void ReplicaIntake::apply(const Origin& origin, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Skips the parse entirely when the origin is already unwanted.
        if (!wanted_locked(origin)) return;
    }
    // Read without the lock: a large document takes a while, and the control loop may need it.
    // Measured first: what the text becomes parsed is known before any of it is built.
    const JsonTextMeasure measure = measure_json_text(text);
    // Text and parsed estimate count together. For example, 10 MiB of text whose parsed estimate
    // is 40 MiB gives 50 MiB against max_memory.
    const uint64_t memory = text.size() + measure.parsed_bytes;
    // Starts as discarded, so a parse skipped for size or failed with parse_error both reach the
    // checks below as a discarded document.
    nlohmann::json document(nlohmann::json::value_t::discarded);
    if (memory <= limits_.max_memory) {
        try {
            document = parse_json_within_nesting(text, &measure);
        } catch (const nlohmann::json::parse_error&) {
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!wanted_locked(origin)) return;  // another sync was taken meanwhile
        if (memory > limits_.max_memory)
            return report_locked(origin, ReplicaFault::refused,
                                 "too large to read: parsed, it would take " + std::to_string(memory >> 20) +
                                     " MiB of memory, more than " + std::to_string(limits_.max_memory >> 20) + " MiB");
        if (document.is_discarded()) return report_locked(origin, ReplicaFault::refused, "not a JSON document");
        std::string why;
        const uint64_t lead_terms = ha_.lead_terms();
        // lead_terms has grown since the last replica was applied, so this hub has led in between.
        const bool led = lead_terms != applied_at_lead_terms_;
        // Nothing taken since this hub started (the table is never left empty once it holds one):
        // the file it started with may hold edits that never reached this leader.
        const bool first = applied_.empty();
        const bool keep = led || (first && config_.loaded_file_may_hold_edits_beyond(origin.uuid, origin.gen));
        if (!config_.apply_leader_replica(document, {origin.uuid, origin.gen}, keep, &why))
            return report_locked(origin, ReplicaFault::refused, why);
        refusal_.reset();
        ha_.set_replica_fault(ReplicaFault::none);
        applied_at_lead_terms_ = lead_terms;
        // The current leader's entry is written right after the clear, so the map stays at most 64
        // entries and never becomes empty again.
        if (applied_.size() >= kMaxLeaders && applied_.count(origin.uuid) == 0) applied_.clear();
        applied_[origin.uuid] = origin.gen;
        // This hub now holds the leader's configuration, so it counts as that new, and as edited
        // when that was (a hub that takes over waits for it: HubHA::takes_sync_from).
        config_.raise_generation_to(origin.gen);
        ha_.set_my_edited_at(config_.edited_at());
    }
    // The file is written outside mu_, so refusal() and on_sync are not held up by the disk.
    config_.save();
}

void ReplicaIntake::ask_for_fetch(const Origin& origin) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || !wanted_locked(origin)) return;
    // A running or queued fetch of the same leader at this generation or newer makes this one
    // redundant. With 9 being fetched, a sync of 9 does nothing, while a sync of 10 is queued.
    auto covers = [&](const Origin& other) { return other.uuid == origin.uuid && other.gen >= origin.gen; };
    if ((fetching_ && covers(*fetching_)) || (waiting_ && covers(waiting_->origin))) return;
    Fetch fetch;
    fetch.origin = origin;
    if (!ha_.http_address_of(origin.uuid, fetch.http)) {
        return report_locked(origin, ReplicaFault::not_fetched,
                             "too large for one datagram, and the leader names no HTTP port to fetch it from");
    }
    // Overwrites any fetch still waiting; only the newest is kept.
    waiting_ = fetch;
    // The thread is started at the first fetch and reused afterwards.
    if (!fetcher_.joinable()) fetcher_ = std::thread([this] { fetch_loop(); });
    wake_.notify_one();
}

void ReplicaIntake::fetch_loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || waiting_.has_value(); });
        if (stopping_) return;
        // The fetch is taken out and the lock released for the network wait. fetching_ lets
        // ask_for_fetch see the fetch in flight meanwhile.
        const Fetch fetch = *waiting_;
        waiting_.reset();
        fetching_ = fetch.origin;
        lock.unlock();

        HttpClientLimits limits;
        limits.connect_ms = limits_.connect_ms;
        limits.deadline_ms = limits_.deadline_ms;
        limits.max_body = limits_.max_bytes;
        const HttpClientAnswer answer = http_get(fetch.http, "/api/config", limits);
        // Called unlocked because apply takes mu_ itself and checks again whether the origin is
        // still wanted. A refused document is reported from inside apply.
        if (answer.outcome == HttpClientAnswer::Outcome::ok && answer.status == 200) apply(fetch.origin, answer.body);

        lock.lock();
        fetching_.reset();
        // Failures are reported only after relocking, because report_locked needs mu_.
        if (answer.outcome != HttpClientAnswer::Outcome::ok || answer.status != 200) {
            const std::string where = ipv4_text(fetch.http) + ":" + std::to_string(ntohs(fetch.http.sin_port));
            const std::string what = answer.outcome == HttpClientAnswer::Outcome::ok
                                         ? "HTTP status " + std::to_string(answer.status)
                                         : std::string(outcome_text(answer.outcome));
            report_locked(fetch.origin, ReplicaFault::not_fetched, "could not be fetched from " + where + " (" + what + ")");
        }
    }
}

}  // namespace ks
