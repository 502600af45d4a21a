#include "audio/file_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "common/base/utf8_text.h"

namespace ks {

namespace {

constexpr size_t kChunkBytes = 65536;
constexpr auto kWriterIdle = std::chrono::milliseconds(5);
// Room kept for the sidecar beyond its first text, so that completing it at `stop` needs no new
// space on a disk that has filled up meanwhile: only its numbers grow.
constexpr off_t kSidecarSlack = 512;

// A name for the header or the sidecar: control characters replaced (a line feed must not start a
// new line in a file that others read), bytes that are not UTF-8 replaced.
std::string clean_name(const std::string& raw) { return clean_utf8(replace_control_chars(raw, ' ')); }

std::string json_string(const std::string& raw) { return nlohmann::json(clean_name(raw)).dump(); }

// A path that may hold anything, made printable for a message.
std::string printable(const std::string& raw) { return replace_control_chars(raw, '?'); }

// Writes everything at `offset`, retrying short writes and EINTR; the bytes written.
size_t pwrite_all(int fd, const uint8_t* data, size_t size, off_t offset) {
    errno = 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool pwrite_text(int fd, const std::string& text) {
    return pwrite_all(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0) == text.size();
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int create_new_file(int folder, const std::string& name) {
    return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

std::string fixed4(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    return std::string(buf, r.ptr);
}

int64_t header_time_s(const RecorderConfig& config) {
    const uint64_t ns = config.start_unix_ns != 0 ? config.start_unix_ns : unix_now_ns();
    return static_cast<int64_t>(ns / 1'000'000'000ull);
}

}  // namespace

// Single producer (the audio thread) and single consumer (the writer): each side owns its
// counter, both count whole frames since the start and only grow.
struct FileRecorder::Ring {
    std::vector<uint8_t> buffer;
    size_t frame_bytes = 0;
    uint64_t capacity = 0;  // frames
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> read{0};
    uint64_t frames_left = 0;  // audio thread: frames the file can still take

    // Copies `count` frames into the ring at frame position `at`, and out of it.
    void put(uint64_t at, const uint8_t* from, uint64_t count) {
        const auto [start, bytes, first] = span(at, count);
        std::memcpy(buffer.data() + start, from, first);
        std::memcpy(buffer.data(), from + first, bytes - first);
    }
    void take(uint64_t at, uint8_t* to, uint64_t count) const {
        const auto [start, bytes, first] = span(at, count);
        std::memcpy(to, buffer.data() + start, first);
        std::memcpy(to + first, buffer.data(), bytes - first);
    }

private:
    struct Span {
        size_t start, bytes, first;  // byte offset, bytes in all, bytes before the end of the buffer
    };
    Span span(uint64_t at, uint64_t count) const {
        const size_t start = static_cast<size_t>(at % capacity) * frame_bytes;
        const size_t bytes = static_cast<size_t>(count) * frame_bytes;
        return {start, bytes, std::min(bytes, buffer.size() - start)};
    }
};

std::vector<uint8_t> build_wav_header(const RecorderConfig& config, uint32_t data_bytes, int64_t header_unix_s) {
    WavHeader h;
    h.sample_rate = config.sample_rate;
    h.channels = config.channels;
    h.data_bytes = data_bytes;
    const std::string session = clean_name(config.session), node = clean_name(config.node),
                      tap = clean_name(config.tap);
    h.description = session.empty() ? "Kestrune " + tap : session + " / " + node + " / " + tap;
    h.originator = "Kestrune";
    h.originator_reference = node;
    time_t t = static_cast<time_t>(header_unix_s);
    struct tm local{};
    localtime_r(&t, &local);
    char date[11], clock[9];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    h.origination_date = date;
    h.origination_time = clock;
    h.time_reference =
        static_cast<uint64_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * config.sample_rate;
    return encode_wav_header(h);
}

FileRecorder::FileRecorder(uint64_t max_data_bytes) : max_data_override_(max_data_bytes) {}

FileRecorder::~FileRecorder() { stop(); }

void FileRecorder::note_failure(const std::string& why) {
    if (config_.failures) config_.failures->note(take_ns_, {printable(config_.path), clean_name(config_.tap), why});
}

void FileRecorder::refuse(const std::string& why) {
    std::fprintf(stderr, "FileRecorder: refused %s: %s\n", printable(config_.path).c_str(), why.c_str());
    note_failure(why);
}

bool FileRecorder::start(const RecorderConfig& config) {
    if (recording_.load() || config.sample_rate == 0 || config.channels == 0 || config.path.empty()) return false;
    config_ = config;
    take_ns_ = config_.start_unix_ns != 0 ? config_.start_unix_ns : unix_now_ns();
    if (config_.failures) config_.failures->begin_take(take_ns_);

    const RecordPlace place = config_.roots ? config_.roots->place(config_.path) : RecordPlace{};
    if (!place.ok || place.parts.empty()) {
        refuse(!config_.roots ? "no recording folder is set up" : place.ok ? "names a folder, not a file" : place.why);
        return false;
    }
    std::string why;
    const int folder = config_.roots->open_folder(place, place.parts.size() - 1, true, why);
    if (folder < 0) {
        refuse(why);
        return false;
    }
    config_.path = place.path;
    const bool created = create_files(folder, place.parts.back());
    ::close(folder);
    if (!created) return false;

    uint64_t max_data = wav_max_data_bytes(config_.channels);
    if (max_data_override_ != 0) max_data = std::min(max_data, max_data_override_);
    ring_->frames_left = max_data / ring_->frame_bytes;
    start_gate_passed_ = false;
    failed_ = false;
    frames_written_ = 0;
    dropped_frames_ = 0;
    first_write_unix_ns_ = 0;
    first_write_steady_ns_ = 0;
    end_unix_ns_ = kNoEnd;
    audio_ended_ = false;
    completed_ = false;
    recording_.store(true, std::memory_order_release);
    writer_ = std::thread([this] { writer_loop(); });
    return true;
}

// The WAV with its provisional header and the first sidecar, both new in `folder`, and the ring.
// On any failure both files are removed again (they are ours: created with O_EXCL).
bool FileRecorder::create_files(int folder, const std::string& name) {
    const std::string sidecar = name + ".json";
    auto fail = [&](const char* what, int error) {
        std::fprintf(stderr, "FileRecorder: %s %s: %s\n", what, printable(config_.path).c_str(), std::strerror(error));
        note_failure(std::string(what) + ": " + std::strerror(error));
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlinkat(folder, name.c_str(), 0);
        }
        if (sidecar_fd_ >= 0) {
            ::close(sidecar_fd_);
            ::unlinkat(folder, sidecar.c_str(), 0);
        }
        fd_ = sidecar_fd_ = -1;
        return false;
    };
    fd_ = create_new_file(folder, name);
    if (fd_ < 0) return fail("cannot open", errno);
    const auto header = build_wav_header(config_, 0, header_time_s(config_));
    if (pwrite_all(fd_, header.data(), header.size(), 0) != header.size()) return fail("cannot write", errno);
    sidecar_fd_ = create_new_file(folder, sidecar);
    if (sidecar_fd_ < 0) return fail("cannot create the sidecar of", errno);
    const std::string text = sidecar_text(0, config_.sample_rate, take_ns_);
    // The room is kept beyond the file's end; a file system without this keeps none.
    if (::fallocate(sidecar_fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size()) + kSidecarSlack) != 0 &&
        (errno == ENOSPC || errno == EDQUOT))
        return fail("no room for the sidecar of", errno);
    if (!pwrite_text(sidecar_fd_, text)) return fail("cannot write the sidecar of", errno != 0 ? errno : EIO);

    auto ring = std::make_unique<Ring>();
    ring->frame_bytes = config_.channels * 4u;
    ring->capacity = static_cast<uint64_t>(config_.sample_rate) * 4;  // four seconds
    try {
        ring->buffer.resize(ring->frame_bytes * ring->capacity);
    } catch (const std::bad_alloc&) {
        return fail("no memory for the ring of", ENOMEM);
    }
    ring_ = std::move(ring);
    return true;
}

uint64_t TakeStarts::lead(uint64_t start_unix_ns, uint64_t frame, uint64_t clock_lead) {
    for (const Take& take : takes_)
        if (take.start_unix_ns == start_unix_ns && start_unix_ns != 0) {
            const int64_t lead = static_cast<int64_t>(frame) - take.frame;
            return lead > 0 ? static_cast<uint64_t>(lead) : 0;
        }
    takes_[next_] = {start_unix_ns, static_cast<int64_t>(frame) - static_cast<int64_t>(clock_lead)};
    next_ = (next_ + 1) % takes_.size();
    return clock_lead;
}

void FileRecorder::feed_pcm(const float* interleaved, uint32_t frames) {
    feed_pcm(interleaved, frames, StreamBlock{unix_now_ns(), 0, nullptr});
}

void FileRecorder::feed_pcm(const float* interleaved, uint32_t frames, const StreamBlock& block) {
    if (!recording_.load(std::memory_order_acquire) || frames == 0 || interleaved == nullptr) return;
    if (audio_ended_.load(std::memory_order_relaxed)) return;  // also should the clock step back
    if (block.unix_ns >= end_unix_ns_.load(std::memory_order_acquire)) {
        audio_ended_.store(true, std::memory_order_release);  // after every frame taken before
        return;
    }
    Ring& r = *ring_;
    if (config_.start_unix_ns != 0 && !start_gate_passed_) {
        if (block.unix_ns < config_.start_unix_ns) return;
        start_gate_passed_ = true;
        const uint64_t late_ns = block.unix_ns - config_.start_unix_ns;
        if (late_ns <= kMaxLateStartNs) {
            uint64_t lead = late_ns * config_.sample_rate / 1'000'000'000ull;
            if (block.starts != nullptr) lead = block.starts->lead(config_.start_unix_ns, block.frame, lead);
            lead = std::min<uint64_t>(lead, r.frames_left);
            r.frames_left -= lead;
            lead_frames_.store(lead, std::memory_order_relaxed);  // published with `written` below
        }
    }
    const uint64_t w = r.written.load(std::memory_order_relaxed);
    const uint64_t room = r.capacity - (w - r.read.load(std::memory_order_acquire));
    const uint64_t fit = std::min<uint64_t>({frames, room, r.frames_left});
    r.put(w, reinterpret_cast<const uint8_t*>(interleaved), fit);
    r.written.store(w + fit, std::memory_order_release);
    r.frames_left -= fit;
    if (fit != frames) dropped_frames_.fetch_add(frames - fit, std::memory_order_relaxed);
}

void FileRecorder::end_at(uint64_t unix_ns) {
    uint64_t end = end_unix_ns_.load();
    while (unix_ns < end && !end_unix_ns_.compare_exchange_weak(end, unix_ns)) {
    }
}

// The audio thread fed a block past the end, or none came for a while after it.
bool FileRecorder::take_ended() const {
    if (audio_ended_.load(std::memory_order_acquire)) return true;
    const uint64_t end = end_unix_ns_.load(std::memory_order_relaxed);
    if (end == kNoEnd) return false;
    const uint64_t now = unix_now_ns();
    return now >= end && now - end >= kEndWaitNs;
}

void FileRecorder::writer_loop() {
    Ring& r = *ring_;
    const uint64_t chunk_frames = std::max<uint64_t>(1, kChunkBytes / r.frame_bytes);  // whole frames only
    std::vector<uint8_t> chunk(chunk_frames * r.frame_bytes);
    int64_t sizes_due = steady_now_ns() + kHeaderRefreshNs;
    uint64_t sized_frames = 0;  // what the header's sizes count
    for (;;) {
        // Read the flags before draining: once the take has ended, one pass that finds the ring
        // empty ends the loop, and every frame fed before the end or `stop` is in the file.
        const bool running = recording_.load(std::memory_order_acquire) && !take_ended();
        const uint64_t at = r.read.load(std::memory_order_relaxed);
        const uint64_t n = std::min(r.written.load(std::memory_order_acquire) - at, chunk_frames);
        // The lead is stored before the audio that follows it is published, so it is seen here
        // before that audio is written.
        const uint64_t lead = lead_frames_.exchange(0, std::memory_order_relaxed);
        if (n == 0 && lead == 0 && !running) break;
        if ((n != 0 || lead != 0) && running && first_write_unix_ns_ == 0) {
            first_write_unix_ns_ = config_.start_unix_ns != 0 ? config_.start_unix_ns : unix_now_ns();
            // The silence stands for the time since the take's start: the rate is measured from there.
            first_write_steady_ns_ =
                steady_now_ns() - static_cast<int64_t>(lead * 1'000'000'000ull / config_.sample_rate);
        }
        if (lead != 0) write_silence(lead, chunk);
        r.take(at, chunk.data(), n);
        r.read.store(at + n, std::memory_order_release);
        if (n != 0) write_chunk(chunk.data(), static_cast<size_t>(n * r.frame_bytes));
        if (steady_now_ns() >= sizes_due) {
            sized_frames = write_sizes(true);
            sizes_due = steady_now_ns() + kHeaderRefreshNs;
        } else if (frames_written_.load() - sized_frames >= config_.sample_rate / 2) {
            // Catching up after it fell behind: the header follows the audio as well as the clock.
            sized_frames = write_sizes(false);
        }
        if (n == 0) std::this_thread::sleep_for(kWriterIdle);
    }
    complete_files();
}

void FileRecorder::write_silence(uint64_t frames, std::vector<uint8_t>& chunk) {
    std::fill(chunk.begin(), chunk.end(), 0);
    const uint64_t chunk_frames = chunk.size() / (config_.channels * 4u);
    for (uint64_t left = frames; left != 0;) {
        const uint64_t n = std::min(left, chunk_frames);
        write_chunk(chunk.data(), static_cast<size_t>(n * config_.channels * 4u));
        left -= n;
    }
}

void FileRecorder::write_chunk(const uint8_t* data, size_t size) {
    const size_t frame_bytes = config_.channels * 4u;
    if (failed_.load(std::memory_order_relaxed)) {
        dropped_frames_.fetch_add(size / frame_bytes);
        return;
    }
    const uint64_t frames = frames_written_.load();
    const off_t offset = static_cast<off_t>(wav_header_size(config_.channels) + frames * frame_bytes);
    const size_t done = pwrite_all(fd_, data, size, offset);
    // Only whole frames count; a torn frame at the end is cut off at `stop`.
    const uint64_t whole = done / frame_bytes;
    frames_written_.fetch_add(whole);
    if (done == size) return;
    // The file ends here: later audio would leave a gap that no reader could see.
    const std::string why = std::string("stopped: ") + std::strerror(errno != 0 ? errno : EIO);
    failed_.store(true);
    dropped_frames_.fetch_add(size / frame_bytes - whole);
    std::fprintf(stderr, "FileRecorder: %s %s\n", printable(config_.path).c_str(), why.c_str());
    note_failure(why);
}

// The RIFF and data sizes for what is on disk now, and with `keep` the disk told to keep it: a
// crash or a power cut loses only what came after. The frames the sizes count.
uint64_t FileRecorder::write_sizes(bool keep) {
    const size_t header = wav_header_size(config_.channels);
    const uint64_t frames = frames_written_.load();
    const uint32_t data_bytes = static_cast<uint32_t>(frames * config_.channels * 4u);
    uint8_t riff[4], data[4];
    put_le32(riff, static_cast<uint32_t>(data_bytes + header - 8));
    put_le32(data, data_bytes);
    pwrite_all(fd_, riff, 4, 4);
    pwrite_all(fd_, data, 4, static_cast<off_t>(header - 4));
    if (keep) {
        ::fdatasync(fd_);
        ::fdatasync(sidecar_fd_);
    }
    return frames;
}

void FileRecorder::stop() {
    if (!recording_.exchange(false)) return;
    if (writer_.joinable()) writer_.join();
}

// The writer's last step: the final header, the file cut to its whole frames, the final sidecar.
void FileRecorder::complete_files() {
    const uint64_t total = frames_written_.load();
    double measured = config_.sample_rate;
    if (first_write_steady_ns_ != 0 && total != 0) {
        double elapsed = static_cast<double>(steady_now_ns() - first_write_steady_ns_) / 1e9;
        if (elapsed > 0.5) measured = static_cast<double>(total) / elapsed;
    }
    if (fd_ >= 0) {
        const uint64_t data_bytes = total * config_.channels * 4u;
        auto header = build_wav_header(config_, static_cast<uint32_t>(data_bytes), header_time_s(config_));
        if (pwrite_all(fd_, header.data(), header.size(), 0) != header.size()) {
            const std::string why = std::string("cannot rewrite the header: ") + std::strerror(errno);
            std::fprintf(stderr, "FileRecorder: %s %s\n", printable(config_.path).c_str(), why.c_str());
            note_failure(why);
        }
        // A failed write may have left part of a frame past the data.
        (void)::ftruncate(fd_, static_cast<off_t>(header.size() + data_bytes));
        // The take counts as kept only once the disk has it.
        if (::fdatasync(fd_) != 0) note_failure(std::string("not kept on disk: ") + std::strerror(errno));
        ::close(fd_);
        fd_ = -1;
    }
    finish_sidecar(total, measured);
    completed_.store(true);
}

std::string FileRecorder::sidecar_text(uint64_t total, double measured_rate, uint64_t start_ns) const {
    const double duration = measured_rate > 0 ? static_cast<double>(total) / measured_rate : 0.0;
    std::string text = "{\n";
    text += "  \"session\": " + json_string(config_.session) + ",\n";
    text += "  \"node\": " + json_string(config_.node) + ",\n";
    text += "  \"tap\": " + json_string(config_.tap) + ",\n";
    text += "  \"file\": " + json_string(config_.path) + ",\n";
    text += "  \"format\": \"wav_float32\",\n";
    text += "  \"channels\": " + std::to_string(config_.channels) + ",\n";
    text += "  \"nominal_sample_rate\": " + std::to_string(config_.sample_rate) + ",\n";
    text += "  \"measured_sample_rate\": " + fixed4(measured_rate) + ",\n";
    text += "  \"start_unix_ns\": " + std::to_string(start_ns) + ",\n";
    text += "  \"total_frames\": " + std::to_string(total) + ",\n";
    text += "  \"duration_seconds\": " + fixed4(duration) + ",\n";
    text += "  \"dropped_frames\": " + std::to_string(dropped_frames_.load()) + "\n";
    text += "}\n";
    return text;
}

// Replaces the first sidecar with the final one in place, in the room kept for it at `start`.
void FileRecorder::finish_sidecar(uint64_t total, double measured_rate) {
    if (sidecar_fd_ < 0) return;
    const uint64_t start_ns = first_write_unix_ns_ != 0    ? first_write_unix_ns_
                              : config_.start_unix_ns != 0 ? config_.start_unix_ns
                                                           : unix_now_ns();
    const std::string text = sidecar_text(total, measured_rate, start_ns);
    if (!pwrite_text(sidecar_fd_, text) || ::ftruncate(sidecar_fd_, static_cast<off_t>(text.size())) != 0 ||
        ::fdatasync(sidecar_fd_) != 0) {
        const std::string why = std::string("cannot complete the sidecar: ") + std::strerror(errno);
        std::fprintf(stderr, "FileRecorder: %s %s\n", printable(config_.path).c_str(), why.c_str());
        note_failure(why);
    }
    ::close(sidecar_fd_);
    sidecar_fd_ = -1;
}

uint64_t StopSchedule::end_for(uint64_t now_unix_ns) {
    if (run_end_ < now_unix_ns + kEndDelayNs / 2) run_end_ = now_unix_ns + kEndDelayNs;
    return run_end_;
}

}  // namespace ks
