#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/base/kept_heap.h"
#include "common/net/http_server_internal.h"

namespace ks {

int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool wait_ready(int sock, short events, int timeout_ms, int wake_fd) {
    pollfd fds[2] = {{sock, events, 0}, {wake_fd, POLLIN, 0}};
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, ms_until(end));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (wake_fd >= 0 && fds[1].revents) return false;
        return fds[0].revents != 0;
    }
}

namespace {

HttpRequestReader::UpgradePath upgrade_path_of(HttpServer::Shared& sh) {
    return [&sh](const std::string& path) {
        std::lock_guard<std::mutex> lock(sh.routes_mu);
        return sh.upgrade_routes.count(path) > 0;
    };
}

// What one client address may hold of the memory budget; what GET requests (answers) may hold in
// all, and for one address.
size_t room_share(const HttpServerLimits& limits) { return limits.room_bytes / 2; }
size_t answer_room_limit(const HttpServerLimits& limits) { return limits.room_bytes / 2; }
size_t answer_share(const HttpServerLimits& limits) { return limits.room_bytes / 4; }

// The route's allowance, within one address's share of the memory budget: a larger body would
// never find room, and is refused as too large rather than to be sent again.
HttpRequestReader::BodyLimit body_limit_of(HttpServer::Shared& sh, const HttpServerLimits& limits) {
    return [&sh, share = room_share(limits)](const HttpRequest& req) {
        std::lock_guard<std::mutex> lock(sh.routes_mu);
        const auto it = sh.body_limits.find({req.method, req.path});
        const size_t allowed = it == sh.body_limits.end() ? HttpServer::kMaxBody : it->second;
        return std::min(allowed, std::max(HttpServer::kMaxBody, share));
    };
}

// A request that alone would hold more than one address may: it never finds room.
HttpResponse too_large_for_room(uint64_t bytes, size_t share, bool answer, const std::string& what) {
    auto mib = [](uint64_t b) { return std::to_string((b + (1 << 20) - 1) >> 20); };
    return error_response(413, (what.empty() ? "" : what + ": ") + "it would take " + mib(bytes) +
                                   " MiB of memory; one client may have " + mib(share) + " MiB at most" +
                                   (answer ? " for answers" : ""));
}

// The answer to a request that finds no room in the memory budget now: it is allowed, and finds
// room once others are done.
HttpResponse busy_with_large_requests() { return busy_response("busy with other large requests; try again"); }

size_t held_by(const std::unordered_map<std::string, size_t>& table, const std::string& address) {
    const auto it = table.find(address);
    return it == table.end() ? 0 : it->second;
}

size_t room_of_address_locked(const HttpServer::Shared& sh, const std::string& address) {
    return held_by(sh.room_by_address, address);
}

// `total` and the entry of `address` in `table` go from `was` to `now`.
void move_count(size_t& total, std::unordered_map<std::string, size_t>& table, const std::string& address, size_t was,
                size_t now) {
    total = total - was + now;
    size_t& of_address = table[address];
    of_address = of_address - was + now;
    if (of_address == 0) table.erase(address);
}

// Wakes the watch thread, which refuses the requests that gave way.
void wake_watch(HttpServer::Shared& sh) {
    uint64_t one = 1;
    (void)!::write(sh.watch_fd, &one, sizeof one);
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

HeldConnection::HeldConnection(HttpServer::Shared& shared, int socket, std::string peer, const HttpServerLimits& lim)
    : sh(shared), sock(socket), peer_ip(std::move(peer)), limits(lim),
      reader(upgrade_path_of(shared), body_limit_of(shared, lim), [this](uint64_t bytes) { return take_room(bytes); }) {
    end = accepted_at + std::chrono::milliseconds(limits.request_deadline_ms);
    idle_end = accepted_at + std::chrono::milliseconds(HttpServer::kRecvTimeoutMs);
}

HeldConnection::~HeldConnection() {
    // What it held is given back before the socket closes: a client that connects again the
    // moment it sees the close finds its place and its room free.
    if (in_share || place != Place::none || room.load() != 0) {
        std::lock_guard<std::mutex> lock(sh.conn_mu);
        if (in_share) leave_share_locked();
        leave_room_locked();
        set_room_locked(0);
        if (place == Place::waiting_room) --sh.parked;
        else if (place == Place::refused) --sh.refusing;
    }
    if (sock >= 0) ::close(sock);
}

bool HeldConnection::read_available() {
    char chunk[kReadChunk];
    while (reader.status() == HttpRequestReader::Status::more) {
        ssize_t n = ::recv(sock, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            reader.add(std::string_view(chunk, static_cast<size_t>(n)));
            received += static_cast<size_t>(n);
            idle_end = Clock::now() + std::chrono::milliseconds(HttpServer::kRecvTimeoutMs);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && would_block();
    }
    return true;
}

void HeldConnection::join_share() {
    std::lock_guard<std::mutex> lock(sh.conn_mu);
    if (in_share) return;
    ++sh.by_address[peer_ip];
    in_share = true;
}

void HeldConnection::leave_share() {
    if (!in_share) return;
    std::lock_guard<std::mutex> lock(sh.conn_mu);
    leave_share_locked();
}

void HeldConnection::leave_share_locked() {
    auto it = sh.by_address.find(peer_ip);
    if (it != sh.by_address.end() && --it->second == 0) sh.by_address.erase(it);
    in_share = false;
}

void HeldConnection::join_room_locked() {
    if (in_room) return;
    ++sh.in_room[peer_ip];
    in_room = true;
    if (room.load() > 0) sh.room_holders_waiting.insert(this);
}

void HeldConnection::leave_room_locked() {
    if (!in_room) return;
    auto it = sh.in_room.find(peer_ip);
    if (it != sh.in_room.end() && --it->second == 0) sh.in_room.erase(it);
    in_room = false;
    sh.room_holders_waiting.erase(this);
}

namespace {

// With conn_mu held: once connections hold an eighth of the memory budget, a large block goes
// back to the system as soon as it is freed, until they hold a sixteenth again. Large answers that
// threads build and free one after another are kept otherwise (the heap's speed), but with many
// threads each thread's heap would keep a few of them beside what the budget counts.
void follow_room_with_heap_locked(HttpServer::Shared& sh, const HttpServerLimits& limits) {
    const bool holds_much = sh.room >= limits.room_bytes / 8;
    if (holds_much == sh.heap_holds_little || (!holds_much && sh.room >= limits.room_bytes / 16)) return;
    sh.heap_holds_little = holds_much;
    keep_large_blocks(!holds_much);
}

}  // namespace

bool HeldConnection::room_for_answer() const {
    const std::string& method = reader.request().method;
    return method == "GET" || method == "HEAD";
}

void HeldConnection::set_room_locked(size_t bytes) {
    const size_t was = room.load();
    if (bytes == was) return;
    move_count(sh.room, sh.room_by_address, peer_ip, was, bytes);
    // A GET's room counts as an answer's from its head on (a long head's room did not). Only its
    // own thread gives it room (and reads its head); another takes it away (`make_way_locked`).
    const size_t for_answer = bytes > 0 && room_for_answer() ? bytes : 0;
    move_count(sh.answer_room, sh.answer_room_by_address, peer_ip, answer_part, for_answer);
    answer_part = for_answer;
    follow_room_with_heap_locked(sh, limits);
    room = bytes;
    if (bytes > room_peak) room_peak = bytes;
    if (in_room && bytes > 0) sh.room_holders_waiting.insert(this);
    else sh.room_holders_waiting.erase(this);
}

bool HeldConnection::room_fits_shares_locked(uint64_t bytes) const {
    if (room_of_address_locked(sh, peer_ip) + bytes > room_share(limits)) return false;
    return !room_for_answer() || (sh.answer_room + bytes <= answer_room_limit(limits) &&
                                  held_by(sh.answer_room_by_address, peer_ip) + bytes <= answer_share(limits));
}

bool HeldConnection::room_fits_budget_locked(uint64_t bytes) const { return sh.room + bytes <= limits.room_bytes; }

bool HeldConnection::make_way_locked(uint64_t bytes) {
    const size_t own = room_of_address_locked(sh, peer_ip);
    if (own + bytes > room_share(limits)) return false;
    // What each address that gives way holds once its chosen connections have given theirs.
    std::unordered_map<std::string, size_t> left;
    std::vector<HeldConnection*> chosen;
    size_t freed = 0;
    const auto now = Clock::now();
    while (sh.room - freed + bytes > limits.room_bytes) {
        HeldConnection* slowest = nullptr;
        size_t most = 0;
        double slowest_rate = 0;
        for (HeldConnection* c : sh.room_holders_waiting) {
            if (c->giving_way || c->peer_ip == peer_ip || c->phase != Phase::reading ||
                std::find(chosen.begin(), chosen.end(), c) != chosen.end())
                continue;
            const auto found = left.find(c->peer_ip);
            const size_t held = found != left.end() ? found->second : room_of_address_locked(sh, c->peer_ip);
            if (held <= own + bytes) continue;  // it would hold no more than this address then
            const double rate = c->progress_rate(now);
            if (slowest == nullptr || held > most || (held == most && rate < slowest_rate)) {
                slowest = c;
                most = held;
                slowest_rate = rate;
            }
        }
        if (slowest == nullptr) return false;
        chosen.push_back(slowest);
        left[slowest->peer_ip] = most - slowest->room.load();
        freed += slowest->room.load();
    }
    for (HeldConnection* c : chosen) {
        c->giving_way = true;
        c->set_room_locked(0);
    }
    if (!chosen.empty()) sh.way_asked = true;
    return true;
}

std::optional<HttpResponse> HeldConnection::resize_room(uint64_t bytes, const std::string& what, bool more) {
    std::optional<HttpResponse> refusal;
    bool made_way = false;
    {
        std::lock_guard<std::mutex> lock(sh.conn_mu);
        const size_t had = room.load();
        if (more) bytes += had;
        if (bytes > had) {
            const bool answer = room_for_answer();
            const size_t share = answer ? answer_share(limits) : room_share(limits);
            const bool asked = sh.way_asked.load();
            if (bytes > share)
                refusal = too_large_for_room(bytes, share, answer, what);
            else if (!room_fits_shares_locked(bytes - had) ||
                     (!room_fits_budget_locked(bytes - had) && !make_way_locked(bytes - had)))
                refusal = busy_with_large_requests();
            made_way = !asked && sh.way_asked.load();
        }
        if (!refusal) set_room_locked(static_cast<size_t>(bytes));
    }
    if (made_way) wake_watch(sh);
    return refusal;
}

std::optional<HttpResponse> HeldConnection::take_room(uint64_t bytes) { return resize_room(bytes, "", true); }

std::optional<HttpResponse> HeldConnection::hold_handler_room(uint64_t bytes, const std::string& what) {
    std::optional<HttpResponse> refusal = resize_room(room.load() - handler_room + bytes, what);
    if (!refusal) handler_room = bytes;
    return refusal;
}

std::optional<HttpResponse> HeldConnection::hold_room_for_answer(uint64_t bytes) {
    handler_room = 0;
    const size_t need = bytes > HttpServer::kUncountedBytes ? bytes : 0;
    if (need == 0 && room.load() == 0) return std::nullopt;  // most answers: nothing to take or give back
    std::optional<HttpResponse> refusal = resize_room(need, "the answer");
    if (refusal) resize_room(0, "");
    return refusal;
}

void HeldConnection::release_body() { std::string().swap(reader.request().body); }

double HeldConnection::progress_rate(Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - accepted_at).count();
    return static_cast<double>(received + sent) / std::max(seconds, 1.0);
}

bool HeldConnection::send_available() {
    const bool held_place = in_share;
    leave_share();
    while (!sent_all()) {
        // What is left of the head, then of the body, in one call.
        const size_t done = sent, head = answer_head.size();
        iovec parts[2];
        int count = 0;
        if (done < head) parts[count++] = {answer_head.data() + done, head - done};
        const size_t body_done = done < head ? 0 : done - head;
        if (body_done < answer_body.size())
            parts[count++] = {answer_body.data() + body_done, answer_body.size() - body_done};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(sock, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block()) break;
        return false;
    }
    if (held_place && !sent_all()) join_share();
    return true;
}

// Closing a socket that still holds unread request bytes resets the connection, and the client
// may then never see the answer. When the whole request has been read and nothing more has come,
// the client (told "Connection: close") sends nothing further, and the socket may close at once
// rather than after waiting for the client's own close; so may it when the client has closed its
// side with nothing left unread (a quick client that already took the whole answer).
bool HeldConnection::may_close_at_once() const {
    if (!reader.read_exactly()) return false;
    char c;
    const ssize_t n = ::recv(sock, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && would_block());
}

void HeldConnection::begin_closing() {
    if (room.load() > 0) {
        std::lock_guard<std::mutex> lock(sh.conn_mu);
        set_room_locked(0);
    }
    ::shutdown(sock, SHUT_WR);
    phase = Phase::closing;
    end = Clock::now() + std::chrono::milliseconds(kLingerMs);
    drained = 0;
    std::string().swap(answer_head);
    std::string().swap(answer_body);
}

void HeldConnection::answer_with(std::string head, std::string body) {
    answer_head = std::move(head);
    answer_body = std::move(body);
    sent = 0;
    phase = Phase::sending;
    end = Clock::now() + std::chrono::milliseconds(limits.send_deadline_ms);
}

namespace {

// Sends `refusal` (a whole answer) without waiting, then ends the sending side. The request is
// not served: what it holds of its body is given back, and it waits only for the client's close.
void refuse_with(HeldConnection& conn, const std::string& refusal) {
    conn.leave_share();
    conn.release_body();
    (void)::send(conn.sock, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    conn.begin_closing();
}

std::string seconds_text(int ms) { return std::to_string((ms + 999) / 1000) + " s"; }

}  // namespace

void refuse_busy(HeldConnection& conn) {
    // A cap of connections, not a fault: a page sends the request again after that second.
    static const std::string busy = serialize_response(HttpResponse{
        503, "text/plain", "Service Unavailable", {{"Retry-After", "1"}, {"Access-Control-Expose-Headers", "Retry-After"}}});
    refuse_with(conn, busy);
}

void refuse_late(HeldConnection& conn) {
    const std::string why = Clock::now() >= conn.end
        ? "the request did not arrive whole within " + seconds_text(conn.limits.request_deadline_ms)
        : "nothing more of the request came for " + seconds_text(HttpServer::kRecvTimeoutMs);
    refuse_with(conn, serialize_response(error_response(408, why)));
}

void push_ready(HttpServer::Shared& sh, std::unique_ptr<HeldConnection> conn) {
    sh.ready.push_back(std::move(conn));
    uint64_t one = 1;
    (void)!::write(sh.ready_fd, &one, sizeof one);
}

namespace {

// A connection the waiting room has no place for, finished without waiting: an unread request
// gets the 503 answer (none once the server stops), an answer goes as far as the client takes it
// now, and the connection closes. Waiting for the client here would hold the calling thread, one
// of the few that serve every client.
void give_up(HeldConnection& conn) {
    switch (conn.phase) {
        case HeldConnection::Phase::reading:
            if (!conn.sh.stopping.load()) refuse_busy(conn);
            return;
        case HeldConnection::Phase::sending: (void)conn.send_available(); return;
        case HeldConnection::Phase::closing: return;
    }
}

// With conn_mu held: whether a connection may take the place of another address's in a full
// room, that is, whether some address holds more of the room's connections than this
// connection's address does.
bool may_displace_locked(const HttpServer::Shared& sh, const HeldConnection& conn) {
    if (sh.parked >= conn.limits.max_waiting + kMaxDisplacing) return false;
    auto own = sh.in_room.find(conn.peer_ip);
    const size_t held = own == sh.in_room.end() ? 0 : own->second;
    return std::any_of(sh.in_room.begin(), sh.in_room.end(), [&](const auto& a) { return a.second > held; });
}

}  // namespace

void park(std::unique_ptr<HeldConnection> conn) {
    HttpServer::Shared& sh = conn->sh;
    {
        std::lock_guard<std::mutex> lock(sh.conn_mu);
        const bool room = conn->counted ? sh.parked < conn->limits.max_waiting || may_displace_locked(sh, *conn)
                                        : sh.refusing < kMaxRefusing;
        if (sh.room_open && room) {
            conn->place = conn->counted ? HeldConnection::Place::waiting_room : HeldConnection::Place::refused;
            ++(conn->counted ? sh.parked : sh.refusing);
            if (conn->counted) conn->join_room_locked();
            sh.handed.push_back(std::move(conn));
            uint64_t one = 1;
            (void)!::write(sh.watch_fd, &one, sizeof one);
            return;
        }
    }
    // A refused connection is closed at once.
    if (conn->counted) give_up(*conn);
}

}  // namespace ks
