/*
 * Runs one captured input. start opens its sockets, the optional AAC preview server, the capture
 * callback, the control thread, the folder browser and the hub reporter; join and the destructor
 * take them down. Hub packets arrive through the reporter's callback, and handle_hub_packet routes
 * them to mute and gain changes or to recordings. Recording slots are owned by
 * SenderState::recorders under recorders_mutex, while recorder_taps holds the plain pointer the
 * capture thread feeds, and the free functions here keep both in step. running_recordings and
 * record_failures track takes by the hub's slot name for the status snapshot.
 */
#include "sender/sender_instance.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/aac_encoder.h"
#include "audio/http_aac_server.h"
#include "audio/peak_meter.h"
#include "common/base/clock.h"
#include "common/node/filesystem.h"
#include "common/node/fs_browser.h"
#include "common/net/http_server.h"
#include "common/net/mdns_discovery.h"
#include "common/net/udp_socket.h"
#include "common/wire/uuid_text.h"
#include "sender/hub_commands.h"
#include "sender/subscriptions.h"

namespace ks {

namespace {

// A recording slot: the recorder the capture thread feeds.
class RecordingTap final : public FloatTap {
public:
    bool start(const RecorderConfig& config) { return recorder_.start(config); }
    void end_at(uint64_t unix_ns) { recorder_.end_at(unix_ns); }
    void stop() { recorder_.stop(); }
    bool ending() const { return recorder_.ending(); }
    bool completed() const { return recorder_.completed(); }
    void feed_pcm(const float* interleaved, uint32_t frames, const StreamBlock& block) override {
        recorder_.feed_pcm(interleaved, frames, block);
    }

private:
    FileRecorder recorder_;
};

// The static_cast relies on every recorders entry being a RecordingTap, and sender_start_recording
// is what fills recorders here.
RecordingTap* recording_in(SenderState& st, int slot) { return static_cast<RecordingTap*>(st.recorders[slot].get()); }

// Under `recorders_mutex`: takes the slot's recorder from the capture thread, completes its files
// (ending the take now unless it has ended) and frees it.
void free_slot(SenderState& st, int slot) {
    // Withdrawing comes first, so the recorder is stopped and destroyed only after it is withdrawn
    // from the capture thread.
    st.withdraw_tap(slot);
    if (RecordingTap* tap = recording_in(st, slot)) tap->stop();
    st.recorders[slot].reset();
}

// The input's compressed stream, fed with 16-bit frames.
class AacStreamTap final : public Pcm16Tap {
public:
    bool start(uint16_t port, uint32_t rate, uint8_t channels, const std::string& bind_ip) {
        return server_.start(port, rate, channels, bind_ip);
    }
    void feed_pcm(const int16_t* interleaved, uint32_t frames) override { server_.feed_pcm(interleaved, frames); }
    // True only while the HTTP server has at least one listener.
    bool wanted() const override { return server_.listener_count() != 0; }
    uint16_t port() const { return server_.port(); }

private:
    HttpAacServer server_;
};

}  // namespace

// One channel gives "Mono", two give "L" and "R", and four give "1" to "4".
std::vector<std::string> channel_labels(uint8_t channels) {
    if (channels == 1) return {"Mono"};
    if (channels == 2) return {"L", "R"};
    std::vector<std::string> out;
    for (int i = 0; i < channels; ++i) out.push_back(std::to_string(i + 1));
    return out;
}

bool sender_start_recording(SenderState& st, int slot, const RecorderConfig& config) {
    // An out-of-range slot is refused before the mutex is taken.
    if (slot < 0 || slot >= kRecorderSlots) return false;
    std::lock_guard<std::mutex> lock(st.recorders_mutex);
    if (RecordingTap* running = recording_in(st, slot)) {
        // A slot still recording refuses the start. One already told to end is freed at once, even
        // if its end time lies ahead, so the new take can begin.
        if (!running->ending()) return false;  // the running recording goes on
        free_slot(st, slot);  // one a stop has ended ends now, should its end time still lie ahead
    }
    auto tap = std::make_unique<RecordingTap>();
    // A recorder that fails to start is dropped, which leaves the slot empty.
    if (!tap->start(config)) return false;
    // The pointer is published to the capture thread, and the unique_ptr below keeps ownership.
    st.recorder_taps[slot].store(tap.get());
    st.recorders[slot] = std::move(tap);
    return true;
}

void sender_end_recording(SenderState& st, int slot, uint64_t end_unix_ns) {
    if (slot < 0 || slot >= kRecorderSlots) return;
    std::lock_guard<std::mutex> lock(st.recorders_mutex);
    if (RecordingTap* tap = recording_in(st, slot)) tap->end_at(end_unix_ns);
}

bool sender_slot_records(SenderState& st, int slot) {
    if (slot < 0 || slot >= kRecorderSlots) return false;
    std::lock_guard<std::mutex> lock(st.recorders_mutex);
    const RecordingTap* tap = recording_in(st, slot);
    // A slot whose take is ending already counts as free, in step with sender_start_recording.
    return tap != nullptr && !tap->ending();
}

void sender_reap_recordings(SenderState& st) {
    std::lock_guard<std::mutex> lock(st.recorders_mutex);
    for (int slot = 0; slot < kRecorderSlots; ++slot)
        if (const RecordingTap* tap = recording_in(st, slot); tap != nullptr && tap->completed()) free_slot(st, slot);
}

void sender_stop_recording(SenderState& st, int slot) {
    if (slot < 0 || slot >= kRecorderSlots) return;
    std::lock_guard<std::mutex> lock(st.recorders_mutex);
    free_slot(st, slot);
}

SenderInstance::SenderInstance() = default;

SenderInstance::~SenderInstance() {
    if (fs_server) fs_server->stop();
    fs_server.reset();
    reporter.stop();
    if (capture) capture->stop();
    capture.reset();
    sender_state.aac_tap.store(nullptr);
    aac_.reset();
}

bool SenderInstance::open_control_socket() {
    // Tries port to port + 19, and port becomes whatever port the socket actually bound.
    for (int i = 0; i < 20; ++i) {
        uint16_t candidate = static_cast<uint16_t>(port + i);
        UdpSocket s;
        if (s.open(candidate, false)) {
            port = s.local_port();
            sender_state.ctrl_port = port;
            // The socket moves into the state, where ctrl_loop uses it.
            sender_state.ctrl_sock = std::move(s);
            return true;
        }
    }
    last_error = "no free control port near :" + std::to_string(port);
    return false;
}

bool SenderInstance::start(std::atomic<bool>* running) {
    SenderState& st = sender_state;
    st.ctrl_port = port;
    st.sample_rate = sample_rate;
    // set_channels may change the count, and the instance adopts the state's value.
    st.set_channels(channels);
    channels = st.channels;
    for (auto& t : st.recorder_taps) t.store(nullptr);
    if (!record_roots.empty()) {
        std::lock_guard<std::mutex> lock(st.record_dir_mutex);
        st.last_record_dir = record_roots.folders().front();
    }
    st.uuid_bytes = pack_uuid(uuid);
    // An all-zero result from pack_uuid is treated as an unreadable uuid.
    if (st.uuid_bytes == KSPackedUuid{})
        std::fprintf(stderr, "[sender] WARNING: bad UUID '%s'; audio packets carry zero UUID\n", uuid.c_str());

    if (!open_control_socket()) return false;
    if (!st.audio_sock.open(0, false)) {
        last_error = "audio socket open failed";
        return false;
    }
    // A full send buffer drops a packet instead of stalling the capture thread.
    int flags = ::fcntl(st.audio_sock.sock, F_GETFL);
    // If F_GETFL fails, the socket stays blocking.
    if (flags >= 0) ::fcntl(st.audio_sock.sock, F_SETFL, flags | O_NONBLOCK);
    st.ctrl_sock.set_recv_timeout_ms(kCtrlRecvTimeoutMs);

    if (advertise) mdns::advertise(port, "", sample_rate, channels);

    // An input of more channels than AAC carries has no preview stream; the banner says so.
    if (aac_enabled && aac_carries_channels(channels)) {
        auto aac = std::make_unique<AacStreamTap>();
        // The AAC server is asked for control port + 1000 (7000 gives 8000), and aac_port_ takes
        // whatever port it reports. If it fails to start, aac_port() stays 0 and the banner gives
        // the reason.
        if (aac->start(static_cast<uint16_t>(port + 1000), sample_rate, channels, http_bind)) {
            aac_port_ = aac->port();
            st.aac_tap.store(aac.get());
            aac_ = std::move(aac);
        }
    }

    {
        std::lock_guard<std::mutex> lock(st.meter_mutex);
        // The name is zeroed and copied with room for one byte less, so it stays terminated even
        // when cut.
        std::memset(meter.input_name, 0, sizeof meter.input_name);
        std::strncpy(meter.input_name, input.name.c_str(), sizeof meter.input_name - 1);
        st.meter = &meter;
    }
    format = AudioFormat{sample_rate, channels, kSampleFloat32};
    // 48000 Hz at 20 ms gives 960 frames, and the 64-bit product keeps large values from
    // overflowing.
    buffer_frames = static_cast<uint32_t>(uint64_t(sample_rate) * buffer_ms / 1000);

    capture = create_capture();
    if (!capture->open(input, format, buffer_frames)) {
        last_error = "failed to open capture device";
        return false;
    }
    st.channel_names = channel_labels(channels);
    const int c = channels;
    // The callback receives frames, while process_captured takes samples, so frames are multiplied
    // by the channel count. Exceptions are swallowed so they never leave the capture callback.
    bool started = capture->start([this, c](const float* data, uint32_t frames) {
        try {
            process_captured(sender_state, data, static_cast<int>(frames) * c);
        } catch (...) {
        }
    });
    if (!started) {
        last_error = "failed to start capture";
        return false;
    }
    // The pointer to running is kept by the thread, so the flag must outlive the instance.
    ctrl_thread = std::thread([this, running] { ctrl_loop(sender_state, *running); });

    // Everything the first register and device report carry is in place before the reporter
    // sends them: the folder browser's port, the device list, the stream flag.
    fs_server = std::make_unique<HttpServer>();
    uint16_t fs_port = fs_start_http(*fs_server, record_roots);
    // Port 0 means the browser did not start: the server is dropped and reporter.fs_port stays
    // unset.
    if (fs_port != 0)
        reporter.fs_port = fs_port;
    else
        fs_server.reset();

    if (!hub.empty()) {
        const GivenHubs hubs = given_hubs(hub);
        reporter.add_hubs(hubs.more);
        // The input is the only device, so the callback always reports index 0.
        reporter.set_devices({HubDeviceInfo{input.name, static_cast<uint8_t>(input.channels), input.is_default}},
                             [] { return 0; });
        reporter.set_channels_fn([this] { return channel_levels(); });
        reporter.set_applied_fn([this] { return sender_applied_report(sender_state); });
        reporter.aac_available = st.aac_tap.load() != nullptr;
        reporter.start(
            hubs.ip, hubs.port, KSRole::SENDER, uuid, hostname, name, port, [this] { return status_snapshot(); },
            [this](const KSPacketHeader& h, const uint8_t* body, unsigned len) { handle_hub_packet(h, body, len); });
    }

    // Set last, so any early return above leaves it false and the input shows as failed with no
    // ready line.
    meter.started = true;
    return true;
}

void SenderInstance::join() {
    // The control thread goes first, then capture, recordings and reporter. aac_tap is cleared and
    // the capture grace waited out before the AAC server is destroyed.
    if (ctrl_thread.joinable()) ctrl_thread.join();
    if (capture) capture->stop();
    for (int slot = 0; slot < kRecorderSlots; ++slot) sender_stop_recording(sender_state, slot);
    running_recordings.stopped_all("");
    reporter.stop();
    sender_state.aac_tap.store(nullptr);
    sender_state.wait_capture_grace();
    aac_.reset();
    aac_port_ = 0;
    meter.started = false;
}

void SenderInstance::update_held_peaks() {
    fold_held_peak(meter.peak_l, held_peak_l);
    fold_held_peak(meter.peak_r, held_peak_r);
}

HubStatusSnapshot SenderInstance::status_snapshot() {
    const SenderState& st = sender_state;
    HubStatusSnapshot s;
    s.role = KSRole::SENDER;
    // State 2 while any receiver is subscribed, 0 otherwise.
    s.state = st.listeners.count() > 0 ? 2 : 0;
    s.sample_rate = st.sample_rate;
    s.channels = st.channels;
    update_held_peaks();
    s.peak_l = held_peak_l.load();
    s.peak_r = held_peak_r.load();
    s.packets_rx = meter.blocks.load();
    s.packets_lost = 0;
    s.muted = st.muted.load();
    s.gain = st.gain_q14.load();
    s.device_lost = false;
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(sender_state.record_dir_mutex);
        dir = sender_state.last_record_dir;
    }
    // Free space is measured where the last recording went, or in the first recording root.
    s.free_disk_bytes = recording_free_bytes(dir);
    s.record_failures = record_failures.list();
    s.recordings = running_recordings.list();
    // Each status report also frees the slots whose takes have completed.
    sender_reap_recordings(sender_state);  // the takes stopped since have had their time to end
    return s;
}

std::vector<HubChannelInfo> SenderInstance::channel_levels() {
    std::vector<HubChannelInfo> out;
    const SenderState& st = sender_state;
    for (size_t i = 0; i < st.channel_peak_count; ++i) {
        HubChannelInfo ch;
        ch.index = static_cast<uint16_t>(i);
        ch.label = i < st.channel_names.size() ? st.channel_names[i] : std::to_string(i + 1);
        // The exchange resets each peak, so every report carries the peak since the previous one.
        ch.level = st.channel_peaks[i].exchange(0.0f);
        ch.is_output = false;
        out.push_back(std::move(ch));
    }
    return out;
}

void SenderInstance::handle_hub_packet(const KSPacketHeader& h, const uint8_t* body, unsigned len) {
    if (h.type == static_cast<uint8_t>(KSPacketType::HUB_CONTROL))
        apply_hub_control(sender_state, uuid, body, len);
    else if (h.type == static_cast<uint8_t>(KSPacketType::HUB_LEVELS))
        apply_hub_levels(sender_state, uuid, body, len);
    else if (h.type == static_cast<uint8_t>(KSPacketType::HUB_RECORD))
        handle_record_packet(body, len);
}

void SenderInstance::handle_record_packet(const uint8_t* body, uint32_t len) {
    sender_reap_recordings(sender_state);
    std::optional<RecordCommand> cmd = parse_record_packet(body, len, uuid);
    if (!cmd) return;
    const std::string slot = record_slot(KSRole::SENDER, cmd->recording);
    // Op 2 stops a take, and a stop whose path names another take's file is ignored.
    if (cmd->op == 2) {
        if (!running_recordings.stop_ends(slot, cmd->path)) return;  // it names another take's file
        // Without waiting for its files: the stops of the take's other tracks follow at once.
        sender_end_recording(sender_state, cmd->slot, stop_schedule_.end_for(unix_now_ns()));
        running_recordings.stopped(slot);
        return;
    }
    // Ops above 1, and starts without a path, are ignored.
    if (cmd->op > 1 || cmd->path.empty()) return;
    // The take's folder becomes the one whose free space is reported.
    if (std::string folder = record_folder(cmd->path, record_roots); !folder.empty()) {
        std::lock_guard<std::mutex> lock(sender_state.record_dir_mutex);
        sender_state.last_record_dir = std::move(folder);
    }
    // One take at a time in each slot: another take's start is refused, and said.
    if (const std::optional<KSRecording> holder = running_recordings.in(slot)) {
        // A repeated start of the same take is silently ignored, while another take's start is
        // noted as a failure.
        if (!same_take(*holder, cmd->recording))
            record_failures.note(cmd->start_unix_ns, {cmd->path, cmd->tap, busy_slot_reason(*holder)});
        return;
    }
    RecorderConfig config;
    config.path = cmd->path;
    config.sample_rate = sender_state.sample_rate;
    // The whole input records every channel; a single-channel slot records one.
    config.channels = cmd->slot == kWholeInputSlot ? sender_state.channels : 1;
    config.reserved = 0;
    config.session = cmd->session;
    config.node = name;
    config.tap = cmd->tap;
    config.start_unix_ns = cmd->start_unix_ns;
    config.roots = &record_roots;
    config.failures = &record_failures;
    // The take is listed as running only once its recorder has started.
    if (sender_start_recording(sender_state, cmd->slot, config)) running_recordings.started(slot, cmd->recording);
}

}  // namespace ks
