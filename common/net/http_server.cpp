#include "common/net/http_server.h"
#include "common/net/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/base/utf8_text.h"

namespace ks {

using Clock = std::chrono::steady_clock;

// The handlers of one path: one for any method, and one a method.
struct PathRoutes {
    HttpHandler any_method;
    std::map<std::string, HttpHandler> by_method;
};

// An accepted connection waiting for a worker.
struct PendingConnection {
    int sock;
    std::string peer_ip;
    HttpServerLimits limits;
};

struct HttpServer::Shared {
    std::mutex routes_mu;
    std::map<std::string, PathRoutes> routes;
    std::map<std::string, HttpUpgradeHandler> upgrade_routes;
    HttpServerLimits limits;

    // Admitted connections (queued or in handling); stop() waits for zero. The pool's workers take
    // queued connections one at a time and stay for the next one; a new worker starts only when
    // none is free, so there are never more workers than the connection cap has allowed.
    std::mutex conn_mu;
    std::condition_variable conn_cv;  // `active` went down
    std::condition_variable work_cv;  // a connection was queued, or the pool is closing
    size_t active = 0;
    std::deque<PendingConnection> queue;
    std::vector<std::thread> workers;
    size_t idle_workers = 0;
    bool closing = false;

    // Readable once stop() has begun: wakes connection threads that wait for their client.
    int wake_fd = -1;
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

int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
    ::shutdown(sock, SHUT_WR);
    char scratch[4096];
    if (request_read) {
        ssize_t n = ::recv(sock, scratch, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ::close(sock);
            return;
        }
    }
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

void serve_one(HttpServer::Shared& sh, PendingConnection& pending) {
    t_serving = &sh;
    try {
        Connection conn{pending.sock};
        serve_connection(sh, conn, pending.peer_ip, pending.limits);
    } catch (...) {
        // Out of memory while parsing or answering: only this connection is lost.
    }
    t_serving = nullptr;
}

// A pool worker: serves queued connections until the pool closes.
void worker_loop(std::shared_ptr<HttpServer::Shared> sh) {
    std::unique_lock<std::mutex> lock(sh->conn_mu);
    for (;;) {
        ++sh->idle_workers;
        sh->work_cv.wait(lock, [&] { return sh->closing || !sh->queue.empty(); });
        --sh->idle_workers;
        if (sh->queue.empty()) return;  // closing
        PendingConnection pending = std::move(sh->queue.front());
        sh->queue.pop_front();
        lock.unlock();
        serve_one(*sh, pending);
        lock.lock();
        --sh->active;
        sh->conn_cv.notify_all();
    }
}

enum class Admission { refused, dispatched, no_thread };

// Admits the connection when the cap allows and hands it to a free worker, starting one when none
// is free. On `refused` and `no_thread` the connection is still the caller's.
Admission admit(const std::shared_ptr<HttpServer::Shared>& sh, PendingConnection pending) {
    {
        std::lock_guard<std::mutex> lock(sh->conn_mu);
        if (sh->active >= pending.limits.max_connections) return Admission::refused;
        if (sh->idle_workers <= sh->queue.size()) {
            try {
                sh->workers.emplace_back(worker_loop, sh);
            } catch (const std::system_error& e) {
                std::fprintf(stderr, "http_server: no thread for a connection: %s\n", e.what());
                // With no worker free either, it would wait for a busy one to finish.
                if (sh->idle_workers == 0) return Admission::no_thread;
            }
        }
        ++sh->active;
        sh->queue.push_back(std::move(pending));
    }
    sh->work_cv.notify_one();
    return Admission::dispatched;
}

}  // namespace

HttpServer::HttpServer() : shared_(std::make_shared<Shared>()) {}

HttpServer::~HttpServer() {
    stop();
    if (shared_->wake_fd >= 0) ::close(shared_->wake_fd);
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
    std::lock_guard<std::mutex> lock(shared_->routes_mu);
    shared_->limits = limits;
}

bool HttpServer::start(uint16_t port, const std::string& bind_ip) {
    if (running_.load()) return false;
    if (shared_->wake_fd < 0) {
        shared_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (shared_->wake_fd < 0) return false;
    } else {
        uint64_t drop;
        while (::read(shared_->wake_fd, &drop, sizeof drop) > 0) {
        }
    }
    int sock = open_tcp_listener(port, bind_ip, 16, "http_server: ", false);
    if (sock < 0) {
        return false;
    }
    port_ = bound_port(sock, port);
    // Accepting never blocks: the accept thread takes what poll announced until none is left.
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    listen_sock_ = sock;
    {
        std::lock_guard<std::mutex> lock(shared_->conn_mu);
        shared_->closing = false;
    }
    running_ = true;
    try {
        accept_thread_ = std::thread(&HttpServer::accept_loop, this);
    } catch (const std::system_error&) {
        running_ = false;
        ::close(listen_sock_);
        listen_sock_ = -1;
        return false;
    }
    return true;
}

void HttpServer::stop() {
    if (!running_.exchange(false)) return;
    // Wake the accept thread first, then close the socket only once nothing can use its number.
    ::shutdown(listen_sock_, SHUT_RDWR);
    uint64_t one = 1;
    (void)!::write(shared_->wake_fd, &one, sizeof one);
    if (accept_thread_.joinable()) accept_thread_.join();
    ::close(listen_sock_);
    listen_sock_ = -1;
    // A handler that stops its own server must not wait for itself.
    const bool from_worker = t_serving == shared_.get();
    const size_t self = from_worker ? 1 : 0;
    std::vector<std::thread> workers;
    {
        std::unique_lock<std::mutex> lock(shared_->conn_mu);
        // Connections no worker has begun are closed unanswered, as refused ones would be.
        for (const PendingConnection& p : shared_->queue) ::close(p.sock);
        shared_->active -= shared_->queue.size();
        shared_->queue.clear();
        shared_->closing = true;
        shared_->work_cv.notify_all();
        shared_->conn_cv.wait(lock, [&] { return shared_->active <= self; });
        workers.swap(shared_->workers);
    }
    for (std::thread& w : workers) {
        if (from_worker && w.get_id() == std::this_thread::get_id()) w.detach();  // ends after its handler
        else w.join();
    }
}

void HttpServer::accept_loop() {
    struct Lingering {
        int sock;
        Clock::time_point end;
    };
    std::vector<Lingering> lingering;  // refused connections whose 503 is on its way
    const int wake = shared_->wake_fd;
    int backoff_ms = 0;
    Clock::time_point resume{};

    while (running_.load()) {
        std::vector<pollfd> fds;
        bool listening = backoff_ms == 0 || Clock::now() >= resume;
        fds.push_back({wake, POLLIN, 0});
        if (listening) fds.push_back({listen_sock_, POLLIN, 0});
        for (const auto& l : lingering) fds.push_back({l.sock, POLLIN, 0});
        int timeout = -1;
        if (!listening) timeout = ms_until(resume);
        for (const auto& l : lingering) {
            int t = ms_until(l.end);
            timeout = timeout < 0 ? t : std::min(timeout, t);
        }
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (!running_.load()) break;
        if (n < 0) continue;

        // Refused connections: read away what the client still sends, close at its end or on time.
        size_t first = listening ? 2 : 1;
        auto now = Clock::now();
        for (size_t i = lingering.size(); i-- > 0;) {
            bool done = now >= lingering[i].end;
            if (!done && n > 0 && fds[first + i].revents) {
                char scratch[4096];
                ssize_t r = ::recv(lingering[i].sock, scratch, sizeof scratch, MSG_DONTWAIT);
                done = r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
            }
            if (done) {
                ::close(lingering[i].sock);
                lingering.erase(lingering.begin() + static_cast<long>(i));
            }
        }
        if (!listening || n <= 0 || fds[1].revents == 0) continue;

        // Connections that arrived together are taken in one wake-up.
        for (int burst = 0; burst < kAcceptBurst && running_.load(); ++burst) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            int sock = ::accept4(listen_sock_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
            if (sock < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK || !running_.load()) break;
                std::fprintf(stderr, "http_server accept: %s\n", std::system_category().message(errno).c_str());
                // Errors such as a full descriptor table repeat at once; give them time to clear.
                backoff_ms = backoff_ms == 0 ? kBackoffFirstMs : std::min(backoff_ms * 2, kBackoffMaxMs);
                resume = Clock::now() + std::chrono::milliseconds(backoff_ms);
                break;
            }
            backoff_ms = 0;

            HttpServerLimits limits;
            {
                std::lock_guard<std::mutex> lock(shared_->routes_mu);
                limits = shared_->limits;
            }
            timeval tv{kRecvTimeoutMs / 1000, (kRecvTimeoutMs % 1000) * 1000};
            ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char ip[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            const Admission admission = admit(shared_, PendingConnection{sock, std::string(ip), limits});
            if (admission == Admission::no_thread) {
                ::close(sock);
            } else if (admission == Admission::refused) {
                std::string busy = serialize(text_response(503, "Service Unavailable"), true);
                (void)::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::shutdown(sock, SHUT_WR);
                if (lingering.size() < kMaxLingering) {
                    lingering.push_back({sock, Clock::now() + std::chrono::milliseconds(kLingerMs)});
                } else {
                    ::close(sock);
                }
            }
        }
    }
    for (const auto& l : lingering) ::close(l.sock);
}

}  // namespace ks
