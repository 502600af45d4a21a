#pragma once
// One captured input as a node of the system: its identity, sockets, capture device, control
// thread, compressed stream, hub reporter with its providers and command handler, and folder
// browser. The program creates one per selected input, fills the settings, starts it on a thread
// of its own, and joins it at shutdown.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_device.h"
#include "audio/file_recorder.h"
#include "common/node/hub_reporter.h"
#include "common/node/record_failures.h"
#include "common/node/record_roots.h"
#include "common/node/running_recordings.h"
#include "sender/sender_state.h"

namespace ks {

class HttpServer;

class SenderInstance {
public:
    SenderInstance();
    ~SenderInstance();
    SenderInstance(const SenderInstance&) = delete;
    SenderInstance& operator=(const SenderInstance&) = delete;

    // Settings, filled before start.
    DeviceInfo input;
    std::string uuid;
    std::string hostname;
    std::string name;
    std::string hub;  // "ip[:port]"; empty = no hub
    uint16_t port = 4464;  // first control port to try; the bound one after start
    uint32_t sample_rate = 48000;
    uint8_t channels = 2;
    uint32_t buffer_ms = 10;
    bool aac_enabled = false;
    std::string http_bind;
    bool advertise = false;
    RecordRoots record_roots;  // recordings and the folder browser stay below these

    // Recordings that failed to start or stopped on an error, for the status. Before the state:
    // recorders note into it until they are destroyed.
    RecordFailureLog record_failures;
    // The recordings the input runs, for the status.
    RunningRecordings running_recordings;

    SenderMeter meter;
    std::string last_error;
    std::atomic<float> held_peak_l{0.0f};
    std::atomic<float> held_peak_r{0.0f};
    SenderState sender_state;
    AudioFormat format;
    uint32_t buffer_frames = 0;
    std::unique_ptr<AudioCapture> capture;
    HubReporter reporter;
    std::unique_ptr<HttpServer> fs_server;
    std::thread ctrl_thread;

    // Brings the input up; false with `last_error` set when it cannot. The control loop runs
    // while `running` is set.
    bool start(std::atomic<bool>* running);
    // Takes the input down; safe after a failed start.
    void join();

    // The reporter's providers and inbound handler.
    HubStatusSnapshot status_snapshot();
    std::vector<HubChannelInfo> channel_levels();
    void handle_hub_packet(const KSPacketHeader& h, const uint8_t* body, unsigned len);
    void handle_record_packet(const uint8_t* body, uint32_t len);

    // Takes the meter's peaks and folds them into the held peaks (new peak or 0.6 x the old).
    void update_held_peaks();

    // The port the compressed stream listens on; 0 when the input has none.
    uint16_t aac_port() const { return aac_port_; }

private:
    bool open_control_socket();
    StopSchedule stop_schedule_;  // the reporter thread's
    std::unique_ptr<Pcm16Tap> aac_;
    uint16_t aac_port_ = 0;
};

// Starts a recording of `slot` unless one runs there; the file is created before the capture
// thread can see it. True when this recording started. One that `sender_end_recording` has ended
// gives way, ending now should its end time still lie ahead.
bool sender_start_recording(SenderState& state, int slot, const RecorderConfig& config);
// Ends the take of `slot` at system-clock time `end_unix_ns` and returns at once: the capture
// thread feeds it until then, and its writer completes the files. Its recorder stays in the slot
// until `sender_reap_recordings` frees it.
void sender_end_recording(SenderState& state, int slot, uint64_t end_unix_ns);
// True while the slot holds a recording that no stop has ended.
bool sender_slot_records(SenderState& state, int slot);
// Frees the recorders whose takes have ended and whose files are complete.
void sender_reap_recordings(SenderState& state);
// Withdraws the slot's recorder from the capture thread, then ends its take now unless it has
// ended, completes its files and frees it.
void sender_stop_recording(SenderState& state, int slot);

// Channel labels: "Mono"; "L", "R"; otherwise "1", "2", ...
std::vector<std::string> channel_labels(uint8_t channels);

}  // namespace ks
