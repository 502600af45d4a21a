#include "common/net/http_server.h"
#include "common/net/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/utf8_text.h"

namespace ks {

using Clock = std::chrono::steady_clock;

// The handlers of one path: one for any method, and one a method.
struct PathRoutes {
    HttpHandler any_method;
    std::map<std::string, HttpHandler> by_method;
};

// An accepted connection and what it is served with.
struct AcceptedConnection {
    int sock;
    std::string peer_ip;
    HttpServerLimits limits;
};

struct HttpServer::Shared {
    std::mutex routes_mu;
    std::map<std::string, PathRoutes> routes;
    std::map<std::string, HttpUpgradeHandler> upgrade_routes;

    // The pool's workers wait on the listening socket themselves and serve each connection they
    // accept to its end: no thread hands a connection to another. While every worker is busy the
    // watch thread checks every stall period: when more connections wait than the workers took in
    // that time, it starts one more worker, or, with the connection cap reached, answers 503. Quick
    // requests so stay on the few threads they need, each thread taking the next connection
    // without sleeping, and slow handlers or more requests than a thread can serve never hold up
    // the others for long.
    std::mutex conn_mu;
    std::condition_variable conn_cv;  // `active` went down
    HttpServerLimits limits;
    size_t active = 0;      // connections in handling; stop() waits for zero
    size_t waiting = 0;     // workers waiting for a connection
    uint64_t accepted = 0;  // connections taken by workers, ever
    bool watching = false;  // the watch thread checks for stalls
    std::vector<std::thread> workers;
    uint64_t run = 0;  // counts starts: a worker of an earlier run ends instead of waiting again
    std::atomic<bool> stopping{false};  // set first thing by stop(): workers end

    int listen_sock = -1;
    // Readable once stop() has begun: wakes waiting workers and connection threads that wait for
    // their client.
    int wake_fd = -1;
    // Written when the last waiting worker took a connection: the watch thread starts watching.
    int busy_fd = -1;
};

namespace {

constexpr const char* kSpace = " \t\n\v\f\r";
constexpr size_t kReadChunk = 2048;
constexpr int kLingerMs = 2000;
constexpr size_t kLingerBytes = 256 * 1024;
constexpr size_t kMaxLingering = 64;
constexpr int kBackoffFirstMs = 50;
constexpr int kBackoffMaxMs = 1000;
constexpr int kAcceptBurst = 64;
constexpr int kStallMs = 2;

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
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "OK";
    }
}

std::string serialize(const HttpResponse& r, bool cors) {
    std::string out;
    out.reserve(256 + r.body.size());
    out += "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    out += "Content-Type: " + r.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    out += "Cache-Control: no-cache, no-store\r\n";
    if (cors) {
        out += "Access-Control-Allow-Origin: *\r\n";
        out += "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n";
        out += "Access-Control-Allow-Headers: Content-Type\r\n";
    }
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    out += r.body;
    return out;
}

HttpResponse text_response(int status, std::string body) {
    return HttpResponse{status, "text/plain", std::move(body), {}};
}

// Whole milliseconds left, rounded up: a wait that long does not end before the deadline.
int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `sock` is ready for `events`, at most `timeout_ms`; `wake_fd` (when >= 0) ends the
// wait early. True only when the socket is ready.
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

// Reads up to one chunk more into `buf`. False on end of stream, error, the per-read time-out,
// the request deadline or stop.
bool read_more(int sock, std::string& buf, Clock::time_point deadline, int wake_fd) {
    char chunk[kReadChunk];
    for (;;) {
        int wait = std::min(HttpServer::kRecvTimeoutMs, ms_until(deadline));
        if (wait <= 0) return false;
        // Bytes are usually there already; waiting is only for those that are not.
        ssize_t n = ::recv(sock, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buf.append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!wait_ready(sock, POLLIN, wait, wake_fd)) return false;
    }
}

// Sends every byte unless the client stops taking them before the deadline.
bool send_all(int sock, const std::string& data, Clock::time_point deadline) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(sock, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int wait = ms_until(deadline);
            if (wait <= 0 || !wait_ready(sock, POLLOUT, wait, -1)) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Closes after the answer without losing it: closing a socket that still holds unread request
// bytes resets the connection, and the client may then never see the answer. So the sending side
// is shut first and whatever the client still sends is read away, briefly. When the whole request
// has been read and nothing more has come, the client (told "Connection: close") sends nothing
// further, and the socket is closed at once rather than after waiting for the client's own close.
void close_gracefully(int sock, int wake_fd, bool request_read) {
    char scratch[4096];
    if (request_read) {
        ssize_t n = ::recv(sock, scratch, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ::close(sock);
            return;
        }
    }
    ::shutdown(sock, SHUT_WR);
    size_t drained = 0;
    auto end = Clock::now() + std::chrono::milliseconds(kLingerMs);
    while (drained < kLingerBytes && wait_ready(sock, POLLIN, ms_until(end), wake_fd)) {
        ssize_t n = ::recv(sock, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            break;
        }
        drained += static_cast<size_t>(n);
    }
    ::close(sock);
}

// The "content-length" value as an unsigned 32-bit reading: leading white space and a sign
// allowed, reading stops at the first non-digit, a minus sign negates modulo 2^32. Nothing when
// there are no digits or the number does not fit 32 bits.
bool parse_content_length(const std::string& text, uint64_t& out) {
    size_t i = 0;
    while (i < text.size() && std::strchr(kSpace, text[i]) && text[i] != '\0') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > 0xFFFFFFFFull) return false;
    }
    if (digits == 0) return false;
    out = negative ? (0x100000000ull - value) & 0xFFFFFFFFull : value;
    return true;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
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

std::string serialize_response(const HttpResponse& response) { return serialize(response, true); }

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

bool parse_request_head(const std::string& head, HttpRequest& req) {
    // A request without header lines has no line break before its blank line.
    size_t line_end = std::min(head.find("\r\n"), head.size());
    {
        std::string line = head.substr(0, line_end);
        std::vector<std::string> tokens;
        size_t pos = 0;
        while (tokens.size() < 3) {
            size_t b = line.find_first_not_of(" \t", pos);
            if (b == std::string::npos) break;
            size_t e = line.find_first_of(" \t", b);
            tokens.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
            if (e == std::string::npos) break;
            pos = e;
        }
        if (tokens.size() < 3) return false;
        req.method = clean_utf8(tokens[0]);
        req.path = clean_utf8(tokens[1].substr(0, tokens[1].find('?')));
    }
    for (size_t pos = line_end + 2; pos <= head.size();) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        req.headers[clean_utf8(lower_ascii(trim(line.substr(0, colon))))] = clean_utf8(trim(line.substr(colon + 1)));
    }
    return true;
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

// The socket is closed on every way out (an exception included) unless an upgrade handler took it.
struct Connection {
    int sock;
    bool owned = true;
    ~Connection() {
        if (owned) ::close(sock);
    }
};

// One connection, from the first byte to the close (or the hand-over to an upgrade handler).
void serve_connection(HttpServer::Shared& sh, Connection& conn, const std::string& peer_ip,
                      const HttpServerLimits& limits) {
    const int sock = conn.sock;
    const int wake = sh.wake_fd;
    auto deadline = Clock::now() + std::chrono::milliseconds(limits.request_deadline_ms);
    bool request_read = false;  // the whole request, body included, is in
    auto answer = [&](const HttpResponse& r, bool cors = true) {
        send_all(sock, serialize(r, cors), Clock::now() + std::chrono::milliseconds(limits.send_deadline_ms));
        conn.owned = false;
        close_gracefully(sock, wake, request_read);
    };

    std::string buf;
    size_t head_end;
    size_t searched = 0;
    while ((head_end = buf.find("\r\n\r\n", searched)) == std::string::npos) {
        if (buf.size() > HttpServer::kMaxHead) {
            answer(text_response(431, "request head too large"));
            return;
        }
        searched = buf.size() < 3 ? 0 : buf.size() - 3;
        if (!read_more(sock, buf, deadline, wake)) return;
    }
    std::string head = buf.substr(0, head_end);
    std::string rest = buf.substr(head_end + 4);
    buf.clear();

    HttpRequest req;
    if (!parse_request_head(head, req)) {
        answer(text_response(400, "bad request line"));
        return;
    }
    req.peer_ip = peer_ip;

    auto origin = req.headers.find("origin");
    if (origin != req.headers.end()) {
        auto host = req.headers.find("host");
        if (!origin_allowed(origin->second, host == req.headers.end() ? std::string() : host->second)) {
            answer(text_response(403, "origin not allowed"), false);
            return;
        }
    }

    HttpUpgradeHandler upgrade;
    {
        std::lock_guard<std::mutex> lock(sh.routes_mu);
        auto it = sh.upgrade_routes.find(req.path);
        if (it != sh.upgrade_routes.end()) upgrade = it->second;
    }
    if (upgrade) {
        // The handler gets a blocking socket whose reads end after the server's read time-out.
        timeval tv{HttpServer::kRecvTimeoutMs / 1000, (HttpServer::kRecvTimeoutMs % 1000) * 1000};
        ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        bool taken = false;
        try {
            taken = upgrade(req, sock);
        } catch (...) {
            taken = false;
        }
        if (taken) {
            conn.owned = false;
        } else {
            answer(text_response(400, "upgrade rejected"));
        }
        return;
    }

    auto cl = req.headers.find("content-length");
    uint64_t declared = 0;
    if (cl != req.headers.end() && parse_content_length(cl->second, declared)) {
        if (declared > HttpServer::kMaxBody) {
            answer(text_response(413, "Payload Too Large"));
            return;
        }
        while (rest.size() < declared) {
            if (!read_more(sock, rest, deadline, wake) || rest.size() > HttpServer::kMaxBody) return;
        }
    }
    // Bytes beyond the declared body (or a body without a length) mean the client may send more.
    request_read = rest.size() == declared && req.headers.count("transfer-encoding") == 0;
    if (declared > 0 && rest.size() > declared) rest.resize(declared);
    req.body = std::move(rest);

    if (req.method == "OPTIONS") {
        answer(text_response(204, ""));
        return;
    }

    std::optional<HttpResponse> refusal;
    HttpHandler handler = choose_handler(sh, req, refusal);
    if (refusal) {
        answer(*refusal);
        return;
    }
    if (!handler) {
        answer(text_response(404, "not found"));
        return;
    }
    HttpResponse response;
    try {
        response = handler(req);
    } catch (const std::exception& e) {
        response = text_response(500, std::string("internal error: ") + e.what());
    } catch (...) {
        response = text_response(500, "internal error");
    }
    handler = nullptr;
    answer(response);
}

void serve_one(HttpServer::Shared& sh, AcceptedConnection& accepted) {
    t_serving = &sh;
    try {
        Connection conn{accepted.sock};
        serve_connection(sh, conn, accepted.peer_ip, accepted.limits);
    } catch (...) {
        // Out of memory while parsing or answering: only this connection is lost.
    }
    t_serving = nullptr;
}

// Accepts one connection that is ready on the listening socket. Nothing when none is (another
// thread took it) or on error; errors other than that are reported and set `failed`.
std::optional<AcceptedConnection> accept_ready(HttpServer::Shared& sh, bool& failed) {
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
    return AcceptedConnection{sock, std::string(ip), {}};
}

// Errors such as a full descriptor table repeat at once; they are given time to clear.
int next_backoff(int backoff_ms) {
    return backoff_ms == 0 ? kBackoffFirstMs : std::min(backoff_ms * 2, kBackoffMaxMs);
}

// What a worker waits on: the listening socket, shared with the other workers so that a new
// connection wakes only one of them, and the stop event. Made by the thread that starts the
// worker, so that a worker that cannot wait is never started.
class WorkerWait {
public:
    explicit WorkerWait(const HttpServer::Shared& sh) : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(sh.wake_fd) {
        if (epoll_ < 0) return;
        epoll_event listen{EPOLLIN | EPOLLEXCLUSIVE, {}};
        listen.data.fd = sh.listen_sock;
        epoll_event wake{EPOLLIN, {}};
        wake.data.fd = sh.wake_fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, sh.listen_sock, &listen) != 0 ||
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, sh.wake_fd, &wake) != 0) {
            ::close(epoll_);
            epoll_ = -1;
        }
    }
    WorkerWait(WorkerWait&& other) noexcept : epoll_(std::exchange(other.epoll_, -1)), wake_(other.wake_) {}
    ~WorkerWait() {
        if (epoll_ >= 0) ::close(epoll_);
    }
    WorkerWait(const WorkerWait&) = delete;
    WorkerWait& operator=(const WorkerWait&) = delete;
    WorkerWait& operator=(WorkerWait&&) = delete;

    bool usable() const { return epoll_ >= 0; }

    // The next connection; nothing once the server stops.
    std::optional<AcceptedConnection> next(HttpServer::Shared& sh) {
        int backoff_ms = 0;
        for (;;) {
            epoll_event events[2];
            int n = ::epoll_wait(epoll_, events, 2, -1);
            if (sh.stopping.load()) return std::nullopt;
            if (n <= 0) continue;
            bool failed = false;
            std::optional<AcceptedConnection> conn = accept_ready(sh, failed);
            if (conn) return conn;
            if (failed) {
                backoff_ms = next_backoff(backoff_ms);
                wait_ready(wake_, POLLIN, backoff_ms, -1);  // stop() ends the pause
            }
        }
    }

private:
    int epoll_;
    int wake_;
};

// Takes a slot for a connection a worker accepted. True when a slot was free; with none free (the
// cap was lowered since the worker started) the connection is refused. Wakes the watch thread
// when no other worker waits any more.
bool take_slot(HttpServer::Shared& sh, AcceptedConnection& conn) {
    std::lock_guard<std::mutex> lock(sh.conn_mu);
    --sh.waiting;
    conn.limits = sh.limits;
    if (sh.active >= sh.limits.max_connections) {
        ++sh.waiting;
        return false;
    }
    ++sh.active;
    ++sh.accepted;
    if (sh.waiting == 0 && !sh.watching) {
        sh.watching = true;
        uint64_t one = 1;
        (void)!::write(sh.busy_fd, &one, sizeof one);
    }
    return true;
}

// Sends the 503 answer and ends the sending side; the caller reads away what the client still
// sends before closing.
void refuse_busy(int sock) {
    static const std::string busy = serialize(text_response(503, "Service Unavailable"), true);
    (void)::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(sock, SHUT_WR);
}

// A pool worker: accepts connections and serves them until the server stops.
void worker_loop(std::shared_ptr<HttpServer::Shared> sh, uint64_t run, WorkerWait wait) {
    for (;;) {
        std::optional<AcceptedConnection> conn = wait.next(*sh);
        if (!conn) {
            std::lock_guard<std::mutex> lock(sh->conn_mu);
            --sh->waiting;
            return;
        }
        if (!take_slot(*sh, *conn)) {
            refuse_busy(conn->sock);
            close_gracefully(conn->sock, sh->wake_fd, false);
            continue;
        }
        serve_one(*sh, *conn);
        std::lock_guard<std::mutex> lock(sh->conn_mu);
        --sh->active;
        sh->conn_cv.notify_all();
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

// Refused connections whose 503 is on its way: what the client still sends is read away, and
// each is closed at the client's end or on time.
class RefusedConnections {
public:
    RefusedConnections() = default;
    RefusedConnections(const RefusedConnections&) = delete;
    RefusedConnections& operator=(const RefusedConnections&) = delete;
    ~RefusedConnections() {
        for (const auto& l : lingering_) ::close(l.sock);
    }

    void add(int sock) {
        if (lingering_.size() >= kMaxLingering) {
            ::close(sock);
            return;
        }
        lingering_.push_back({sock, Clock::now() + std::chrono::milliseconds(kLingerMs)});
    }

    // Adds one entry per connection to `fds` and shortens `timeout_ms` (-1: none) to the first end.
    void add_waits(std::vector<pollfd>& fds, int& timeout_ms) const {
        for (const auto& l : lingering_) {
            fds.push_back({l.sock, POLLIN, 0});
            const int t = ms_until(l.end);
            timeout_ms = timeout_ms < 0 ? t : std::min(timeout_ms, t);
        }
    }

    // After a poll over the entries from `first` on.
    void serve(const std::vector<pollfd>& fds, size_t first) {
        const auto now = Clock::now();
        for (size_t i = lingering_.size(); i-- > 0;) {
            bool done = now >= lingering_[i].end;
            if (!done && fds[first + i].revents) {
                char scratch[4096];
                ssize_t r = ::recv(lingering_[i].sock, scratch, sizeof scratch, MSG_DONTWAIT);
                done = r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
            }
            if (done) {
                ::close(lingering_[i].sock);
                lingering_.erase(lingering_.begin() + static_cast<long>(i));
            }
        }
    }

private:
    struct Lingering {
        int sock;
        Clock::time_point end;
    };
    std::vector<Lingering> lingering_;
};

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

// One pace check, with conn_mu held. Behind: more connections wait than the busy workers took in
// the last period, so at this pace the newest would wait longer than a period (none taken at
// all: a stall). Then one more worker starts, or, with the connection cap reached, what waits is
// refused; the lock keeps the slots busy meanwhile.
void check_pace(const std::shared_ptr<HttpServer::Shared>& shared, PaceCheck& pace, RefusedConnections& refused,
                Clock::time_point now) {
    HttpServer::Shared& sh = *shared;
    pace.at = now + std::chrono::milliseconds(kStallMs);
    const bool behind = sh.waiting == 0 && connections_queued(sh.listen_sock) > sh.accepted - pace.seen;
    pace.seen = sh.accepted;
    if (!behind) return;
    if (sh.workers.size() < sh.limits.max_connections) {
        if (start_worker(shared)) pace.backoff_ms = 0;
        else pace.pause_after_failure(now);
        return;
    }
    for (int burst = 0; burst < kAcceptBurst && sh.active >= sh.limits.max_connections; ++burst) {
        bool failed = false;
        std::optional<AcceptedConnection> conn = accept_ready(sh, failed);
        if (failed) pace.pause_after_failure(now);
        if (!conn) return;
        pace.backoff_ms = 0;
        refuse_busy(conn->sock);
        refused.add(conn->sock);
    }
}

}  // namespace

HttpServer::HttpServer() : shared_(std::make_shared<Shared>()) {}

HttpServer::~HttpServer() {
    stop();
    if (shared_->wake_fd >= 0) ::close(shared_->wake_fd);
    if (shared_->busy_fd >= 0) ::close(shared_->busy_fd);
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

void HttpServer::set_limits(const HttpServerLimits& limits) {
    std::lock_guard<std::mutex> lock(shared_->conn_mu);
    shared_->limits = limits;
}

namespace {

// An event descriptor, created once and emptied for each run.
bool ready_event(int& fd) {
    if (fd < 0) {
        fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return fd >= 0;
    }
    uint64_t drop;
    while (::read(fd, &drop, sizeof drop) > 0) {
    }
    return true;
}

}  // namespace

bool HttpServer::start(uint16_t port, const std::string& bind_ip) {
    if (running_.load()) return false;
    if (!ready_event(shared_->wake_fd) || !ready_event(shared_->busy_fd)) return false;
    int sock = open_tcp_listener(port, bind_ip, kListenBacklog, "http_server: ", false);
    if (sock < 0) {
        return false;
    }
    port_ = bound_port(sock, port);
    int defer_s = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s, sizeof defer_s);
    {
        std::lock_guard<std::mutex> lock(shared_->conn_mu);
        shared_->listen_sock = sock;
        shared_->stopping = false;
        ++shared_->run;
        shared_->watching = false;
        if (!start_worker(shared_)) {
            shared_->listen_sock = -1;
            ::close(sock);
            return false;
        }
    }
    running_ = true;
    try {
        watch_thread_ = std::thread(&HttpServer::watch_loop, this);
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
    // A handler that stops its own server must not wait for itself.
    const bool from_worker = t_serving == shared_.get();
    const size_t self = from_worker ? 1 : 0;
    std::vector<std::thread> workers;
    {
        std::unique_lock<std::mutex> lock(shared_->conn_mu);
        shared_->conn_cv.wait(lock, [&] { return shared_->active <= self; });
        workers.swap(shared_->workers);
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

// Sleeps while a worker waits for connections. While every worker is busy, checks once per stall
// period whether they keep up (`check_pace`).
void HttpServer::watch_loop() {
    Shared& sh = *shared_;
    RefusedConnections refused;
    PaceCheck pace;
    while (running_.load()) {
        {
            std::lock_guard<std::mutex> lock(sh.conn_mu);
            pace.follow(sh);
        }
        std::vector<pollfd> fds{{sh.wake_fd, POLLIN, 0}, {sh.busy_fd, POLLIN, 0}};
        int timeout = pace.due ? ms_until(pace.at) : -1;
        refused.add_waits(fds, timeout);
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (!running_.load()) break;
        if (n < 0) continue;
        if (fds[1].revents) {
            uint64_t drop;
            (void)!::read(sh.busy_fd, &drop, sizeof drop);
        }
        refused.serve(fds, 2);
        const auto now = Clock::now();
        if (!pace.due || now < pace.at) continue;
        std::lock_guard<std::mutex> lock(sh.conn_mu);
        check_pace(shared_, pace, refused, now);
    }
}

}  // namespace ks
