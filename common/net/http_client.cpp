#include "common/net/http_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "common/base/clock.h"
#include "common/net/udp_socket.h"

namespace ks {

namespace {

using Outcome = HttpClientAnswer::Outcome;

constexpr size_t kMaxHead = 65536;

class Deadline {
public:
    static constexpr int kNoCap = 1 << 30;

    explicit Deadline(int total_ms) : end_ns_(steady_now_ns() + int64_t{total_ms} * 1'000'000) {}
    // What is left of the whole, at most `cap_ms`; 0 once it has passed.
    int left_ms(int cap_ms) const {
        const int64_t left = (end_ns_ - steady_now_ns() + 999'999) / 1'000'000;
        return static_cast<int>(std::clamp<int64_t>(left, 0, cap_ms));
    }

private:
    int64_t end_ns_;
};

// A non-blocking TCP socket whose every wait is bounded.
class Connection {
public:
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }

    Outcome open(const sockaddr_in& to, int wait_ms) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return Outcome::unreachable;
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return Outcome::ok;
        if (errno != EINPROGRESS) return Outcome::unreachable;
        if (!wait_for(POLLOUT, wait_ms)) return Outcome::timed_out;
        int error = 0;
        socklen_t len = sizeof error;
        return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0 ? Outcome::ok
                                                                                      : Outcome::unreachable;
    }

    // Each wait at most `io_cap_ms`, and none beyond the deadline.
    Outcome send_all(const std::string& bytes, const Deadline& deadline, int io_cap_ms) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_for(POLLOUT, deadline.left_ms(io_cap_ms))) return Outcome::timed_out;
            } else {
                return Outcome::unreachable;
            }
        }
        return Outcome::ok;
    }

    // Bytes read into `buffer`; 0 when the server closed; nothing on an error or when the deadline
    // passed (`why` says which).
    std::optional<size_t> receive(char* buffer, size_t size, const Deadline& deadline, int io_cap_ms, Outcome& why) {
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, size, 0);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                why = Outcome::unreachable;
                return std::nullopt;
            }
            if (!wait_for(POLLIN, deadline.left_ms(io_cap_ms))) {
                why = Outcome::timed_out;
                return std::nullopt;
            }
        }
    }

private:
    bool wait_for(short events, int wait_ms) {
        if (wait_ms <= 0) return false;
        pollfd p{fd_, events, 0};
        for (;;) {
            const int n = ::poll(&p, 1, wait_ms);
            if (n < 0 && errno == EINTR) continue;  // the deadline still bounds the whole
            return n > 0;
        }
    }

    int fd_ = -1;
};

bool same_name(std::string_view line, std::string_view lower_name) {
    if (line.size() < lower_name.size()) return false;
    for (size_t i = 0; i < lower_name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != lower_name[i]) return false;
    return true;
}

// The head as far as it is read: the status, where the body starts and its length when named.
struct Head {
    int status = 0;
    size_t body_at = 0;
    std::optional<size_t> length;
};

HttpClientAnswer failed(Outcome outcome) {
    HttpClientAnswer a;
    a.outcome = outcome;
    return a;
}

// The head of `text`, whose blank line starts at `blank`; status 0 when it is no HTTP answer.
Head parse_head(std::string_view text, size_t blank) {
    Head head;
    head.body_at = blank + 4;
    // "HTTP/1.x NNN ...": a status of three digits (100 to 999), then the reason after a space, or
    // the end of the line.
    auto digit = [&](size_t at, char from) { return text[at] >= from && text[at] <= '9'; };
    if (text.substr(0, 7) != "HTTP/1." || text[8] != ' ' || !digit(9, '1') || !digit(10, '0') || !digit(11, '0') ||
        (text[12] != ' ' && text[12] != '\r'))
        return Head{};
    std::from_chars(text.data() + 9, text.data() + 12, head.status);
    for (size_t at = text.find("\r\n"); at < blank; at = text.find("\r\n", at)) {
        at += 2;
        std::string_view line = text.substr(at, text.find("\r\n", at) - at);
        static constexpr std::string_view kLength = "content-length:";
        if (!same_name(line, kLength)) continue;
        line.remove_prefix(kLength.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        // Digits only, and one length: an answer framed two ways is not read either way.
        size_t value = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (line.empty() || line.front() == '-' || line.front() == '+' || ec != std::errc() ||
            end != line.data() + line.size() || (head.length && *head.length != value))
            return Head{};
        head.length = value;
    }
    return head;
}

}  // namespace

void HttpAnswerReader::finish(Outcome outcome) {
    done_ = true;
    answer_ = HttpClientAnswer{};
    answer_.outcome = outcome;
}

void HttpAnswerReader::add(std::string_view bytes, bool closed) {
    if (done_) return;
    bytes_.append(bytes);
    if (body_at_ == 0) {
        // The blank line is looked for in what came since the last look (and the three bytes
        // before it, where it may have begun).
        const size_t blank = bytes_.find("\r\n\r\n", searched_);
        searched_ = bytes_.size() < 3 ? 0 : bytes_.size() - 3;
        // Too large as soon as the blank line cannot end within the limit, whole or not.
        if (blank == std::string::npos ? bytes_.size() > kMaxHead : blank + 4 > kMaxHead)
            return finish(Outcome::too_large);
        if (blank == std::string::npos) {
            if (closed) finish(bytes_.empty() ? Outcome::unreachable : Outcome::malformed);
            return;
        }
        const Head head = parse_head(bytes_, blank);
        if (head.status == 0) return finish(Outcome::malformed);
        body_at_ = head.body_at;
        answer_.status = head.status;
        length_ = head.length;
    }
    // Bytes after the named length are not part of the answer, however many came with it.
    const size_t body = bytes_.size() - body_at_;
    if (length_ ? *length_ > max_body_ : body > max_body_) return finish(Outcome::too_large);
    const bool whole = length_ ? body >= *length_ : closed;
    if (closed && !whole) return finish(Outcome::unreachable);  // cut short
    if (!whole) return;
    done_ = true;
    answer_.outcome = Outcome::ok;
    answer_.body = bytes_.substr(body_at_, length_.value_or(body));
}

HttpClientAnswer http_exchange(const sockaddr_in& to, const std::string& request, const HttpClientLimits& limits) {
    const Deadline deadline(limits.deadline_ms);
    const int io_cap = limits.io_ms > 0 ? limits.io_ms : Deadline::kNoCap;
    Connection connection;
    if (Outcome o = connection.open(to, deadline.left_ms(limits.connect_ms)); o != Outcome::ok) return failed(o);
    if (Outcome o = connection.send_all(request, deadline, io_cap); o != Outcome::ok) return failed(o);

    HttpAnswerReader reader(limits.max_body);
    char buffer[16384];
    while (!reader.done()) {
        Outcome why = Outcome::unreachable;
        const std::optional<size_t> n = connection.receive(buffer, sizeof buffer, deadline, io_cap, why);
        if (!n) return failed(why);
        reader.add(std::string_view(buffer, *n), *n == 0);
    }
    return reader.answer();
}

HttpClientAnswer http_get(const sockaddr_in& to, const std::string& target, const HttpClientLimits& limits) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + ipv4_text(to) + ":" +
                                std::to_string(ntohs(to.sin_port)) + "\r\nConnection: close\r\n\r\n";
    return http_exchange(to, request, limits);
}

const char* outcome_text(HttpClientAnswer::Outcome outcome) {
    switch (outcome) {
        case Outcome::ok: return "answered";
        case Outcome::unreachable: return "unreachable";
        case Outcome::timed_out: return "timed out";
        case Outcome::too_large: return "answer too large";
        case Outcome::malformed: return "not an HTTP answer";
    }
    return "failed";
}

}  // namespace ks
