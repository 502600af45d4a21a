#include "common/net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/json_string.h"
#include "common/base/kept_heap.h"
#include "common/base/utf8_text.h"
#include "common/net/http_request_reader.h"
#include "common/net/http_server_internal.h"
#include "common/net/http_waiting_room.h"
#include "common/net/tcp_listener.h"

namespace ks {

namespace {

constexpr const char* kSpace = " \t\n\v\f\r";
constexpr int kBackoffFirstMs = 50;
constexpr int kBackoffMaxMs = 1000;
constexpr int kAcceptBurst = 64;
constexpr int kStallMs = 2;
// A request that held this much room or more in the memory budget has its thread give back the
// heap it left free once it is answered.
constexpr size_t kGiveBackAfterBytes = 1 << 20;

// The server whose connection this thread serves, so that a handler calling stop() on its own
// server does not wait for itself.
thread_local const HttpServer::Shared* t_serving = nullptr;

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "OK";
    }
}

// The answer's status line and headers, with the blank line that ends them: its body follows.
std::string serialize_head(const HttpResponse& r, bool cors) {
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    out += "Content-Type: " + r.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    out += "Cache-Control: no-cache, no-store\r\n";
    if (cors) {
        out += "Access-Control-Allow-Origin: *\r\n";
        out += "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n";
        out += "Access-Control-Allow-Headers: Content-Type, If-Match\r\n";
    }
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    return out;
}

HttpResponse text_response(int status, std::string body) {
    return HttpResponse{status, "text/plain", std::move(body), {}};
}

// Host part of "host[:port]" or "[v6]:port", lower-cased, without one trailing dot; brackets of
// an IPv6 literal are removed. Empty when unusable.
std::string host_of_authority(const std::string& authority) {
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return "";
        std::string rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return "";
        host = authority.substr(1, close - 1);
    } else {
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos && authority.find(':', colon + 1) != std::string::npos) return "";
    }
    if (host.find_first_of("@/ \t") != std::string::npos) return "";
    if (!host.empty() && host.back() == '.') host.pop_back();
    return lower_ascii(host);
}

bool local_ipv4(uint32_t a) {
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) ||
           (a >> 16) == (192u << 8 | 168) || (a >> 16) == (169u << 8 | 254);
}

bool local_host(const std::string& host) {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return local_ipv4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        const uint8_t* b = v6.s6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
        if ((b[0] & 0xfe) == 0xfc) return true;                  // unique-local fc00::/7
        if (IN6_IS_ADDR_V4MAPPED(&v6))
            return local_ipv4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
        return false;
    }
    if (host.find(':') != std::string::npos) return false;
    if (host.find('.') == std::string::npos) return true;  // single-label name
    for (const char* suffix : {".local", ".lan", ".home.arpa"}) {
        size_t n = std::strlen(suffix);
        if (host.size() > n && host.compare(host.size() - n, n, suffix) == 0) return true;
    }
    return false;
}

}  // namespace

std::string trim(const std::string& text) {
    size_t b = text.find_first_not_of(std::string_view(kSpace, 6));
    if (b == std::string::npos) return "";
    size_t e = text.find_last_not_of(std::string_view(kSpace, 6));
    return text.substr(b, e - b + 1);
}

std::string serialize_response(const HttpResponse& response) { return serialize_head(response, true) + response.body; }

std::optional<HttpResponse> take_request_room(const HttpRequest& req, uint64_t bytes, const std::string& what) {
    if (!req.take_room) return std::nullopt;
    return req.take_room(bytes, what);
}

HttpResponse error_response(int status, const std::string& text) {
    std::string body = "{\"error\":";
    append_json_string(body, text);
    body += '}';
    return HttpResponse{status, "application/json", std::move(body), {}};
}

HttpResponse busy_response(const std::string& text) {
    HttpResponse answer = error_response(503, text);
    answer.headers["Retry-After"] = "1";
    answer.headers["Access-Control-Expose-Headers"] = "Retry-After";
    return answer;
}

bool origin_allowed(const std::string& origin, const std::string& host_header) {
    size_t scheme = origin.find("://");
    if (scheme == std::string::npos || scheme == 0) return false;
    std::string authority = origin.substr(scheme + 3);
    if (authority.find('/') != std::string::npos) return false;
    std::string host = host_of_authority(authority);
    if (host.empty()) return false;
    if (host == host_of_authority(host_header)) return true;
    return local_host(host);
}

namespace {

bool has_handlers(const PathRoutes& r) {
    if (r.any_method) return true;
    for (const auto& [method, handler] : r.by_method)
        if (handler) return true;
    return false;
}

// The handler for the request: the path's handler for its method, else the path's handler for
// any method, else (for a path without handlers) the "*" fallback. A known path that has handlers
// for other methods only gives a 405 answer in `refusal` instead.
HttpHandler choose_handler(HttpServer::Shared& sh, const HttpRequest& req, std::optional<HttpResponse>& refusal) {
    std::lock_guard<std::mutex> lock(sh.routes_mu);
    auto it = sh.routes.find(req.path);
    if (it == sh.routes.end() || !has_handlers(it->second)) it = sh.routes.find("*");
    if (it == sh.routes.end()) return nullptr;
    const PathRoutes& r = it->second;
    auto m = r.by_method.find(req.method);
    if (m != r.by_method.end() && m->second) return m->second;
    if (r.any_method) return r.any_method;
    std::string allow;
    for (const auto& [method, handler] : r.by_method)
        if (handler) allow += (allow.empty() ? "" : ", ") + method;
    refusal = HttpResponse{405, "text/plain", "method not allowed", {{"Allow", allow}}};
    return nullptr;
}

// How long ago the last bytes of the connection arrived, as the system counts it (also while this
// process did not run); 0 when it cannot tell.
int64_t data_age_ms(int sock) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
        return 0;
    return info.tcpi_last_data_recv;
}

// Sends the answer: what the client takes at once goes now, the rest (and the wait for the
// client's close) from the waiting room. The request is done with: its body is not kept meanwhile.
// The answer's body goes out as the handler made it, after its head: no copy of it is made. A
// large answer holds room in the memory budget until it has gone out; one that finds none is not
// sent, and the client is told why (in its place, before any of it goes). Returns the most room
// the request and its answer held.
size_t answer(std::unique_ptr<HeldConnection> conn, HttpResponse r, bool cors = true) {
    conn->release_body();
    std::string head = serialize_head(r, cors);
    if (std::optional<HttpResponse> refusal = conn->hold_room_for_answer(head.size() + r.body.size())) {
        r = std::move(*refusal);
        head = serialize_head(r, cors);
    }
    const size_t held = conn->room_peak;
    conn->answer_with(std::move(head), std::move(r.body));
    if (!conn->send_available()) return held;
    if (conn->sent_all()) {
        if (conn->may_close_at_once()) return held;
        conn->begin_closing();
    }
    park(std::move(conn));
    return held;
}

// Hands the connection to the path's upgrade handler, which keeps it when it returns true.
void upgrade(HttpServer::Shared& sh, std::unique_ptr<HeldConnection> conn, const HttpRequest& req) {
    HttpUpgradeHandler handler;
    {
        std::lock_guard<std::mutex> lock(sh.routes_mu);
        auto it = sh.upgrade_routes.find(req.path);
        if (it != sh.upgrade_routes.end()) handler = it->second;
    }
    // The handler gets a blocking socket whose reads end after the server's read time-out.
    timeval tv{HttpServer::kRecvTimeoutMs / 1000, (HttpServer::kRecvTimeoutMs % 1000) * 1000};
    ::setsockopt(conn->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool taken = false;
    try {
        taken = handler && handler(req, conn->sock);
    } catch (...) {
        taken = false;
    }
    if (taken) conn->sock = -1;  // the handler's now
    else answer(std::move(conn), text_response(400, "upgrade rejected"));
}

// A whole request, from its checks to its answer (or the hand-over to an upgrade handler).
// Returns the most room in the memory budget the request and its answer held.
size_t serve_request(HttpServer::Shared& sh, std::unique_ptr<HeldConnection> conn) {
    HttpRequestReader& reader = conn->reader;
    if (reader.head_refused()) return answer(std::move(conn), *reader.refusal());
    HttpRequest& req = reader.request();
    req.peer_ip = conn->peer_ip;

    auto origin = req.headers.find("origin");
    if (origin != req.headers.end()) {
        auto host = req.headers.find("host");
        if (!origin_allowed(origin->second, host == req.headers.end() ? std::string() : host->second))
            return answer(std::move(conn), text_response(403, "origin not allowed"), false);
    }
    if (reader.upgrade()) {
        upgrade(sh, std::move(conn), req);
        return 0;
    }
    if (reader.refusal()) return answer(std::move(conn), *reader.refusal());
    if (req.method == "OPTIONS") return answer(std::move(conn), text_response(204, ""));
    std::optional<HttpResponse> refusal;
    HttpHandler handler = choose_handler(sh, req, refusal);
    if (refusal) return answer(std::move(conn), *refusal);
    if (!handler) return answer(std::move(conn), text_response(404, "not found"));
    req.waited_ms = data_age_ms(conn->sock);
    req.take_room = [held = conn.get()](uint64_t bytes, const std::string& what) {
        return held->hold_handler_room(bytes, what);
    };
    HttpResponse response;
    try {
        response = handler(req);
    } catch (const std::exception& e) {
        response = text_response(500, std::string("internal error: ") + e.what());
    } catch (...) {
        response = text_response(500, "internal error");
    }
    handler = nullptr;
    req.take_room = nullptr;
    return answer(std::move(conn), std::move(response));
}

// With conn_mu held: a worker leaves the waiting ones to take a connection. The watch thread
// starts watching when none waits any more.
void leave_waiting(HttpServer::Shared& sh) {
    --sh.waiting;
    ++sh.accepted;
    if (sh.waiting == 0 && !sh.watching) {
        sh.watching = true;
        uint64_t one = 1;
        (void)!::write(sh.watch_fd, &one, sizeof one);
    }
}

// A connection just accepted.
struct Accepted {
    int sock = -1;
    std::string peer_ip;
};

// Accepts one connection that is ready on the listening socket. Nothing when none is (another
// thread took it) or on error; errors other than that are reported and set `failed`.
std::optional<Accepted> accept_ready(HttpServer::Shared& sh, bool& failed) {
    failed = false;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int sock;
    do {
        sock = ::accept4(sh.listen_sock, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    } while (sock < 0 && errno == EINTR);
    if (sock < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && !sh.stopping.load()) {
            std::fprintf(stderr, "http_server accept: %s\n", std::system_category().message(errno).c_str());
            failed = true;
        }
        return std::nullopt;
    }
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    return Accepted{sock, std::string(ip)};
}

// What a worker takes: a connection, and whether it already holds a slot for its request.
struct Taken {
    std::unique_ptr<HeldConnection> conn;
    bool slot = false;
};

// A new connection counts in its address's share and, when one is free, takes a slot at once
// (most requests are whole when they are accepted). One beyond its address's share is refused.
Taken admit(HttpServer::Shared& sh, Accepted accepted) {
    Taken taken;
    {
        std::lock_guard<std::mutex> lock(sh.conn_mu);
        taken.conn = std::make_unique<HeldConnection>(sh, accepted.sock, std::move(accepted.peer_ip), sh.limits);
        HeldConnection& conn = *taken.conn;
        auto it = sh.by_address.find(conn.peer_ip);
        if ((it == sh.by_address.end() ? 0 : it->second) < conn.limits.max_per_address) {
            ++sh.by_address[conn.peer_ip];
            conn.counted = true;
            conn.in_share = true;
            leave_waiting(sh);
            taken.slot = sh.active < conn.limits.max_connections;
            if (taken.slot) ++sh.active;
        }
    }
    if (!taken.conn->counted) {
        refuse_busy(*taken.conn);
        park(std::move(taken.conn));
    }
    return taken;
}

// A whole request the waiting room has read, oldest first.
std::unique_ptr<HeldConnection> take_ready(HttpServer::Shared& sh) {
    std::lock_guard<std::mutex> lock(sh.conn_mu);
    if (sh.ready.empty()) return nullptr;
    std::unique_ptr<HeldConnection> conn = std::move(sh.ready.front());
    sh.ready.pop_front();
    uint64_t one;
    (void)!::read(sh.ready_fd, &one, sizeof one);
    conn->place = HeldConnection::Place::none;
    --sh.parked;
    leave_waiting(sh);
    return conn;
}

// Errors such as a full descriptor table repeat at once; they are given time to clear.
int next_backoff(int backoff_ms) {
    return backoff_ms == 0 ? kBackoffFirstMs : std::min(backoff_ms * 2, kBackoffMaxMs);
}

// A worker that has had nothing to do for its idle time gives back what the answers it served
// left free in the heap, and leaves the pool when another worker waits too, so that what a burst
// took is given back once it is over. Its thread goes to the retired ones, which the watch thread
// (woken once the worker is done) or stop joins. True when it left.
bool rest(HttpServer::Shared& sh, bool& served) {
    bool leave;
    {
        std::lock_guard<std::mutex> lock(sh.conn_mu);
        leave = !sh.stopping.load() && sh.waiting >= 2;
        if (leave) --sh.waiting;
    }
    if (served || leave) give_back_kept_heap();
    served = false;
    if (!leave) return false;
    {
        std::lock_guard<std::mutex> lock(sh.conn_mu);
        auto self = std::find_if(sh.workers.begin(), sh.workers.end(),
                                 [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
        if (self == sh.workers.end()) return true;  // stop() took it, to join
        sh.retired.push_back(std::move(*self));
        sh.workers.erase(self);
    }
    uint64_t one = 1;
    (void)!::write(sh.watch_fd, &one, sizeof one);
    return true;
}

// Joins the workers that have left the pool.
void join_retired(HttpServer::Shared& sh) {
    std::vector<std::thread> retired;
    {
        std::lock_guard<std::mutex> lock(sh.conn_mu);
        retired.swap(sh.retired);
    }
    for (std::thread& t : retired) t.join();
}

// What a worker waits on: the listening socket and the ready queue, shared with the other workers
// so that a new connection or request wakes only one of them, and the stop event. Made by the
// thread that starts the worker, so that a worker that cannot wait is never started.
class WorkerWait {
public:
    explicit WorkerWait(const HttpServer::Shared& sh)
        : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
          wake_(sh.wake_fd),
          idle_ms_(sh.limits.idle_thread_ms > 0 ? sh.limits.idle_thread_ms : -1) {
        if (epoll_ < 0) return;
        for (int fd : {sh.listen_sock, sh.ready_fd, sh.wake_fd}) {
            epoll_event ev{fd == sh.wake_fd ? EPOLLIN : EPOLLIN | EPOLLEXCLUSIVE, {}};
            ev.data.fd = fd;
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                ::close(epoll_);
                epoll_ = -1;
                return;
            }
        }
    }
    WorkerWait(WorkerWait&& other) noexcept
        : epoll_(std::exchange(other.epoll_, -1)), wake_(other.wake_), idle_ms_(other.idle_ms_) {}
    ~WorkerWait() {
        if (epoll_ >= 0) ::close(epoll_);
    }
    WorkerWait(const WorkerWait&) = delete;
    WorkerWait& operator=(const WorkerWait&) = delete;
    WorkerWait& operator=(WorkerWait&&) = delete;

    bool usable() const { return epoll_ >= 0; }

    // The next request the waiting room made whole, or else the next new connection within its
    // address's share (one beyond it is refused here); nothing once the server stops, or when
    // nothing came for the idle time (`idle` says so).
    Taken next(HttpServer::Shared& sh, bool& idle) {
        int backoff_ms = 0;
        for (;;) {
            epoll_event events[3];
            int n = ::epoll_wait(epoll_, events, 3, idle_ms_);
            if (sh.stopping.load()) return {};
            idle = n == 0;
            if (idle) return {};
            if (n < 0) continue;
            if (std::unique_ptr<HeldConnection> ready = take_ready(sh)) return {std::move(ready), false};
            bool failed = false;
            if (std::optional<Accepted> accepted = accept_ready(sh, failed)) {
                backoff_ms = 0;
                Taken taken = admit(sh, std::move(*accepted));
                if (taken.conn) return taken;
            } else if (failed) {
                backoff_ms = next_backoff(backoff_ms);
                wait_ready(wake_, POLLIN, backoff_ms, -1);  // stop() ends the pause
            }
        }
    }

private:
    int epoll_;
    int wake_;
    int idle_ms_;
};

// Takes a slot for a whole request. False when none is free (all are busy, or the cap was
// lowered since the worker started).
bool take_slot(HttpServer::Shared& sh, const HeldConnection& conn) {
    std::lock_guard<std::mutex> lock(sh.conn_mu);
    if (sh.active >= conn.limits.max_connections) return false;
    ++sh.active;
    return true;
}

void give_slot_back(HttpServer::Shared& sh) {
    std::lock_guard<std::mutex> lock(sh.conn_mu);
    --sh.active;
    sh.conn_cv.notify_all();
}

// A connection a worker took: a new one is read as far as it has arrived, and waits in the waiting
// room when that is not the whole request; a whole request is served here and now. Returns whether
// the worker still holds a slot, to give back.
bool handle(HttpServer::Shared& sh, Taken taken) {
    std::unique_ptr<HeldConnection> conn = std::move(taken.conn);
    if (conn->reader.status() == HttpRequestReader::Status::more) {
        if (!conn->read_available()) return taken.slot;  // the client left
        if (conn->reader.status() == HttpRequestReader::Status::more) {
            if (taken.slot) give_slot_back(sh);
            park(std::move(conn));
            return false;
        }
    }
    if (!taken.slot && !take_slot(sh, *conn)) {
        refuse_busy(*conn);
        park(std::move(conn));
        return false;
    }
    t_serving = &sh;
    size_t held = 0;
    try {
        held = serve_request(sh, std::move(conn));
    } catch (...) {
        // Out of memory while parsing or answering: only this connection is lost.
    }
    t_serving = nullptr;
    // What the request's handler held (a document parsed, copies of it) is free now: the heap gives
    // it back at once, so that what it kept of many large requests on many threads never adds up.
    if (held >= kGiveBackAfterBytes) give_back_kept_heap();
    return true;
}

// A pool worker: takes connections and requests and serves them until the server stops, or until
// it leaves the pool after its idle time (`rest`).
void worker_loop(std::shared_ptr<HttpServer::Shared> sh, uint64_t run, WorkerWait wait) {
    bool served = false;  // since the heap was last given back
    for (;;) {
        bool idle = false;
        Taken taken = wait.next(*sh, idle);
        if (idle) {
            if (rest(*sh, served)) return;
            continue;
        }
        if (!taken.conn) {
            std::lock_guard<std::mutex> lock(sh->conn_mu);
            --sh->waiting;
            return;
        }
        const bool slot = handle(*sh, std::move(taken));
        served = true;
        std::lock_guard<std::mutex> lock(sh->conn_mu);
        if (slot) {
            --sh->active;
            sh->conn_cv.notify_all();
        }
        if (sh->stopping.load() || sh->run != run) return;
        ++sh->waiting;
    }
}

// Starts a worker, counted as waiting; with conn_mu held. False (reason on stderr) on failure:
// connections then wait in the listening queue until a worker is free.
bool start_worker(const std::shared_ptr<HttpServer::Shared>& sh) {
    WorkerWait wait(*sh);
    if (!wait.usable()) {
        std::fprintf(stderr, "http_server: no thread for further connections: %s\n",
                     std::system_category().message(errno).c_str());
        return false;
    }
    try {
        sh->workers.emplace_back(worker_loop, sh, sh->run, std::move(wait));
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "http_server: no thread for further connections: %s\n", e.what());
        return false;
    }
    ++sh->waiting;
    return true;
}

// Connections waiting in the listening queue (for a listening socket the kernel reports the
// queue's length in place of the unacknowledged count); when that cannot be read, 1 if any waits.
size_t connections_queued(int listen_sock) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(listen_sock, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && len >= sizeof info) return info.tcpi_unacked;
    return wait_ready(listen_sock, POLLIN, 0, -1) ? 1 : 0;
}

// The watch thread's pace check, due every stall period while every worker is busy.
struct PaceCheck {
    bool due = false;
    Clock::time_point at{};
    uint64_t seen = 0;  // workers' accepted count at the last check
    int backoff_ms = 0;

    // With conn_mu held: starts checking once no worker waits, stops once one does.
    void follow(HttpServer::Shared& sh) {
        if (sh.waiting > 0) {
            sh.watching = false;
            due = false;
        } else if (!due) {
            sh.watching = true;
            due = true;
            at = Clock::now() + std::chrono::milliseconds(kStallMs);
            seen = sh.accepted;
        }
    }

    void pause_after_failure(Clock::time_point now) {
        backoff_ms = next_backoff(backoff_ms);
        at = now + std::chrono::milliseconds(backoff_ms);
    }
};

// One pace check, with conn_mu held. Behind: more connections and whole requests wait than the
// busy workers took in the last period, so at this pace the newest would wait longer than a
// period (none taken at all: a stall). Then one more worker starts, or, with the connection cap
// reached, what waits goes to `refused` (whole requests first, they waited longest); the lock
// keeps the slots busy meanwhile.
void check_pace(const std::shared_ptr<HttpServer::Shared>& shared, PaceCheck& pace, Clock::time_point now,
                std::vector<std::unique_ptr<HeldConnection>>& refused) {
    HttpServer::Shared& sh = *shared;
    pace.at = now + std::chrono::milliseconds(kStallMs);
    const size_t queued = connections_queued(sh.listen_sock) + sh.ready.size();
    const bool behind = sh.waiting == 0 && queued > sh.accepted - pace.seen;
    pace.seen = sh.accepted;
    if (!behind) return;
    if (sh.workers.size() < sh.limits.max_connections) {
        if (start_worker(shared)) pace.backoff_ms = 0;
        else pace.pause_after_failure(now);
        return;
    }
    for (int burst = 0; burst < kAcceptBurst && sh.active >= sh.limits.max_connections; ++burst) {
        if (!sh.ready.empty()) {
            refused.push_back(std::move(sh.ready.front()));
            sh.ready.pop_front();
            uint64_t one;
            (void)!::read(sh.ready_fd, &one, sizeof one);
            refused.back()->join_room_locked();  // back to the room, for its refusal's close
            continue;
        }
        bool failed = false;
        std::optional<Accepted> accepted = accept_ready(sh, failed);
        if (failed) pace.pause_after_failure(now);
        if (!accepted) return;
        pace.backoff_ms = 0;
        refused.push_back(std::make_unique<HeldConnection>(sh, accepted->sock, std::move(accepted->peer_ip), sh.limits));
    }
}

// The watch thread: runs the waiting room, and while every worker is busy checks once per stall
// period whether they keep up (`check_pace`).
void watch_loop(std::shared_ptr<HttpServer::Shared> shared, std::unique_ptr<WaitingRoom> room) {
    HttpServer::Shared& sh = *shared;
    PaceCheck pace;
    std::vector<std::unique_ptr<HeldConnection>> refused;
    while (!sh.stopping.load()) {
        {
            std::lock_guard<std::mutex> lock(sh.conn_mu);
            pace.follow(sh);
        }
        room->serve(pace.due ? ms_until(pace.at) : -1);
        if (sh.stopping.load()) break;
        join_retired(sh);
        const auto now = Clock::now();
        if (!pace.due || now < pace.at) continue;
        {
            std::lock_guard<std::mutex> lock(sh.conn_mu);
            check_pace(shared, pace, now, refused);
        }
        for (auto& conn : refused) {
            refuse_busy(*conn);
            if (conn->place == HeldConnection::Place::none) park(std::move(conn));  // new: among the refused
            else room->take(std::move(conn));  // a whole request: still counted in the room
        }
        refused.clear();
    }
    close_waiting(sh);
    room.reset();
}

// An event descriptor, created once and emptied for each run.
bool ready_event(int& fd, int flags = 0) {
    if (fd < 0) {
        fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | flags);
        return fd >= 0;
    }
    uint64_t drop;
    while (::read(fd, &drop, sizeof drop) > 0) {
    }
    return true;
}

}  // namespace

HttpServer::HttpServer() : shared_(std::make_shared<Shared>()) {}

HttpServer::~HttpServer() {
    stop();
    for (int fd : {shared_->wake_fd, shared_->watch_fd, shared_->ready_fd})
        if (fd >= 0) ::close(fd);
}

void HttpServer::route(const std::string& path, HttpHandler handler) {
    std::lock_guard<std::mutex> lock(shared_->routes_mu);
    shared_->routes[path].any_method = std::move(handler);
}

void HttpServer::route(const std::string& method, const std::string& path, HttpHandler handler) {
    std::lock_guard<std::mutex> lock(shared_->routes_mu);
    shared_->routes[path].by_method[method] = std::move(handler);
}

void HttpServer::route_upgrade(const std::string& path, HttpUpgradeHandler handler) {
    std::lock_guard<std::mutex> lock(shared_->routes_mu);
    shared_->upgrade_routes[path] = std::move(handler);
}

void HttpServer::allow_body(const std::string& method, const std::string& path, size_t max_bytes) {
    std::lock_guard<std::mutex> lock(shared_->routes_mu);
    shared_->body_limits[{method, path}] = max_bytes;
}

void HttpServer::set_limits(const HttpServerLimits& limits) {
    std::lock_guard<std::mutex> lock(shared_->conn_mu);
    shared_->limits = limits;
}

bool HttpServer::start(uint16_t port, const std::string& bind_ip) {
    if (running_.load()) return false;
    Shared& sh = *shared_;
    if (!ready_event(sh.wake_fd) || !ready_event(sh.watch_fd) || !ready_event(sh.ready_fd, EFD_SEMAPHORE)) return false;
    auto room = std::make_unique<WaitingRoom>(sh);
    if (!room->usable()) return false;
    int sock = open_tcp_listener(port, bind_ip, kListenBacklog, "http_server: ", false);
    if (sock < 0) {
        return false;
    }
    port_ = bound_port(sock, port);
    int defer_s = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s, sizeof defer_s);
    {
        std::lock_guard<std::mutex> lock(sh.conn_mu);
        sh.listen_sock = sock;
        sh.stopping = false;
        ++sh.run;
        sh.watching = false;
        sh.room_open = true;
        if (!start_worker(shared_)) {
            sh.listen_sock = -1;
            sh.room_open = false;
            ::close(sock);
            return false;
        }
    }
    running_ = true;
    try {
        watch_thread_ = std::thread(watch_loop, shared_, std::move(room));
    } catch (const std::system_error&) {
        stop();
        return false;
    }
    return true;
}

void HttpServer::stop() {
    if (!running_.exchange(false)) return;
    // Refuse new connections and wake every waiting thread; the listening socket is closed only
    // once no thread can use its number.
    shared_->stopping = true;
    ::shutdown(shared_->listen_sock, SHUT_RDWR);
    uint64_t one = 1;
    (void)!::write(shared_->wake_fd, &one, sizeof one);
    if (watch_thread_.joinable()) watch_thread_.join();
    close_waiting(*shared_);
    // A handler that stops its own server must not wait for itself.
    const bool from_worker = t_serving == shared_.get();
    const size_t self = from_worker ? 1 : 0;
    std::vector<std::thread> workers;
    {
        std::unique_lock<std::mutex> lock(shared_->conn_mu);
        shared_->conn_cv.wait(lock, [&] { return shared_->active <= self; });
        workers.swap(shared_->workers);
        for (std::thread& t : shared_->retired) workers.push_back(std::move(t));
        shared_->retired.clear();
    }
    for (std::thread& w : workers) {
        if (from_worker && w.get_id() == std::this_thread::get_id()) w.detach();  // ends after its handler
        else w.join();
    }
    // Connections still in the listening queue were never accepted: they are reset with it.
    std::lock_guard<std::mutex> lock(shared_->conn_mu);
    ::close(shared_->listen_sock);
    shared_->listen_sock = -1;
}

}  // namespace ks
