#pragma once
// Server side of the live-meters WebSocket: the RFC 6455 handshake helpers, the frame writer and
// reader, and WsHub, which keeps upgraded sockets by topic and sends each frame to all of them.
//
// The broadcasting thread is the hub's UDP control loop, so a send never waits: each frame goes
// out whole in one non-blocking send or the client is dropped (it did not keep up). The number of
// clients per topic is capped. WsHub's reader thread reads what clients send: a close frame is
// answered with one and the connection ends, a ping gets its pong, anything else is ignored. Every
// socket operation happens under the hub's mutex, which is never held across a wait.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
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

// Sends the 101 answer with the accept value; true when every byte went out.
bool ws_write_handshake(int sock, const std::string& accept);

constexpr uint8_t kWsText = 0x1;
constexpr uint8_t kWsClose = 0x8;
constexpr uint8_t kWsPing = 0x9;
constexpr uint8_t kWsPong = 0xA;

// One unmasked, unfragmented frame of `opcode`: header then payload.
std::vector<unsigned char> ws_frame(uint8_t opcode, const std::string& payload);
std::vector<unsigned char> ws_text_frame(const std::string& text);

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
    // The meters are one-way; a client has no reason to send more than this in one frame.
    static constexpr size_t kMaxClientPayload = 4096;

    WsHub() = default;
    ~WsHub();
    WsHub(const WsHub&) = delete;
    WsHub& operator=(const WsHub&) = delete;

    // Takes ownership of the socket and adds it to the topic. False (socket not taken) when the
    // topic already has kMaxClientsPerTopic clients or the hub has stopped.
    bool attach(const std::string& topic, int sock);

    // Whether an attach to the topic would be taken now.
    bool has_room(const std::string& topic) const;

    // Sends the text as one frame to every socket of the topic; sockets that fail or cannot take
    // the whole frame at once are removed and closed.
    void broadcast(const std::string& topic, const std::string& text);

    size_t size(const std::string& topic) const;

    // Closes every socket, ends the reader thread and refuses later attaches.
    void stop();

private:
    void reader_loop();
    void wake_reader_locked();
    std::vector<int> all_sockets_locked() const;
    void read_client_locked(int sock);
    void drop_locked(int sock);
    void close_socket_locked(int sock);
    void release_retired_locked();

    mutable std::mutex mu_;
    std::map<std::string, std::vector<int>> topics_;
    std::map<int, std::string> inbox_;  // bytes of a client's frame not yet whole
    std::vector<int> retired_;          // dropped clients' descriptors, shut down, to be closed
    bool stopped_ = false;
    int wake_fd_ = -1;
    std::thread reader_;
};

}  // namespace ks
