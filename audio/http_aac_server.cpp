/*
 * Serves the live AAC stream over HTTP with three kinds of thread. The audio thread's feed_pcm
 * copies int16 samples into a one-second ring. The encode thread drains that ring every 10 ms
 * through the encoder and hands each encoded chunk, shared, to every client's ClientQueue. One
 * thread per client reads the request, then sends its queue's chunks as a chunked body. The accept
 * thread admits connections and joins and closes finished ones; a single eventfd, written once by
 * stop and never read, wakes every poll here so each thread notices the stop promptly.
 */
#include "audio/http_aac_server.h"
#include "common/net/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/net/http_request_reader.h"
#include "common/net/http_server.h"

namespace ks {

namespace {

// Fixed answers are sent with sizeof minus one, so the terminating NUL never goes on the wire.
constexpr char kResponse503[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char kResponse404[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char kResponse403[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// No length: chunked transfer lets the body run until the last chunk, and the wildcard CORS header
// applies only after client_loop's Origin check has passed.
constexpr char kResponse200[] =
    "HTTP/1.1 200 OK\r\nContent-Type: audio/aac\r\nTransfer-Encoding: chunked\r\n"
    "Cache-Control: no-cache, no-store\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
// The zero-length chunk that ends a chunked body, sent only when the server stops.
constexpr char kLastChunk[] = "0\r\n\r\n";

constexpr size_t kReadStep = 256;
constexpr int kClientSendBuffer = 64 * 1024;  // about four seconds of the stream
constexpr int kLastChunkTimeoutMs = 500;
constexpr int kAcceptBackoffMs = 100;
constexpr int kEncodeIntervalMs = 10;
constexpr int kIdleIntervalMs = 100;  // while nobody listens: how soon a first listener is served

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll waits without end on a negative timeout; a passed deadline makes it
// return at once instead.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

enum class Wait { ready, timeout, woken, error };

// Waits until `fd` is ready for `events`, `wake_fd` becomes readable (when >= 0) or the deadline
// passes.
Wait wait_for(int fd, short events, int wake_fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        int n = ::poll(p, wake_fd >= 0 ? 2 : 1, ms_left(deadline));
        // An interrupted poll is retried against the same deadline, so signals cannot stretch the
        // wait.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::error;
        // A wake beats readiness, so once stop has begun a caller gives up even if its socket is
        // ready too; p[1] is read only when it was polled.
        if (wake_fd >= 0 && (p[1].revents & POLLIN) != 0) return Wait::woken;
        if (n == 0) return Wait::timeout;
        return Wait::ready;  // also on POLLERR/POLLHUP: the next call reports it
    }
}

// Sends all of `data` on a non-blocking socket within `timeout_ms`; gives up when `wake_fd` (if
// >= 0) becomes readable.
bool send_all(int fd, const char* data, size_t len, int timeout_ms, int wake_fd) {
    // One deadline for the whole buffer: a client that takes a few bytes now and then still fails
    // once timeout_ms has passed in total.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (len > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_for(fd, POLLOUT, wake_fd, deadline) != Wait::ready) return false;
            continue;
        }
        // A return of 0 or any other error ends the send.
        return false;
    }
    return true;
}

// Takes what the peer has already sent, so closing does not reset the connection under an answer
// it has not read yet.
void drain_input(int fd) {
    char buf[1024];
    // At most 64 reads of 1 KiB, so a peer that keeps sending cannot hold the thread here.
    for (int i = 0; i < 64; ++i) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void ClientQueue::push(Chunk chunk) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Example: with 128 chunks waiting, the oldest goes and dropped_ rises by one, so a
        // stalled client's memory stays bounded.
        if (chunks_.size() >= kMaxChunks) {
            chunks_.pop_front();
            ++dropped_;
        }
        chunks_.push_back(std::move(chunk));
    }
    cv_.notify_one();
}

ClientQueue::Chunk ClientQueue::pop(const std::atomic<bool>& running) {
    std::unique_lock<std::mutex> lock(mu_);
    // Fixed before waiting, so spurious wake-ups cannot extend the 200 ms.
    auto deadline = Clock::now() + std::chrono::milliseconds(200);
    while (chunks_.empty()) {
        if (stop_) return nullptr;
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // Checked after the wait too, so a client whose queue was never told to stop still sees
    // running_ cleared within 200 ms.
    if (stop_ || !running.load() || chunks_.empty()) return nullptr;
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return chunk;
}

void ClientQueue::request_stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
}

size_t ClientQueue::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return chunks_.size();
}

uint64_t ClientQueue::dropped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
}

// ---------------------------------------------------------------------------------------------

HttpAacServer::~HttpAacServer() { stop(); }

size_t HttpAacServer::client_count() const {
    std::lock_guard<std::mutex> lock(clients_mu_);
    return clients_.size();
}

bool HttpAacServer::start(uint16_t port, uint32_t sample_rate, uint8_t channels, const std::string& bind_ip) {
    if (running_.load()) return false;

    encoder_ = std::make_unique<AACEncoder>();
    if (!encoder_->init(sample_rate, channels)) return false;  // the encoder has said why

    int fd = open_tcp_listener(port, bind_ip, 8, "AAC HTTP ", true);
    if (fd < 0) {
        return false;
    }
    // Non-blocking and never read: once stop writes to it, it stays readable, so every poll that
    // includes it returns at once.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        std::fprintf(stderr, "AAC HTTP eventfd failed: %s\n", std::strerror(errno));
        ::close(fd);
        return false;
    }
    listener_ = fd;
    port_ = bound_port(fd, port);
    sample_rate_ = sample_rate;
    channels_ = channels;
    encoder_ready_.store(true);
    // One second of interleaved samples, e.g. 96000 slots for 48000 Hz stereo; positions count up
    // in 64 bits and are reduced modulo this size.
    ring_.assign(static_cast<size_t>(sample_rate) * channels, 0);
    ring_write_.store(0);
    ring_read_.store(0);

    // Set before the threads start, as both loops end once it is false.
    running_.store(true);
    accept_thread_ = std::thread([this] { accept_loop(); });
    encode_thread_ = std::thread([this] { encode_loop(); });
    return true;
}

void HttpAacServer::feed_pcm(const int16_t* interleaved, uint32_t frames) {
    // A second feeder at the same moment (never the case for one audio thread) loses its block
    // rather than corrupting the ring.
    if (feeding_.exchange(true)) return;
    if (running_.load() && listeners_.load(std::memory_order_relaxed) != 0 && frames > 0 && interleaved != nullptr) {
        const size_t cap = ring_.size();
        const uint64_t w = ring_write_.load(std::memory_order_relaxed);
        const uint64_t r = ring_read_.load(std::memory_order_acquire);
        // Free slots, cut to whole frames; example: cap 96000 with 90000 samples waiting leaves
        // 6000, so a 4096-frame stereo block keeps its first 3000 frames and the rest is dropped.
        size_t room = cap - static_cast<size_t>(w - r);
        room -= room % channels_;
        size_t n = std::min(static_cast<size_t>(frames) * channels_, room);
        size_t start = static_cast<size_t>(w % cap);
        // The copy wraps at most once: `first` samples up to the ring's end, the rest from its
        // start.
        size_t first = std::min(n, cap - start);
        std::memcpy(ring_.data() + start, interleaved, first * sizeof(int16_t));
        std::memcpy(ring_.data(), interleaved + first, (n - first) * sizeof(int16_t));
        // Release publishes the copied samples to the encoder thread's acquire load of
        // ring_write_.
        ring_write_.store(w + n, std::memory_order_release);
    }
    feeding_.store(false);
}

void HttpAacServer::encode_loop() {
    const size_t cap = ring_.size();
    // Sized like the ring, so the whole backlog fits in one copy.
    std::vector<int16_t> block(cap);
    while (running_.load()) {
        pollfd p{wake_fd_, POLLIN, 0};
        ::poll(&p, 1, listeners_.load() == 0 && !encoder_ ? kIdleIntervalMs : kEncodeIntervalMs);
        // Relaxed suffices: only this thread stores the read position.
        const uint64_t r = ring_read_.load(std::memory_order_relaxed);
        const uint64_t w = ring_write_.load(std::memory_order_acquire);
        if (listeners_.load() == 0) {
            // Nobody listens: the audio is dropped, and the next listener gets a new encoder.
            ring_read_.store(w, std::memory_order_release);
            if (encoder_) {
                encoder_.reset();
                encoder_ready_.store(false);
            }
            continue;
        }
        if (!encoder_) {
            auto fresh = std::make_unique<AACEncoder>();
            if (!fresh->init(sample_rate_, channels_)) continue;  // said why; tried again next time
            encoder_ = std::move(fresh);
            ring_read_.store(w, std::memory_order_release);  // the stream starts with what comes next
            encoder_ready_.store(true);
            continue;
        }
        // The whole backlog is taken as one block, always whole frames because the feeder writes
        // only whole frames.
        size_t n = static_cast<size_t>(w - r);
        if (n == 0) continue;
        size_t start = static_cast<size_t>(r % cap);
        size_t first = std::min(n, cap - start);
        std::memcpy(block.data(), ring_.data() + start, first * sizeof(int16_t));
        std::memcpy(block.data() + first, ring_.data(), (n - first) * sizeof(int16_t));
        // Moved on before encoding, since the samples are already copied, so the feeder can refill
        // the space meanwhile.
        ring_read_.store(r + n, std::memory_order_release);

        std::vector<uint8_t> bytes = encoder_->encode(block.data(), static_cast<uint32_t>(n / channels_));
        if (bytes.empty()) continue;
        // One immutable buffer shared by all queues; each holds a reference.
        auto chunk = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        // Held while pushing, so a client whose remove_queue has returned gets no further chunks.
        std::lock_guard<std::mutex> lock(clients_mu_);
        for (const auto& queue : clients_) queue->push(chunk);
    }
}

void HttpAacServer::accept_loop() {
    while (running_.load()) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // The 200 ms timeout lets finished connections be reaped even while nobody connects.
        int ready = ::poll(p, 2, 200);
        reap_connections(false);
        if (!running_.load() || (p[1].revents & POLLIN) != 0) break;
        if (ready <= 0 || (p[0].revents & POLLIN) == 0) continue;

        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
            if (running_.load()) std::fprintf(stderr, "AAC HTTP accept: %s\n", std::strerror(errno));
            pollfd w{wake_fd_, POLLIN, 0};
            ::poll(&w, 1, kAcceptBackoffMs);  // e.g. out of descriptors: do not spin
            continue;
        }

        // Only this thread adds queues, so the count can only fall between this check and the push
        // below.
        size_t count;
        {
            std::lock_guard<std::mutex> lock(clients_mu_);
            count = clients_.size();
        }
        // Best effort: the write side is shut and input drained so the 503 is not lost to a reset
        // on close.
        if (count >= kMaxClients) {
            ::send(fd, kResponse503, sizeof kResponse503 - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(fd, SHUT_WR);
            drain_input(fd);
            ::close(fd);
            continue;
        }

        // A small send buffer keeps the kernel from queueing much audio for a stalled client, so
        // send_all's time-out notices it.
        int sndbuf = kClientSendBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        // Listed before the thread starts, so chunks already queue (at most 128) while the request
        // is read.
        conn->queue = std::make_shared<ClientQueue>();
        {
            std::lock_guard<std::mutex> lock(clients_mu_);
            clients_.push_back(conn->queue);
        }
        try {
            // The object lives on the heap, so moving the unique_ptr into connections_ below
            // leaves this address valid.
            Connection* c = conn.get();
            conn->thread = std::thread([this, c] { client_loop(c); });
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "AAC HTTP client thread: %s\n", e.what());
            // Without a thread nothing else would remove the queue or close the socket.
            remove_queue(conn->queue);
            ::close(fd);
            continue;
        }
        connections_.push_back(std::move(conn));
    }
}

void HttpAacServer::client_loop(Connection* conn) {
    const int fd = conn->fd;
    ClientQueue& queue = *conn->queue;
    // The queue is removed first so the encoder stops feeding it; then FIN is sent and input
    // drained before the socket is left to the reaper.
    auto finish = [&] {
        remove_queue(conn->queue);
        ::shutdown(fd, SHUT_WR);
        drain_input(fd);
        conn->done.store(true);  // the accept thread (or stop) joins the thread and closes fd
    };

    // The request, within one deadline for all of it, read as every server of the system reads
    // one. The stream takes no body: the request is whole at its head.
    HttpRequestReader reader([](const std::string&) { return true; });
    auto deadline = Clock::now() + std::chrono::milliseconds(kRequestDeadlineMs);
    char buf[kReadStep];
    while (reader.status() == HttpRequestReader::Status::more) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            reader.add(std::string_view(buf, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The socket is non-blocking: on EAGAIN the thread polls until the one request deadline or
        // a wake.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_for(fd, POLLIN, wake_fd_, deadline) == Wait::ready) {
            continue;
        }
        return finish();  // closed, failed, too slow or stopping
    }
    // A refused head gets the reader's own refusal response, whatever its path.
    if (reader.head_refused()) {
        const std::string refusal = serialize_response(*reader.refusal());
        send_all(fd, refusal.data(), refusal.size(), kSendTimeoutMs, wake_fd_);
        return finish();
    }
    const HttpRequest& req = reader.request();
    if (req.method != "GET" || req.path != "/stream.aac") {
        send_all(fd, kResponse404, sizeof kResponse404 - 1, kSendTimeoutMs, wake_fd_);
        return finish();
    }
    // A web page of a foreign site must not be able to read the live audio.
    auto origin = req.headers.find("origin");
    auto host = req.headers.find("host");
    // Only requests that carry Origin are checked, against the Host header, or an empty string
    // when there is none.
    if (origin != req.headers.end() &&
        !origin_allowed(origin->second, host == req.headers.end() ? std::string() : host->second)) {
        send_all(fd, kResponse403, sizeof kResponse403 - 1, kSendTimeoutMs, wake_fd_);
        return finish();
    }
    listeners_.fetch_add(1);  // before the head, so the encoder is up as soon as the client can tell
    // Decrements on every return below, including a failed head send, so listeners_ never counts a
    // gone client.
    struct ListenerMark {
        std::atomic<size_t>& count;
        ~ListenerMark() { count.fetch_sub(1); }
    } mark{listeners_};
    if (!send_all(fd, kResponse200, sizeof kResponse200 - 1, kSendTimeoutMs, wake_fd_)) return finish();

    std::vector<char> out;
    for (;;) {
        if (!running_.load()) {
            // Sent without the wake fd, which is readable now and would cut the send short at
            // once.
            send_all(fd, kLastChunk, sizeof kLastChunk - 1, kLastChunkTimeoutMs, -1);
            break;
        }
        ClientQueue::Chunk chunk = queue.pop(running_);
        // A null chunk is a time-out or a stop; the loop top tells them apart by running_.
        if (!chunk) continue;
        char line[24];
        // Chunk framing is size in hex, CRLF, bytes, CRLF; e.g. 371 bytes give "173". 24 bytes
        // hold any size_t in hex plus CRLF.
        int line_len = std::snprintf(line, sizeof line, "%zx\r\n", chunk->size());
        out.assign(line, line + line_len);
        out.insert(out.end(), chunk->begin(), chunk->end());
        out.push_back('\r');
        out.push_back('\n');
        // Gives up mid-chunk on stop: a last chunk after half a chunk would garble the stream.
        if (!send_all(fd, out.data(), out.size(), kSendTimeoutMs, wake_fd_)) break;
    }
    finish();
}

void HttpAacServer::remove_queue(const std::shared_ptr<ClientQueue>& queue) {
    std::lock_guard<std::mutex> lock(clients_mu_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        // Only the first match is removed; an absent queue leaves the list unchanged.
        if (*it == queue) {
            clients_.erase(it);
            return;
        }
    }
}

void HttpAacServer::reap_connections(bool all) {
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& c = **it;
        // With `all`, running threads are joined too; they return once they see running_ cleared
        // or the wake fd.
        if (!all && !c.done.load()) {
            ++it;
            continue;
        }
        if (c.thread.joinable()) c.thread.join();
        ::close(c.fd);
        it = connections_.erase(it);
    }
}

void HttpAacServer::stop() {
    // Only the first call proceeds; later calls, the destructor's among them, return at once.
    if (!running_.exchange(false)) return;
    uint64_t one = 1;
    // One write leaves the eventfd readable for good, waking every poll on it at once.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // A feed that saw the server running finishes its copy before the ring can change.
    while (feeding_.load()) std::this_thread::yield();
    {
        std::lock_guard<std::mutex> lock(clients_mu_);
        for (const auto& queue : clients_) queue->request_stop();
    }
    // Joined before reaping, as connections_ belongs to the accept thread while it runs.
    if (accept_thread_.joinable()) accept_thread_.join();
    if (encode_thread_.joinable()) encode_thread_.join();
    // Connections accepted after the queues were told to stop notice the cleared flag themselves.
    reap_connections(true);
    ::close(listener_);
    listener_ = -1;
    ::close(wake_fd_);
    wake_fd_ = -1;
}

}  // namespace ks
