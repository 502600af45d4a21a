#include "hub/ws_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/wire/byte_order.h"

namespace ks {

namespace {

constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr int kClientSendBuffer = 256 * 1024;

bool send_all_blocking(int sock, const unsigned char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::send(sock, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A client that cannot take the whole frame right now is behind; it gets nothing partial.
bool send_whole_now(int sock, const std::vector<unsigned char>& frame) {
    for (;;) {
        ssize_t n = ::send(sock, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(frame.size());
    }
}

}  // namespace

std::string ws_compute_accept(const std::string& key) {
    std::string input = key + kWebSocketGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1] = {};
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

bool ws_write_handshake(int sock, const std::string& accept) {
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        accept + "\r\n\r\n";
    return send_all_blocking(sock, reinterpret_cast<const unsigned char*>(answer.data()), answer.size());
}

std::vector<unsigned char> ws_text_frame(const std::string& text) {
    std::vector<unsigned char> frame;
    frame.reserve(text.size() + 10);
    frame.push_back(0x81);
    const size_t len = text.size();
    if (len <= 125) {
        frame.push_back(static_cast<unsigned char>(len));
    } else if (len < 65536) {
        frame.push_back(126);
        frame.resize(frame.size() + 2);
        wire::put_u16(&frame[frame.size() - 2], static_cast<uint16_t>(len));
    } else {
        frame.push_back(127);
        frame.resize(frame.size() + 8);
        wire::put_u64(&frame[frame.size() - 8], len);
    }
    frame.insert(frame.end(), text.begin(), text.end());
    return frame;
}

bool ws_send_text(int sock, const std::string& text) {
    auto frame = ws_text_frame(text);
    return send_all_blocking(sock, frame.data(), frame.size());
}

WsHub::~WsHub() { stop(); }

bool WsHub::attach(const std::string& topic, int sock) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    auto& list = topics_[topic];
    if (list.size() >= kMaxClientsPerTopic) return false;
    int size = kClientSendBuffer;
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    list.push_back(sock);
    return true;
}

void WsHub::broadcast(const std::string& topic, const std::string& text) {
    // Sends never wait (see send_whole_now), so the lock is held for the whole broadcast: a socket
    // can then never be closed, and its descriptor number reused, while a frame is on its way to it.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = topics_.find(topic);
    if (it == topics_.end() || it->second.empty()) return;
    const auto frame = ws_text_frame(text);
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](int sock) {
                                  if (send_whole_now(sock, frame)) return false;
                                  ::shutdown(sock, SHUT_RDWR);
                                  ::close(sock);
                                  return true;
                              }),
               list.end());
}

size_t WsHub::size(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = topics_.find(topic);
    return it == topics_.end() ? 0 : it->second.size();
}

void WsHub::stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    for (auto& [topic, list] : topics_) {
        for (int sock : list) {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
    }
    topics_.clear();
}

}  // namespace ks
