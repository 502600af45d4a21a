#pragma once
// One receiver instance per output device: its sockets, the subscriptions to senders, the sources
// and the mix that renders into the playback device, the hub reporter with the hub's commands and
// assignments, the recordings, the folder browser and the compressed stream.
//
//   ReceiverInstance inst;
//   inst.device = device; inst.uuid = uuid; inst.hub = "10.0.0.2:4465"; inst.sender_ip = "10.0.0.5";
//   if (!inst.start(&g_running)) puts(inst.last_error.c_str());
//   ...                                   // clear the running flag, then:
//   inst.join();

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>

#include "audio/audio_device.h"
#include "audio/http_aac_server.h"
#include "common/wire/hub_messages.h"
#include "common/node/hub_reporter.h"
#include "common/node/record_roots.h"
#include "common/net/http_server.h"
#include "common/wire/packet_header.h"
#include "common/net/udp_socket.h"
#include "receiver/assignment_client.h"
#include "receiver/receiver_mix.h"
#include "receiver/source_buffers.h"

namespace ks {

class ReceiverInstance {
public:
    struct Dest {
        sockaddr_in addr{};
        std::string ip;
        uint16_t port = 0;
        int64_t since_ns = 0;  // steady clock: when it was first subscribed to
    };

    // A subscribed sender from which no audio has arrived for this long is reported as silent: a
    // second, and the margin a muted sender's keep-alive (one header a second) needs.
    static constexpr int64_t kNoAudioNs = 1'500'000'000;

    ReceiverInstance();
    ~ReceiverInstance();
    ReceiverInstance(const ReceiverInstance&) = delete;
    ReceiverInstance& operator=(const ReceiverInstance&) = delete;

    // Filled by the program before `start`.
    DeviceInfo device;
    std::string uuid;
    std::string hostname;
    std::string name;
    std::string hub;        // "ip[:port]"; empty = no hub
    std::string sender_ip;  // a sender to play without a hub; empty = none
    uint16_t sender_port = 4464;
    uint32_t buffer_ms = 20;
    uint32_t prefill_ms = 50;
    RecordRoots record_roots;  // recordings and the folder browser stay below these
    // A sender silent this long leaves the mix and frees its buffers; what the hub set for it stays.
    uint32_t source_expiry_ms = 60'000;
    // Makes the playback device; empty = the platform's `create_playback`.
    std::function<std::unique_ptr<AudioPlayback>()> playback_factory;

    StreamStats stats;
    std::atomic<bool> master_muted{false};
    std::atomic<uint16_t> master_gain{0x4000};
    std::atomic<bool> started{false};
    std::string last_error;
    std::atomic<float> meter_l{0.0f};
    std::atomic<float> meter_r{0.0f};
    HubAssignmentClient client;

    // Opens the sockets, settles the mix format, opens and starts the playback, starts receiving,
    // subscribing and reporting. False with `last_error` set when it could not.
    bool start(std::atomic<bool>* running);
    // Asks the sender given on the command line for its format (20 tries, 200 ms each); falls
    // back to 48000 Hz stereo. Always true.
    bool negotiate_format();
    // Replaces the senders to subscribe to, and so the addresses audio is taken from; pairs with
    // an empty or non-IPv4 address or port 0 are left out.
    void set_dests(const std::vector<std::pair<std::string, uint16_t>>& list);
    // Ends the threads (after the running flag was cleared), stops the devices, the servers and
    // the mix recordings.
    void join();

    // The playback device's render call.
    uint32_t render(float* out, uint32_t frames) noexcept;

    // The first subscribed sender ("ip:port") from which no audio has arrived for kNoAudioNs (a
    // firewall in the way, a sender gone or not capturing); empty while audio arrives from each
    // one, or when none is subscribed.
    std::string silent_sender() const { return silent_sender(steady_now_ns()); }
    std::string silent_sender(int64_t now_ns) const;

    // What the reporter sends: status and sources (and the mix's output channels, fixed once the
    // device is open). The state is 0 (idle) without senders, 1 while one of them is silent (the
    // peer then names it), else 2 (audio arriving).
    HubStatusSnapshot status_snapshot();
    std::vector<HubSourceInfo> sources_snapshot();
    // What it applies of what the hubs set, as HUB_APPLIED reports it: its assignment, levels and
    // effect chains.
    KSHubAppliedBody applied_report() const;
    // Takes the output peaks and updates the held meters (a new peak or 0.6 x the held value).
    void update_held_meters();

    // A datagram the hub pushed to this instance's reporter: controls, levels, effect chains and
    // record commands act here, everything else goes to the assignment client.
    void handle_hub_packet(const KSPacketHeader& h, const uint8_t* body, unsigned len);
    void handle_record_packet(const uint8_t* body, unsigned len);
    // One pass of the assignment applier: applies the client's generation when it moved since
    // `applied`; returns the generation now applied. The first assignment that takes the place of
    // the sender given on the command line says so in one line on standard output.
    uint64_t apply_assignment(uint64_t applied);

    uint32_t mix_rate() const { return mix_rate_; }
    uint8_t mix_channels() const { return mix_channels_; }
    uint16_t audio_port() const { return audio_port_; }
    uint16_t fs_port() const { return reporter_.fs_port.load(); }
    // Port of the compressed stream of the mix ("/stream.aac"), 0 when it does not run.
    uint16_t aac_port() const { return aac_port_; }
    uint32_t buffer_frames() const { return buffer_frames_; }
    AudioPlayback* playback() { return playback_.get(); }
    ReceiverMix& mix() { return mix_; }
    UDPState& udp() { return udp_; }
    std::vector<Dest> dests() const;

private:
    std::optional<Dest> first_silent(const std::vector<Dest>& targets, int64_t now_ns) const;
    void keepalive_loop();
    // Takes a SUBSCRIBE_ACK from one of `targets` into `identities`; true when that changed them.
    static bool take_identity(const RecvResult& r, const uint8_t* data, const std::vector<Dest>& targets,
                              std::vector<SenderIdentity>& identities);
    void applier_loop();
    void note_command_line_replaced(const std::vector<std::pair<std::string, uint16_t>>& dests);
    void start_aac_stream();
    bool is_running() const { return active_.load() && (!running_ || running_->load()); }

    std::atomic<bool>* running_ = nullptr;
    std::atomic<bool> active_{false};  // cleared by join, so join never waits on the program's flag
    UdpSocket query_sock_;
    UdpSocket audio_sock_;
    UdpSocket keepalive_sock_;
    uint16_t audio_port_ = 0;
    uint32_t mix_rate_ = 48000;
    uint8_t mix_channels_ = 2;
    ReceiverMix mix_{stats, master_gain, master_muted};
    std::unique_ptr<HttpAacServer> aac_;
    uint16_t aac_port_ = 0;
    AudioFormat playback_format_{48000, 2, kSampleFloat32};
    uint32_t buffer_frames_ = 0;
    std::unique_ptr<AudioPlayback> playback_;  // after the mix: destroyed (stopped) first
    SubscribedSenders senders_;
    UDPState udp_;
    std::thread udp_thread_;
    std::thread keepalive_thread_;
    std::thread applier_thread_;
    mutable std::mutex dests_mutex_;
    std::vector<Dest> dests_;
    HubReporter reporter_;
    std::unique_ptr<HttpServer> fs_http_;
    bool command_line_replaced_ = false;  // applier thread
};

}  // namespace ks
