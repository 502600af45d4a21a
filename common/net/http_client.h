#pragma once
// One HTTP exchange with a server on the network, bounded in every way that a slow, silent or
// hostile server could stretch it: the time to connect, the time for the whole exchange and the
// size of the answer. The connection is fresh and closed afterwards ("Connection: close").
//
//   ks::HttpClientAnswer a = ks::http_get(leader, "/api/config", {.deadline_ms = 5000});
//   if (a.outcome == ks::HttpClientAnswer::Outcome::ok && a.status == 200) use(a.body);

#include <netinet/in.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ks {

struct HttpClientLimits {
    int connect_ms = 2000;
    int io_ms = 0;                  // each wait for the server to take or give bytes; 0: the deadline alone
    int deadline_ms = 5000;         // the whole exchange, connecting included
    size_t max_body = 1024 * 1024;  // larger answers are not read
};

struct HttpClientAnswer {
    enum class Outcome {
        ok,           // a whole answer: status and body
        unreachable,  // no connection, or it broke before the answer was whole
        timed_out,    // the deadline passed
        too_large,    // the body (or the head) goes past the limit
        malformed,    // not an HTTP answer
    };
    Outcome outcome = Outcome::unreachable;
    int status = 0;
    std::string body;
};

// An answer read as its bytes arrive, the way http_exchange reads it, so that how the bytes were
// split never changes what it reads. The head may be 64 KiB; the status line must be
// "HTTP/1.x NNN". The body ends at the head's Content-Length (what comes after it is not read), or
// where the server closes when it names none.
//
//   ks::HttpAnswerReader reader(limits.max_body);
//   while (!reader.done()) reader.add(received_bytes, server_closed);
//   const ks::HttpClientAnswer& a = reader.answer();
class HttpAnswerReader {
public:
    explicit HttpAnswerReader(size_t max_body) : max_body_(max_body) {}

    // Takes the next bytes; `closed`: the server closed the connection after them. Nothing more is
    // taken once done.
    void add(std::string_view bytes, bool closed);
    // Whether the answer is settled: whole, or failed (never once the server has closed).
    bool done() const { return done_; }
    // The answer once done: ok with status and body, or the reason it failed.
    const HttpClientAnswer& answer() const { return answer_; }

private:
    void finish(HttpClientAnswer::Outcome outcome);

    size_t max_body_;
    std::string bytes_;
    size_t searched_ = 0;  // the head's blank line does not start before
    size_t body_at_ = 0;   // where the body starts; 0 while the head is not whole
    std::optional<size_t> length_;
    bool done_ = false;
    HttpClientAnswer answer_;
};

// Sends `request` (a whole HTTP/1.1 request) to `to` and reads the answer (HttpAnswerReader).
HttpClientAnswer http_exchange(const sockaddr_in& to, const std::string& request, const HttpClientLimits& limits);

// GET `target` from `to`.
HttpClientAnswer http_get(const sockaddr_in& to, const std::string& target, const HttpClientLimits& limits);

// A word for an outcome, for messages ("timed out", ...).
const char* outcome_text(HttpClientAnswer::Outcome outcome);

}  // namespace ks
