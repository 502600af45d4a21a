#pragma once
// Server side of the live-meters WebSocket: the RFC 6455 handshake helpers, the frame writer and
// reader, and WsHub, which keeps upgraded sockets by topic and sends each frame to all of them.
//
// Nothing a browser does can make a sender wait: every client has a queue of frames still to go
// out, sends are non-blocking and take what the socket accepts, and a client whose queue grows past
// kMaxQueuedBatches (it did not keep up) is dropped. Frames are published in batches (several
// whole frames in one buffer, shared by every client's queue), so a browser costs one send per
// batch, not one per frame. The number of clients per topic is capped, and so is the number from
// one address, below that; in a full topic a client from an address that holds fewer of its places
// than another takes the place of one of that address's (see `attach`), so that a few addresses
// never keep a new page from its meters. WsHub's reader thread reads
// what clients send: a close frame is answered with one and the connection ends, a ping gets its
// pong (both queued behind the frames already on their way), anything else is ignored. Every
// socket operation happens under the hub's mutex, which is never held across a wait.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/net/http_server.h"

namespace ks {

// The upgrade request a client must send: GET, an "Upgrade" header naming websocket, version 13
// and a valid key.
bool ws_handshake_valid(const HttpRequest& req);

// A handshake key as clients must send it: Base64 of 16 bytes (24 characters, "==" at the end).
bool ws_key_valid(const std::string& key);

// Base64 of SHA-1(key + the RFC 6455 GUID); the key is used as given.
std::string ws_compute_accept(const std::string& key);

// The 101 answer with the accept value (WsHub::attach sends it as the client takes its place).
std::string ws_handshake_answer(const std::string& accept);

constexpr uint8_t kWsText = 0x1;
constexpr uint8_t kWsClose = 0x8;
constexpr uint8_t kWsPing = 0x9;
constexpr uint8_t kWsPong = 0xA;

// One unmasked, unfragmented frame of `opcode`: header then payload.
std::vector<unsigned char> ws_frame(uint8_t opcode, const std::string& payload);
std::vector<unsigned char> ws_text_frame(const std::string& text);
// The same frames appended to `out`.
void append_ws_frame(std::string& out, uint8_t opcode, std::string_view payload);
void append_ws_text_frame(std::string& out, std::string_view text);

// Sends one text frame (blocking); true when every byte went out.
bool ws_send_text(int sock, const std::string& text);

// One frame from a client, its payload unmasked.
struct WsClientFrame {
    bool fin = true;
    uint8_t opcode = 0;
    std::string payload;
};

enum class WsParse { need_more, frame, bad };

// Reads the frame at the front of `data`. `frame`: `out` holds it and `used` its length in bytes;
// `need_more`: the frame is not whole yet; `bad`: not a frame a client may send (unmasked,
// reserved bits or opcodes, a control frame that is fragmented or over 125 bytes, a payload over
// `max_payload`).
WsParse ws_parse_client_frame(const uint8_t* data, size_t len, size_t max_payload, WsClientFrame& out,
                              size_t& used);

class WsHub {
public:
    static constexpr size_t kMaxClientsPerTopic = 32;
    // Clients of one topic from one address, so that no address takes every place of a topic.
    static constexpr size_t kMaxClientsPerAddress = 8;
    // The meters are one-way; a client has no reason to send more than this in one frame.
    static constexpr size_t kMaxClientPayload = 4096;
    // Batches a client may have waiting before it counts as not keeping up.
    static constexpr size_t kMaxQueuedBatches = 16;

    using Batch = std::shared_ptr<const std::string>;

    WsHub() = default;
    ~WsHub();
    WsHub(const WsHub&) = delete;
    WsHub& operator=(const WsHub&) = delete;

    // Takes ownership of the socket of a client at `address` (dotted IPv4) and adds it to the
    // topic. When the topic already has kMaxClientsPerTopic clients, the address that holds the
    // most of them gives way to an address that holds at least two fewer (so that the places end
    // no less evenly shared than they were): its client furthest behind, else its oldest, is sent
    // a close frame and dropped. False (socket not taken) when the topic is full without one to
    // give way, or the address holds kMaxClientsPerAddress, or the hub has stopped.
    // `first` (the handshake's answer) goes out before any frame, as part of the same step, so
    // that a client is answered 101 only once it has its place.
    bool attach(const std::string& topic, int sock, const std::string& address, const std::string& first = {});

    // Whether an attach to the topic from that address would be taken now (perhaps in the place
    // of another address's client).
    bool has_room(const std::string& topic, const std::string& address) const;

    // Sends the text as one frame to every client of the topic (see publish).
    void broadcast(const std::string& topic, const std::string& text);

    // Queues the batch (whole frames, as append_ws_text_frame writes them) for every client of the
    // topic and sends each client as much of its queue as its socket takes now. A null batch only
    // sends what is still queued. Clients whose socket failed or who fell behind are closed.
    void publish(const std::string& topic, Batch batch);

    size_t size(const std::string& topic) const;
    // True while any topic has a client; never waits for the mutex.
    bool any_clients() const { return clients_.load(std::memory_order_relaxed) > 0; }

    // Closes every socket, ends the reader thread and refuses later attaches.
    void stop();

private:
    struct Client {
        int sock = -1;
        std::string address;
        std::deque<Batch> queue;
        size_t sent_of_front = 0;  // bytes of queue.front() already sent
    };

    void reader_loop();
    bool has_room_locked(const std::string& topic, const std::string& address) const;
    // In a full topic: the socket of the client that gives way to a newcomer from `address`; -1
    // when none does.
    int giving_way_locked(const std::vector<Client>& list, const std::string& address) const;
    Client* find_client_locked(int sock);
    // Queues a control frame behind the client's frames and sends what the socket takes; false
    // when the client failed or fell behind.
    bool send_control_locked(Client& client, uint8_t opcode, const std::string& payload);
    void count_clients_locked();
    void wake_reader_locked();
    std::vector<int> all_sockets_locked() const;
    void read_client_locked(int sock);
    void drop_locked(int sock);
    void close_socket_locked(int sock);
    void release_retired_locked();

    mutable std::mutex mu_;
    std::map<std::string, std::vector<Client>> topics_;
    std::atomic<size_t> clients_{0};
    std::map<int, std::string> inbox_;  // bytes of a client's frame not yet whole
    std::vector<int> retired_;          // dropped clients' descriptors, shut down, to be closed
    bool stopped_ = false;
    int wake_fd_ = -1;
    std::thread reader_;
};

}  // namespace ks
