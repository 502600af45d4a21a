/*
 * MixControl keeps one entry per sender UUID under its mutex (controls, compiled chains, effect
 * recorders and, while the sender sends, its Source), and every change that alters what is mixed
 * ends in publish_locked, which rebuilds a whole MixPlan from the entries that have a source and
 * swaps it in. Gain, pan and mute skip that path: they are copied into the Source's atomics.
 * Sources and chains named by raw pointer in a plan stay alive through the plan's keep list, and
 * anything the render thread may still touch goes through the retire list or an epoch wait before
 * it is freed or stopped.
 */
#include "receiver/mix_plan.h"

#include <algorithm>

namespace ks {

// Example: out_channel -1 with 2 mix channels is below 2 and stays -1, the main mix; out_channel 5
// folds onto channel 1.
int placement_output(int out_channel, int mix_channels) {
    return out_channel < mix_channels ? out_channel : mix_channels - 1;
}

// Example: channel 3 of a 2-channel source reads channel 1.
int placement_input(int channel, int source_channels) { return std::min(channel, source_channels - 1); }

MixControl::MixControl(RealtimeEpoch& epoch) : epoch_(epoch), retired_(epoch) {}

MixControl::~MixControl() {
    // The render thread has stopped; the retire list waits for it once more before freeing.
    plan_.store(nullptr);
    // The null store comes first, so the plan is no longer published when it reaches the retire
    // list.
    retired_.retire(std::move(current_));
}

void MixControl::configure(uint32_t mix_rate, uint8_t mix_channels) {
    std::lock_guard<std::mutex> lock(mutex_);
    mix_rate_ = mix_rate;
    // A zero is stored as one so that mix_channels_ - 1 in placement_output is never -1; the
    // republish recomputes every placement's output for the new channel count.
    mix_channels_ = mix_channels == 0 ? 1 : mix_channels;
    publish_locked();
}

MixControl::Entry* MixControl::entry_locked(const KSPackedUuid& uuid) {
    auto it = entries_.find(uuid);
    if (it == entries_.end()) {
        // Eviction only happens when the table is full: the candidate must neither send nor
        // record, and among those the smallest `touched` wins; when every entry sends or records
        // nothing is dropped and the caller gets null.
        if (entries_.size() >= kMaxKnownSenders) {
            auto oldest = entries_.end();
            for (auto e = entries_.begin(); e != entries_.end(); ++e) {
                if (e->second.source || !e->second.recorders.empty()) continue;
                if (oldest == entries_.end() || e->second.touched < oldest->second.touched) oldest = e;
            }
            if (oldest == entries_.end()) return nullptr;
            // Only a sender without a source is dropped, so no plan names its chains any more.
            entries_.erase(oldest);
        }
        it = entries_.emplace(uuid, Entry{}).first;
    }
    // Every lookup, not only a creation, takes the next clock value, so `touched` orders entries
    // by last use.
    it->second.touched = ++clock_;
    return &it->second;
}

bool MixControl::add_source(std::shared_ptr<Source> source) {
    if (!source) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (sending_ >= kMaxSources) return false;
    auto known = entries_.find(source->uuid);
    // The lookup is made before entry_locked so that a UUID that already sends is refused without
    // being touched.
    if (known != entries_.end() && known->second.source) return false;
    Entry* entry = entry_locked(source->uuid);
    if (entry == nullptr) return false;
    // The hub's stored controls are copied into the atomics before the source enters a plan, so
    // its first rendered block already uses them.
    source->gain.store(entry->controls.gain);
    source->pan.store(entry->controls.pan);
    source->muted.store(entry->controls.muted);
    entry->source = std::move(source);
    ++sending_;
    publish_locked();
    return true;
}

// The entry keeps its controls, chains and recorders; only the source leaves, the plan is
// republished without it, and the retire list frees it outside the lock.
void MixControl::remove_source(const KSPackedUuid& uuid) {
    std::shared_ptr<Source> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(uuid);
        if (it == entries_.end() || !it->second.source) return;
        gone = std::move(it->second.source);
        --sending_;
        publish_locked();
    }
    // The replaced plan may still be rendering from it.
    retired_.retire(std::move(gone));
}

void MixControl::set_assignment(std::vector<AssignedSender> senders) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing is republished when the assigned flag and the list are both unchanged; an empty list
    // clears the flag, which puts every source back whole on the main mix.
    if (assigned_ == !senders.empty() && senders == assignment_) return;
    assigned_ = !senders.empty();
    assignment_ = std::move(senders);
    publish_locked();
}

void MixControl::set_identities(std::vector<SenderIdentity> identities) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (identities == identities_) return;
    identities_ = std::move(identities);
    publish_locked();
}

std::vector<Source::Placement> MixControl::placements_of(const KSPackedUuid& uuid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(uuid);
    if (it == entries_.end() || !it->second.source) return {};
    return placements_locked(*it->second.source);
}

// The first identity for `address` decides on its own. Without one, the host's IP match counts
// only if no other address named this UUID. Example: A named U1, so B does not count for U1 even
// when U1 comes from B's host.
bool MixControl::names_locked(const SenderAddress& address, const Source& source) const {
    bool named_elsewhere = false;
    for (const SenderIdentity& id : identities_) {
        if (id.address == address) return id.uuid == source.uuid;
        named_elsewhere = named_elsewhere || id.uuid == source.uuid;
    }
    // A control address that has not said who streams from it stands for the senders of its host,
    // except one that another address has named.
    return !named_elsewhere && address.ip == source.address;
}

int64_t MixControl::last_audio_from(const SenderAddress& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t last = 0;
    // The result is the largest last_seen among the sources the address names, or 0 when none
    // matches.
    for (const auto& [uuid, entry] : entries_)
        if (entry.source && names_locked(address, *entry.source)) last = std::max(last, entry.source->last_seen.load());
    return last;
}

std::vector<Source::Placement> MixControl::placements_locked(const Source& source) const {
    // Before any assignment, and after an empty one, each source gets a single default placement.
    if (!assigned_) return {Source::Placement{}};
    std::vector<Source::Placement> list;
    // The placements of every assigned sender that names the source are joined in first-seen
    // order, and a linear search drops duplicates.
    for (const AssignedSender& sender : assignment_) {
        if (!names_locked(sender.address, source)) continue;
        for (const Source::Placement& p : sender.placements)
            if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
    }
    return list;
}

std::shared_ptr<Source> MixControl::find(const KSPackedUuid& uuid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(uuid);
    return it == entries_.end() ? nullptr : it->second.source;
}

std::vector<std::shared_ptr<Source>> MixControl::sources() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Source>> list;
    list.reserve(sending_);
    for (const auto& [uuid, entry] : entries_)
        if (entry.source) list.push_back(entry.source);
    return list;
}

size_t MixControl::source_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sending_;
}

bool MixControl::set_source_control(const KSPackedUuid& sender, SourceControl what, uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry is made when there is none, so a control sent before the sender streams is kept
    // for its first packet. No plan is published, because the atomics carry the value.
    Entry* entry = entry_locked(sender);
    if (entry == nullptr) return false;
    Controls& c = entry->controls;
    switch (what) {
        case SourceControl::gain: c.gain = value; break;
        case SourceControl::mute: c.muted = value != 0; break;
        case SourceControl::pan: c.pan = value; break;
    }
    if (Source* src = entry->source.get()) {
        src->gain.store(c.gain);
        src->pan.store(c.pan);
        src->muted.store(c.muted);
    }
    return true;
}

void MixControl::set_source_levels(const std::map<KSPackedUuid, KSLevel>& levels) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto apply = [](Entry& entry, const KSLevel& level) {
        entry.controls = {level.gain, level.pan, level.muted};
        if (Source* src = entry.source.get()) {
            src->gain.store(level.gain);
            src->pan.store(level.pan);
            src->muted.store(level.muted);
        }
    };
    // Two passes: every entry not listed goes back to the default level, then each listed one is
    // applied. An entry_locked that finds no room skips that sender without reporting it.
    for (auto& [uuid, entry] : entries_)
        if (!levels.count(uuid)) apply(entry, KSLevel{});
    for (const auto& [uuid, level] : levels) {
        auto known = entries_.find(uuid);
        // A sender the table does not know yet needs no entry for a level at its default.
        if (known == entries_.end() && level.is_default()) continue;
        if (Entry* entry = known != entries_.end() ? &known->second : entry_locked(uuid)) apply(*entry, level);
    }
}

std::map<KSPackedUuid, KSLevel> MixControl::source_levels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<KSPackedUuid, KSLevel> levels;
    for (const auto& [uuid, entry] : entries_) {
        const KSLevel level{entry.controls.gain, entry.controls.pan, entry.controls.muted};
        // Only levels that differ from the default are reported, the counterpart of the skip in
        // set_source_levels.
        if (!level.is_default()) levels[uuid] = level;
    }
    return levels;
}

MixControl::ChainChange MixControl::set_chain(const KSPackedUuid& sender, int64_t key, EffectChain chain,
                                              uint64_t text_hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = entries_.find(sender);
    // An empty chain returns `removed` whether or not a chain was there, and republishes only when
    // one was actually erased. No entry is created for the removal.
    if (chain.nodes.empty()) {
        if (known == entries_.end()) return ChainChange::removed;
        known->second.chain_texts.erase(key);
        if (known->second.chains.erase(key) == 0) return ChainChange::removed;
        publish_locked();
        return ChainChange::removed;
    }
    Entry* entry = entry_locked(sender);
    if (entry == nullptr) return ChainChange::refused;
    auto& chains = entry->chains;
    auto old = chains.find(key);
    const ChainPlan* previous = old == chains.end() ? nullptr : old->second.get();
    // `previous` is still held by the map while build runs, so node states can carry over. The
    // replaced ChainPlan lives on in the keep list of any plan that still names it, and is freed
    // with that plan.
    chains[key] = ChainPlan::build(std::move(chain), mix_rate_, kRenderChunkFrames, previous);
    entry->chain_texts[key] = text_hash;
    publish_locked();
    return ChainChange::stored;
}

std::map<MixControl::ChainKey, uint64_t> MixControl::chain_texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<ChainKey, uint64_t> texts;
    for (const auto& [uuid, entry] : entries_)
        for (const auto& [key, text] : entry.chain_texts) texts[{uuid, key}] = text;
    return texts;
}

uint64_t MixControl::chain_text(const KSPackedUuid& sender, int64_t key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(sender);
    // 0 stands for both an unknown sender and a missing key.
    if (it == entries_.end()) return 0;
    auto text = it->second.chain_texts.find(key);
    return text == it->second.chain_texts.end() ? 0 : text->second;
}

void MixControl::keep_only_chains(const std::set<ChainKey>& keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool removed = false;
    for (auto& [uuid, entry] : entries_) {
        // Each erased chain also drops its text hash; the plan is republished only when at least
        // one chain went.
        for (auto it = entry.chains.begin(); it != entry.chains.end();) {
            if (keep.count({uuid, it->first})) {
                ++it;
                continue;
            }
            entry.chain_texts.erase(it->first);
            it = entry.chains.erase(it);
            removed = true;
        }
    }
    if (removed) publish_locked();
}

std::shared_ptr<const ChainPlan> MixControl::chain_of(const KSPackedUuid& sender, int64_t key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(sender);
    if (it == entries_.end()) return nullptr;
    auto chain = it->second.chains.find(key);
    return chain == it->second.chains.end() ? nullptr : chain->second;
}

bool MixControl::start_effect_recording(const KSPackedUuid& sender, const std::string& node_id,
                                        const RecorderConfig& config) {
    // effect_recording_allowed takes the lock itself, so this is a first check that avoids opening
    // a file in vain; it is repeated under the lock below because another caller may start the
    // same node in between.
    if (node_id.empty() || !effect_recording_allowed(sender, node_id)) return false;
    // The file is opened outside the lock: adding sources and chains never waits for the disk.
    auto recorder = std::make_shared<FileRecorder>();
    if (!recorder->start(config)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* entry = entry_locked(sender);
    if (entry == nullptr || entry->recorders.count(node_id)) {
        retired_.retire(std::move(recorder));  // never published: finished at the next reclaim
        return false;
    }
    // Keyed by node id alone, so plan_source taps that node in every chain of the sender that
    // contains it.
    entry->recorders[node_id] = std::move(recorder);
    publish_locked();
    return true;
}

bool MixControl::effect_recording_allowed(const KSPackedUuid& sender, const std::string& node_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(sender);
    return it == entries_.end() || !it->second.recorders.count(node_id);
}

void MixControl::stop_effect_recording(const KSPackedUuid& sender, const std::string& node_id) {
    std::shared_ptr<FileRecorder> recorder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(sender);
        if (it == entries_.end()) return;
        auto rec = it->second.recorders.find(node_id);
        if (rec == it->second.recorders.end()) return;
        recorder = std::move(rec->second);
        it->second.recorders.erase(rec);
        // The entry is unpublished from new plans first; the epoch wait after the lock is released
        // ensures no render call holds a plan that still taps it, and only then is the file
        // finished. Stopping earlier could race a feed.
        it->second.touched = ++clock_;
        publish_locked();
    }
    epoch_.wait();  // no render call can still be feeding it
    recorder->stop();
}

bool MixControl::effect_recording(const KSPackedUuid& sender, const std::string& node_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(sender);
    return it != entries_.end() && it->second.recorders.count(node_id) != 0;
}

void MixControl::reclaim() { retired_.reclaim(); }

// For each placement the chain is looked up by placement_key(channel, out_channel) and its
// shared_ptr is pushed to `keep`. Taps follow the chain's execution order, one slot per step, null
// where the node is not recorded; they are cleared when none records, so the render thread can
// skip the tap entirely.
PlannedSource MixControl::plan_source(const Entry& entry, MixPlan& plan) const {
    PlannedSource ps;
    ps.source = entry.source.get();
    for (const Source::Placement& pm : placements_locked(*entry.source)) {
        PlannedPlacement pp;
        pp.placement = pm;
        pp.output = placement_output(pm.out_channel, mix_channels_);
        auto chain = entry.chains.find(placement_key(pm.channel, pm.out_channel));
        if (chain != entry.chains.end()) {
            pp.chain = chain->second.get();
            plan.keep.push_back(chain->second);
            if (!entry.recorders.empty()) {
                bool any = false;
                for (size_t pos : pp.chain->order()) {
                    auto rec = entry.recorders.find(pp.chain->chain().nodes[pos].node_id);
                    pp.taps.push_back(rec == entry.recorders.end() ? nullptr : rec->second.get());
                    any = any || pp.taps.back() != nullptr;
                }
                if (!any) pp.taps.clear();
            }
        }
        ps.placements.push_back(std::move(pp));
    }
    return ps;
}

void MixControl::publish_locked() {
    auto plan = std::make_shared<MixPlan>();
    // entries_ is a map ordered by UUID, so the plan's sources come out in ascending packed UUID.
    for (const auto& [uuid, entry] : entries_) {
        if (!entry.source) continue;
        plan->sources.push_back(plan_source(entry, *plan));
        plan->keep.push_back(entry.source);
    }
    std::shared_ptr<const MixPlan> old = std::move(current_);
    current_ = std::move(plan);
    plan_.store(current_.get(), std::memory_order_seq_cst);
    retired_.retire(std::move(old));
    // The reclaim frees only those retired plans the render thread has already left, including
    // ones retired by earlier calls.
    retired_.reclaim();
}

}  // namespace ks
