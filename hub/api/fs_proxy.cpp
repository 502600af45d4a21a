// "/api/fs": the dashboard's folder picker browses the machine that records, through the hub. One
// request is relayed to the node's folder browser over a fresh TCP connection and the node's JSON
// answer comes back as it was written. The node's address is the one its reports come from (the
// inventory's), never one named by the request, so the route cannot be used to reach anything
// but a node's folder browser. Every step is bounded (connect, each send and receive, the whole
// exchange and the answer's size): a node that is slow or silent never holds the connection
// thread for longer than the deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "common/base/utf8_text.h"
#include "hub/api/api_conventions.h"
#include "hub/api/route_handlers.h"
#include "hub/hub_inventory.h"

namespace ks {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxAnswerHead = 65536;
const char* const kUnreachable = "node unreachable";

class Deadline {
public:
    explicit Deadline(int total_ms) : end_ns_(steady_now_ns() + int64_t{total_ms} * 1'000'000) {}
    // The wait for one step: `step_ms`, cut to what is left of the whole; 0 once it has passed.
    int wait_ms(int step_ms) const {
        const int64_t left = (end_ns_ - steady_now_ns() + 999'999) / 1'000'000;
        return static_cast<int>(std::clamp<int64_t>(left, 0, step_ms));
    }

private:
    int64_t end_ns_;
};

class Connection {
public:
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

    bool open(const sockaddr_in& to, int wait_ms) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
        if (errno != EINPROGRESS) return false;
        if (!wait_for(POLLOUT, wait_ms)) return false;
        int error = 0;
        socklen_t len = sizeof error;
        return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }

    bool send_all(const std::string& bytes, const FsProxyLimits& limits, const Deadline& deadline) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            else if (n < 0 && errno == EINTR) continue;
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_for(POLLOUT, deadline.wait_ms(limits.io_ms))) return false;
            } else return false;
        }
        return true;
    }

    // One piece of the answer: bytes read, 0 when the node closed, -1 on an error or time-out.
    ssize_t receive(char* buffer, size_t size, int wait_ms) {
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, size, 0);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!wait_for(POLLIN, wait_ms)) return -1;
        }
    }

private:
    bool wait_for(short events, int wait_ms) {
        if (wait_ms <= 0) return false;
        pollfd p{fd_, events, 0};
        for (;;) {
            const int n = ::poll(&p, 1, wait_ms);
            if (n < 0 && errno == EINTR) continue;  // the wait restarts; the deadline still bounds the whole
            return n > 0;
        }
    }

    int fd_ = -1;
};

std::string node_request(const std::string& endpoint, const std::string& ip, const std::string& payload) {
    return "PUT " + endpoint + " HTTP/1.1\r\nHost: " + ip +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
           "\r\nConnection: close\r\n\r\n" + payload;
}

// The node's answer cut at the blank line; `length` is its Content-Length when it gave a valid one.
struct AnswerParts {
    bool has_head = false;
    size_t body_at = 0;
    std::optional<size_t> length;
};

std::optional<size_t> content_length(const std::string& head) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        static constexpr std::string_view kName = "content-length:";
        if (head.size() - at < kName.size()) break;
        bool same = true;
        for (size_t i = 0; i < kName.size() && same; ++i)
            same = static_cast<char>(std::tolower(static_cast<unsigned char>(head[at + i]))) == kName[i];
        if (!same) continue;
        size_t from = at + kName.size();
        while (from < head.size() && (head[from] == ' ' || head[from] == '\t')) ++from;
        size_t value = 0;
        const auto [end, ec] = std::from_chars(head.data() + from, head.data() + head.size(), value);
        if (ec != std::errc() || end == head.data() + from) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

AnswerParts split_answer(const std::string& answer) {
    AnswerParts parts;
    const size_t blank = answer.find("\r\n\r\n");
    if (blank == std::string::npos) return parts;
    parts.has_head = true;
    parts.body_at = blank + 4;
    parts.length = content_length(answer.substr(0, blank + 2));
    return parts;
}

// What came back from the node, read until it closes, its Content-Length is complete, or a wait
// runs out; `too_large` when it goes past the caps.
struct NodeAnswer {
    std::string bytes;
    bool too_large = false;
};

NodeAnswer read_answer(Connection& connection, const FsProxyLimits& limits, const Deadline& deadline) {
    NodeAnswer answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = connection.receive(buffer, sizeof buffer, deadline.wait_ms(limits.io_ms));
        if (n <= 0) return answer;
        answer.bytes.append(buffer, static_cast<size_t>(n));
        const AnswerParts parts = split_answer(answer.bytes);
        if (!parts.has_head) {
            if (answer.bytes.size() > kMaxAnswerHead) answer.too_large = true;
        } else if (answer.bytes.size() - parts.body_at > limits.max_body ||
                   (parts.length && *parts.length > limits.max_body)) {
            answer.too_large = true;
        } else if (parts.length && answer.bytes.size() - parts.body_at >= *parts.length) {
            return answer;
        }
        if (answer.too_large) return answer;
    }
}

HttpResponse relay(const EndpointRecord& node, const std::string& endpoint, const std::string& path,
                   const FsProxyLimits& limits) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(node.fs_port);
    if (node.ip.empty() || ::inet_pton(AF_INET, node.ip.c_str(), &to.sin_addr) != 1)
        return error_answer(502, kUnreachable);

    const Deadline deadline(limits.deadline_ms);
    Connection connection;
    if (!connection.open(to, deadline.wait_ms(limits.connect_ms))) return error_answer(502, kUnreachable);
    const std::string payload = compact_json({{"path", path}});
    if (!connection.send_all(node_request(endpoint, node.ip, payload), limits, deadline))
        return error_answer(502, kUnreachable);
    const NodeAnswer answer = read_answer(connection, limits, deadline);
    if (answer.too_large) return error_answer(502, "node answer too large");

    const AnswerParts parts = split_answer(answer.bytes);
    if (!parts.has_head) return error_answer(502, kUnreachable);
    std::string body = answer.bytes.substr(parts.body_at);
    if (parts.length) {
        if (body.size() < *parts.length) return error_answer(502, kUnreachable);  // cut short
        body.resize(*parts.length);
    }
    if (body.empty()) return error_answer(502, kUnreachable);
    const bool success = answer.bytes.rfind("HTTP/1.1 2", 0) == 0 || answer.bytes.rfind("HTTP/1.0 2", 0) == 0;
    return HttpResponse{success ? 200 : 502, "application/json", clean_utf8(body), {}};
}

}  // namespace

HttpHandler make_fs_proxy_handler(const HubInventory& inventory, FsProxyLimits limits) {
    return [&inventory, limits](const HttpRequest& req) {
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        if (!body.value.is_object()) return error_answer(400, "expected a JSON object");
        const auto target = string_member(body.value, "target_uuid");
        const auto op = string_member(body.value, "op");
        const auto path = string_member(body.value, "path");
        for (auto [member, key] : {std::pair{&target, "target_uuid"}, std::pair{&op, "op"}, std::pair{&path, "path"}})
            if (auto refusal = wrong_type_refusal(*member, key, "a string")) return *refusal;
        if (target.or_default("").empty()) return error_answer(400, "missing target_uuid");

        EndpointRecord node;
        if (!inventory.find(target.value, &node)) return error_answer(404, "endpoint not found");
        if (node.fs_port == 0) return error_answer(409, "node has no file browser (old build?)");
        const std::string endpoint = op.or_default("") == "mkdir" ? "/fs/mkdir" : "/fs/list";
        return relay(node, endpoint, path.or_default(""), limits);
    };
}

}  // namespace ks
