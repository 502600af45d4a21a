#include "audio/audio_alsa.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ks {

namespace {

constexpr int kPollTimeoutMs = 200;  // the longest a device thread sleeps without looking at `stop`
constexpr unsigned kPeriodsPerBuffer = 4;

void ignore_library_message(const char*, int, const char*, int, const char*, ...) {}

// ALSA prints its own diagnostics for every failed open, including the probes of enumeration;
// our messages name the failing call instead.
void silence_library_messages() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&ignore_library_message); });
}

struct PcmCloser {
    void operator()(snd_pcm_t* p) const {
        if (p != nullptr) snd_pcm_close(p);
    }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

const char* direction_text(snd_pcm_stream_t stream) {
    return stream == SND_PCM_STREAM_CAPTURE ? "capture" : "playback";
}

// The format a device runs by itself: fixed values where the PCM has them (dmix, dsnoop, hw of
// most cards), else 2 channels and 48000 Hz when allowed, else the nearest allowed.
bool natural_format(snd_pcm_t* pcm, unsigned& channels, unsigned& rate) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm, hw) < 0) return false;
    unsigned cmin = 0, cmax = 0, rmin = 0, rmax = 0;
    int dir = 0;
    if (snd_pcm_hw_params_get_channels_min(hw, &cmin) < 0 || snd_pcm_hw_params_get_channels_max(hw, &cmax) < 0 ||
        snd_pcm_hw_params_get_rate_min(hw, &rmin, &dir) < 0 || snd_pcm_hw_params_get_rate_max(hw, &rmax, &dir) < 0)
        return false;
    channels = std::clamp(2u, cmin, cmax);
    rate = std::clamp(48000u, rmin, rmax);
    return channels != 0 && rate != 0;
}

// Opens `name` without blocking just to read its format; false when it cannot be opened.
bool probe(const std::string& name, snd_pcm_stream_t stream, unsigned& channels, unsigned& rate) {
    snd_pcm_t* raw = nullptr;
    if (snd_pcm_open(&raw, name.c_str(), stream, SND_PCM_NONBLOCK) < 0) return false;
    PcmHandle pcm(raw);
    channels = rate = 0;
    natural_format(pcm.get(), channels, rate);
    return true;
}

// ---- one stream: open, thread, stop ----

class AlsaStream {
public:
    explicit AlsaStream(snd_pcm_stream_t stream) : stream_(stream) { silence_library_messages(); }
    ~AlsaStream() {
        end();
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    bool open_stream(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames);
    bool begin();
    void end();

    std::atomic<bool> running_{false};
    std::atomic<bool> lost_{false};
    std::atomic<uint64_t> xruns_{0};
    AudioFormat format_;

protected:
    // One wake-up's work once the PCM is ready; false ends the loop (device gone).
    virtual bool service() = 0;
    bool recover(int err, const char* call);
    bool wait_for_period();
    bool signal_loop(int signal_fd);
    bool serve_signal();
    void fail(const char* call, int err) const {
        std::fprintf(stderr, "ALSA %s: %s(%s) failed: %s\n", direction_text(stream_), call, name_.c_str(),
                     snd_strerror(err));
    }

    const snd_pcm_stream_t stream_;
    PcmHandle pcm_;
    std::string name_;
    snd_pcm_uframes_t period_ = 0;
    snd_pcm_uframes_t buffer_ = 0;
    std::vector<float> samples_;  // a whole buffer, allocated at open

private:
    int configure(const AudioFormat& format, uint32_t buffer_frames, const char*& failed_call);
    void loop();

    int wake_fd_ = -1;
    bool opened_ = false;
    std::thread thread_;
};

int AlsaStream::configure(const AudioFormat& format, uint32_t buffer_frames, const char*& failed_call) {
    snd_pcm_t* pcm = pcm_.get();
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int rc;
#define KS_TRY(call, expr)         \
    if ((rc = (expr)) < 0) {       \
        failed_call = call;        \
        return rc;                 \
    }
    KS_TRY("snd_pcm_hw_params_any", snd_pcm_hw_params_any(pcm, hw));
    KS_TRY("snd_pcm_hw_params_set_access", snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED));
    KS_TRY("snd_pcm_hw_params_set_format", snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT));
    KS_TRY("snd_pcm_hw_params_set_channels", snd_pcm_hw_params_set_channels(pcm, hw, format.channels));
    KS_TRY("snd_pcm_hw_params_set_rate", snd_pcm_hw_params_set_rate(pcm, hw, format.sample_rate, 0));
    snd_pcm_uframes_t buffer = buffer_frames != 0 ? buffer_frames : format.sample_rate / 25;  // 40 ms
    buffer = std::max<snd_pcm_uframes_t>(buffer, 64);
    snd_pcm_uframes_t period = buffer / kPeriodsPerBuffer;
    int dir = 0;
    KS_TRY("snd_pcm_hw_params_set_period_size_near", snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir));
    KS_TRY("snd_pcm_hw_params_set_buffer_size_near", snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer));
    KS_TRY("snd_pcm_hw_params", snd_pcm_hw_params(pcm, hw));
    KS_TRY("snd_pcm_hw_params_get_period_size", snd_pcm_hw_params_get_period_size(hw, &period_, &dir));
    KS_TRY("snd_pcm_hw_params_get_buffer_size", snd_pcm_hw_params_get_buffer_size(hw, &buffer_));

    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    KS_TRY("snd_pcm_sw_params_current", snd_pcm_sw_params_current(pcm, sw));
    KS_TRY("snd_pcm_sw_params_set_avail_min", snd_pcm_sw_params_set_avail_min(pcm, sw, period_));
    // Playback starts once the silence written at start fills the buffer; capture is started
    // explicitly.
    KS_TRY("snd_pcm_sw_params_set_start_threshold", snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer_));
    KS_TRY("snd_pcm_sw_params", snd_pcm_sw_params(pcm, sw));
#undef KS_TRY
    return 0;
}

bool AlsaStream::open_stream(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) {
    if (running_.load()) return false;
    opened_ = false;
    pcm_.reset();
    name_ = device.id;
    if (device.id.empty()) {
        std::fprintf(stderr, "ALSA %s: no device id\n", direction_text(stream_));
        return false;
    }
    snd_pcm_t* raw = nullptr;
    int rc = snd_pcm_open(&raw, name_.c_str(), stream_, SND_PCM_NONBLOCK);
    if (rc < 0) {
        fail("snd_pcm_open", rc);
        return false;
    }
    pcm_.reset(raw);
    format_ = {format.sample_rate, format.channels, kSampleFloat32};
    const char* call = "";
    rc = format.channels == 0 || format.sample_rate == 0 ? -EINVAL : configure(format_, buffer_frames, call);
    if (rc < 0 && stream_ == SND_PCM_STREAM_PLAYBACK && format.channels != 0 && format.sample_rate != 0) {
        // A playback device that refuses the format runs its own.
        unsigned channels = 0, rate = 0;
        if (natural_format(pcm_.get(), channels, rate) && channels <= 255) {
            AudioFormat own{rate, static_cast<uint8_t>(channels), kSampleFloat32};
            std::fprintf(stderr, "playback: using device mix format %u Hz, %u ch\n", rate, channels);
            format_ = own;
            rc = configure(format_, buffer_frames, call);
        }
    }
    if (rc < 0) {
        if (format.channels == 0 || format.sample_rate == 0) call = "snd_pcm_hw_params_set_channels";
        fail(call, rc);
        pcm_.reset();
        return false;
    }
    if (wake_fd_ < 0) {
        wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd_ < 0) {
            std::fprintf(stderr, "ALSA %s: eventfd failed: %s\n", direction_text(stream_), std::strerror(errno));
            pcm_.reset();
            return false;
        }
    }
    samples_.assign(buffer_ * format_.channels, 0.0f);
    opened_ = true;
    return true;
}

bool AlsaStream::begin() {
    if (!opened_ || running_.load()) return false;
    snd_pcm_t* pcm = pcm_.get();
    snd_pcm_drop(pcm);
    int rc = snd_pcm_prepare(pcm);
    if (rc < 0) {
        fail("snd_pcm_prepare", rc);
        return false;
    }
    if (stream_ == SND_PCM_STREAM_CAPTURE) {
        rc = snd_pcm_start(pcm);
        if (rc < 0) {
            fail("snd_pcm_start", rc);
            return false;
        }
    }
    uint64_t drain;
    while (::read(wake_fd_, &drain, sizeof drain) > 0) {
    }
    lost_.store(false);
    xruns_.store(0);
    running_.store(true);
    thread_ = std::thread([this] { loop(); });
    return true;
}

void AlsaStream::end() {
    if (!running_.exchange(false)) return;
    uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    snd_pcm_drop(pcm_.get());
}

bool AlsaStream::recover(int err, const char* call) {
    if (err == -ENODEV) {
        fail(call, err);
        lost_.store(true);
        return false;
    }
    if (err == -EPIPE || err == -ESTRPIPE) xruns_.fetch_add(1, std::memory_order_relaxed);
    int rc = snd_pcm_recover(pcm_.get(), err, 1);
    if (rc < 0) {
        fail("snd_pcm_recover", rc);
        if (rc == -ENODEV) lost_.store(true);
        return false;
    }
    if (stream_ == SND_PCM_STREAM_CAPTURE && (rc = snd_pcm_start(pcm_.get())) < 0) {
        fail("snd_pcm_start", rc);
        return false;
    }
    return true;
}

// Whether the device's one descriptor is a non-blocking eventfd: a plugin's own wake-up signal,
// which PipeWire's leaves set until its next cycle, however much of the cycle has been taken.
bool is_signal_descriptor(int fd) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    const int flags = ::fcntl(fd, F_GETFL);
    return n > 0 && std::strcmp(target, "anon_inode:[eventfd]") == 0 && flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// The plugin's signal watched edge-triggered: the plugin raises it once a cycle, and each raise
// wakes this thread once. (Watched as a level, PipeWire's would stay set until the next cycle, and
// every wait in between would return at once.) A raise while a block is being served wakes the
// next wait at once. False when the watch cannot be set up.
bool AlsaStream::signal_loop(int signal_fd) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return false;
    epoll_event events[2] = {};
    events[0].events = EPOLLIN | EPOLLET;
    events[0].data.fd = signal_fd;
    events[1].events = EPOLLIN;
    events[1].data.fd = wake_fd_;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, signal_fd, &events[0]) < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, wake_fd_, &events[1]) < 0) {
        ::close(ep);
        return false;
    }
    bool alive = true;
    while (running_.load()) {
        const int n = ::epoll_wait(ep, events, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "ALSA %s: epoll_wait failed: %s\n", direction_text(stream_), std::strerror(errno));
            break;
        }
        bool signalled = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == wake_fd_) {
                ::close(ep);
                return true;
            }
            signalled = true;
        }
        if (!signalled || !alive) continue;
        alive = serve_signal();
        // A device that is gone only waits for `stop` now.
        if (!alive) ::epoll_ctl(ep, EPOLL_CTL_DEL, signal_fd, nullptr);
    }
    ::close(ep);
    return true;
}

// The plugin raised its signal: the device says what is ready, errors included.
bool AlsaStream::serve_signal() {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
    if (avail < 0) return recover(static_cast<int>(avail), "snd_pcm_avail_update");
    if (static_cast<snd_pcm_uframes_t>(avail) >= period_) return service();
    return true;
}

// Woken though the device has no period ready, on descriptors other than a plugin's signal: waits
// for as long as the missing frames take, watching only for `stop`, as polling again at once could
// spin.
bool AlsaStream::wait_for_period() {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
    if (avail < 0) return recover(static_cast<int>(avail), "snd_pcm_avail_update");
    if (static_cast<snd_pcm_uframes_t>(avail) >= period_) return service();
    const uint64_t missing_ns = (period_ - static_cast<uint64_t>(avail)) * 1'000'000'000ull / format_.sample_rate;
    const timespec timeout{static_cast<time_t>(missing_ns / 1'000'000'000ull),
                           static_cast<long>(missing_ns % 1'000'000'000ull)};
    pollfd wake{wake_fd_, POLLIN, 0};
    ::ppoll(&wake, 1, &timeout, nullptr);
    return true;
}

void AlsaStream::loop() {
    prepare_audio_thread(true);
    snd_pcm_t* pcm = pcm_.get();
    int count = snd_pcm_poll_descriptors_count(pcm);
    if (count <= 0) {
        fail("snd_pcm_poll_descriptors_count", count < 0 ? count : -EINVAL);
        return;
    }
    std::vector<pollfd> fds(static_cast<size_t>(count) + 1);
    count = snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count));
    fds[count] = {wake_fd_, POLLIN, 0};
    if (count == 1 && is_signal_descriptor(fds[0].fd) && signal_loop(fds[0].fd)) return;
    bool alive = true;
    while (running_.load()) {
        int n = ::poll(fds.data(), static_cast<nfds_t>(count) + 1, alive ? kPollTimeoutMs : -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "ALSA %s: poll failed: %s\n", direction_text(stream_), std::strerror(errno));
            return;
        }
        if (fds[count].revents != 0 || !running_.load()) return;
        if (n == 0 || !alive) continue;
        unsigned short revents = 0;
        int rc = snd_pcm_poll_descriptors_revents(pcm, fds.data(), static_cast<unsigned>(count), &revents);
        if (rc < 0) {
            alive = recover(rc, "snd_pcm_poll_descriptors_revents");
        } else if (revents & (POLLERR | POLLNVAL)) {
            snd_pcm_state_t state = snd_pcm_state(pcm);
            alive = recover(state == SND_PCM_STATE_DISCONNECTED ? -ENODEV
                            : state == SND_PCM_STATE_SUSPENDED  ? -ESTRPIPE
                                                                : -EPIPE,
                            "poll");
        } else if (revents & (POLLIN | POLLOUT)) {
            alive = service();
        } else {
            alive = wait_for_period();
        }
        // A device that is gone only waits for `stop` now; a broken poll set must not spin.
        if (!alive) {
            for (int i = 0; i < count; ++i) fds[i].fd = -1;
        }
    }
}

// ---- capture ----

class AlsaCapture final : public AudioCapture, private AlsaStream {
public:
    AlsaCapture() : AlsaStream(SND_PCM_STREAM_CAPTURE) {}
    ~AlsaCapture() override { end(); }
    bool open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) override {
        return open_stream(device, format, buffer_frames);
    }
    bool start(CaptureCallback callback) override {
        if (!pcm_) return false;
        callback_ = std::move(callback);
        return begin();
    }
    void stop() override { end(); }
    bool is_running() const override { return running_.load(); }
    AudioFormat actual_format() const override { return format_; }
    uint64_t xruns() const override { return xruns_.load(); }

private:
    // Everything the device holds in one read: one callback, and so the fewest packets, per
    // wake-up however the device's cycle and the period compare.
    bool service() override {
        for (;;) {
            snd_pcm_sframes_t got = snd_pcm_readi(pcm_.get(), samples_.data(), buffer_);
            if (got == -EAGAIN) return true;
            if (got < 0) return recover(static_cast<int>(got), "snd_pcm_readi");
            if (got == 0) return true;
            if (callback_) {
                try {
                    callback_(samples_.data(), static_cast<uint32_t>(got));
                } catch (...) {
                }
            }
            if (!running_.load()) return true;
        }
    }

    CaptureCallback callback_;
};

// ---- playback ----

class AlsaPlayback final : public AudioPlayback, private AlsaStream {
public:
    AlsaPlayback() : AlsaStream(SND_PCM_STREAM_PLAYBACK) {}
    ~AlsaPlayback() override { end(); }
    bool open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) override {
        return open_stream(device, format, buffer_frames);
    }
    bool start(RenderCallback callback) override {
        if (!pcm_) return false;
        callback_ = std::move(callback);
        pending_ = 0;
        return begin();
    }
    void stop() override { end(); }
    bool is_running() const override { return running_.load(); }
    AudioFormat actual_format() const override { return format_; }
    bool device_lost() const override { return lost_.load(); }
    uint64_t xruns() const override { return xruns_.load(); }
    int32_t render_delay_frames() const override { return queued_; }

private:
    bool service() override {
        const size_t channels = format_.channels;
        for (;;) {
            if (pending_ == 0) {
                snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
                if (avail < 0) return recover(static_cast<int>(avail), "snd_pcm_avail_update");
                if (avail == 0) return true;
                // All the room there is in one block: one render call per wake-up.
                const uint32_t frames = static_cast<uint32_t>(std::min<snd_pcm_uframes_t>(avail, buffer_));
                queued_ = static_cast<int32_t>(buffer_ - std::min<snd_pcm_uframes_t>(avail, buffer_));
                uint32_t written = 0;
                if (callback_) {
                    try {
                        written = std::min(callback_(samples_.data(), frames), frames);
                    } catch (...) {
                        written = 0;
                    }
                }
                std::fill(samples_.begin() + static_cast<ptrdiff_t>(written * channels),
                          samples_.begin() + static_cast<ptrdiff_t>(frames * channels), 0.0f);
                pending_ = frames;
                offset_ = 0;
            }
            snd_pcm_sframes_t put = snd_pcm_writei(pcm_.get(), samples_.data() + offset_ * channels, pending_);
            if (put == -EAGAIN) return true;
            if (put < 0) {
                pending_ = 0;  // the period is lost with the xrun
                return recover(static_cast<int>(put), "snd_pcm_writei");
            }
            pending_ -= static_cast<uint32_t>(put);
            offset_ += static_cast<uint32_t>(put);
            if (!running_.load()) return true;
        }
    }

    RenderCallback callback_;
    uint32_t pending_ = 0;  // frames of `samples_` rendered but not yet taken by the device
    uint32_t offset_ = 0;
    int32_t queued_ = 0;  // the device thread's: frames queued before the block it renders
};

}  // namespace

std::unique_ptr<AudioCapture> create_alsa_capture() { return std::make_unique<AlsaCapture>(); }
std::unique_ptr<AudioPlayback> create_alsa_playback() { return std::make_unique<AlsaPlayback>(); }

std::vector<DeviceInfo> alsa_devices(bool is_input) {
    silence_library_messages();
    const snd_pcm_stream_t stream = is_input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    std::vector<DeviceInfo> out;
    unsigned channels = 0, rate = 0;
    if (probe("default", stream, channels, rate)) out.push_back({"Default", "default", channels, rate, is_input, true});

    snd_pcm_info_t* info;
    snd_pcm_info_alloca(&info);
    snd_ctl_card_info_t* card_info;
    snd_ctl_card_info_alloca(&card_info);
    for (int card = -1; snd_card_next(&card) >= 0 && card >= 0;) {
        snd_ctl_t* ctl = nullptr;
        if (snd_ctl_open(&ctl, ("hw:" + std::to_string(card)).c_str(), 0) < 0) continue;
        if (snd_ctl_card_info(ctl, card_info) < 0) {
            snd_ctl_close(ctl);
            continue;
        }
        // The card's id ("PCH", "Device") survives reboots and re-plugging, unlike its index.
        const std::string card_id = snd_ctl_card_info_get_id(card_info);
        const std::string card_name = snd_ctl_card_info_get_name(card_info);
        for (int dev = -1; snd_ctl_pcm_next_device(ctl, &dev) >= 0 && dev >= 0;) {
            snd_pcm_info_set_device(info, static_cast<unsigned>(dev));
            snd_pcm_info_set_subdevice(info, 0);
            snd_pcm_info_set_stream(info, stream);
            if (snd_ctl_pcm_info(ctl, info) < 0) continue;  // no such direction on this device
            const std::string where = "CARD=" + card_id + ",DEV=" + std::to_string(dev);
            DeviceInfo d;
            d.name = card_name + ": " + snd_pcm_info_get_name(info) + " (" + card_id + "," + std::to_string(dev) + ")";
            d.is_input = is_input;
            // Shared through dsnoop/dmix where the device allows it, else the device alone.
            const std::string shared = std::string(is_input ? "dsnoop:" : "dmix:") + where;
            if (probe(shared, stream, channels, rate)) {
                d.id = "plug:\"" + shared + "\"";
            } else if (probe("hw:" + where, stream, channels, rate)) {
                d.id = "plughw:" + where;
            } else {
                d.id = "plug:\"" + shared + "\"";
                channels = rate = 0;
            }
            d.channels = channels;
            d.sample_rate = rate;
            out.push_back(std::move(d));
        }
        snd_ctl_close(ctl);
    }
    return out;
}

}  // namespace ks
