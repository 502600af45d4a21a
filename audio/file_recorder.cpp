#include "audio/file_recorder.h"
#include "common/base/clock.h"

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

#include "common/base/utf8_text.h"

namespace ks {

namespace {

constexpr size_t kChunkBytes = 65536;
// A JSON string: names come from the network, so bytes that are not UTF-8 are replaced first;
// otherwise the sidecar would be unreadable.
std::string json_string(const std::string& raw) { return nlohmann::json(clean_utf8(raw)).dump(); }

// Writes everything at `offset`, retrying short writes and EINTR; the bytes written.
size_t pwrite_all(int fd, const uint8_t* data, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

int create_new_file(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

std::string fixed4(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    return std::string(buf, r.ptr);
}

}  // namespace

struct FileRecorder::Ring {
    std::mutex mutex;
    std::vector<uint8_t> buffer;
    size_t write_pos = 0;
    size_t read_pos = 0;
    size_t held = 0;
    uint64_t frames_left = 0;  // frames the file can still take
};

std::vector<uint8_t> build_wav_header(const RecorderConfig& config, uint32_t data_bytes, int64_t header_unix_s) {
    WavHeader h;
    h.sample_rate = config.sample_rate;
    h.channels = config.channels;
    h.data_bytes = data_bytes;
    h.description = config.session.empty() ? "Kestrune " + config.tap
                                           : config.session + " / " + config.node + " / " + config.tap;
    h.originator = "Kestrune";
    h.originator_reference = config.node;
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

bool FileRecorder::start(const RecorderConfig& config) {
    if (recording_.load() || config.sample_rate == 0 || config.channels == 0 || config.path.empty()) return false;
    config_ = config;
    const std::string& path = config_.path;
    for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1))
        ::mkdir(path.substr(0, i).c_str(), 0755);  // existing folders are fine
    int fd = create_new_file(path);
    if (fd < 0) {
        std::fprintf(stderr, "FileRecorder: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const size_t frame_bytes = config_.channels * 4u;
    auto ring = std::make_unique<Ring>();
    try {
        ring->buffer.resize(frame_bytes * config_.sample_rate * 4);  // four seconds
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "FileRecorder: no memory for the ring of %s\n", path.c_str());
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    uint64_t max_data = wav_max_data_bytes(config_.channels);
    if (max_data_override_ != 0) max_data = std::min(max_data, max_data_override_);
    ring->frames_left = max_data / frame_bytes;

    auto header = build_wav_header(config_, 0, config_.start_unix_ns != 0
                                                   ? static_cast<int64_t>(config_.start_unix_ns / 1'000'000'000ull)
                                                   : static_cast<int64_t>(unix_now_ns() / 1'000'000'000ull));
    if (pwrite_all(fd, header.data(), header.size(), 0) != header.size()) {
        std::fprintf(stderr, "FileRecorder: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        ::unlink(path.c_str());  // ours: created above with O_EXCL
        return false;
    }
    fd_ = fd;
    ring_ = std::move(ring);
    start_gate_passed_ = false;
    frames_written_ = 0;
    dropped_frames_ = 0;
    first_write_unix_ns_ = 0;
    first_write_steady_ns_ = 0;
    write_error_reported_ = false;
    recording_.store(true);
    writer_ = std::thread([this] { writer_loop(); });
    return true;
}

void FileRecorder::feed_pcm(const float* interleaved, uint32_t frames) {
    if (!recording_.load(std::memory_order_acquire) || !ring_ || frames == 0 || interleaved == nullptr) return;
    if (config_.start_unix_ns != 0 && !start_gate_passed_) {
        if (unix_now_ns() < config_.start_unix_ns) return;
        start_gate_passed_ = true;
    }
    Ring& r = *ring_;
    const size_t frame_bytes = config_.channels * 4u;
    uint64_t dropped = 0;
    {
        std::lock_guard lock(r.mutex);
        const size_t capacity = r.buffer.size();
        uint64_t fit = std::min<uint64_t>({frames, (capacity - r.held) / frame_bytes, r.frames_left});
        dropped = frames - fit;
        r.frames_left -= fit;
        size_t bytes = static_cast<size_t>(fit) * frame_bytes;
        const auto* src = reinterpret_cast<const uint8_t*>(interleaved);
        size_t first = std::min(bytes, capacity - r.write_pos);
        std::memcpy(r.buffer.data() + r.write_pos, src, first);
        std::memcpy(r.buffer.data(), src + first, bytes - first);
        r.write_pos = (r.write_pos + bytes) % capacity;
        r.held += bytes;
    }
    if (dropped != 0) dropped_frames_.fetch_add(dropped);
}

void FileRecorder::writer_loop() {
    const size_t frame_bytes = config_.channels * 4u;
    const size_t chunk_max = kChunkBytes / frame_bytes * frame_bytes;  // whole frames only
    std::vector<uint8_t> chunk(chunk_max);
    Ring& r = *ring_;
    for (;;) {
        // Read the flag before draining: after it turns false, one pass that finds the ring
        // empty ends the loop, and every frame fed before `stop` is in the file.
        const bool running = recording_.load(std::memory_order_acquire);
        size_t n;
        {
            std::lock_guard lock(r.mutex);
            const size_t capacity = r.buffer.size();
            n = std::min(r.held, chunk_max);
            size_t first = std::min(n, capacity - r.read_pos);
            std::memcpy(chunk.data(), r.buffer.data() + r.read_pos, first);
            std::memcpy(chunk.data() + first, r.buffer.data(), n - first);
            r.read_pos = (r.read_pos + n) % capacity;
            r.held -= n;
        }
        if (n == 0) {
            if (!running) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (running && first_write_unix_ns_ == 0) {
            first_write_unix_ns_ = config_.start_unix_ns != 0 ? config_.start_unix_ns : unix_now_ns();
            first_write_steady_ns_ = steady_now_ns();
        }
        write_chunk(chunk.data(), n);
    }
}

bool FileRecorder::write_chunk(const uint8_t* data, size_t size) {
    const size_t frame_bytes = config_.channels * 4u;
    const uint64_t frames = frames_written_.load();
    const off_t offset = static_cast<off_t>(wav_header_size(config_.channels) + frames * frame_bytes);
    size_t done = pwrite_all(fd_, data, size, offset);
    // Only whole frames count; a torn frame at the end is overwritten by the next chunk or cut
    // off at `stop`.
    uint64_t whole = done / frame_bytes;
    frames_written_.fetch_add(whole);
    if (done == size) return true;
    dropped_frames_.fetch_add(size / frame_bytes - whole);
    if (!write_error_reported_) {
        write_error_reported_ = true;
        std::fprintf(stderr, "FileRecorder: write to %s failed: %s\n", config_.path.c_str(), std::strerror(errno));
    }
    return false;
}

void FileRecorder::stop() {
    if (!recording_.exchange(false)) return;
    if (writer_.joinable()) writer_.join();
    const uint64_t total = frames_written_.load();
    double measured = config_.sample_rate;
    if (first_write_steady_ns_ != 0 && total != 0) {
        double elapsed = static_cast<double>(steady_now_ns() - first_write_steady_ns_) / 1e9;
        if (elapsed > 0.5) measured = static_cast<double>(total) / elapsed;
    }
    if (fd_ >= 0) {
        const uint64_t data_bytes = total * config_.channels * 4u;
        const int64_t header_s = config_.start_unix_ns != 0
                                     ? static_cast<int64_t>(config_.start_unix_ns / 1'000'000'000ull)
                                     : static_cast<int64_t>(unix_now_ns() / 1'000'000'000ull);
        auto header = build_wav_header(config_, static_cast<uint32_t>(data_bytes), header_s);
        if (pwrite_all(fd_, header.data(), header.size(), 0) != header.size())
            std::fprintf(stderr, "FileRecorder: cannot rewrite the header of %s: %s\n", config_.path.c_str(),
                         std::strerror(errno));
        // A failed write may have left part of a frame past the data.
        (void)::ftruncate(fd_, static_cast<off_t>(header.size() + data_bytes));
        ::close(fd_);
        fd_ = -1;
    }
    write_sidecar(total, measured);
}

void FileRecorder::write_sidecar(uint64_t total, double measured_rate) {
    const uint64_t start_ns = first_write_unix_ns_ != 0 ? first_write_unix_ns_
                              : config_.start_unix_ns != 0 ? config_.start_unix_ns
                                                           : unix_now_ns();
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
    const std::string path = config_.path + ".json";
    int fd = create_new_file(path);
    if (fd < 0) {
        std::fprintf(stderr, "FileRecorder: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    if (pwrite_all(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0) != text.size())
        std::fprintf(stderr, "FileRecorder: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
}

}  // namespace ks
