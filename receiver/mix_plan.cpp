#include "receiver/mix_plan.h"

#include <algorithm>

namespace ks {

int placement_output(int out_channel, int mix_channels) {
    return out_channel < mix_channels ? out_channel : mix_channels - 1;
}

int placement_input(int channel, int source_channels) { return std::min(channel, source_channels - 1); }

MixControl::MixControl(RealtimeEpoch& epoch) : epoch_(epoch), retired_(epoch) {}

MixControl::~MixControl() {
    // The render thread has stopped; the retire list waits for it once more before freeing.
    plan_.store(nullptr);
    retired_.retire(std::move(current_));
}

void MixControl::configure(uint32_t mix_rate, uint8_t mix_channels) {
    std::lock_guard<std::mutex> lock(mutex_);
    mix_rate_ = mix_rate;
    mix_channels_ = mix_channels == 0 ? 1 : mix_channels;
    publish_locked();
}

bool MixControl::add_source(std::shared_ptr<Source> source) {
    if (!source) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kMaxSources || entries_.count(source->uuid)) return false;
    const KSPackedUuid uuid = source->uuid;
    entries_[uuid].source = std::move(source);
    publish_locked();
    return true;
}

void MixControl::remove_source(const KSPackedUuid& uuid) {
    Entry gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(uuid);
        if (it == entries_.end()) return;
        gone = std::move(it->second);
        entries_.erase(it);
        publish_locked();
    }
    // The replaced plan may still be rendering from the source and feeding its recorders: they
    // are released once the render thread has moved on (a recorder finishes its file then).
    for (auto& [id, recorder] : gone.recorders) retired_.retire(std::move(recorder));
    retired_.retire(std::move(gone.source));
}

void MixControl::set_placements(std::vector<Source::Placement> placements) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (placements == placements_) return;
    placements_ = std::move(placements);
    publish_locked();
}

std::vector<Source::Placement> MixControl::placements() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return placements_;
}

std::shared_ptr<Source> MixControl::find(const KSPackedUuid& uuid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(uuid);
    return it == entries_.end() ? nullptr : it->second.source;
}

std::vector<std::shared_ptr<Source>> MixControl::sources() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Source>> list;
    list.reserve(entries_.size());
    for (const auto& [uuid, entry] : entries_) list.push_back(entry.source);
    return list;
}

size_t MixControl::source_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

MixControl::ChainChange MixControl::set_chain(const KSPackedUuid& sender, int64_t key, EffectChain chain) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(sender);
    if (it == entries_.end()) return ChainChange::no_source;
    auto& chains = it->second.chains;
    auto old = chains.find(key);
    if (chain.nodes.empty()) {
        if (old == chains.end()) return ChainChange::removed;
        chains.erase(old);
        publish_locked();
        return ChainChange::removed;
    }
    const ChainPlan* previous = old == chains.end() ? nullptr : old->second.get();
    chains[key] = ChainPlan::build(std::move(chain), mix_rate_, kRenderChunkFrames, previous);
    publish_locked();
    return ChainChange::stored;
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
    if (node_id.empty() || !effect_recording_allowed(sender, node_id)) return false;
    // The file is opened outside the lock: adding sources and chains never waits for the disk.
    auto recorder = std::make_shared<FileRecorder>();
    if (!recorder->start(config)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(sender);
    if (it == entries_.end() || it->second.recorders.count(node_id)) {
        retired_.retire(std::move(recorder));  // never published: finished at the next reclaim
        return false;
    }
    it->second.recorders[node_id] = std::move(recorder);
    publish_locked();
    return true;
}

bool MixControl::effect_recording_allowed(const KSPackedUuid& sender, const std::string& node_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(sender);
    return it != entries_.end() && !it->second.recorders.count(node_id);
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

PlannedSource MixControl::plan_source(const Entry& entry, MixPlan& plan) const {
    PlannedSource ps;
    ps.source = entry.source.get();
    std::vector<Source::Placement> list = placements_;
    if (list.empty()) list.push_back(Source::Placement{});
    for (const Source::Placement& pm : list) {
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
    for (const auto& [uuid, entry] : entries_) {
        plan->sources.push_back(plan_source(entry, *plan));
        plan->keep.push_back(entry.source);
    }
    std::shared_ptr<const MixPlan> old = std::move(current_);
    current_ = std::move(plan);
    plan_.store(current_.get(), std::memory_order_seq_cst);
    retired_.retire(std::move(old));
    retired_.reclaim();
}

}  // namespace ks
