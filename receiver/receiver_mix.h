#pragma once
// The mix side of one receiver instance: the render call with everything it reads, and the hub
// commands that change it (controls, effect chains, recordings).
//
//     ks::ReceiverMix mix(stats, master_gain, master_muted);
//     mix.configure(48000, 2);                          // before the first render
//     mix.render(out, frames);                          // playback thread
//     mix.apply_control(uuid, body, len);               // command thread, one message at a time
//
// The render call takes no lock and allocates nothing: it reads the published mix plan and the
// published recorders inside one section of the epoch. Everything that allocates, parses or
// touches files (chain compiling, recorder start and stop) runs on the command threads.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audio/http_aac_server.h"
#include "common/base/realtime_epoch.h"
#include "common/node/record_failures.h"
#include "common/node/record_roots.h"
#include "common/node/running_recordings.h"
#include "receiver/mix_engine.h"
#include "receiver/mix_plan.h"
#include "receiver/mix_recorders.h"
#include "receiver/source_buffers.h"

namespace ks {

class ReceiverMix {
public:
    ReceiverMix(StreamStats& stats, std::atomic<uint16_t>& master_gain, std::atomic<bool>& master_muted);
    ~ReceiverMix();
    ReceiverMix(const ReceiverMix&) = delete;
    ReceiverMix& operator=(const ReceiverMix&) = delete;

    // The mix format; before the first render and the first source.
    void configure(uint32_t mix_rate, uint8_t mix_channels);
    uint32_t mix_rate() const { return mix_rate_; }
    uint8_t mix_channels() const { return mix_channels_; }
    // The compressed stream fed after each block that carried audio; set before the render
    // starts and cleared only after it stopped.
    void set_aac(HttpAacServer* aac);

    // Playback thread: fills `frames` interleaved frames of the mix, which the device plays after
    // `device_delay_frames` (AudioPlayback::render_delay_frames).
    void render(float* out, uint32_t frames, int32_t device_delay_frames = 0) noexcept;

    RealtimeEpoch& epoch() { return epoch_; }
    MixControl& control() { return control_; }
    const MixControl& control() const { return control_; }
    MixRecorders& recorders() { return recorders_; }

    // Hub pushes addressed by body bytes 0-35; each acts only when that text equals `uuid`.
    // HUB_CONTROL: master mute and gain, a sender's gain, mute and pan. True when applied.
    bool apply_control(const std::string& uuid, const uint8_t* body, size_t len);
    // HUB_LEVELS: the master gain and mute and every sender's levels at once, each one not listed
    // back to its default. True when applied.
    bool apply_levels(const std::string& uuid, const uint8_t* body, size_t len);
    // HUB_EFFECTS: stores the chain of one placement key of a sender, also one that does not send
    // (yet); a chain the same as the one held (by its text) is left as it runs. True when stored
    // or removed.
    bool apply_effect_chain(const std::string& uuid, const uint8_t* body, size_t len);
    // HUB_CHAIN_KEYS: drops every chain the message does not list. True when applied.
    bool apply_chain_keys(const std::string& uuid, const uint8_t* body, size_t len);
    // What the hubs set that this mix applies, as the levels and chains HUB_APPLIED digests: the
    // master gain and the master mute as a hub last set it (the console's own mute key is the
    // operator's at the machine, not the hub's), each sender's levels, each chain's text hash.
    KSLevels applied_levels() const;
    std::map<KSChainSlot, uint64_t> applied_chains() const;
    // HUB_RECORD: starts or stops a mix or effect-tap recording. A mix recording's stop ends its
    // take at the end time it shares with the stops just before it (StopSchedule) and returns
    // at once.
    void apply_record(const std::string& uuid, const uint8_t* body, size_t len);

    // Recordings. An output channel of -1 (or below) is the whole mix; `node` is the name the
    // sidecar gives the recording node. A mix recording takes what the mix plays from its start,
    // silence included (also while no source sends).
    bool start_mix_recording(const std::string& path, const std::string& session, const std::string& tap,
                             int out_channel, uint64_t start_unix_ns, const std::string& node = "");
    void stop_mix_recording(int out_channel);
    void stop_all_mix_recording();
    // The channel and output channel are accepted and not used: a sender and a node id name the
    // recording, which takes the node's output whenever the sender sends.
    bool start_fx_recording(const KSPackedUuid& sender, int channel, int out_channel, const std::string& node_id,
                            const std::string& path, const std::string& session, const std::string& tap,
                            uint64_t start_unix_ns, const std::string& node = "");
    void stop_fx_recording(const KSPackedUuid& sender, int channel, int out_channel, const std::string& node_id);

    // Where recordings may go (before the first record command); the first root is also the
    // recording folder until a recording names another.
    void set_record_roots(RecordRoots roots);
    // The folder of the latest recording path (the first root before any); where free disk is measured.
    std::string recording_folder() const;
    // Recordings that failed to start or stopped on an error, latest first.
    std::vector<KSRecordFailure> record_failures() const { return record_failures_.list(); }
    // The recordings that the hub's commands started and that have not been stopped.
    std::vector<KSRecording> running_recordings() const { return running_.list(); }

private:
    void feed_aac(const float* block, uint32_t frames) noexcept;

    StreamStats& stats_;
    std::atomic<uint16_t>& master_gain_;
    std::atomic<bool>& master_muted_;
    std::atomic<bool> hub_muted_{false};  // the master mute as a hub last set it
    uint32_t mix_rate_ = 48000;
    uint8_t mix_channels_ = 2;
    RealtimeEpoch epoch_;
    // Before the recorders, which note into the log until they are destroyed.
    RecordRoots record_roots_;
    RecordFailureLog record_failures_;
    RunningRecordings running_;
    MixControl control_;
    MixRecorders recorders_;
    StopSchedule stop_schedule_;  // the command thread's
    uint64_t rendered_frames_ = 0;  // the render thread's, as is the next
    TakeStarts take_starts_;
    MixEngine engine_;
    HttpAacServer* aac_ = nullptr;
    std::vector<int16_t> aac_pcm_;
    mutable std::mutex folder_mutex_;
    std::string recording_folder_;
};

}  // namespace ks
