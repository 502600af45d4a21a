#pragma once
// What the render thread mixes, and how control threads change it without ever making the render
// thread wait.
//
// A MixPlan is an immutable picture of the mix: every source with its placements, each placement
// with its compiled effect chain and the recorders of its effect taps. Control threads (the
// receive thread adding and retiring sources, the assignment applier setting placements, the hub
// commands setting chains and effect recordings) change MixControl's own tables under its mutex,
// build a new plan and publish it with one atomic swap. The render thread loads the plan once per
// block inside an epoch section and never takes the mutex. A replaced plan is freed once the
// render thread has left every section that could have seen it; an effect recorder is stopped
// only after that.
//
// A source's gain, pan and mute are single values: they are atomics of the Source itself, set
// without a new plan.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/file_recorder.h"
#include "common/base/realtime_epoch.h"
#include "receiver/chain_engine.h"
#include "receiver/source_buffers.h"

namespace ks {

// The output channel a placement's `out_channel` lands on in a mix of `mix_channels`: -1 stays the
// main mix, a channel beyond the mix goes to the last one.
int placement_output(int out_channel, int mix_channels);

// The sender channel a placement's `channel` (>= 0) reads from a source of `source_channels`.
int placement_input(int channel, int source_channels);

struct PlannedPlacement {
    Source::Placement placement;
    int output = -1;                  // placement_output of the placement
    ChainPlan* chain = nullptr;       // null: the placement plays dry
    std::vector<FileRecorder*> taps;  // per chain step, null where not recorded; empty: none
};

struct PlannedSource {
    Source* source = nullptr;
    std::vector<PlannedPlacement> placements;
};

struct MixPlan {
    std::vector<PlannedSource> sources;  // ascending packed UUID
    // Keeps the sources and chains the raw pointers above name alive as long as the plan.
    std::vector<std::shared_ptr<const void>> keep;
};

class MixControl {
public:
    explicit MixControl(RealtimeEpoch& epoch);
    ~MixControl();
    MixControl(const MixControl&) = delete;
    MixControl& operator=(const MixControl&) = delete;

    // The mix format the chains are compiled for; before the first source.
    void configure(uint32_t mix_rate, uint8_t mix_channels);

    // Render thread, inside a section of the epoch: the current plan (null before the first).
    const MixPlan* plan() const noexcept { return plan_.load(std::memory_order_seq_cst); }

    // Receive thread. False when the table is full or the UUID is already there.
    bool add_source(std::shared_ptr<Source> source);
    // Receive thread: the source leaves the mix; its chains and effect recordings end with it.
    void remove_source(const KSPackedUuid& uuid);

    // Assignment applier: the placements every source is mixed at (empty: the main mix).
    void set_placements(std::vector<Source::Placement> placements);
    std::vector<Source::Placement> placements() const;

    // Hub commands and the reporter.
    std::shared_ptr<Source> find(const KSPackedUuid& uuid) const;
    std::vector<std::shared_ptr<Source>> sources() const;  // ascending packed UUID
    size_t source_count() const;

    enum class ChainChange { stored, removed, no_source };
    // Compiles `chain` for the source's placement `key` (keeping the node states that the reset
    // rule allows) and publishes it; a chain without nodes removes the key's chain.
    ChainChange set_chain(const KSPackedUuid& sender, int64_t key, EffectChain chain);
    // The compiled chain of a key, null when there is none.
    std::shared_ptr<const ChainPlan> chain_of(const KSPackedUuid& sender, int64_t key) const;

    // Records the output of effect node `node_id` in every chain of the source. False when the
    // source is unknown, the node already records, or the recorder does not start.
    bool start_effect_recording(const KSPackedUuid& sender, const std::string& node_id, const RecorderConfig& config);
    // Finishes that recording once the render thread can no longer feed it.
    void stop_effect_recording(const KSPackedUuid& sender, const std::string& node_id);
    bool effect_recording(const KSPackedUuid& sender, const std::string& node_id) const;

    // Frees replaced plans the render thread has left; never waits for it.
    void reclaim();
    size_t retired_pending() const { return retired_.pending(); }

private:
    struct Entry {
        std::shared_ptr<Source> source;
        std::map<int64_t, std::shared_ptr<ChainPlan>> chains;
        std::map<std::string, std::shared_ptr<FileRecorder>> recorders;
    };

    // Builds the plan of the current tables, swaps it in and retires the one it replaces.
    void publish_locked();
    PlannedSource plan_source(const Entry& entry, MixPlan& plan) const;
    bool effect_recording_allowed(const KSPackedUuid& sender, const std::string& node_id) const;

    RealtimeEpoch& epoch_;
    RetireList retired_;
    mutable std::mutex mutex_;
    std::map<KSPackedUuid, Entry> entries_;
    std::vector<Source::Placement> placements_;
    uint32_t mix_rate_ = 48000;
    uint8_t mix_channels_ = 2;
    std::shared_ptr<const MixPlan> current_;  // owns what plan_ points at
    std::atomic<const MixPlan*> plan_{nullptr};
};

}  // namespace ks
