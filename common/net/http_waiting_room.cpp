#include "common/net/http_waiting_room.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace ks {

namespace {

constexpr int kEventBatch = 64;

// When the connection's phase ends.
Clock::time_point phase_end(const HeldConnection& conn) {
    return conn.phase == HeldConnection::Phase::reading ? std::min(conn.end, conn.idle_end) : conn.end;
}

uint32_t phase_events(const HeldConnection& conn) {
    return conn.phase == HeldConnection::Phase::sending ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
}

}  // namespace

WaitingRoom::WaitingRoom(HttpServer::Shared& sh) : sh_(sh), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) return;
    // The two events are told apart from connections by their data: the address of their number.
    for (int* fd : {&sh.wake_fd, &sh.watch_fd}) {
        epoll_event ev{EPOLLIN, {}};
        ev.data.ptr = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, *fd, &ev) != 0) {
            ::close(epoll_);
            epoll_ = -1;
            return;
        }
    }
}

WaitingRoom::~WaitingRoom() {
    held_.clear();
    if (epoll_ >= 0) ::close(epoll_);
}

void WaitingRoom::serve(int timeout_ms) {
    if (!ends_.empty()) {
        const int first = ms_until(ends_.begin()->first);
        timeout_ms = timeout_ms < 0 ? first : std::min(timeout_ms, first);
    }
    epoll_event events[kEventBatch];
    const int n = ::epoll_wait(epoll_, events, kEventBatch, timeout_ms);
    for (int i = 0; i < n; ++i) {
        void* what = events[i].data.ptr;
        if (what == &sh_.wake_fd) continue;  // the owner looks at the stop flag
        if (what == &sh_.watch_fd) {
            uint64_t count;
            (void)!::read(sh_.watch_fd, &count, sizeof count);
            take_handed();
            continue;
        }
        // A connection dropped by an earlier event of this batch is no longer held.
        auto* conn = static_cast<HeldConnection*>(what);
        if (held_.count(conn)) on_event(conn, events[i].events);
    }
    expire();
}

void WaitingRoom::take_handed() {
    std::vector<std::unique_ptr<HeldConnection>> handed;
    {
        std::lock_guard<std::mutex> lock(sh_.conn_mu);
        handed.swap(sh_.handed);
    }
    for (auto& conn : handed) take(std::move(conn));
    make_room();
    give_way();
}

// The requests still arriving whose room another request took (see
// `HeldConnection::make_way_locked`) are refused, so that the memory they held goes as their room
// did.
void WaitingRoom::give_way() {
    if (!sh_.way_asked.exchange(false)) return;
    std::vector<HeldConnection*> giving;
    {
        std::lock_guard<std::mutex> lock(sh_.conn_mu);
        for (const auto& [conn, entry] : held_)
            if (conn->giving_way) giving.push_back(conn);
    }
    for (HeldConnection* conn : giving) displace(conn);
}

// A connection taken in beyond the room's bound (see `park`) takes the place of one from the
// address that holds the most connections here: of those, one whose answer is not going out (a
// request still arriving, a close awaited) before an answer, which is cut only where the address
// holds nothing else here; the slowest first.
void WaitingRoom::make_room() {
    for (;;) {
        HeldConnection* slowest = nullptr;
        {
            std::lock_guard<std::mutex> lock(sh_.conn_mu);
            if (sh_.parked <= sh_.limits.max_waiting) return;
            const auto now = Clock::now();
            size_t most = 0;
            bool answering = false;
            double slowest_rate = 0;
            for (const auto& [conn, entry] : held_) {
                if (!conn->in_room) continue;
                const auto found = sh_.in_room.find(conn->peer_ip);
                const size_t held = found == sh_.in_room.end() ? 0 : found->second;
                const bool sending = conn->phase == HeldConnection::Phase::sending;
                const double rate = conn->progress_rate(now);
                if (slowest == nullptr || held > most ||
                    (held == most && (answering != sending ? answering : rate < slowest_rate))) {
                    slowest = conn;
                    most = held;
                    answering = sending;
                    slowest_rate = rate;
                }
            }
            if (slowest == nullptr) return;
        }
        displace(slowest);
    }
}

// Gives a connection's place to another. A request still arriving is refused (503) and leaves
// the room for the refused, whose close is waited for as any refusal's; an answer still going out
// is cut, and a close no longer awaited.
void WaitingRoom::displace(HeldConnection* conn) {
    if (conn->phase != HeldConnection::Phase::reading) {
        drop(conn);
        return;
    }
    refuse_arriving(conn, refuse_busy);
}

// Refuses a request still arriving with `refuse` and moves it among the refused, whose close is
// waited for (what the client still sends is read away, so that the refusal is not lost to a
// reset); past kMaxRefusing of those, it closes at once.
void WaitingRoom::refuse_arriving(HeldConnection* conn, void (*refuse)(HeldConnection&)) {
    bool linger;
    {
        std::lock_guard<std::mutex> lock(sh_.conn_mu);
        conn->giving_way = false;
        conn->leave_room_locked();
        --sh_.parked;
        linger = sh_.refusing < kMaxRefusing;
        conn->place = linger ? HeldConnection::Place::refused : HeldConnection::Place::none;
        if (linger) ++sh_.refusing;
    }
    refuse(*conn);
    if (linger) watch(conn, false);
    else drop(conn);
}

void WaitingRoom::take(std::unique_ptr<HeldConnection> conn) {
    HeldConnection* key = conn.get();
    const Clock::time_point until = phase_end(*conn);
    held_.emplace(key, Entry{std::move(conn), until});
    ends_.emplace(until, key);
    watch(key, true);
}

// Registers the connection for the events of its phase and keys it by the phase's end.
void WaitingRoom::watch(HeldConnection* conn, bool add) {
    epoll_event ev{phase_events(*conn), {}};
    ev.data.ptr = conn;
    if (::epoll_ctl(epoll_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, conn->sock, &ev) != 0) {
        drop(conn);
        return;
    }
    Entry& entry = held_.at(conn);
    const Clock::time_point until = phase_end(*conn);
    if (until != entry.until) {
        ends_.erase({entry.until, conn});
        ends_.emplace(until, conn);
        entry.until = until;
    }
}

void WaitingRoom::drop(HeldConnection* conn) {
    auto it = held_.find(conn);
    if (it == held_.end()) return;
    ends_.erase({it->second.until, conn});
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conn->sock, nullptr);
    held_.erase(it);  // closes it
}

void WaitingRoom::on_event(HeldConnection* conn, uint32_t) {
    switch (conn->phase) {
        case HeldConnection::Phase::reading: {
            if (!conn->read_available()) {
                drop(conn);
                return;
            }
            if (conn->reader.status() == HttpRequestReader::Status::more) {
                watch(conn, false);  // a new read time-out
                return;
            }
            // Whole: the pool answers it, unless its room was taken meanwhile. It stays counted in
            // the room until a worker takes it, but may no longer give way.
            bool gave_way;
            {
                std::lock_guard<std::mutex> lock(sh_.conn_mu);
                gave_way = conn->giving_way;
                if (!gave_way) conn->leave_room_locked();
            }
            if (gave_way) {
                displace(conn);
                return;
            }
            auto it = held_.find(conn);
            std::unique_ptr<HeldConnection> whole = std::move(it->second.conn);
            ends_.erase({it->second.until, conn});
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conn->sock, nullptr);
            held_.erase(it);
            std::lock_guard<std::mutex> lock(sh_.conn_mu);
            push_ready(sh_, std::move(whole));
            return;
        }
        case HeldConnection::Phase::sending:
            if (!conn->send_available()) drop(conn);
            else if (conn->sent_all()) on_sent(conn);
            return;
        case HeldConnection::Phase::closing: read_away(conn); return;
    }
}

void WaitingRoom::on_sent(HeldConnection* conn) {
    if (conn->may_close_at_once()) {
        drop(conn);
        return;
    }
    conn->begin_closing();
    watch(conn, false);
}

// What the client still sends after its answer is read away until it closes, the linger time
// ends or too much has come.
void WaitingRoom::read_away(HeldConnection* conn) {
    char scratch[4096];
    for (;;) {
        ssize_t n = ::recv(conn->sock, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            conn->drained += static_cast<size_t>(n);
            if (conn->drained >= kLingerBytes) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;
    }
    drop(conn);
}

// Connections whose phase has ended: a request begun but not arrived in time is told so (408),
// anything else (a connection that sent nothing, an answer not taken, a close awaited) is closed.
void WaitingRoom::expire() {
    const auto now = Clock::now();
    while (!ends_.empty() && ends_.begin()->first <= now) {
        HeldConnection* conn = ends_.begin()->second;
        if (conn->phase == HeldConnection::Phase::reading && conn->received.load() > 0)
            refuse_arriving(conn, refuse_late);  // its phase is now the close, which ends later
        else
            drop(conn);
    }
}

void close_waiting(HttpServer::Shared& sh) {
    std::vector<std::unique_ptr<HeldConnection>> handed;
    std::deque<std::unique_ptr<HeldConnection>> ready;
    {
        std::lock_guard<std::mutex> lock(sh.conn_mu);
        sh.room_open = false;
        handed.swap(sh.handed);
        ready.swap(sh.ready);
    }
}

}  // namespace ks
