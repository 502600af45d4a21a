#pragma once
// The latest meter readings of every node, kept by the UDP control loop and turned into frames
// for the browsers by the meters thread, so the control loop never builds or sends a frame.
//
// The control loop puts each status, sources and channels report (only while `wanted`, that is
// while a browser is attached). The meters thread, every kMeterPeriodMs, takes what changed since
// its last pass: the newest reading of each node and kind, in the order the nodes first reported
// in that period. Readings sit in two pages: the control loop writes one while the meters thread
// reads the other, and a pass swaps them under the mutex, which is held for nothing else than a
// put or that swap. Slots are reused from pass to pass, so a steady hub allocates nothing here.
//
// A node whose readings stop (it fell silent, the hub no longer hears it) is sent once more,
// kSilentPasses after its last reading, with every level it was shown at zero: no page keeps
// showing the last levels it heard as live.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/wire/hub_messages.h"

namespace ks {

class WsHub;

inline constexpr int kMeterPeriodMs = 25;

class MeterBoard {
public:
    // Nodes with meter readings at once; readings of further nodes wait for a free slot.
    static constexpr size_t kMaxNodes = 16384;
    // Passes a node may stay silent before its slot is let go.
    static constexpr uint32_t kIdlePasses = 400;
    // Passes without a reading of a node after which its levels are sent as zero: a second (nodes
    // report every 50 to 70 ms).
    static constexpr uint32_t kSilentPasses = 1000 / kMeterPeriodMs;

    MeterBoard() = default;
    MeterBoard(const MeterBoard&) = delete;
    MeterBoard& operator=(const MeterBoard&) = delete;

    bool wanted() const { return wanted_.load(std::memory_order_relaxed); }
    // Off: reports are not kept. Turning it on forgets readings from before. Called by the thread
    // that takes the frames.
    void set_wanted(bool on);

    void put_status(const KSHubStatusBody& status);
    void put_sources(const KSHubSourcesBody& sources);
    void put_channels(const KSHubChannelsBody& channels);

    // Appends one WebSocket text frame per reading that changed since the last call; returns the
    // number of frames. Only one thread calls it.
    size_t take_frames(std::string& out);

private:
    enum Kind : uint8_t { kStatus = 1, kSources = 2, kChannels = 4 };
    struct Slot {
        std::string uuid;
        uint8_t changed = 0;  // Kind bits
        uint32_t idle_passes = 0;
        uint16_t peak_l = 0, peak_r = 0;
        std::vector<KSHubSourcesBody::Entry> sources;
        std::vector<KSHubChannelsBody::Entry> inputs;
    };
    struct Page {
        std::unordered_map<std::string, Slot> slots;
        std::vector<Slot*> changed;  // in the order of their first change
    };

    // What the browsers were last sent of a node, and in which pass.
    struct Shown {
        uint32_t pass = 0;
        uint8_t kinds = 0;  // Kind bits
        std::vector<KSHubSourcesBody::Entry> sources;
        std::vector<KSHubChannelsBody::Entry> inputs;
    };

    // The slot of `uuid` in the page the control loop writes, marked changed for `kind`; null
    // when the page is full. Called under mu_.
    Slot* changed_slot(const std::string& uuid, Kind kind);
    void forget_idle(Page& page);
    void note_shown(const Slot& slot);
    // One frame of zero levels per kind shown of each node without a reading for kSilentPasses,
    // which is then forgotten; how many frames.
    size_t zero_the_silent(std::string& out);
    void append_frame(std::string& out);

    std::mutex mu_;
    Page pages_[2];
    Page* writing_ = &pages_[0];
    std::atomic<bool> wanted_{false};
    std::string text_;  // one frame's JSON, reused
    uint32_t passes_ = 0;
    std::unordered_map<std::string, Shown> shown_;  // the frame-taking thread's own
};

// One pass of the meters thread: keeps the board wanted while browsers are attached, sends them
// every reading that changed as one batch, and retries what their sockets did not take before.
void publish_meters(MeterBoard& board, WsHub& ws);

// The meters thread's body: a pass every kMeterPeriodMs until `running` is cleared.
void run_meters_loop(MeterBoard& board, WsHub& ws, const std::atomic<bool>& running);

}  // namespace ks
