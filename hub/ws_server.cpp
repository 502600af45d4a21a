/*
 * Serves WebSocket clients grouped by topic: checking the upgrade request, computing the accept
 * value, building unmasked server frames and parsing the masked frames clients send. WsHub keeps
 * the clients of each topic under one mutex. publish queues one shared frame batch on every client
 * and flushes it with non-blocking sendmsg, dropping a client whose socket fails or whose queue
 * grows too long. A reader thread, started by the first attach, polls every client socket and an
 * eventfd; it answers pings and closes. Dropped descriptors are shut down at once, but closed only
 * between polls, or by stop after the reader is joined.
 */
#include "hub/ws_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/wire/byte_order.h"

namespace ks {

namespace {

// The fixed GUID the WebSocket standard appends to the client's key before hashing it into the
// accept value.
constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The send buffer asked of each client socket; it bounds what a non-blocking send can take before
// batches wait in the queue.
constexpr int kClientSendBuffer = 256 * 1024;
// The standard limits control frames (close, ping, pong) to 125 payload bytes.
constexpr size_t kMaxControlPayload = 125;
// Close status codes the standard defines: protocol error, and try again later for a client that
// makes room for another.
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseTryAgainLater = 1013;
// At most this many queued batches go into one sendmsg; the rest are sent in the next round of the
// loop.
constexpr size_t kMaxIovecs = 16;

// Blocks until every byte is sent, retrying on EINTR. MSG_NOSIGNAL turns a closed peer into a
// failure instead of SIGPIPE, and a failure may come after part of the data was sent.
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

bool is_base64_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The status code as two bytes, high byte first; e.g. 1002 (0x03EA) gives 0x03, 0xEA.
std::string close_payload(uint16_t code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Opcodes 0 to 2 (continuation, text, binary) and the range kWsClose to kWsPong are known; any
// other opcode makes the frame bad.
bool is_known_opcode(uint8_t opcode) { return opcode <= 0x2 || (opcode >= kWsClose && opcode <= kWsPong); }

}  // namespace

bool ws_key_valid(const std::string& key) {
    // A key of 16 bytes in base64 is 24 characters ending in "=="; the 22 before the padding must
    // come from the base64 alphabet.
    if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
    return std::all_of(key.begin(), key.begin() + 22, is_base64_digit);
}

// Looks headers up by lower-case name; a missing header becomes an empty string, which fails its
// check.
bool ws_handshake_valid(const HttpRequest& req) {
    auto header = [&](const char* name) {
        auto it = req.headers.find(name);
        return it == req.headers.end() ? std::string() : it->second;
    };
    std::string upgrade = header("upgrade");
    // Upgrade is matched case-insensitively and as a substring, so a value listing several
    // protocols still passes; the version must be exactly "13".
    std::transform(upgrade.begin(), upgrade.end(), upgrade.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return req.method == "GET" && upgrade.find("websocket") != std::string::npos &&
           header("sec-websocket-version") == "13" && ws_key_valid(header("sec-websocket-key"));
}

std::string ws_compute_accept(const std::string& key) {
    std::string input = key + kWebSocketGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // 20 digest bytes encode to 28 characters; the buffer holds 4*7+1 = 29 for the terminating NUL
    // EVP_EncodeBlock writes, and `n` is 28.
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1] = {};
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string ws_handshake_answer(const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

// Server frames are always final and never masked. Up to 125 bytes the length is inline; 300 bytes
// takes 126 and a 2-byte length (4-byte header); 70000 takes 127 and an 8-byte length (10-byte
// header).
void append_ws_frame(std::string& out, uint8_t opcode, std::string_view payload) {
    const size_t len = payload.size();
    out.push_back(static_cast<char>(0x80 | opcode));
    if (len <= 125) {
        out.push_back(static_cast<char>(len));
    } else if (len < 65536) {
        uint8_t ext[2];
        wire::put_u16(ext, static_cast<uint16_t>(len));
        out.push_back(static_cast<char>(126));
        out.append(reinterpret_cast<const char*>(ext), sizeof ext);
    } else {
        uint8_t ext[8];
        wire::put_u64(ext, len);
        out.push_back(static_cast<char>(127));
        out.append(reinterpret_cast<const char*>(ext), sizeof ext);
    }
    out.append(payload);
}

void append_ws_text_frame(std::string& out, std::string_view text) { append_ws_frame(out, kWsText, text); }

std::vector<unsigned char> ws_frame(uint8_t opcode, const std::string& payload) {
    std::string frame;
    // 10 is the longest header: the first byte, the length byte and 8 bytes of extended length.
    frame.reserve(payload.size() + 10);
    append_ws_frame(frame, opcode, payload);
    return std::vector<unsigned char>(frame.begin(), frame.end());
}

std::vector<unsigned char> ws_text_frame(const std::string& text) { return ws_frame(kWsText, text); }

bool ws_send_text(int sock, const std::string& text) {
    auto frame = ws_text_frame(text);
    return send_all_blocking(sock, frame.data(), frame.size());
}

// Parses one frame from the front of `data`. It returns need_more while bytes are missing, bad on
// any breach, and otherwise `frame` with `used` set to the header, mask and payload together; e.g.
// a masked 5-byte text is 2+4+5 = 11 bytes.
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
    // The announced length is checked before the body is waited for, so a huge length cannot make
    // the caller buffer more and more bytes.
    if (length > max_payload) return WsParse::bad;
    if (len < pos + 4) return WsParse::need_more;
    const uint8_t* mask = data + pos;
    pos += 4;
    // Written as a subtraction, so a 64-bit length near its maximum cannot overflow `pos +
    // length`.
    if (len - pos < length) return WsParse::need_more;
    out.fin = fin;
    out.opcode = opcode;
    out.payload.resize(static_cast<size_t>(length));
    // Each payload byte is XORed with the 4-byte mask, cycling through it.
    for (size_t i = 0; i < length; ++i) out.payload[i] = static_cast<char>(data[pos + i] ^ mask[i % 4]);
    used = pos + static_cast<size_t>(length);
    return WsParse::frame;
}

namespace {

enum class Flush { all_sent, pending, failed };

// Sends as much of the client's queue as the socket takes now, several batches per call.
template <typename Client>
Flush flush_queue(Client& c) {
    while (!c.queue.empty()) {
        iovec iov[kMaxIovecs];
        size_t count = 0;
        for (auto it = c.queue.begin(); it != c.queue.end() && count < kMaxIovecs; ++it, ++count) {
            const size_t skip = count == 0 ? c.sent_of_front : 0;
            iov[count].iov_base = const_cast<char*>((*it)->data() + skip);
            iov[count].iov_len = (*it)->size() - skip;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        const ssize_t n = ::sendmsg(c.sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // The socket is full: the rest waits in the queue for the next publish or control send.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flush::pending;
        if (n <= 0) return Flush::failed;
        size_t done = static_cast<size_t>(n);
        while (done > 0) {
            const size_t left = c.queue.front()->size() - c.sent_of_front;
            if (done < left) {
                c.sent_of_front += done;
                break;
            }
            done -= left;
            c.queue.pop_front();
            c.sent_of_front = 0;
        }
    }
    return Flush::all_sent;
}

// Queues the batch (when there is one) and sends; false when the client is to be dropped.
template <typename Client>
bool queue_and_flush(Client& c, const std::shared_ptr<const std::string>& batch, size_t max_queued) {
    // An empty batch is not queued. A client is kept while its socket takes data or merely waits
    // with at most `max_queued` batches; one more than that, or a failed send, drops it.
    if (batch && !batch->empty()) c.queue.push_back(batch);
    const Flush f = flush_queue(c);
    return f != Flush::failed && !(f == Flush::pending && c.queue.size() > max_queued);
}

}  // namespace

// stop closes the sockets and joins the reader before the eventfd it polls is closed.
WsHub::~WsHub() {
    stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool WsHub::attach(const std::string& topic, int sock, const std::string& address, const std::string& first) {
    // Room is checked under the same lock as the insertion, so two attaches cannot both take the
    // last place.
    std::lock_guard<std::mutex> lock(mu_);
    if (!has_room_locked(topic, address)) return false;
    auto& list = topics_[topic];
    // The reader and its eventfd are made by the first attach; if either cannot be made, the
    // socket is refused.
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
    // A full topic makes room by closing the client giving_way_locked chooses, with "try again
    // later"; has_room_locked has already ensured there is one.
    if (list.size() >= kMaxClientsPerTopic) {
        const int giving_way = giving_way_locked(list, address);
        if (Client* client = find_client_locked(giving_way)) {
            send_control_locked(*client, kWsClose, close_payload(kCloseTryAgainLater));
            drop_locked(giving_way);
        }
    }
    int size = kClientSendBuffer;
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // A new client has an empty queue with nothing of its front sent. Its inbox entry marks it
    // readable for the reader, and the wake makes the reader poll it.
    list.push_back(Client{sock, address, {}, 0});
    count_clients_locked();
    inbox_[sock];
    wake_reader_locked();
    // From here the socket belongs to the hub even when the first send fails, so true is returned
    // either way.
    if (!first.empty() && !queue_and_flush(list.back(), std::make_shared<const std::string>(first), kMaxQueuedBatches))
        drop_locked(sock);  // taken, and closed at once
    return true;
}

bool WsHub::has_room(const std::string& topic, const std::string& address) const {
    std::lock_guard<std::mutex> lock(mu_);
    return has_room_locked(topic, address);
}

bool WsHub::has_room_locked(const std::string& topic, const std::string& address) const {
    // Clients from one address are limited first; a full topic then admits a newcomer only when
    // another address gives way.
    if (stopped_) return false;
    auto it = topics_.find(topic);
    if (it == topics_.end()) return true;
    const auto& list = it->second;
    const auto from_address = std::count_if(list.begin(), list.end(), [&](const Client& c) { return c.address == address; });
    if (static_cast<size_t>(from_address) >= kMaxClientsPerAddress) return false;
    return list.size() < kMaxClientsPerTopic || giving_way_locked(list, address) >= 0;
}

// The address that holds the most places gives way only to one that holds at least two fewer:
// after the move the newcomer's address still holds no more than it, so pages that come back at
// once never take each other's places in turn.
int WsHub::giving_way_locked(const std::vector<Client>& list, const std::string& address) const {
    // E.g. A holds 5 places and B 3: a newcomer from an address holding none, or B (3+2 = 5, not
    // above 5), takes A's place; A itself, or an address holding 4, does not.
    std::map<std::string_view, size_t> held;
    for (const Client& c : list) ++held[c.address];
    size_t most = 0;
    for (const auto& [holder, count] : held) most = std::max(most, count);
    const auto own = held.find(address);
    if ((own == held.end() ? 0 : own->second) + 2 > most) return -1;
    // Of the clients of the addresses that hold the most, the one with the most batches waiting;
    // of those, the oldest (the list is in the order of attaching).
    const Client* chosen = nullptr;
    for (const Client& c : list)
        if (held[c.address] == most && (chosen == nullptr || c.queue.size() > chosen->queue.size())) chosen = &c;
    return chosen->sock;
}

void WsHub::broadcast(const std::string& topic, const std::string& text) {
    // The frame is built once and shared by the queue of every client of the topic.
    auto frame = std::make_shared<std::string>();
    frame->reserve(text.size() + 10);
    append_ws_text_frame(*frame, text);
    publish(topic, std::move(frame));
}

void WsHub::publish(const std::string& topic, Batch batch) {
    // Sends never wait, so the lock is held for the whole pass: a socket can then never be closed,
    // and its descriptor number reused, while bytes are on their way to it.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = topics_.find(topic);
    if (it == topics_.end() || it->second.empty()) return;
    auto& list = it->second;
    // Failing clients are closed and erased in the same pass, and the count is updated after it.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](Client& c) {
                                  if (queue_and_flush(c, batch, kMaxQueuedBatches)) return false;
                                  close_socket_locked(c.sock);
                                  return true;
                              }),
               list.end());
    count_clients_locked();
}

size_t WsHub::size(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = topics_.find(topic);
    return it == topics_.end() ? 0 : it->second.size();
}

void WsHub::stop() {
    // The reader is moved out and joined outside the lock, since it needs the lock to see
    // `stopped_` and return. The retired descriptors are closed only after the join, once nothing
    // polls them.
    std::thread reader;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
        for (auto& [topic, list] : topics_)
            for (const Client& c : list) close_socket_locked(c.sock);
        topics_.clear();
        count_clients_locked();
        wake_reader_locked();
        reader = std::move(reader_);
    }
    if (reader.joinable()) reader.join();
    std::lock_guard<std::mutex> lock(mu_);
    release_retired_locked();
}

// Adds to the eventfd's counter, making it readable. A failed write is ignored, since a counter
// too full to add to is already readable.
void WsHub::wake_reader_locked() {
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

std::vector<int> WsHub::all_sockets_locked() const {
    std::vector<int> out;
    for (const auto& [topic, list] : topics_)
        for (const Client& c : list) out.push_back(c.sock);
    return out;
}

WsHub::Client* WsHub::find_client_locked(int sock) {
    for (auto& [topic, list] : topics_)
        for (Client& c : list)
            if (c.sock == sock) return &c;
    return nullptr;
}

bool WsHub::send_control_locked(Client& client, uint8_t opcode, const std::string& payload) {
    auto frame = std::make_shared<std::string>();
    append_ws_frame(*frame, opcode, payload);
    return queue_and_flush(client, frame, kMaxQueuedBatches);
}

// Stored atomically so other threads can read the count without taking the lock.
void WsHub::count_clients_locked() {
    size_t n = 0;
    for (const auto& [topic, list] : topics_) n += list.size();
    clients_.store(n, std::memory_order_relaxed);
}

// Waits for what clients send, without the lock; a socket that turns readable is read under the
// lock, and only while it is still a client (a broadcast may have dropped it meanwhile).
void WsHub::reader_loop() {
    // The descriptors are copied under the lock and polled without it, with no timeout; only a
    // wake or client activity ends the wait.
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
        // Empties the non-blocking eventfd so the next poll waits again.
        while (::read(wake_fd_, &count, sizeof count) > 0) {
        }
        if (ready > 0) {
            // Index 0 is the eventfd. Hang-ups and errors also set revents; the recv that follows
            // then fails or returns 0 and drops the client.
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents != 0) read_client_locked(fds[i].fd);
        }
        // Nothing polls now, so the descriptors of dropped clients can go.
        release_retired_locked();
    }
}

// Reads at most 4096 bytes per wake, parses every complete frame, and erases the consumed bytes
// once at the end. Data frames are consumed and otherwise ignored.
void WsHub::read_client_locked(int sock) {
    auto inbox = inbox_.find(sock);
    // No inbox means the socket was dropped after the poll list was copied.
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
        Client* client = find_client_locked(sock);
        // The socket may no longer belong to any topic, and is then not answered.
        if (!client) return;
        if (parsed == WsParse::bad) {
            send_control_locked(*client, kWsClose, close_payload(kCloseProtocolError));
            drop_locked(sock);
            return;
        }
        off += used;
        if (frame.opcode == kWsClose) {
            // The closing handshake: the client's status code comes back, then the connection ends.
            send_control_locked(*client, kWsClose, frame.payload.substr(0, 2));
            drop_locked(sock);
            return;
        }
        if (frame.opcode == kWsPing && !send_control_locked(*client, kWsPong, frame.payload)) {
            drop_locked(sock);
            return;
        }
    }
    in.erase(0, off);
}

// Removes the socket from every topic, updates the count and ends the connection.
void WsHub::drop_locked(int sock) {
    for (auto& [topic, list] : topics_)
        list.erase(std::remove_if(list.begin(), list.end(), [&](const Client& c) { return c.sock == sock; }),
                   list.end());
    count_clients_locked();
    close_socket_locked(sock);
}

// The connection ends at once; the descriptor is closed only by the reader thread between two
// polls (or by `stop` after it), so that no poll ever waits on a number that was closed and
// perhaps reused meanwhile.
void WsHub::close_socket_locked(int sock) {
    ::shutdown(sock, SHUT_RDWR);
    // With a reader running, or after stop, the close is deferred to `retired_` and the reader is
    // woken to release it; without a reader nothing can be polling the descriptor, so it is closed
    // at once.
    inbox_.erase(sock);
    if (reader_.joinable() || stopped_) {
        retired_.push_back(sock);
        wake_reader_locked();
    } else {
        ::close(sock);
    }
}

// Called only where nothing polls: in the reader between polls, and in stop after the join.
void WsHub::release_retired_locked() {
    for (int sock : retired_) ::close(sock);
    retired_.clear();
}

}  // namespace ks
