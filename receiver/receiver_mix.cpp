/*
 * Mixes the sources into the playback buffer and carries out the hub's commands for one receiver.
 * The `apply_*` calls run on the command thread: each parses a body, ignores it unless it targets
 * this receiver's uuid, and then changes the shared master gain and mute or the `MixControl`.
 * `render` reads the published plan inside a `RealtimeEpoch` section. `render` cuts each device
 * call into chunks, renders them through the engine, and hands each chunk to the AAC stream and to
 * the mix recorders under one shared frame stamp. Record commands admit one take per recorder slot
 * through `running_`, and start either a mix recorder or an effect-node recorder in the control.
 */
#include "receiver/receiver_mix.h"

#include <algorithm>
#include <set>
#include <nlohmann/json.hpp>

#include "audio/pcm16.h"
#include "common/base/clock.h"
#include "common/node/record_command.h"
#include "common/wire/applied_digest.h"
#include "common/wire/hub_messages.h"
#include "common/wire/uuid_text.h"

namespace ks {

ReceiverMix::ReceiverMix(StreamStats& stats, std::atomic<uint16_t>& master_gain, std::atomic<bool>& master_muted)
    : stats_(stats), master_gain_(master_gain), master_muted_(master_muted), control_(epoch_), recorders_(epoch_) {
    // Configured at once with the defaults, so every buffer is sized before the real format
    // arrives.
    configure(mix_rate_, mix_channels_);
}

ReceiverMix::~ReceiverMix() { stop_all_mix_recording(); }

void ReceiverMix::configure(uint32_t mix_rate, uint8_t mix_channels) {
    mix_rate_ = mix_rate;
    // Zero channels become one, so `feed_aac`'s division by the channel count never divides by
    // zero.
    mix_channels_ = mix_channels == 0 ? 1 : mix_channels;
    engine_.configure(mix_rate_, mix_channels_);
    control_.configure(mix_rate_, mix_channels_);
    recorders_.configure(kRenderChunkFrames);
    // The PCM buffer is resized here only when a stream is attached; `set_aac` sizes it otherwise.
    if (aac_) aac_pcm_.assign(static_cast<size_t>(kRenderChunkFrames) * mix_channels_, 0);
}

void ReceiverMix::set_aac(HttpAacServer* aac) {
    aac_ = aac;
    if (aac_) aac_pcm_.assign(static_cast<size_t>(kRenderChunkFrames) * mix_channels_, 0);
}

void ReceiverMix::feed_aac(const float* block, uint32_t frames) noexcept {
    // Conversion is skipped while no one listens.
    if (aac_ == nullptr || aac_->listener_count() == 0) return;  // nobody to convert for
    // `count` holds n frames times M channels samples, capped at the buffer, which holds one
    // chunk. 256 stereo frames give 512 samples, which convert back to 256 frames.
    const size_t count = std::min(static_cast<size_t>(frames) * mix_channels_, aac_pcm_.size());
    floats_to_pcm16(block, aac_pcm_.data(), count);
    aac_->feed_pcm(aac_pcm_.data(), static_cast<uint32_t>(count / mix_channels_));
}

void ReceiverMix::render(float* out, uint32_t frames, int32_t device_delay_frames) noexcept {
    // The section spans the whole call, so the plan pointer read next stays valid until the call
    // ends.
    RealtimeEpoch::Section section(epoch_);
    const MixPlan* plan = control_.plan();
    // Gain and mute are read once, so every chunk of the call uses the same values.
    const uint16_t gain = master_gain_.load(std::memory_order_relaxed);
    const bool muted = master_muted_.load(std::memory_order_relaxed);
    const uint32_t M = mix_channels_;
    // One time for the whole call: the mix's recordings start and end on the same frame.
    StreamBlock stamp{0, 0, &take_starts_};
    // Given the whole call's frames and the device delay once, before the chunks.
    engine_.hold_latency(plan, frames, device_delay_frames);
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(frames - done, kRenderChunkFrames);
        float* block = out + static_cast<size_t>(done) * M;
        // Only a chunk the engine reports as rendered goes to the AAC stream.
        if (engine_.render(plan, block, n, stats_, gain, muted)) feed_aac(block, n);
        // Silence is what plays when nothing sends: a mix recording keeps it, so its frames
        // follow the take's clock whether or not a source was there.
        stamp.frame = rendered_frames_ + done;
        recorders_.feed(block, n, M, stamp);
        done += n;
    }
    rendered_frames_ += frames;
}

bool ReceiverMix::apply_control(const std::string& uuid, const uint8_t* body, size_t len) {
    KSHubControlBody c;
    if (!parse_hub_control(body, len, c) || c.target != uuid) return false;
    // Gain is clamped to the wire's maximum before any gain operation uses it.
    const uint16_t gain = std::min<uint16_t>(c.value, hub_wire::control::max_gain);
    // A sender's controls are kept also while it does not send: they apply when its audio arrives.
    using Control = MixControl::SourceControl;
    switch (static_cast<KSHubControlOp>(c.op)) {
        case KSHubControlOp::SET_MUTE:
            // `hub_muted_` keeps what the hub set, which `applied_levels` reports, while
            // `master_muted_` drives the render.
            hub_muted_.store(c.value != 0);
            master_muted_.store(c.value != 0);
            return true;
        case KSHubControlOp::SET_GAIN: master_gain_.store(gain); return true;
        case KSHubControlOp::SET_INPUT_GAIN: return control_.set_source_control(c.source, Control::gain, gain);
        case KSHubControlOp::SET_INPUT_MUTE: return control_.set_source_control(c.source, Control::mute, c.value);
        case KSHubControlOp::SET_INPUT_PAN: return control_.set_source_control(c.source, Control::pan, c.value);
        // Unknown operations are refused with false.
        default: return false;
    }
}

bool ReceiverMix::apply_levels(const std::string& uuid, const uint8_t* body, size_t len) {
    KSHubLevelsBody b;
    if (!parse_hub_levels(body, len, b) || b.target != uuid) return false;
    // A levels packet replaces the own gain and mute and all source levels at once; this gain is
    // not clamped.
    master_gain_.store(b.levels.own.gain);
    hub_muted_.store(b.levels.own.muted);
    master_muted_.store(b.levels.own.muted);
    control_.set_source_levels(b.levels.sources);
    return true;
}

namespace {

// The key a chain is kept under from the placement fields of HUB_EFFECTS, and back.
int64_t chain_key_of(uint16_t channel, uint16_t out_channel) {
    // The channel goes in the upper 32 bits and the output channel in the lower: channel 3, output
    // 1 gives 0x0000000300000001.
    return static_cast<int64_t>((static_cast<uint64_t>(channel) << 32) | out_channel);
}

KSChainSlot slot_of(const MixControl::ChainKey& key) {
    const auto bits = static_cast<uint64_t>(key.second);
    // The reverse of `chain_key_of`; the low mask keeps the 16 bits an output channel has on the
    // wire.
    return {key.first, static_cast<uint16_t>(bits >> 32), static_cast<uint16_t>(bits & 0xFFFF)};
}

}  // namespace

bool ReceiverMix::apply_effect_chain(const std::string& uuid, const uint8_t* body, size_t len) {
    KSHubEffectsBody e;
    if (!parse_hub_effects(body, len, e) || e.target != uuid) return false;
    const int64_t key = chain_key_of(e.channel, e.out_channel);
    // The hash of the chain's JSON text identifies what already runs in that slot.
    const uint64_t text = chain_text_hash(e.json);
    // Sent again as it runs (a register, a hub that took the lead): nothing to build.
    if (control_.chain_text(e.sender, key) == text) return true;
    // Parsed here, on the command thread, before anything the render reads is touched.
    EffectChain chain;
    try {
        // Malformed JSON and a chain `from_json` rejects both return false, and nothing in the
        // control changes.
        if (!chain.from_json(nlohmann::json::parse(e.json))) return false;
    } catch (const std::exception&) {
        return false;
    }
    // Only a change the control refuses counts as failure.
    return control_.set_chain(e.sender, key, std::move(chain), text) != MixControl::ChainChange::refused;
}

bool ReceiverMix::apply_chain_keys(const std::string& uuid, const uint8_t* body, size_t len) {
    KSHubChainKeysBody b;
    if (!parse_hub_chain_keys(body, len, b) || b.target != uuid) return false;
    std::set<MixControl::ChainKey> keep;
    // The packet lists every chain the hub wants, keyed the same way as `apply_effect_chain`, so
    // both agree on what to keep.
    for (const KSChainSlot& slot : b.slots) keep.insert({slot.sender, chain_key_of(slot.channel, slot.out_channel)});
    control_.keep_only_chains(keep);
    return true;
}

KSLevels ReceiverMix::applied_levels() const {
    KSLevels levels;
    levels.own.gain = master_gain_.load();
    // Reports the hub's mute, not the master mute the program may also change.
    levels.own.muted = hub_muted_.load();
    levels.sources = control_.source_levels();
    return levels;
}

std::map<KSChainSlot, uint64_t> ReceiverMix::applied_chains() const {
    std::map<KSChainSlot, uint64_t> chains;
    for (const auto& [key, text] : control_.chain_texts()) chains[slot_of(key)] = text;
    return chains;
}

void ReceiverMix::apply_record(const std::string& uuid, const uint8_t* body, size_t len) {
    // Finished recorders are reaped before each command, so their slots can be freed.
    recorders_.reap();
    KSHubRecordBody r;
    if (!parse_hub_record(body, len, r) || r.target != uuid) return;
    RecordCommandText text;
    // A body without JSON keeps the default command text. With JSON, the tap is preset to "mix"
    // before the text is read.
    if (!r.json.empty()) {
        text.tap = "mix";
        if (!read_record_command_json(r.json, text, true)) return;
    }
    // Wire channels count from 1; 0 becomes -1, meaning the whole mix.
    const int channel = static_cast<int>(r.channel) - 1;
    const int out_channel = static_cast<int>(r.out_channel) - 1;
    const bool effect_tap = r.fx_tap == 1;
    // An effect tap needs the node it records from.
    if (effect_tap && text.node_id.empty()) return;
    if (text.tap.empty()) text.tap = effect_tap ? "fx" : "mix";
    // What the status lists the recording under: its recorder's slot, or its sender and effect node.
    const KSRecording named = recording_named_by(r, text);
    const std::string slot = record_slot(KSRole::RECEIVER, named);
    // Every op up to `op_start` starts a take, which needs a path. A usable folder also becomes
    // the one whose free space the status reports.
    if (r.op <= hub_wire::record::op_start) {
        if (text.path.empty()) return;
        if (std::string folder = record_folder(text.path, record_roots_); !folder.empty()) {
            std::lock_guard<std::mutex> lock(folder_mutex_);
            recording_folder_ = std::move(folder);
        }
        // One take at a time in each recorder: another take's start is refused, and said.
        if (const std::optional<KSRecording> holder = running_.in(slot)) {
            // A repeated start of the same take is ignored quietly; another take's start is noted
            // as a failure naming the slot's holder.
            if (!same_take(*holder, named))
                record_failures_.note(r.start_unix_ns, {text.path, text.tap, busy_slot_reason(*holder)});
            return;
        }
        const bool started =
            effect_tap ? start_fx_recording(r.source, channel, out_channel, text.node_id, text.path, text.session,
                                            text.tap, r.start_unix_ns, text.node)
                       : start_mix_recording(text.path, text.session, text.tap, out_channel, r.start_unix_ns, text.node);
        if (started) running_.started(slot, named);
        return;
    }
    // A stop naming a file other than the running take's is ignored.
    if (!running_.stop_ends(slot, text.path)) return;  // it names another take's file
    if (effect_tap) {
        stop_fx_recording(r.source, channel, out_channel, text.node_id);
        running_.stopped(slot);
    } else if (r.op == hub_wire::record::op_stop) {
        // Without waiting for its files: the stops of the take's other tracks follow at once.
        recorders_.end(out_channel < 0 ? -1 : out_channel, stop_schedule_.end_for(unix_now_ns()));
        running_.stopped(slot);
    }
}

bool ReceiverMix::start_mix_recording(const std::string& path, const std::string& session, const std::string& tap,
                                      int out_channel, uint64_t start_unix_ns, const std::string& node) {
    // Every negative channel is folded to -1, the whole-mix recorder.
    if (out_channel < 0) out_channel = -1;
    RecorderConfig config;
    config.path = path;
    config.sample_rate = mix_rate_;
    // The whole mix records all mix channels; a single output channel records one. Wire channel 3
    // becomes output 2 in a mono file.
    config.channels = out_channel < 0 ? mix_channels_ : 1;
    config.session = session;
    config.tap = tap.empty() ? "mix" : tap;
    config.node = node;
    config.start_unix_ns = start_unix_ns;
    config.roots = &record_roots_;
    config.failures = &record_failures_;
    return recorders_.start(out_channel, config);
}

void ReceiverMix::stop_mix_recording(int out_channel) { recorders_.stop(out_channel < 0 ? -1 : out_channel); }

void ReceiverMix::stop_all_mix_recording() {
    recorders_.stop_all();
    // Clears the running entries whose slot begins with "mix:"; effect takes stay listed.
    running_.stopped_all("mix:");
}

bool ReceiverMix::start_fx_recording(const KSPackedUuid& sender, int, int, const std::string& node_id,
                                     const std::string& path, const std::string& session, const std::string& tap,
                                     uint64_t start_unix_ns, const std::string& node) {
    if (node_id.empty()) return false;
    RecorderConfig config;
    config.path = path;
    config.sample_rate = mix_rate_;
    // Effect taps always record two channels at the mix rate.
    config.channels = 2;
    config.session = session;
    config.tap = tap.empty() ? "fx" : tap;
    config.node = node;
    config.start_unix_ns = start_unix_ns;
    config.roots = &record_roots_;
    config.failures = &record_failures_;
    return control_.start_effect_recording(sender, node_id, config);
}

void ReceiverMix::stop_fx_recording(const KSPackedUuid& sender, int, int, const std::string& node_id) {
    control_.stop_effect_recording(sender, node_id);
}

void ReceiverMix::set_record_roots(RecordRoots roots) {
    record_roots_ = std::move(roots);
    std::lock_guard<std::mutex> lock(folder_mutex_);
    // The recording folder falls back to the first root, or is empty without roots. The lock is
    // needed because the status snapshot reads it from the reporter's thread.
    recording_folder_ = record_roots_.empty() ? "" : record_roots_.folders().front();
}

std::string ReceiverMix::recording_folder() const {
    // Returns a copy made under the lock.
    std::lock_guard<std::mutex> lock(folder_mutex_);
    return recording_folder_;
}

}  // namespace ks
