/*
 * Checks whether the hub answers on a loopback port. A non-blocking socket is connected, a GET
 * /api/health request is sent and the answer is read, and each step polls against one deadline
 * taken from the timeout at the start, so the whole probe is bounded by that timeout. The answer
 * counts only with a 2xx status and a JSON object body holding an integer "pid".
 * hub_answers_health compares that pid to the expected one, so another process answering on the
 * port does not pass.
 */
#include "launcher/health_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>

#include <nlohmann/json.hpp>

namespace ks {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one non-blocking descriptor and closes it; fd is -1 when socket() failed, which the caller
// checks before use.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounding up means 0.4 ms left still gives a 1 ms poll; only a passed deadline gives 0 or
        // less.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        // An interrupted poll is retried with the time left recomputed; 0 (time-out) and other
        // errors both give false.
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

bool connect_local(int fd, uint16_t port, Clock::time_point deadline) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    // A non-blocking connect normally reports EINPROGRESS and finishes in the background; once the
    // socket is writable, SO_ERROR tells whether it succeeded.
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

bool send_all(int fd, const std::string& data, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a closed peer yield an error here rather than SIGPIPE.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // EAGAIN means the send buffer is full: wait for room, bounded by the deadline. A zero
            // return falls through to failure.
            if (!wait_ready(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// The hub's health answer is well under a kilobyte; a larger one is not the hub's.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

// The value of the Content-Length header among the header lines `head`; nothing without one.
std::optional<size_t> content_length(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading CRLF matches the name only at the start of a header line, never in the status
    // line; lowering the copy makes the name case-insensitive while digits are read from the
    // original.
    const std::string key = "\r\ncontent-length:";
    const size_t at = lower.find(key);
    if (at == std::string::npos) return std::nullopt;
    size_t i = at + key.size();
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
    size_t length = 0;
    const size_t first_digit = i;
    // Digits stop adding once the value passes kMaxAnswerBytes, so it cannot overflow:
    // "99999999999" stops at 99999. Such a length is never reached by read_answer, which ends by
    // its cap or the connection's end.
    for (; i < head.size() && head[i] >= '0' && head[i] <= '9' && length <= kMaxAnswerBytes; ++i)
        length = length * 10 + static_cast<size_t>(head[i] - '0');
    // No digits is treated like no header, and the answer is then read to the connection's end.
    if (i == first_digit) return std::nullopt;
    return length;
}

// Reads the answer to its end (its Content-Length, else the end of the connection); nothing when
// it does not come whole in time.
std::optional<std::string> read_answer(int fd, Clock::time_point deadline) {
    std::string got;
    char buf[4096];
    while (got.size() <= kMaxAnswerBytes) {
        const size_t head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            // The head passed keeps the CRLF of its last header line. The body starts 4 bytes
            // after head_end; with head_end 100 and length 20, 124 bytes are needed, and bytes
            // beyond that are dropped.
            const auto length = content_length(got.substr(0, head_end + 2));
            if (length && got.size() >= head_end + 4 + *length) return got.substr(0, head_end + 4 + *length);
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            // The peer closed: whatever came is returned, even without a full head;
            // health_answer_pid then checks the status and the head's end.
            return got;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // More than kMaxAnswerBytes arrived without a complete answer.
    return std::nullopt;
}

}  // namespace

// Needs "HTTP/1.", one version character, a space, three digits, then the line's end or a space:
// "HTTP/1.1 200 OK" gives 200, "HTTP/1.1 2000" gives 0.
int http_status_code(const std::string& line) {
    // "HTTP/1.x NNN ..."
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ') return 0;
    int code = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return line.size() == 12 || line[12] == ' ' ? code : 0;
}

std::optional<int64_t> health_answer_pid(uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Socket sock;
    if (sock.fd() < 0 || !connect_local(sock.fd(), port, deadline)) return std::nullopt;
    // Connection: close lets the hub end the connection after answering, so read_answer can stop
    // at the end even without Content-Length.
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (!send_all(sock.fd(), request, deadline)) return std::nullopt;
    const auto answer = read_answer(sock.fd(), deadline);
    if (!answer) return std::nullopt;
    const int code = http_status_code(answer->substr(0, answer->find("\r\n")));
    const size_t head_end = answer->find("\r\n\r\n");
    if (code < 200 || code > 299 || head_end == std::string::npos) return std::nullopt;
    // With exceptions off, invalid JSON yields a discarded value, which fails the is_object check
    // below.
    const auto body = nlohmann::json::parse(answer->substr(head_end + 4), nullptr, false);
    if (!body.is_object()) return std::nullopt;
    const auto pid = body.find("pid");
    // Floating values such as 12.0 are refused; only integer JSON numbers count.
    if (pid == body.end() || !pid->is_number_integer()) return std::nullopt;
    return pid->get<int64_t>();
}

bool hub_answers_health(uint16_t port, pid_t hub_pid, std::chrono::milliseconds timeout) {
    // An empty optional never equals a value, so any failure of the probe gives false.
    return health_answer_pid(port, timeout) == static_cast<int64_t>(hub_pid);
}

}  // namespace ks
