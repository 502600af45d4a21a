#pragma once
// One HTTP exchange with a server on the network, bounded in every way that a slow, silent or
// hostile server could stretch it: the time to connect, the time for the whole exchange and the
// size of the answer. The connection is fresh and closed afterwards ("Connection: close").
//
//   ks::HttpClientAnswer a = ks::http_get(leader, "/api/config", {.deadline_ms = 5000});
//   if (a.outcome == ks::HttpClientAnswer::Outcome::ok && a.status == 200) use(a.body);

#include <netinet/in.h>

#include <cstddef>
#include <string>

namespace ks {

struct HttpClientLimits {
    int connect_ms = 2000;
    int deadline_ms = 5000;        // the whole exchange, connecting included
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

// Sends `request` (a whole HTTP/1.1 request) to `to` and reads the answer. The body ends at the
// answer's Content-Length, or where the server closes when it names none.
HttpClientAnswer http_exchange(const sockaddr_in& to, const std::string& request, const HttpClientLimits& limits);

// GET `target` from `to`.
HttpClientAnswer http_get(const sockaddr_in& to, const std::string& target, const HttpClientLimits& limits);

// A word for an outcome, for messages ("timed out", ...).
const char* outcome_text(HttpClientAnswer::Outcome outcome);

}  // namespace ks
