/*
 * Runs one receiver. `start` opens the query and audio sockets and settles the mix format: first
 * from the sender's subscribe answer, then from what the playback device really accepted. It then
 * wires the UDP receive loop, the keep-alive loop and the assignment applier to the shared mix,
 * and starts the device, whose render call pulls from the mix. The hub reporter polls status,
 * sources and applied digests through lambdas capturing `this`, and hands pushed packets back to
 * `handle_hub_packet`. The applier writes `dests_` while the keep-alive loop and the reporter read
 * it, all under `dests_mutex_`. `join` must run before destruction so that no thread outlives the
 * sockets or the mix.
 */
#include "receiver/receiver_instance.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/node/filesystem.h"
#include "common/wire/applied_digest.h"
#include "common/wire/stream_messages.h"
#include "common/node/fs_browser.h"
#include "audio/ffmpeg_loader.h"
#include "audio/peak_meter.h"

namespace ks {

namespace {

// The applier's period: a new hub assignment reaches the mix and the subscriptions within about
// 150 ms, and `reclaim` runs at the same pace.
constexpr auto kApplierPeriod = std::chrono::milliseconds(150);

}  // namespace

ReceiverInstance::ReceiverInstance() = default;

// Joins the threads before the reporter and the playback are stopped, so no loop still uses them
// while they shut down.
ReceiverInstance::~ReceiverInstance() {
    join();
    reporter_.stop();
    if (playback_) playback_->stop();
}

// `active_` is set before anything else because `negotiate_format` already loops on `is_running`,
// which needs both it and the program's flag.
bool ReceiverInstance::start(std::atomic<bool>* running) {
    running_ = running;
    active_ = true;

    // Port 0 lets the system pick a free port. On failure both sockets are closed, so a half-open
    // pair is never left behind.
    if (!query_sock_.open(0, false) || !audio_sock_.open(0, false)) {
        query_sock_.close();
        audio_sock_.close();
        last_error = "socket open failed";
        return false;
    }
    // This port goes into every subscribe message and to the hub, and it is the base of the AAC
    // port.
    audio_port_ = audio_sock_.local_port();
    // With 200 ms timeouts, a blocked receive notices a cleared running flag within 200 ms; the 20
    // format queries take about 4 s at most.
    query_sock_.set_recv_timeout_ms(200);
    audio_sock_.set_recv_timeout_ms(200);

    if (!sender_ip.empty()) {
        negotiate_format();
    } else {
        mix_rate_ = 48000;
        mix_channels_ = 2;
    }
    // A device with two or more channels sets the mix width, capped at 32. For example, an
    // 8-channel device playing a stereo sender mixes 8 channels; a mono device keeps the
    // negotiated count.
    if (device.channels >= 2) mix_channels_ = static_cast<uint8_t>(std::min<uint32_t>(device.channels, 32));

    playback_format_ = {mix_rate_, mix_channels_, kSampleFloat32};
    // The product is taken in 64 bits: 48000 Hz and 20 ms give 960 frames.
    buffer_frames_ = static_cast<uint32_t>(static_cast<uint64_t>(mix_rate_) * buffer_ms / 1000);

    playback_ = playback_factory ? playback_factory() : create_playback();
    if (!playback_ || !playback_->open(device, playback_format_, buffer_frames_)) {
        last_error = "failed to open output device";
        return false;
    }
    // A device that refused the format plays its own: the mix follows it, so the render call
    // always fills exactly the device's frames at the device's rate.
    AudioFormat actual = playback_->actual_format();
    // Zero fields mean the device reported no format, and the requested one stays.
    if (actual.channels >= 1 && actual.sample_rate > 0) {
        mix_rate_ = actual.sample_rate;
        mix_channels_ = static_cast<uint8_t>(std::min<uint32_t>(actual.channels, 32));
    }
    // The mix is configured only now, after the actual format is known, so it renders exactly what
    // the device takes.
    mix_.configure(mix_rate_, mix_channels_);
    mix_.set_record_roots(record_roots);

    udp_.sock = &audio_sock_;
    udp_.mix = &mix_.control();
    udp_.stats = &stats;
    udp_.senders = &senders_;
    udp_.mix_rate = mix_rate_;
    // The loop watches `active_` rather than the program's flag, so `join` alone can end it.
    udp_.running = &active_;
    // Widened to 64 bits before multiplying: 60000 ms gives 60,000,000,000 ns, which overflows 32
    // bits.
    udp_.idle_expiry_ns = static_cast<int64_t>(source_expiry_ms) * 1'000'000;

    // The command-line sender becomes the first destination, so the keep-alive loop subscribes to
    // it and `senders_` admits its address before the receive loop runs.
    if (!sender_ip.empty()) set_dests({{sender_ip, sender_port}});
    udp_thread_ = std::thread(udp_recv_loop, &udp_, prefill_ms);
    client.set_id(uuid);

    // Started before the reporter, so `aac_available` below reflects whether the stream really
    // runs.
    start_aac_stream();

    if (!hub.empty()) {
        const GivenHubs hubs = given_hubs(hub);
        reporter_.add_hubs(hubs.more);
        bool ok = reporter_.start(
            hubs.ip, hubs.port, KSRole::RECEIVER, uuid, hostname, name, audio_port_, [this] { return status_snapshot(); },
            [this](const KSPacketHeader& h, const uint8_t* body, unsigned len) { handle_hub_packet(h, body, len); });
        reporter_.aac_available = aac_ != nullptr;
        if (ok) {
            // The device's channel count is cut to one byte for the report.
            reporter_.set_devices({{device.name, static_cast<uint8_t>(device.channels & 0xFF), device.is_default}},
                                  [] { return 0; });
            reporter_.set_sources_fn([this] { return sources_snapshot(); });
            reporter_.set_applied_fn([this] { return applied_report(); });
            // The outputs of the mix, which taps and chains can send a channel to.
            std::vector<HubChannelInfo> outputs(mix_channels_);
            for (uint8_t i = 0; i < mix_channels_; ++i) outputs[i] = {i, "", 0.0f, true};
            reporter_.set_channels_fn([outputs] { return outputs; });
        }
    }

    fs_http_ = std::make_unique<HttpServer>();
    // A returned port of 0 means the browser could not start; the server is then dropped and the
    // reporter's `fs_port` is left unset.
    uint16_t fs = fs_start_http(*fs_http_, record_roots);
    if (fs != 0) {
        reporter_.fs_port = fs;
    } else {
        fs_http_.reset();
    }

    // Playback starts only after the mix is configured and the AAC stream is attached, because the
    // render call reaches both.
    if (!playback_->start([this](float* out, uint32_t frames) { return render(out, frames); })) {
        last_error = "failed to start playback";
        return false;
    }

    if (!keepalive_sock_.open(0, false)) keepalive_sock_.close();
    // The keep-alive thread starts even when its socket did not open.
    keepalive_thread_ = std::thread(&ReceiverInstance::keepalive_loop, this);
    applier_thread_ = std::thread(&ReceiverInstance::applier_loop, this);

    started = true;
    return true;
}

// Sends a subscribe on the query socket and takes the first valid answer from that exact sender.
// An address that does not parse returns at once, keeping the current format (48000 Hz stereo as
// initialised).
bool ReceiverInstance::negotiate_format() {
    if (sender_ip.empty()) {
        mix_rate_ = 48000;
        mix_channels_ = 2;
        return true;
    }
    sockaddr_in to{};
    if (!make_ipv4_address(sender_ip, sender_port, to)) return true;
    // The subscribe names the audio socket's port, so the sender streams to that socket, not to
    // the query socket.
    const std::vector<uint8_t> msg = encode_subscribe({audio_port_});
    uint8_t buf[512];
    // Stops early when the running flag clears, so shutdown never waits out all 20 tries.
    for (int attempt = 0; attempt < 20 && is_running(); ++attempt) {
        query_sock_.send_to(to, msg.data(), msg.size());
        RecvResult r = query_sock_.recv_from(buf, sizeof buf);
        if (r.status != RecvStatus::ok) continue;
        // Only the sender asked may answer.
        if (r.from.sin_addr.s_addr != to.sin_addr.s_addr || r.from.sin_port != to.sin_port) continue;
        KSSubscribeAck ack;
        if (!parse_subscribe_ack(buf, r.size, ack)) continue;
        // Zero fields fall back separately: an answer of 44100 Hz and 0 channels gives 44100 Hz
        // stereo.
        mix_rate_ = ack.sample_rate == 0 ? 48000 : ack.sample_rate;
        mix_channels_ = ack.channels == 0 ? 2 : ack.channels;
        return true;
    }
    mix_rate_ = 48000;
    mix_channels_ = 2;
    return true;
}

// Parsing happens outside the lock, and duplicate pairs are kept as given. `dests_` and `senders_`
// are replaced under the same lock so that they agree.
void ReceiverInstance::set_dests(const std::vector<std::pair<std::string, uint16_t>>& list) {
    std::vector<Dest> fresh;
    std::vector<uint32_t> addresses;
    const int64_t now = steady_now_ns();
    for (const auto& [ip, port] : list) {
        Dest d;
        if (ip.empty() || port == 0 || !make_ipv4_address(ip, port, d.addr)) continue;
        d.ip = ip;
        d.port = port;
        d.since_ns = now;
        addresses.push_back(d.addr.sin_addr.s_addr);
        fresh.push_back(std::move(d));
    }
    std::lock_guard<std::mutex> lock(dests_mutex_);
    // Keeping `since_ns` means the silence grace of `first_silent` counts from the first
    // subscription, not from each reassignment; only newly added senders get `now`.
    for (Dest& d : fresh)  // a sender still subscribed keeps its time
        for (const Dest& old : dests_)
            if (old.ip == d.ip && old.port == d.port) d.since_ns = old.since_ns;
    dests_ = std::move(fresh);
    senders_.set(std::move(addresses));
}

// Returns a copy so callers can iterate without holding the lock.
std::vector<ReceiverInstance::Dest> ReceiverInstance::dests() const {
    std::lock_guard<std::mutex> lock(dests_mutex_);
    return dests_;
}

// Each round re-subscribes to every destination, then listens ten times for up to 100 ms, so
// subscriptions renew about once a second. Identities of senders that were unsubscribed are
// dropped first, so the mix never keeps one for an address no longer played.
void ReceiverInstance::keepalive_loop() {
    const std::vector<uint8_t> msg = encode_subscribe({audio_port_});
    std::vector<SenderIdentity> identities;
    uint8_t buf[kPacketHeaderSize + kSubscribeAckMaxName];
    while (is_running()) {
        const std::vector<Dest> targets = dests();
        std::erase_if(identities, [&](const SenderIdentity& id) {
            return std::none_of(targets.begin(), targets.end(), [&](const Dest& d) {
                // `d.port` is in host order, matching the `ntohs` conversion in `take_identity`.
                return id.address == SenderAddress{d.addr.sin_addr.s_addr, d.port};
            });
        });
        mix_.control().set_identities(identities);
        for (const Dest& d : targets) keepalive_sock_.send_to(d.addr, msg.data(), msg.size());
        // Until the next round, the answers say which sender streams from each address.
        for (int i = 0; i < 10; ++i) {
            if (!is_running()) return;
            RecvResult r = keepalive_sock_.recv_from(buf, sizeof buf, 100);
            if (r.status == RecvStatus::ok && take_identity(r, buf, targets, identities))
                mix_.control().set_identities(identities);
            else if (r.status == RecvStatus::error || r.status == RecvStatus::closed)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// A malformed answer, an all-zero sender id, or an answer from an address not in `targets` changes
// nothing. A known address keeps its entry and only its id is replaced; the result is false when
// the id was already the same, so the mix is not republished needlessly.
bool ReceiverInstance::take_identity(const RecvResult& r, const uint8_t* data, const std::vector<Dest>& targets,
                                     std::vector<SenderIdentity>& identities) {
    KSSubscribeAck ack;
    if (!parse_subscribe_ack(data, r.size, ack) || ack.sender == KSPackedUuid{}) return false;
    const SenderAddress from{r.from.sin_addr.s_addr, ntohs(r.from.sin_port)};
    if (std::none_of(targets.begin(), targets.end(),
                     [&](const Dest& d) { return SenderAddress{d.addr.sin_addr.s_addr, d.port} == from; }))
        return false;
    for (SenderIdentity& id : identities) {
        if (id.address != from) continue;
        if (id.uuid == ack.sender) return false;
        id.uuid = ack.sender;
        return true;
    }
    identities.push_back({from, ack.sender});
    return true;
}

void ReceiverInstance::note_command_line_replaced(const std::vector<std::pair<std::string, uint16_t>>& dests) {
    // Speaks only when a sender came from the command line, and at most once.
    if (sender_ip.empty() || command_line_replaced_) return;
    // An assignment of exactly the command-line sender and nothing else is no replacement, so it
    // prints nothing.
    if (dests.size() == 1 && dests.front() == std::pair<std::string, uint16_t>{sender_ip, sender_port}) return;
    command_line_replaced_ = true;
    std::printf("[receiver] %s: the hub's assignment replaces %s:%u from the command line (route it on the hub's "
                "dashboard, or start with --hub= to play it without a hub)\n",
                device.name.c_str(), sender_ip.c_str(), static_cast<unsigned>(sender_port));
    std::fflush(stdout);
}

uint64_t ReceiverInstance::apply_assignment(uint64_t applied) {
    const uint64_t generation = client.generation();
    // Only a change of generation does work; repeated passes with no news cost one comparison.
    if (generation == applied) return applied;
    if (!client.enabled()) {
        note_command_line_replaced({});
        set_dests({});  // also a sender given on the command line is no longer played
        return generation;
    }
    AppliedAssignment a = plan_assignment(client.targets());
    mix_.control().set_assignment(std::move(a.senders));
    // An enabled assignment naming no destination leaves the present subscriptions, so a
    // command-line sender keeps playing. Its sender assignment still reaches the mix.
    if (!a.dests.empty()) {
        note_command_line_replaced(a.dests);
        set_dests(a.dests);
    }
    return generation;
}

void ReceiverInstance::applier_loop() {
    // Starts at 0, so the first pass applies any generation other than 0.
    uint64_t applied = 0;
    while (is_running()) {
        applied = apply_assignment(applied);
        // Reclaim runs here on the applier's cadence, keeping that work off the render thread.
        mix_.control().reclaim();
        std::this_thread::sleep_for(kApplierPeriod);
    }
}

void ReceiverInstance::join() {
    // Cleared first, so all three loops leave their next wait even if the program's flag is still
    // set.
    active_ = false;
    if (keepalive_thread_.joinable()) keepalive_thread_.join();
    if (applier_thread_.joinable()) applier_thread_.join();
    if (udp_thread_.joinable()) udp_thread_.join();
    // The reporter stops after the threads, and the playback stops before the AAC stream is
    // detached, so no callback reaches a stopped part.
    reporter_.stop();
    if (playback_) playback_->stop();
    mix_.stop_all_mix_recording();
    if (aac_) {  // the render call has stopped, so nothing feeds it any more
        mix_.set_aac(nullptr);
        aac_->stop();
        aac_.reset();
        aac_port_ = 0;
    }
    if (fs_http_) {
        fs_http_->stop();
        fs_http_.reset();
    }
    started = false;
}

void ReceiverInstance::start_aac_stream() {
    // Tries once to load FFmpeg if it is not loaded yet. Without it there is no stream, and
    // `aac_port_` stays 0.
    if (!ffmpeg::ffmpeg_available()) ffmpeg::ffmpeg_load("", nullptr);
    if (!ffmpeg::ffmpeg_available()) return;
    aac_ = std::make_unique<HttpAacServer>();
    // The stream listens 1000 above the audio port: audio on 50000 gives the stream on 51000.
    aac_port_ = static_cast<uint16_t>(audio_port_ + 1000);
    if (!aac_->start(aac_port_, mix_rate_, mix_channels_, "")) {
        aac_.reset();
        aac_port_ = 0;
        return;
    }
    mix_.set_aac(aac_.get());
}

uint32_t ReceiverInstance::render(float* out, uint32_t frames) noexcept {
    // Always fills and reports every requested frame; the device's delay lets the mix hold the
    // latency.
    mix_.render(out, frames, playback_->render_delay_frames());
    return frames;
}

void ReceiverInstance::update_held_meters() {
    fold_held_peak(stats.out_peak_l, meter_l);
    fold_held_peak(stats.out_peak_r, meter_r);
}

// A target counts as silent when neither its subscription nor its last audio is within
// `kNoAudioNs`. Taking the later of the two gives a fresh subscription 1.5 s of grace: subscribed
// at t with no audio, it is reported from t + 1.5 s onward.
std::optional<ReceiverInstance::Dest> ReceiverInstance::first_silent(const std::vector<Dest>& targets,
                                                                     int64_t now_ns) const {
    for (const Dest& d : targets) {
        const int64_t last = std::max(d.since_ns, mix_.control().last_audio_from({d.addr.sin_addr.s_addr, d.port}));
        if (now_ns - last > kNoAudioNs) return d;
    }
    return std::nullopt;
}

std::string ReceiverInstance::silent_sender(int64_t now_ns) const {
    const std::optional<Dest> d = first_silent(dests(), now_ns);
    return d ? d->ip + ":" + std::to_string(d->port) : std::string();
}

HubStatusSnapshot ReceiverInstance::status_snapshot() {
    HubStatusSnapshot s;
    s.role = KSRole::RECEIVER;
    s.sample_rate = mix_rate_;
    s.channels = mix_channels_;
    const std::vector<Dest> targets = dests();
    const std::optional<Dest> silent = first_silent(targets, steady_now_ns());
    if (!targets.empty()) {
        // The peer shown is the silent sender when there is one, otherwise the first destination.
        const Dest& peer = silent ? *silent : targets.front();
        s.current_peer_ip = peer.ip;
        s.current_peer_port = peer.port;
    }
    s.state = targets.empty() ? 0 : silent ? 1 : 2;
    // Refreshed here, so the held meters decay at the reporter's polling pace.
    update_held_meters();
    s.peak_l = meter_l.load(std::memory_order_relaxed);
    s.peak_r = meter_r.load(std::memory_order_relaxed);
    s.packets_rx = stats.packets_rx.load();
    s.packets_lost = stats.packets_lost.load();
    s.muted = master_muted.load();
    s.gain = master_gain.load();
    s.device_lost = playback_ ? playback_->device_lost() : false;
    s.free_disk_bytes = recording_free_bytes(mix_.recording_folder());
    s.record_failures = mix_.record_failures();
    s.recordings = mix_.running_recordings();
    mix_.recorders().reap();  // the takes stopped since have had their time to end
    return s;
}

std::vector<HubSourceInfo> ReceiverInstance::sources_snapshot() {
    std::vector<HubSourceInfo> list;
    const int64_t now = steady_now_ns();
    for (const std::shared_ptr<Source>& src : mix_.control().sources()) {
        // The list is capped at the wire's maximum entry count; further sources are left out.
        if (list.size() == hub_wire::sources::max_entries) break;
        HubSourceInfo info;
        info.source_uuid = src->uuid;
        info.gain = src->gain.load();
        info.muted = src->muted.load();
        info.pan = src->pan.load();
        info.peak_l = src->level_l.load();
        info.peak_r = src->level_r.load();
        // A rate note takes precedence and gives state 3. A source unheard for more than 2 s gets
        // state 2; otherwise the state is 0.
        if (!src->rate_note.empty()) info.state = 3;
        else if (now - src->last_seen.load() > 2'000'000'000) info.state = 2;
        else info.state = 0;
        list.push_back(info);
    }
    return list;
}

KSHubAppliedBody ReceiverInstance::applied_report() const {
    KSHubAppliedBody applied;
    applied.assignment = client.digest();
    applied.levels = levels_digest(mix_.applied_levels());
    applied.chains = chains_digest(mix_.applied_chains());
    return applied;
}

void ReceiverInstance::handle_hub_packet(const KSPacketHeader& h, const uint8_t* body, unsigned len) {
    switch (static_cast<KSPacketType>(h.type)) {
        case KSPacketType::HUB_CONTROL: mix_.apply_control(uuid, body, len); return;
        case KSPacketType::HUB_LEVELS: mix_.apply_levels(uuid, body, len); return;
        case KSPacketType::HUB_EFFECTS: mix_.apply_effect_chain(uuid, body, len); return;
        case KSPacketType::HUB_CHAIN_KEYS: mix_.apply_chain_keys(uuid, body, len); return;
        case KSPacketType::HUB_RECORD: handle_record_packet(body, len); return;
        // Every other packet type, assignments included, goes to the assignment client, whose
        // generation the applier watches.
        default: client.feed_packet(h, body, len); return;
    }
}

void ReceiverInstance::handle_record_packet(const uint8_t* body, unsigned len) { mix_.apply_record(uuid, body, len); }

}  // namespace ks
