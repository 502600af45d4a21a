/*
 * Keeps the newest meter reading of each node in two pages that the control loop and the meters
 * thread swap, and turns what changed into WebSocket frames. Puts mark a slot changed in the page
 * being written. take_frames swaps the pages under the mutex, writes one frame per changed kind
 * and records it in shown_; every so often it also zeroes silent nodes and frees idle slots.
 * shown_, text_ and passes_ belong to the meters thread alone.
 */
#include "hub/meter_board.h"

#include <chrono>
#include <memory>
#include <thread>

#include "hub/meter_frames.h"
#include "hub/ws_server.h"

namespace ks {

namespace {

// Passes between two looks for idle slots in one page, and for nodes whose readings stopped.
constexpr uint32_t kIdleSweepPasses = 32;
// zero_the_silent runs on every eighth pass, so with kSilentPasses at 40 a silent node's zero
// frames leave 40 to 47 passes after it was last shown.
constexpr uint32_t kSilenceSweepPasses = 8;

}  // namespace

void MeterBoard::set_wanted(bool on) {
    // The marks are cleared before wanted_ turns on, so readings left from an earlier spell are
    // not sent as new; the slots themselves stay for reuse.
    if (on && !wanted()) {
        shown_.clear();
        std::lock_guard<std::mutex> lock(mu_);
        for (Page& page : pages_) {
            for (Slot* slot : page.changed) slot->changed = 0;
            page.changed.clear();
        }
    }
    wanted_.store(on, std::memory_order_relaxed);
}

MeterBoard::Slot* MeterBoard::changed_slot(const std::string& uuid, Kind kind) {
    Page& page = *writing_;
    auto it = page.slots.find(uuid);
    if (it == page.slots.end()) {
        // Past kMaxNodes a new node's reading is dropped until forget_idle frees room.
        if (page.slots.size() >= kMaxNodes) return nullptr;
        it = page.slots.emplace(uuid, Slot{}).first;
        it->second.uuid = uuid;
    }
    Slot& slot = it->second;
    // Only a slot's first change in a period appends it, so each node is listed once, in the order
    // of its first report. The pointer stays valid because unordered_map never moves its elements,
    // and slots are erased only from the page being read.
    if (slot.changed == 0) page.changed.push_back(&slot);
    slot.changed |= kind;
    return &slot;
}

void MeterBoard::put_status(const KSHubStatusBody& status) {
    if (!wanted()) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (Slot* slot = changed_slot(status.uuid, kStatus)) {
        slot->peak_l = status.peak_l;
        slot->peak_r = status.peak_r;
    }
}

void MeterBoard::put_sources(const KSHubSourcesBody& sources) {
    if (!wanted()) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (Slot* slot = changed_slot(sources.uuid, kSources)) slot->sources.assign(sources.entries.begin(), sources.entries.end());
}

void MeterBoard::put_channels(const KSHubChannelsBody& channels) {
    if (!wanted()) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (Slot* slot = changed_slot(channels.uuid, kChannels)) slot->inputs.assign(channels.inputs.begin(), channels.inputs.end());
}

void MeterBoard::forget_idle(Page& page) {
    for (auto it = page.slots.begin(); it != page.slots.end();) {
        // Each sweep of a page adds 32, and sending the slot resets the count to 0. A slot left
        // alone for 13 sweeps reaches 416 > 400 and is erased; after 12 sweeps (384) it is kept.
        it->second.idle_passes += kIdleSweepPasses;
        if (it->second.idle_passes > kIdlePasses) it = page.slots.erase(it);
        else ++it;
    }
}

void MeterBoard::append_frame(std::string& out) {
    append_ws_text_frame(out, text_);
    text_.clear();
}

void MeterBoard::note_shown(const Slot& slot) {
    auto it = shown_.find(slot.uuid);
    if (it == shown_.end()) {
        if (shown_.size() >= kMaxNodes) return;
        it = shown_.emplace(slot.uuid, Shown{}).first;
    }
    Shown& shown = it->second;
    shown.pass = passes_;
    // Kinds accumulate, so the zero frames cover every kind shown since the node was last zeroed.
    shown.kinds |= slot.changed;
    if (slot.changed & kSources) shown.sources.assign(slot.sources.begin(), slot.sources.end());
    if (slot.changed & kChannels) shown.inputs.assign(slot.inputs.begin(), slot.inputs.end());
}

size_t MeterBoard::zero_the_silent(std::string& out) {
    size_t frames = 0;
    for (auto it = shown_.begin(); it != shown_.end();) {
        Shown& shown = it->second;
        // Unsigned subtraction keeps the age right when passes_ wraps.
        if (passes_ - shown.pass < kSilentPasses) {
            ++it;
            continue;
        }
        if (shown.kinds & kStatus) {
            append_status_meter(text_, it->first, 0, 0);
            append_frame(out);
            ++frames;
        }
        if (shown.kinds & kSources) {
            for (auto& source : shown.sources) source.peak_l = source.peak_r = 0;
            append_sources_meter(text_, it->first, shown.sources);
            append_frame(out);
            ++frames;
        }
        if (shown.kinds & kChannels) {
            for (auto& input : shown.inputs) input.level = 0;
            append_channels_meter(text_, it->first, shown.inputs);
            append_frame(out);
            ++frames;
        }
        // Erased after its zero frames, so they go out once; a later reading adds the node again.
        it = shown_.erase(it);
    }
    return frames;
}

size_t MeterBoard::take_frames(std::string& out) {
    Page* reading;
    {
        std::lock_guard<std::mutex> lock(mu_);
        reading = writing_;
        // From here on the control loop writes the other page, so this one is read without the
        // lock.
        writing_ = writing_ == &pages_[0] ? &pages_[1] : &pages_[0];
    }
    size_t frames = 0;
    auto emit = [&] {
        append_frame(out);
        ++frames;
    };
    for (Slot* slot : reading->changed) {
        if (slot->changed & kStatus) {
            append_status_meter(text_, slot->uuid, slot->peak_l, slot->peak_r);
            emit();
        }
        if (slot->changed & kSources) {
            append_sources_meter(text_, slot->uuid, slot->sources);
            emit();
        }
        if (slot->changed & kChannels) {
            append_channels_meter(text_, slot->uuid, slot->inputs);
            emit();
        }
        note_shown(*slot);
        slot->changed = 0;
        slot->idle_passes = 0;
    }
    reading->changed.clear();
    if (passes_ % kSilenceSweepPasses == 0) frames += zero_the_silent(out);
    // Each page is read every other pass.
    if (++passes_ % (2 * kIdleSweepPasses) < 2) forget_idle(*reading);
    return frames;
}

void publish_meters(MeterBoard& board, WsHub& ws) {
    const bool browsers = ws.any_clients();
    board.set_wanted(browsers);
    if (!browsers) return;
    auto batch = std::make_shared<std::string>();
    board.take_frames(*batch);
    ws.publish("meters", batch->empty() ? nullptr : std::move(batch));
}

void run_meters_loop(MeterBoard& board, WsHub& ws, const std::atomic<bool>& running) {
    const auto period = std::chrono::milliseconds(kMeterPeriodMs);
    // The deadlines are absolute, so time spent publishing does not stretch the 25 ms period.
    auto next = std::chrono::steady_clock::now() + period;
    while (running.load()) {
        std::this_thread::sleep_until(next);
        publish_meters(board, ws);
        next += period;
        // After a stall the schedule starts afresh instead of catching up in a burst.
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now + period;
    }
}

}  // namespace ks
