#pragma once
// Server side of the live-meters WebSocket: the RFC 6455 handshake helpers, the text-frame
// writer, and WsHub, which keeps upgraded sockets by topic and sends each frame to all of them.
//
// The broadcasting thread is the hub's UDP control loop, so a send never waits: each frame goes
// out whole in one non-blocking send or the client is dropped (it did not keep up). The number of
// clients per topic is capped. Every socket operation happens under the hub's mutex, which is
// never held across a wait.

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ks {

// Base64 of SHA-1(key + the RFC 6455 GUID); the key is used as given.
std::string ws_compute_accept(const std::string& key);

// Sends the 101 answer with the accept value; true when every byte went out.
bool ws_write_handshake(int sock, const std::string& accept);

// One unmasked, unfragmented text frame: header then payload.
std::vector<unsigned char> ws_text_frame(const std::string& text);

// Sends one text frame (blocking); true when every byte went out.
bool ws_send_text(int sock, const std::string& text);

class WsHub {
public:
    static constexpr size_t kMaxClientsPerTopic = 32;

    WsHub() = default;
    ~WsHub();
    WsHub(const WsHub&) = delete;
    WsHub& operator=(const WsHub&) = delete;

    // Takes ownership of the socket and adds it to the topic. False (socket not taken) when the
    // topic already has kMaxClientsPerTopic clients or the hub has stopped.
    bool attach(const std::string& topic, int sock);

    // Sends the text as one frame to every socket of the topic; sockets that fail or cannot take
    // the whole frame at once are removed and closed.
    void broadcast(const std::string& topic, const std::string& text);

    size_t size(const std::string& topic) const;

    // Closes every socket and refuses later attaches.
    void stop();

private:
    mutable std::mutex mu_;
    std::map<std::string, std::vector<int>> topics_;
    bool stopped_ = false;
};

}  // namespace ks
