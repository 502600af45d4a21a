#pragma once
// The live AAC stream of one node at "http://host:port/stream.aac": an endless chunked HTTP
// response of ADTS frames per client, for media players and the dashboard's audio element.
//
//   std::string err;
//   if (ks::ffmpeg::ffmpeg_load(dir, &err)) {              // once, at start-up
//       auto aac = std::make_unique<ks::HttpAacServer>();
//       if (!aac->start(port + 1000, rate, channels, bind_ip)) aac.reset();  // message printed
//   }
//   audio thread:  if (aac) aac->feed_pcm(pcm16, frames);  // interleaved int16, never waits
//   status line:   aac->client_count();   tests: aac->port() (the bound port, also for port 0)
//   shutdown:      aac->stop();           // ends every client and waits for its thread
//
// feed_pcm only copies into a preallocated ring (about a second of audio; what does not fit is
// dropped); the server's own encoder thread encodes once and hands each encoded chunk to every
// client's bounded queue (128 chunks, the oldest dropped), so a slow or stalled client loses audio
// but never slows the audio thread or other clients. The encoder runs only while at least one
// client is being streamed to: without one the audio is dropped unencoded, and the first client
// after a pause gets a fresh encoder, so its stream starts cleanly. At most 32 connections (a 503 above that);
// a request head must arrive within 10 s, and a client whose socket takes nothing for 10 s is
// dropped. The request is read as the system's HTTP server reads one (HttpRequestReader): a head
// HTTP says to refuse gets its 400, 431 or 505; the stream is "GET /stream.aac" (with any query),
// anything else gets 404.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/aac_encoder.h"

namespace ks {

// Encoded bytes waiting for one client, oldest first.
class ClientQueue {
public:
    using Chunk = std::shared_ptr<const std::vector<uint8_t>>;
    static constexpr size_t kMaxChunks = 128;

    // Appends a chunk; when kMaxChunks are already waiting, the oldest is dropped first.
    void push(Chunk chunk);

    // Waits up to 200 ms for a chunk. Null on time-out, after request_stop, or once `running` is
    // false.
    Chunk pop(const std::atomic<bool>& running);

    // Makes every pop return at once.
    void request_stop();

    size_t size() const;
    // Chunks dropped because the client fell behind.
    uint64_t dropped() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Chunk> chunks_;
    bool stop_ = false;
    uint64_t dropped_ = 0;
};

class HttpAacServer {
public:
    static constexpr size_t kMaxClients = 32;
    static constexpr int kRequestDeadlineMs = 10000;
    static constexpr int kSendTimeoutMs = 10000;

    HttpAacServer() = default;
    ~HttpAacServer();
    HttpAacServer(const HttpAacServer&) = delete;
    HttpAacServer& operator=(const HttpAacServer&) = delete;

    // Sets up the encoder and listens on `port` (0: any free port) of `bind_ip` (empty or
    // "0.0.0.0": all interfaces). False with one message on standard error, or without one when
    // already running.
    bool start(uint16_t port, uint32_t sample_rate, uint8_t channels, const std::string& bind_ip);

    // Audio thread: hands `frames` interleaved frames to the encoder thread. Copies only, and
    // only while someone listens (listener_count): the stream starts with what comes next.
    void feed_pcm(const int16_t* interleaved, uint32_t frames);

    // Ends every stream with the last chunk, closes every connection and waits for all threads.
    void stop();

    bool running() const { return running_.load(); }
    // The port the server listens on; 0 when it does not run.
    uint16_t port() const { return running_.load() ? port_ : 0; }
    // Connected clients, counting those whose request is still being read.
    size_t client_count() const;
    // Clients that are being sent the stream.
    size_t listener_count() const { return listeners_.load(); }
    // True while an encoder is set up (only while clients listen, or right after start).
    bool encoding() const { return encoder_ready_.load(); }

private:
    struct Connection {
        int fd = -1;
        std::shared_ptr<ClientQueue> queue;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void accept_loop();
    void encode_loop();
    void client_loop(Connection* conn);
    void reap_connections(bool all);
    void remove_queue(const std::shared_ptr<ClientQueue>& queue);
    void close_listener();

    int listener_ = -1;
    int wake_fd_ = -1;  // readable once stop begins
    uint16_t port_ = 0;
    uint32_t sample_rate_ = 0;
    std::unique_ptr<AACEncoder> encoder_;  // encoder thread only, after start
    std::atomic<bool> encoder_ready_{false};
    std::atomic<size_t> listeners_{0};
    std::atomic<bool> running_{false};
    std::thread accept_thread_;
    std::thread encode_thread_;

    mutable std::mutex clients_mu_;
    std::vector<std::shared_ptr<ClientQueue>> clients_;
    std::list<std::unique_ptr<Connection>> connections_;  // accept thread and stop only

    // Single-producer ring of interleaved samples from feed_pcm to the encoder thread.
    std::vector<int16_t> ring_;
    std::atomic<uint64_t> ring_write_{0};
    std::atomic<uint64_t> ring_read_{0};
    std::atomic<bool> feeding_{false};
    uint8_t channels_ = 0;
};

}  // namespace ks
