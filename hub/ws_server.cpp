#include "hub/ws_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/wire/byte_order.h"

namespace ks {

namespace {

constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr int kClientSendBuffer = 256 * 1024;
constexpr size_t kMaxControlPayload = 125;
constexpr uint16_t kCloseProtocolError = 1002;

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

bool is_base64_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string close_payload(uint16_t code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

bool is_known_opcode(uint8_t opcode) { return opcode <= 0x2 || (opcode >= kWsClose && opcode <= kWsPong); }

}  // namespace

bool ws_key_valid(const std::string& key) {
    if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
    return std::all_of(key.begin(), key.begin() + 22, is_base64_digit);
}

bool ws_handshake_valid(const HttpRequest& req) {
    auto header = [&](const char* name) {
        auto it = req.headers.find(name);
        return it == req.headers.end() ? std::string() : it->second;
    };
    std::string upgrade = header("upgrade");
    std::transform(upgrade.begin(), upgrade.end(), upgrade.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return req.method == "GET" && upgrade.find("websocket") != std::string::npos &&
           header("sec-websocket-version") == "13" && ws_key_valid(header("sec-websocket-key"));
}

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

std::vector<unsigned char> ws_frame(uint8_t opcode, const std::string& payload) {
    std::vector<unsigned char> frame;
    frame.reserve(payload.size() + 10);
    frame.push_back(static_cast<unsigned char>(0x80 | opcode));
    const size_t len = payload.size();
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
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<unsigned char> ws_text_frame(const std::string& text) { return ws_frame(kWsText, text); }

bool ws_send_text(int sock, const std::string& text) {
    auto frame = ws_text_frame(text);
    return send_all_blocking(sock, frame.data(), frame.size());
}

WsParse ws_parse_client_frame(const uint8_t* data, size_t len, size_t max_payload, WsClientFrame& out,
                              size_t& used) {
    if (len < 2) return WsParse::need_more;
    const bool fin = (data[0] & 0x80) != 0;
    const uint8_t opcode = data[0] & 0x0F;
    if ((data[0] & 0x70) != 0 || !is_known_opcode(opcode)) return WsParse::bad;  // no extension was agreed
    if ((data[1] & 0x80) == 0) return WsParse::bad;                               // clients mask every frame
    uint64_t length = data[1] & 0x7F;
    size_t pos = 2;
    if (length == 126) {
        if (len < 4) return WsParse::need_more;
        length = wire::get_u16(data + 2);
        pos = 4;
    } else if (length == 127) {
        if (len < 10) return WsParse::need_more;
        length = wire::get_u64(data + 2);
        pos = 10;
    }
    const bool control = (opcode & 0x8) != 0;
    if (control && (!fin || length > kMaxControlPayload)) return WsParse::bad;
    if (length > max_payload) return WsParse::bad;
    if (len < pos + 4) return WsParse::need_more;
    const uint8_t* mask = data + pos;
    pos += 4;
    if (len - pos < length) return WsParse::need_more;
    out.fin = fin;
    out.opcode = opcode;
    out.payload.resize(static_cast<size_t>(length));
    for (size_t i = 0; i < length; ++i) out.payload[i] = static_cast<char>(data[pos + i] ^ mask[i % 4]);
    used = pos + static_cast<size_t>(length);
    return WsParse::frame;
}

WsHub::~WsHub() {
    stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool WsHub::attach(const std::string& topic, int sock) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    auto& list = topics_[topic];
    if (list.size() >= kMaxClientsPerTopic) return false;
    if (!reader_.joinable()) {
        if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) return false;
        try {
            reader_ = std::thread(&WsHub::reader_loop, this);
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "[hub] no thread to read WebSocket clients: %s\n", e.what());
            return false;
        }
    }
    int size = kClientSendBuffer;
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    list.push_back(sock);
    inbox_[sock];
    wake_reader_locked();
    return true;
}

bool WsHub::has_room(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = topics_.find(topic);
    return !stopped_ && (it == topics_.end() || it->second.size() < kMaxClientsPerTopic);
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
                                  close_socket_locked(sock);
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
    std::thread reader;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
        for (auto& [topic, list] : topics_)
            for (int sock : list) close_socket_locked(sock);
        topics_.clear();
        wake_reader_locked();
        reader = std::move(reader_);
    }
    if (reader.joinable()) reader.join();
    std::lock_guard<std::mutex> lock(mu_);
    release_retired_locked();
}

void WsHub::wake_reader_locked() {
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

std::vector<int> WsHub::all_sockets_locked() const {
    std::vector<int> out;
    for (const auto& [topic, list] : topics_) out.insert(out.end(), list.begin(), list.end());
    return out;
}

// Waits for what clients send, without the lock; a socket that turns readable is read under the
// lock, and only while it is still a client (a broadcast may have dropped it meanwhile).
void WsHub::reader_loop() {
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopped_) return;
            fds.push_back({wake_fd_, POLLIN, 0});
            for (int sock : all_sockets_locked()) fds.push_back({sock, POLLIN, 0});
        }
        const int ready = ::poll(fds.data(), fds.size(), -1);
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
        uint64_t count;
        while (::read(wake_fd_, &count, sizeof count) > 0) {
        }
        if (ready > 0) {
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents != 0) read_client_locked(fds[i].fd);
        }
        // Nothing polls now, so the descriptors of dropped clients can go.
        release_retired_locked();
    }
}

void WsHub::read_client_locked(int sock) {
    auto inbox = inbox_.find(sock);
    if (inbox == inbox_.end()) return;
    char chunk[4096];
    ssize_t n = ::recv(sock, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        drop_locked(sock);
        return;
    }
    std::string& in = inbox->second;
    in.append(chunk, static_cast<size_t>(n));
    size_t off = 0;
    for (;;) {
        WsClientFrame frame;
        size_t used = 0;
        const WsParse parsed = ws_parse_client_frame(reinterpret_cast<const uint8_t*>(in.data()) + off,
                                                     in.size() - off, kMaxClientPayload, frame, used);
        if (parsed == WsParse::need_more) break;
        if (parsed == WsParse::bad) {
            send_whole_now(sock, ws_frame(kWsClose, close_payload(kCloseProtocolError)));
            drop_locked(sock);
            return;
        }
        off += used;
        if (frame.opcode == kWsClose) {
            // The closing handshake: the client's status code comes back, then the connection ends.
            send_whole_now(sock, ws_frame(kWsClose, frame.payload.substr(0, 2)));
            drop_locked(sock);
            return;
        }
        if (frame.opcode == kWsPing && !send_whole_now(sock, ws_frame(kWsPong, frame.payload))) {
            drop_locked(sock);
            return;
        }
    }
    in.erase(0, off);
}

void WsHub::drop_locked(int sock) {
    for (auto& [topic, list] : topics_) list.erase(std::remove(list.begin(), list.end(), sock), list.end());
    close_socket_locked(sock);
}

// The connection ends at once; the descriptor is closed only by the reader thread between two
// polls (or by `stop` after it), so that no poll ever waits on a number that was closed and
// perhaps reused meanwhile.
void WsHub::close_socket_locked(int sock) {
    ::shutdown(sock, SHUT_RDWR);
    inbox_.erase(sock);
    if (reader_.joinable() || stopped_) {
        retired_.push_back(sock);
        wake_reader_locked();
    } else {
        ::close(sock);
    }
}

void WsHub::release_retired_locked() {
    for (int sock : retired_) ::close(sock);
    retired_.clear();
}

}  // namespace ks
