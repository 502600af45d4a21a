#pragma once
// What the render thread mixes, and how control threads change it without ever making the render
// thread wait.
//
// A MixPlan is an immutable picture of the mix: every source with its placements, each placement
// with its compiled effect chain and the recorders of its effect taps. Control threads (the
// receive thread adding and retiring sources, the assignment applier setting placements, the
// keep-alive thread naming the senders it subscribes to, the hub commands setting controls, chains
// and effect recordings) change MixControl's own tables under its mutex, build a new plan and
// publish it with one atomic swap. The render thread loads the plan once per block inside an epoch
// section and never takes the mutex. A replaced plan is freed once the render thread has left
// every section that could have seen it; an effect recorder is stopped only after that.
//
// What the hub says about a sender (gain, pan, mute, chains, effect recordings) is kept by the
// sender's UUID, whether or not the sender is sending: a source that expires and comes back, or
// that starts after the hub spoke, gets it all at its first packet. A source's gain, pan and mute
// are single values: atomics of the Source itself, set without a new plan.
//
// Placements: before the first assignment every source plays whole on the main mix. After it,
// each source plays only at the placements the assignment gives its sender: the sender whose
// SUBSCRIBE_ACK named the source's UUID, or, while a control address has not named one, the
// senders at the source's IPv4 address.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio/file_recorder.h"
#include "common/base/realtime_epoch.h"
#include "common/wire/hub_messages.h"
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

// Senders known by UUID at most: those with a source, and those the hub spoke about. When the table
// is full, the one longest untouched that neither sends nor records makes room.
constexpr size_t kMaxKnownSenders = 4 * kMaxSources;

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

    // Receive thread. False when the mix has kMaxSources sources, the UUID sends already, or the
    // table of known senders has no room. The source takes what the hub set for its sender.
    bool add_source(std::shared_ptr<Source> source);
    // Receive thread: the source leaves the mix; what the hub set for its sender stays.
    void remove_source(const KSPackedUuid& uuid);

    // Assignment applier: the placements of each assigned sender; a source that no assigned sender
    // names is drained without being heard. An empty list puts every source back whole on the main
    // mix, as before the first assignment.
    void set_assignment(std::vector<AssignedSender> senders);
    // Keep-alive thread: the UUIDs the subscribed control addresses named.
    void set_identities(std::vector<SenderIdentity> identities);
    // When audio last arrived (steady-clock nanoseconds) from the sender subscribed at `address`:
    // from the source its SUBSCRIBE_ACK named, else from a source of its host that no other
    // address named. 0 when none has sent.
    int64_t last_audio_from(const SenderAddress& address) const;
    // Where the source of `uuid` plays now (empty when it does not send or plays nowhere).
    std::vector<Source::Placement> placements_of(const KSPackedUuid& uuid) const;

    // Hub commands and the reporter.
    std::shared_ptr<Source> find(const KSPackedUuid& uuid) const;
    std::vector<std::shared_ptr<Source>> sources() const;  // ascending packed UUID
    size_t source_count() const;

    enum class SourceControl { gain, mute, pan };
    // Sets a sender's gain (Q2.14), mute (non-zero) or pan; false when there is no room to keep it.
    bool set_source_control(const KSPackedUuid& sender, SourceControl what, uint16_t value);
    // Every sender's gain, pan and mute at once: those listed as listed (each one there is room
    // for), every other back to its default.
    void set_source_levels(const std::map<KSPackedUuid, KSLevel>& levels);
    // The senders whose gain, pan or mute is not at its default, with those.
    std::map<KSPackedUuid, KSLevel> source_levels() const;

    enum class ChainChange { stored, removed, refused };
    // Compiles `chain` for the sender's placement `key` (keeping the node states that the reset
    // rule allows) and publishes it, keeping `text_hash` (chain_text_hash of the text it came as)
    // beside it; a chain without nodes removes the key's chain. Refused when there is no room to
    // keep it.
    ChainChange set_chain(const KSPackedUuid& sender, int64_t key, EffectChain chain, uint64_t text_hash = 0);
    // The compiled chain of a key, null when there is none.
    std::shared_ptr<const ChainPlan> chain_of(const KSPackedUuid& sender, int64_t key) const;
    // The text hash kept beside each chain, by sender and key.
    using ChainKey = std::pair<KSPackedUuid, int64_t>;
    std::map<ChainKey, uint64_t> chain_texts() const;
    // The text hash kept beside one chain; 0 when there is no chain there.
    uint64_t chain_text(const KSPackedUuid& sender, int64_t key) const;
    // Removes every chain whose sender and key `keep` does not list.
    void keep_only_chains(const std::set<ChainKey>& keep);

    // Records the output of effect node `node_id` in every chain of the sender, whenever it sends.
    // False when the node already records, the recorder does not start or there is no room.
    bool start_effect_recording(const KSPackedUuid& sender, const std::string& node_id, const RecorderConfig& config);
    // Finishes that recording once the render thread can no longer feed it.
    void stop_effect_recording(const KSPackedUuid& sender, const std::string& node_id);
    bool effect_recording(const KSPackedUuid& sender, const std::string& node_id) const;

    // Frees replaced plans the render thread has left; never waits for it.
    void reclaim();
    size_t retired_pending() const { return retired_.pending(); }

private:
    struct Controls {
        uint16_t gain = 0x4000;
        uint16_t pan = 0x8000;
        bool muted = false;
    };
    struct Entry {
        std::shared_ptr<Source> source;  // null while the sender does not send
        Controls controls;
        std::map<int64_t, std::shared_ptr<ChainPlan>> chains;
        std::map<int64_t, uint64_t> chain_texts;  // the text hash of each chain
        std::map<std::string, std::shared_ptr<FileRecorder>> recorders;
        uint64_t touched = 0;  // when the hub or the sender last did something with it
    };

    // The entry of `uuid`, made when there is none and room can be found; null otherwise.
    Entry* entry_locked(const KSPackedUuid& uuid);
    // Builds the plan of the current tables, swaps it in and retires the one it replaces.
    void publish_locked();
    PlannedSource plan_source(const Entry& entry, MixPlan& plan) const;
    std::vector<Source::Placement> placements_locked(const Source& source) const;
    // Whether the source is the one that streams for the sender subscribed at `address`.
    bool names_locked(const SenderAddress& address, const Source& source) const;
    bool effect_recording_allowed(const KSPackedUuid& sender, const std::string& node_id) const;

    RealtimeEpoch& epoch_;
    RetireList retired_;
    mutable std::mutex mutex_;
    std::map<KSPackedUuid, Entry> entries_;
    size_t sending_ = 0;  // entries with a source
    uint64_t clock_ = 0;
    bool assigned_ = false;
    std::vector<AssignedSender> assignment_;
    std::vector<SenderIdentity> identities_;
    uint32_t mix_rate_ = 48000;
    uint8_t mix_channels_ = 2;
    std::shared_ptr<const MixPlan> current_;  // owns what plan_ points at
    std::atomic<const MixPlan*> plan_{nullptr};
};

}  // namespace ks
