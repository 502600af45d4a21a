/*
 * Exercises ks::HttpServer over real loopback connections: how it parses request heads, frames
 * bodies, routes by method and path, applies its origin rule, serializes answers, starts and
 * stops, and keeps its limits on connections, time and sending. Most parsing tests are tables of
 * Case rows. check_cases sends each row on its own connection through exchange, compares the
 * status line and runs the row's optional check. echo turns whatever a handler received into JSON,
 * so a check can read back what the parser made of the bytes. Tests that need the server held
 * inside a handler block it on a Gate that the test releases, and finishes bounds calls that might
 * hang, such as stop, to 30 seconds.
 */
#include "common/net/http_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/gate.h"
#include "tests/support/raw_client.h"
#include "tests/support/process.h"
#include "tests/support/joined_thread.h"
#include "tests/support/tcp_table.h"

namespace {

using ks::test::exchange;
using ks::test::RawReply;
using ks::test::request;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Everything the handler saw, as JSON.
ks::HttpResponse echo(const ks::HttpRequest& req) {
    // Answers 200 with a JSON object holding the method, path, body, body size, headers and peer
    // address as the server handed them over. Table rows can then assert on the parser's result
    // rather than on the wire bytes; the headers come out as one JSON object keyed by header name.
    json j;
    j["method"] = req.method;
    j["path"] = req.path;
    j["body"] = req.body;
    j["body_size"] = req.body.size();
    j["headers"] = req.headers;
    j["peer"] = req.peer_ip;
    return ks::HttpResponse{200, "application/json", j.dump(), {}};
}

// nlohmann's parse throws on a body that is not JSON, so calling echoed on an error answer ends
// that case with an exception rather than letting it pass silently.
json echoed(const RawReply& r) { return json::parse(r.body); }

// A body past what the request may carry: 413 in JSON, as every other error of the system's APIs,
// naming the limit (64 KiB for a route that allows no more).
void body_too_large(const RawReply& r) {
    EXPECT_TRUE(r.has_line("Content-Type: application/json")) << r.raw;
    // The non-throwing form of parse (no callback, exceptions off) yields a discarded value on bad
    // JSON. is_object then turns that into an empty string, so the comparison fails with the body
    // printed instead of throwing.
    const json body = json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.is_object() ? body.value("error", "") : "",
              "the body is larger than this request may carry: 64 KiB (65536 bytes) at most")
        << r.body;
}

using ks::test::Gate;

// Each test gets a fresh server: the routes are registered first, then start binds to port 0 on
// loopback, which lets the system pick a free port that port() reports. The three upgrade routes
// cover a handler that takes the socket (it writes raw bytes, closes the socket and returns true),
// one that declines and one that throws. The tables expect both of the last two to give 400
// "upgrade rejected".
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("/echo", echo);
        server.route("/api/status", echo);
        server.route("/throw", [](const ks::HttpRequest&) -> ks::HttpResponse { throw std::runtime_error("boom"); });
        server.route("/throw-int", [](const ks::HttpRequest&) -> ks::HttpResponse { throw 42; });
        server.route("/conflict", [](const ks::HttpRequest&) { return ks::HttpResponse{409, "application/json", "{}", {}}; });
        server.route("/extra", [](const ks::HttpRequest&) {
            return ks::HttpResponse{200, "text/html", "<p>", {{"b", "2"}, {"a", "1"}}};
        });
        // Records the method of the last request that reached this handler. RequestTable expects
        // "OPTIONS" at its end, and tests that refuse a request before any upgrade expect it to
        // stay empty.
        server.route_upgrade("/up-true", [this](const ks::HttpRequest& req, int sock) {
            upgraded_method = req.method;
            ks::test::send_bytes(sock, "UPGRADED");
            ::close(sock);
            return true;
        });
        server.route_upgrade("/up-false", [](const ks::HttpRequest&, int) { return false; });
        server.route_upgrade("/up-throw", [](const ks::HttpRequest&, int) -> bool { throw std::runtime_error("no"); });
        // An ASSERT in SetUp stops the test before its body runs, so no test runs against a server
        // that failed to start.
        ASSERT_TRUE(server.start(0, "127.0.0.1"));
        port = server.port();
        ASSERT_NE(port, 0);
    }

    ks::HttpServer server;
    uint16_t port = 0;
    std::string upgraded_method;
};

// One request sent on a connection of its own. shut_write makes exchange close the client's
// sending side after the bytes, so the server sees the peer end in the middle of a request. An
// empty status means the server must close without writing any HTTP answer.
struct Case {
    const char* name;
    std::string bytes;
    bool shut_write;
    std::string status;  // expected status line; empty: the connection closes without an answer
    std::function<void(const RawReply&)> check;
};

// The Content-Length text goes in verbatim, so malformed values such as "+5" or "5, 5" reach the
// server exactly as written.
std::string with_length(const std::string& value, const std::string& body) {
    return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + value + "\r\n\r\n" + body;
}

// Sends each case on a connection of its own and checks the answer.
void check_cases(uint16_t port, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawReply r = exchange(port, c.bytes, c.shut_write);
        // rfind at position 0 is a prefix test: the row passes only if what came back does not
        // start with "HTTP/". The raw bytes of an accepted upgrade also pass this test.
        if (c.status.empty()) {
            EXPECT_EQ(r.status_line.rfind("HTTP/", 0), std::string::npos) << r.raw;
        } else {
            EXPECT_EQ(r.status_line, c.status) << r.raw;
            // Every answered row must both announce the close and carry a Content-Length equal to
            // the body actually received, so no answer is framed by the close alone.
            EXPECT_TRUE(r.has_line("Connection: close"));
            EXPECT_TRUE(r.has_line("Content-Length: " + std::to_string(r.body.size())));
        }
        if (c.check) c.check(r);
    }
}

TEST_F(HttpServerTest, RequestTable) {
    // A header value of 70000 bytes with no line end. The server must answer 431 on size alone,
    // without ever seeing the blank line that would end the head.
    const std::string big_head = "GET /echo HTTP/1.1\r\nX: " + std::string(70000, 'a');
    const std::string bad_length = "HTTP/1.1 400 Bad Request";
    // Notable rows below: a declared length of 65537 gets 413 before any body is sent, while
    // exactly 65536 is taken, so the limit is inclusive. A length of 10 with 15 bytes sent keeps
    // the first 10. Every unusual form of Content-Length gets 400: a sign, trailing letters, a
    // list, hex, or two headers even when they agree. An overlong run of digits gets 413 instead.
    const std::vector<Case> cases = {
        {"query is cut from the path", "GET /api/status?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", false, "HTTP/1.1 200 OK",
         [](const RawReply& r) {
             // Only the part before "?" is matched against routes and reported as the path; the
             // peer is the loopback address the test connects from.
             EXPECT_EQ(echoed(r)["path"], "/api/status");
             EXPECT_EQ(echoed(r)["peer"], "127.0.0.1");
         }},
        {"request line and blank line only", "GET /echo HTTP/1.0\r\n\r\n", false, "HTTP/1.1 200 OK",
         [](const RawReply& r) {
             EXPECT_EQ(echoed(r)["path"], "/echo");
             // An HTTP/1.0 request needs no Host line, so a request line followed by the blank
             // line reaches the handler with no headers at all.
             EXPECT_EQ(echoed(r)["headers"].size(), 0u);
         }},
        {"two-token request line", "GET /echo\r\nHost: h\r\n\r\n", false, "HTTP/1.1 400 Bad Request", nullptr},
        {"empty request line", "\r\n\r\n", false, "HTTP/1.1 400 Bad Request", nullptr},
        {"head over the limit without a blank line", big_head, false, "HTTP/1.1 431 Request Header Fields Too Large",
         nullptr},
        {"peer closes inside the head", "GET /echo HTTP/1.1\r\nHost: h\r\n", true, "", nullptr},
        {"header names lower-cased, values trimmed, later duplicate wins",
         "GET /echo HTTP/1.1\r\nHost: h\r\nContent-Type:  text/x \t\r\nX-A: 1\r\nx-a: 2\r\n\r\n", false,
         "HTTP/1.1 200 OK",
         [](const RawReply& r) {
             // Three entries remain: host, content-type and x-a. X-A and x-a are one name after
             // lower-casing, so the second value, 2, replaces the first. The content-type value
             // loses its surrounding spaces and tab.
             auto h = echoed(r)["headers"];
             EXPECT_EQ(h["content-type"], "text/x");
             EXPECT_EQ(h["x-a"], "2");
             EXPECT_EQ(h.size(), 3u);
         }},
        {"method case is kept", "get /echo HTTP/1.1\r\nHost: h\r\n\r\n", false, "HTTP/1.1 200 OK",
         [](const RawReply& r) { EXPECT_EQ(echoed(r)["method"], "get"); }},
        {"OPTIONS anywhere is a preflight answer", "OPTIONS /nowhere HTTP/1.1\r\nHost: h\r\n\r\n", false,
         "HTTP/1.1 204 No Content",
         [](const RawReply& r) {
             // No route exists for /nowhere. The server answers the preflight itself, with an
             // empty text/plain body and its CORS headers.
             EXPECT_TRUE(r.has_line("Access-Control-Allow-Origin: *"));
             EXPECT_TRUE(r.has_line("Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS"));
             EXPECT_TRUE(r.has_line("Content-Type: text/plain"));
             EXPECT_TRUE(r.has_line("Content-Length: 0"));
             EXPECT_EQ(r.body, "");
         }},
        {"declared 65537 is refused at once, naming the limit", with_length("65537", ""), false,
         "HTTP/1.1 413 Payload Too Large", body_too_large},
        {"declared 65536 is taken", with_length("65536", std::string(65536, 'b')), false, "HTTP/1.1 200 OK",
         [](const RawReply& r) { EXPECT_EQ(echoed(r)["body_size"], 65536); }},
        {"declared 10 with 15 sent keeps 10", with_length("10", "0123456789abcde"), false, "HTTP/1.1 200 OK",
         [](const RawReply& r) { EXPECT_EQ(echoed(r)["body"], "0123456789"); }},
        // A length read one way here and another way by a proxy in front is refused, never guessed.
        {"non-numeric length", with_length("abc", "xyz"), false, bad_length, nullptr},
        {"digits then something else", with_length("+3xyz", "abcdef"), false, bad_length, nullptr},
        {"a plus sign", with_length("+5", "hello"), false, bad_length, nullptr},
        {"a minus sign", with_length("-1", ""), false, bad_length, nullptr},
        {"a list of equal lengths", with_length("5, 5", "hello"), false, bad_length, nullptr},
        {"two headers that differ", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nhello",
         false, bad_length, nullptr},
        {"two headers that agree", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello",
         false, bad_length, nullptr},
        {"hex digits", with_length("0x5", "hello"), false, bad_length, nullptr},
        {"overflowing length is too large", with_length("99999999999", "xyz"), false,
         "HTTP/1.1 413 Payload Too Large", nullptr},
        {"body shorter than declared and peer gone", with_length("10", "abc"), true, "", nullptr},
        {"no route and no fallback", "GET /missing HTTP/1.1\r\nHost: h\r\n\r\n", false, "HTTP/1.1 404 Not Found",
         [](const RawReply& r) { EXPECT_EQ(r.body, "not found"); }},
        {"routes match whole paths only", "GET /echo/ HTTP/1.1\r\nHost: h\r\n\r\n", false, "HTTP/1.1 404 Not Found",
         nullptr},
        {"standard exception becomes 500 with its message", "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n", false,
         "HTTP/1.1 500 Internal Server Error",
         [](const RawReply& r) {
             // A std::exception's what() text follows "internal error: ". The int thrown by
             // /throw-int carries no message, so that body is "internal error" alone.
             EXPECT_EQ(r.body, "internal error: boom");
             EXPECT_TRUE(r.has_line("Content-Type: text/plain"));
         }},
        {"other exception becomes 500", "GET /throw-int HTTP/1.1\r\nHost: h\r\n\r\n", false,
         "HTTP/1.1 500 Internal Server Error", [](const RawReply& r) { EXPECT_EQ(r.body, "internal error"); }},
        {"409 carries its own phrase", "GET /conflict HTTP/1.1\r\nHost: h\r\n\r\n", false, "HTTP/1.1 409 Conflict",
         nullptr},
        {"extra headers follow the fixed lines in name order", "GET /extra HTTP/1.1\r\nHost: h\r\n\r\n", false,
         "HTTP/1.1 200 OK",
         [](const RawReply& r) {
             // r.head holds the header lines between the status line and the blank line. The route
             // gave b before a, yet a: 1 comes first, after the fixed lines, so extra headers are
             // ordered by name, not by the order they were given.
             EXPECT_EQ(r.head,
                       "Content-Type: text/html\r\nContent-Length: 3\r\nConnection: close\r\n"
                       "Cache-Control: no-cache, no-store\r\nAccess-Control-Allow-Origin: *\r\n"
                       "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
                       "Access-Control-Allow-Headers: Content-Type, If-Match\r\na: 1\r\nb: 2");
             EXPECT_EQ(r.body, "<p>");
         }},
        {"accepted upgrade owns the socket", "GET /up-true HTTP/1.1\r\nHost: h\r\n\r\n", false, "",
         [](const RawReply& r) { EXPECT_EQ(r.raw, "UPGRADED"); }},
        {"upgrade route comes before OPTIONS", "OPTIONS /up-true HTTP/1.1\r\nHost: h\r\n\r\n", false, "",
         [](const RawReply& r) { EXPECT_EQ(r.raw, "UPGRADED"); }},
        {"refused upgrade", "GET /up-false HTTP/1.1\r\nHost: h\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         [](const RawReply& r) { EXPECT_EQ(r.body, "upgrade rejected"); }},
        {"throwing upgrade", "GET /up-throw HTTP/1.1\r\nHost: h\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         [](const RawReply& r) { EXPECT_EQ(r.body, "upgrade rejected"); }},
        {"upgrade comes before the body limit", "GET /up-false HTTP/1.1\r\nHost: h\r\nContent-Length: 99999\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request", nullptr},
        {"invalid UTF-8 in path and headers is cleaned", "GET /echo HTTP/1.1\r\nHost: h\r\nX-N: a\xff" "b\r\n\r\n", false,
         "HTTP/1.1 200 OK", [](const RawReply& r) { EXPECT_EQ(echoed(r)["headers"]["x-n"], "a\xEF\xBF\xBD" "b"); }},
    };
    // /up-true answers with the raw "UPGRADED" and no status line, even for OPTIONS, which would
    // otherwise get the server's own 204. A rejected upgrade declaring 99999 body bytes gets 400,
    // not 413, so the upgrade decision comes before the body limit. In the UTF-8 row the byte 0xFF
    // becomes EF BF BD, the UTF-8 form of U+FFFD. That literal is split after \xff because a hex
    // escape would otherwise swallow the following b as well.
    check_cases(port, cases);
    // Both /up-true rows reach the handler in table order, and the OPTIONS row comes last, so its
    // method is the one left recorded.
    EXPECT_EQ(upgraded_method, "OPTIONS");
}

// Heads that HTTP/1.1 says a server must refuse are refused, never served as whatever this server
// would make of them: a proxy or another server in front may read them otherwise.
TEST_F(HttpServerTest, HeadsHttpSaysToRefuse) {
    // Builds a GET /echo head over HTTP/1.1 from the given header lines, followed by the blank
    // line that ends it.
    auto get = [](const std::string& header_lines) { return "GET /echo HTTP/1.1\r\n" + header_lines + "\r\n"; };
    // A case whose answer has `status` and, when `text` is given, that body.
    auto row = [](const char* name, std::string bytes, const std::string& status, const std::string& text = "") {
        return Case{name, std::move(bytes), false, status, [text](const RawReply& r) {
                        if (!text.empty()) {
                            EXPECT_EQ(r.body, text);
                        }
                    }};
    };
    // A one-byte string holding NUL. Joining it as a std::string keeps the byte, where a NUL
    // inside a C string literal would end that literal.
    const std::string nul(1, '\0');
    std::string many_lines = "Host: h\r\n";
    // 5000 short lines: 10 of 8 bytes, 90 of 9, 900 of 10 and 4000 of 11, plus the Host line,
    // 53899 bytes in all. The expected message names the number of fields, not the size of the
    // head.
    for (int i = 0; i < 5000; ++i) many_lines += "X-" + std::to_string(i) + ": 1\r\n";
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string bad = "HTTP/1.1 400 Bad Request";
    const std::string version = "HTTP/1.1 505 HTTP Version Not Supported";
    const std::string bad_line = "bad request line";
    const std::string bad_field = "bad header line";
    const std::string bad_value = "control character in a header value";
    const std::string bad_host = "a request needs one valid Host header";
    const std::string bare_lf = "a line of the request head ends without CR";
    const std::string chunks_in_10 = "Transfer-Encoding in an HTTP/1.0 request";
    // A version with major 1 and one minor digit is served, and a later minor such as 1.7 is read
    // as 1.1. Other majors get 505, while malformed versions (lower case, letters, two minor
    // digits) count as a bad request line. HTTP/1.1 needs exactly one valid Host, counted without
    // regard to case, though an empty value and a bracketed IPv6 literal with a port both pass;
    // HTTP/1.0 may omit Host.
    const std::vector<Case> cases = {
        row("a space before the colon", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length : 5\r\n\r\nhello", bad,
            bad_field),
        row("a tab before the colon", get("Host: h\r\nX-A\t: 1\r\n"), bad, bad_field),
        row("a folded header line", get("Host: h\r\nX-A: 1\r\n  and more\r\n"), bad, bad_field),
        row("a folded line with a tab", get("Host: h\r\nX-A: 1\r\n\tand more\r\n"), bad, bad_field),
        row("white space before the first header line", get(" Host: h\r\n"), bad, bad_field),
        row("a line without a colon", get("Host: h\r\nno colon here\r\n"), bad, bad_field),
        row("an empty header name", get("Host: h\r\n: 1\r\n"), bad, bad_field),
        row("a header name that is no token", get("Host: h\r\nX(A): 1\r\n"), bad, bad_field),
        row("NUL in a value", get("Host: h\r\nX-A: a" + nul + "b\r\n"), bad, bad_value),
        row("another control character in a value", get("Host: h\r\nX-A: a\x01" "b\r\n"), bad, bad_value),
        row("DEL in a value", get("Host: h\r\nX-A: a\x7f" "b\r\n"), bad, bad_value),
        row("a bare carriage return in a value", get("Host: h\r\nX-A: a\rb\r\n"), bad, bad_value),
        row("a bare line feed in a value", get("Host: h\r\nX-A: a\nX-B: b\r\n"), bad, bare_lf),
        row("bare line feeds for every line end", "GET /echo HTTP/1.1\nHost: h\n\n", bad, bare_lf),
        row("a bare line feed after the request line", "GET /echo HTTP/1.1\nHost: h\r\n\r\n", bad, bare_lf),
        row("a bare line feed ending the head", "GET /echo HTTP/1.1\r\nHost: h\r\n\n", bad, bare_lf),
        row("a head of a bare line feed alone", "\n", bad, bare_lf),
        row("chunks in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            bad, chunks_in_10),
        row("chunks and a length in HTTP/1.0",
            "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello", bad, chunks_in_10),
        row("a length in HTTP/1.0", "POST /echo HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", ok),
        row("a tab inside a value", get("Host: h\r\nX-A: a\tb\r\n"), ok),
        row("two Host headers", get("Host: h\r\nHost: h\r\n"), bad, bad_host),
        row("two Host headers in other case", get("Host: a\r\nhost: b\r\n"), bad, bad_host),
        row("no Host on HTTP/1.1", get("X-A: 1\r\n"), bad, bad_host),
        row("no Host on HTTP/1.0", "GET /echo HTTP/1.0\r\n\r\n", ok),
        row("a Host that is no host", get("Host: a b/c\r\n"), bad, bad_host),
        row("an empty Host", get("Host:\r\n"), ok),
        row("a Host of an IPv6 literal and a port", get("Host: [::1]:4466\r\n"), ok),
        row("a request line of four tokens", "GET /echo HTTP/1.1 extra\r\nHost: h\r\n\r\n", bad, bad_line),
        row("a method that is no token", "GE(T /echo HTTP/1.1\r\nHost: h\r\n\r\n", bad, bad_line),
        row("NUL in the target", "GET /ec" + nul + "ho HTTP/1.1\r\nHost: h\r\n\r\n", bad, bad_line),
        row("a version that is no version", "GET /echo HTTP/1.x\r\nHost: h\r\n\r\n", bad, bad_line),
        row("a version in lower case", "GET /echo http/1.1\r\nHost: h\r\n\r\n", bad, bad_line),
        row("a version of two digits", "GET /echo HTTP/1.10\r\nHost: h\r\n\r\n", bad, bad_line),
        row("HTTP/9.9", "GET /echo HTTP/9.9\r\nHost: h\r\n\r\n", version, "HTTP version not supported"),
        row("HTTP/2.0", "GET /echo HTTP/2.0\r\nHost: h\r\n\r\n", version),
        row("HTTP/0.9", "GET /echo HTTP/0.9\r\nHost: h\r\n\r\n", version),
        row("a later minor version is read as 1.1", "GET /echo HTTP/1.7\r\nHost: h\r\n\r\n", ok),
        row("5000 header lines", get(many_lines), "HTTP/1.1 431 Request Header Fields Too Large",
            "too many header fields"),
        // Too large whichever way its bytes arrive: a line feed just beyond the limit is never read.
        row("a bare line feed beyond the largest head", get("Host: h\r\nX-A: " + std::string(65511, 'a') + "\nX-B: b\r\n"),
            "HTTP/1.1 431 Request Header Fields Too Large", "request head too large"),
        row("a path with an upgrade handler", "GET /up-true HTTP/1.1\r\nHost: h\r\nX-A : 1\r\n\r\n", bad, bad_field),
    };
    // The bare-line-feed row puts 20 + 9 + 5 + 65511 = 65545 bytes before its line feed. The
    // answer is therefore the size refusal, "request head too large", and not the bare line feed
    // refusal that other rows get.
    check_cases(port, cases);
    // The last row pairs a path with an upgrade handler and a malformed header. The head is
    // refused before any upgrade handler runs, so the recorded method stays empty.
    EXPECT_EQ(upgraded_method, "") << "no refused head reached an upgrade handler";
}

// A request's body is framed by its declared length or by its chunks, never by how its bytes
// happen to arrive: a request that declares both is refused, and one that declares neither has
// no body, whatever follows its head (which is no next request either: the answer closes the
// connection).
TEST_F(HttpServerTest, BodyFramingTable) {
    // A POST /echo head with Host and the given extra headers, then its blank line, with
    // after_head following in the same write.
    auto post = [](const std::string& headers, const std::string& after_head) {
        return "POST /echo HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n" + after_head;
    };
    const std::string both = "HTTP/1.1 400 Bad Request";
    auto refused_as_both = [](const RawReply& r) { EXPECT_EQ(r.body, "both Transfer-Encoding and Content-Length"); };
    auto no_body = [](const RawReply& r) {
        EXPECT_EQ(echoed(r)["method"], "POST");
        EXPECT_EQ(echoed(r)["body"], "");
    };
    // A valid chunked body of "hello": a 5-byte chunk, then the last chunk of size 0 and the
    // closing blank line, 15 bytes in all.
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    const std::string next_request = "GET /api/status HTTP/1.1\r\nHost: h\r\n\r\n";
    // The row whose length matches the chunks sets Content-Length to those 15 bytes and is still
    // refused. The refusal rests on both framings being declared, not on whether they disagree.
    const std::vector<Case> cases = {
        {"chunks, then a length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunks), false, both,
         refused_as_both},
        {"a length, then chunks", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunks), false, both,
         refused_as_both},
        {"a length of 0 and chunks", post("Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", chunks), false,
         both, refused_as_both},
        {"chunks and a length that matches the bytes",
         post("Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(chunks.size()) + "\r\n", chunks),
         false, both, refused_as_both},
        {"neither, bytes after the head", post("", "{\"x\":1}"), false, "HTTP/1.1 200 OK", no_body},
        {"neither, a whole request after the head", post("", next_request), false, "HTTP/1.1 200 OK",
         [&](const RawReply& r) {
             no_body(r);
             // Searching from index 1 skips the answer's own status line. A second "HTTP/1.1"
             // would mean the bytes after the head were served as another request.
             EXPECT_EQ(r.raw.find("HTTP/1.1", 1), std::string::npos) << "one answer only";
         }},
        {"neither, and the client closes", post("", "xyz"), true, "HTTP/1.1 200 OK", no_body},
        {"a length of 0, bytes after the head", post("Content-Length: 0\r\n", "abc"), false, "HTTP/1.1 200 OK",
         no_body},
        {"a PUT with neither", "PUT /echo HTTP/1.1\r\nHost: h\r\n\r\nabc", false, "HTTP/1.1 200 OK",
         [](const RawReply& r) { EXPECT_EQ(echoed(r)["body"], ""); }},
    };
    check_cases(port, cases);

    // The bytes that follow a head without framing make no body whenever they come: the answer is
    // out before they are sent.
    const int sock = ks::test::connect_local(port);
    ASSERT_GE(sock, 0);
    // The head declares no body, and the client sends nothing more yet.
    ks::test::send_bytes(sock, post("", ""));
    // read_answer stops once the answer is whole by its length. The client therefore holds the
    // complete answer, which must already show an empty body, before it sends the bytes that
    // follow.
    const RawReply first = ks::test::parse_reply(ks::test::read_answer(sock));
    ks::test::send_bytes(sock, "{\"x\":1}");
    ::close(sock);
    EXPECT_EQ(first.status_line, "HTTP/1.1 200 OK") << first.raw;
    no_body(first);
}

// A request body sent in chunks is decoded, under the same limit as a body of declared length.
TEST_F(HttpServerTest, ChunkedBodyTable) {
    // Builds a POST /echo head declaring chunked by default. Passing other headers replaces the
    // Transfer-Encoding line, as the Chunked and gzip rows do.
    auto chunked = [](const std::string& body, const std::string& headers = "Transfer-Encoding: chunked\r\n") {
        return "POST /echo HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
    };
    auto body_is = [](const std::string& expected) {
        return [expected](const RawReply& r) {
            EXPECT_EQ(echoed(r)["body"], expected);
            // The trailer row sends X-Sum after the last chunk. Its absence from the handler's
            // headers shows that trailer fields are consumed, not merged into the headers.
            EXPECT_EQ(echoed(r)["headers"].count("x-sum"), 0u) << "trailer fields are not headers";
        };
    };
    // 32768 is 0x8000, so half_chunk is a single chunk of that size. Two of them make 65536 bytes,
    // exactly the body limit, and one more byte makes 65537 and a 413.
    const std::string half(32768, 'h');
    const std::string half_chunk = "8000\r\n" + half + "\r\n";
    const std::string bad = "HTTP/1.1 400 Bad Request";
    // "10001" is hex for 65537 and is refused from the size line alone, since no data follows it.
    // "10000000000000000" is 2^64, one past what 64 bits hold, and is a bad chunked body (400)
    // rather than too large. Sizes must be bare hex digits on CRLF-ended lines, and data must be
    // followed by CRLF. Extensions after ";" are dropped, and any coding other than chunked gets
    // 501.
    const std::vector<Case> cases = {
        {"one chunk", chunked("5\r\nhello\r\n0\r\n\r\n"), false, "HTTP/1.1 200 OK", body_is("hello")},
        {"many chunks, sizes in either case and with leading zeros",
         chunked("3\r\nabc\r\n001\r\nd\r\na\r\n0123456789\r\nB\r\nABCDEFGHIJK\r\n0\r\n\r\n"), false,
         "HTTP/1.1 200 OK", body_is("abcd0123456789ABCDEFGHIJK")},
        {"extensions are ignored", chunked("5;name=value\r\nhello\r\n1 ; x\r\n!\r\n0;last\r\n\r\n"), false,
         "HTTP/1.1 200 OK", body_is("hello!")},
        {"trailer fields are read and ignored", chunked("5\r\nhello\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n"), false,
         "HTTP/1.1 200 OK", body_is("hello")},
        {"no chunk but the last", chunked("0\r\n\r\n"), false, "HTTP/1.1 200 OK", body_is("")},
        {"the coding's name in any case", chunked("2\r\nok\r\n0\r\n\r\n", "Transfer-Encoding: Chunked\r\n"), false,
         "HTTP/1.1 200 OK", body_is("ok")},
        {"exactly the limit", chunked(half_chunk + half_chunk + "0\r\n\r\n"), false, "HTTP/1.1 200 OK",
         [](const RawReply& r) { EXPECT_EQ(echoed(r)["body_size"], 65536); }},
        {"chunks beyond the limit", chunked(half_chunk + half_chunk + "1\r\nx\r\n0\r\n\r\n"), false,
         "HTTP/1.1 413 Payload Too Large", body_too_large},
        {"a chunk size beyond the limit is refused before its data", chunked("10001\r\n"), false,
         "HTTP/1.1 413 Payload Too Large", nullptr},
        {"a size that overflows 64 bits", chunked("10000000000000000\r\nx\r\n0\r\n\r\n"), false, bad,
         [](const RawReply& r) { EXPECT_EQ(r.body, "bad chunked body"); }},
        {"a negative size", chunked("-5\r\nhello\r\n0\r\n\r\n"), false, bad, nullptr},
        {"a size with a 0x prefix", chunked("0x5\r\nhello\r\n0\r\n\r\n"), false, bad, nullptr},
        {"no size at all", chunked("\r\nhello\r\n0\r\n\r\n"), false, bad, nullptr},
        {"a size line ended by a bare line feed", chunked("5\nhello\r\n0\r\n\r\n"), false, bad, nullptr},
        {"data not followed by CRLF", chunked("5\r\nhelloX\r\n0\r\n\r\n"), false, bad, nullptr},
        {"a trailer line ended by a bare line feed", chunked("0\r\nX: 1\n\r\n"), false, bad, nullptr},
        {"a size line that never ends", chunked("5;" + std::string(70000, 'e')), false, bad, nullptr},
        {"truncated inside a chunk", chunked("5\r\nhel"), true, "", nullptr},
        {"truncated before the last chunk's blank line", chunked("5\r\nhello\r\n0\r\n"), true, "", nullptr},
        {"another transfer coding", chunked("hello", "Transfer-Encoding: gzip\r\n"), false,
         "HTTP/1.1 501 Not Implemented", nullptr},
    };
    check_cases(port, cases);

    // The same bodies arriving a few bytes at a time.
    const std::string request = chunked("3\r\nabc\r\n4;e=1\r\ndefg\r\n0\r\nT: 1\r\n\r\n");
    const int sock = ks::test::connect_local(port);
    ASSERT_GE(sock, 0);
    // TCP_NODELAY stops the kernel from holding small writes back to join them. The three-byte
    // pieces then leave separately, and the server meets the request split inside size lines,
    // extensions, data and the trailer.
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The request "3\r\nabc\r\n4;e=1\r\ndefg\r\n0\r\nT: 1\r\n\r\n" goes out three bytes per write;
    // its decoded body is "abcdefg".
    for (size_t i = 0; i < request.size(); i += 3) ks::test::send_bytes(sock, request.substr(i, 3));
    RawReply r = ks::test::parse_reply(ks::test::read_to_end(sock));
    ::close(sock);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << r.raw;
    EXPECT_EQ(echoed(r)["body"], "abcdefg");
}

// Routes by method and path: the method's own handler, else the path's any-method handler, else
// 405 for a path that knows other methods only; unknown paths go to the fallback.
TEST(HttpServerRouting, MethodAndPathTable) {
    // Builds a handler that answers its tag followed by the request's method, so each reply shows
    // which registration served it.
    auto tagged = [](const char* tag) {
        return [tag](const ks::HttpRequest& req) {
            return ks::HttpResponse{200, "text/plain", std::string(tag) + " " + req.method, {}};
        };
    };
    ks::HttpServer server;
    server.route("GET", "/api/thing", tagged("get"));
    server.route("PUT", "/api/thing", tagged("put"));
    server.route("GET", "/api/mixed", tagged("get"));
    // /api/mixed has both a GET handler and an any-method handler. GET must reach the first, and
    // every other method the second.
    server.route("/api/mixed", tagged("any"));
    server.route("/api/any", tagged("any"));
    server.route("DELETE", "/api/gone", nullptr);  // an empty handler counts as none
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    struct RouteCase {
        std::string method, path, status, body;
    };
    // Lower-case "get" on /api/thing gets 405, so method matching is case-sensitive. /api/thing/
    // is a different path and gets 404. DELETE /api/gone gets 404 because its only handler is
    // empty.
    const RouteCase cases[] = {
        {"GET", "/api/thing", "HTTP/1.1 200 OK", "get GET"},
        {"PUT", "/api/thing", "HTTP/1.1 200 OK", "put PUT"},
        {"POST", "/api/thing", "HTTP/1.1 405 Method Not Allowed", "method not allowed"},
        {"get", "/api/thing", "HTTP/1.1 405 Method Not Allowed", "method not allowed"},
        {"GET", "/api/mixed", "HTTP/1.1 200 OK", "get GET"},
        {"POST", "/api/mixed", "HTTP/1.1 200 OK", "any POST"},
        {"PATCH", "/api/any", "HTTP/1.1 200 OK", "any PATCH"},
        {"GET", "/api/thing/", "HTTP/1.1 404 Not Found", "not found"},
        {"DELETE", "/api/gone", "HTTP/1.1 404 Not Found", "not found"},
    };
    for (const RouteCase& c : cases) {
        RawReply r = exchange(server.port(), request(c.method, c.path));
        EXPECT_EQ(r.status_line, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
        if (r.status_line.find("405") != std::string::npos) {
            // The 405 lists, in an Allow header, the methods the path does know: GET and PUT.
            EXPECT_TRUE(r.has_line("Allow: GET, PUT")) << r.head;
            EXPECT_TRUE(r.has_line("Content-Type: text/plain")) << r.head;
        }
    }

    // With a fallback, unknown paths (and paths whose handlers are all empty) reach it; known
    // paths keep their own answers.
    server.route("*", tagged("fallback"));
    EXPECT_EQ(exchange(server.port(), request("GET", "/nowhere")).body, "fallback GET");
    // /api/gone has only an empty handler, so it counts as unknown and reaches the fallback.
    EXPECT_EQ(exchange(server.port(), request("DELETE", "/api/gone")).body, "fallback DELETE");
    EXPECT_EQ(exchange(server.port(), request("POST", "/api/thing")).body, "method not allowed");
    server.stop();
}

TEST_F(HttpServerTest, OriginRuleOverTheWire) {
    auto with_origin = [](const std::string& method, const std::string& path, const std::string& origin,
                          const std::string& host) {
        return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin + "\r\n\r\n";
    };
    // self is the server's own host and port, so the Host header matches the address being served,
    // and most rows vary only the Origin.
    const std::string self = "127.0.0.1:" + std::to_string(port);
    struct OriginCase {
        std::string bytes;
        std::string status;
    };
    // Allowed here are a private LAN address, an origin whose host equals the Host header, and a
    // .local name; a public https origin and the literal "null" are refused. The OPTIONS rows show
    // that a preflight from a refused origin gets 403 instead of the server's 204. The last row
    // shows the origin check comes before the upgrade handler.
    const std::vector<OriginCase> cases = {
        {with_origin("GET", "/echo", "http://192.168.1.20:4466", self), "HTTP/1.1 200 OK"},
        {with_origin("GET", "/echo", "http://hub.example.org:4466", "hub.example.org:4466"), "HTTP/1.1 200 OK"},
        {with_origin("GET", "/echo", "http://studio.local", self), "HTTP/1.1 200 OK"},
        {with_origin("GET", "/echo", "https://evil.example", self), "HTTP/1.1 403 Forbidden"},
        {with_origin("POST", "/echo", "null", self), "HTTP/1.1 403 Forbidden"},
        {with_origin("OPTIONS", "/echo", "https://evil.example", self), "HTTP/1.1 403 Forbidden"},
        {with_origin("OPTIONS", "/echo", "http://10.0.0.2", self), "HTTP/1.1 204 No Content"},
        {with_origin("GET", "/up-true", "https://evil.example", self), "HTTP/1.1 403 Forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        RawReply r = exchange(port, c.bytes);
        EXPECT_EQ(r.status_line, c.status) << r.raw;
        if (c.status == "HTTP/1.1 403 Forbidden") {
            // A refused origin's answer carries no Access-Control header at all, and its body
            // names the refusal.
            EXPECT_EQ(r.head.find("Access-Control"), std::string::npos);
            EXPECT_EQ(r.body, "origin not allowed");
        }
    }
    // The refused upgrade row never reached the handler.
    EXPECT_EQ(upgraded_method, "");
}

TEST(OriginAllowed, Table) {
    struct C {
        const char* origin;
        const char* host;
        bool allowed;
    };
    // Addresses allowed here are loopback 127/8, localhost, private 10/8, 172.16/12 (172.16 to
    // 172.31, so .15 and .32 fall outside), 192.168/16 and link-local 169.254. For IPv6, ::1 and
    // the fe80 and fd prefixes pass while 2001:db8 does not. A v4-mapped address follows its IPv4
    // part.
    const C cases[] = {
        {"http://127.0.0.1:4466", "127.0.0.1:4466", true},
        {"http://127.9.9.9", "x.example", true},
        {"http://localhost:8080", "x.example", true},
        {"http://10.1.2.3", "x.example", true},
        {"http://172.16.0.1", "x.example", true},
        {"http://172.31.255.255", "x.example", true},
        {"http://172.32.0.1", "x.example", false},
        {"http://172.15.0.1", "x.example", false},
        {"http://192.168.0.10", "x.example", true},
        {"http://192.169.0.10", "x.example", false},
        {"http://169.254.3.4", "x.example", true},
        {"http://8.8.8.8", "x.example", false},
        {"http://[::1]:4466", "x.example", true},
        {"http://[fe80::1]", "x.example", true},
        {"http://[fd12:3456::1]", "x.example", true},
        {"http://[2001:db8::1]", "x.example", false},
        {"http://[::ffff:192.168.1.1]", "x.example", true},
        {"http://[::ffff:8.8.8.8]", "x.example", false},
        {"http://studio", "x.example", true},
        {"http://Studio.LOCAL", "x.example", true},
        {"http://hub.lan:80", "x.example", true},
        {"http://hub.home.arpa", "x.example", true},
        {"http://hub.local.", "x.example", true},
        {"http://local", "x.example", true},
        {"http://evil.com", "x.example", false},
        {"http://evillocal", "x.example", true},
        {"http://evil.notlocal", "x.example", false},
        {"http://evil.local.com", "x.example", false},
        {"http://hub.example.org:1", "HUB.example.org:4466", true},
        {"http://hub.example.org", "hub.example.org.", true},
        {"http://other.example.org", "hub.example.org", false},
        {"https://evil.com", "", false},
        {"null", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        {"http://user@evil.com", "127.0.0.1", false},
        {"http://evil.com/path", "127.0.0.1", false},
        {"http://192.168.1.1@evil.com", "127.0.0.1", false},
        {"file://", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ks::origin_allowed(c.origin, c.host), c.allowed) << c.origin << " on " << c.host;
    }
}

TEST(HttpServerUnit, SerializeAndTrim) {
    ks::HttpResponse r;
    r.body = "{}";
    // A default HttpResponse serializes as 200 with application/json, so only the body needed
    // setting. The fixed lines come in this order, then the blank line and the body.
    EXPECT_EQ(ks::serialize_response(r),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n"
              "Cache-Control: no-cache, no-store\r\nAccess-Control-Allow-Origin: *\r\n"
              "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type, If-Match\r\n\r\n{}");
    // std::stoi reads the leading digits and stops at the space, so "409 Conflict" sets status
    // 409, and the whole string is what must follow "HTTP/1.1 ".
    for (const char* line : {"200 OK", "202 Accepted", "409 Conflict", "502 Bad Gateway"}) {
        r.status = std::stoi(line);
        EXPECT_EQ(ks::serialize_response(r).rfind(std::string("HTTP/1.1 ") + line + "\r\n", 0), 0u) << line;
    }
    r.status = 405;
    EXPECT_EQ(ks::serialize_response(r).rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u);
    r.status = 503;
    EXPECT_EQ(ks::serialize_response(r).rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
    // trim removes space, tab, CR, LF, vertical tab and form feed from both ends and keeps the
    // space inside. All-blank and empty input both give an empty string.
    EXPECT_EQ(ks::trim(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
    EXPECT_EQ(ks::trim(" \t "), "");
    EXPECT_EQ(ks::trim(""), "");
}

TEST(HttpServerLifecycle, StartStopRestartAndFailures) {
    ks::HttpServer a;
    EXPECT_EQ(a.port(), 0);
    a.stop();  // not running: harmless
    // An empty bind address is accepted; port 0 again lets the system choose.
    ASSERT_TRUE(a.start(0, ""));
    EXPECT_NE(a.port(), 0);
    // A second start on a running server fails. The fallback registered next still serves, so the
    // failed call left the running server in place.
    EXPECT_FALSE(a.start(0, ""));  // already running
    a.route("*", [](const ks::HttpRequest& req) { return ks::HttpResponse{200, "text/plain", "fallback " + req.path, {}}; });
    RawReply r = exchange(a.port(), "GET /anything HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "fallback /anything");

    // The port is taken: bind fails with the message.
    ks::HttpServer b;
    testing::internal::CaptureStderr();
    // a already holds the port, so binding it on all addresses fails. The server reports that on
    // stderr, which CaptureStderr collects for the comparison.
    EXPECT_FALSE(b.start(a.port(), "0.0.0.0"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "http_server: bind failed on port " + std::to_string(a.port()) + "\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(b.start(0, "not-an-ip"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "http_server: invalid bind IP: not-an-ip\n");
    // A failed start leaves the server as if never started: port 0 and not running.
    EXPECT_EQ(b.port(), 0);
    EXPECT_FALSE(b.running());

    uint16_t old_port = a.port();
    a.stop();
    // Stopping twice in a row is allowed; the second call has nothing left to do.
    a.stop();
    EXPECT_EQ(ks::test::connect_local(old_port), -1);  // refused once stopped
    // A stopped server may start again, on a new port, and keeps its routes: the fallback still
    // answers.
    ASSERT_TRUE(a.start(0, "127.0.0.1"));
    EXPECT_EQ(exchange(a.port(), "GET /x HTTP/1.1\r\nHost: h\r\n\r\n").body, "fallback /x");
}

// Runs `fn` on a thread and reports whether it finished within 30 s (a hang fails instead of
// blocking the whole test run).
bool finishes(std::function<void()> fn, std::atomic<bool>* done_flag = nullptr) {
    // The flag lives in a shared_ptr copied into the thread, as is fn. A detached thread that ends
    // after finishes has returned therefore still writes to live memory.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn, done, done_flag] {
        fn();
        *done = true;
        if (done_flag) *done_flag = true;
    });
    if (!ks::test::wait_until([&] { return done->load(); }, 30s)) {
        // A thread still running after 30 s is detached, because joining it would wait on the hang
        // itself; the caller sees false.
        t.detach();
        return false;
    }
    t.join();
    return true;
}

TEST(HttpServerStop, WakesABlockedAcceptAndRefusesNewConnections) {
    ks::HttpServer server;
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    uint16_t port = server.port();
    // stop must wake an accept that is blocked because no client is connecting, and return within
    // 30 s.
    ASSERT_TRUE(finishes([&] { server.stop(); }));
    EXPECT_FALSE(server.running());
    // Once stop has returned, no listener remains, so connecting is refused.
    EXPECT_EQ(ks::test::connect_local(port), -1);
}

// A request that arrived while the server's process did not run (a hung machine: the system takes
// the connection and its bytes, nothing answers) reaches its handler knowing how long it waited;
// one served at once has hardly waited.
TEST(HttpServerWait, ARequestKnowsHowLongItWaitedForAProcessThatDidNotRun) {
    // The pipe carries the port from the child to the parent, since port 0 is resolved only after
    // start.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, the server starts, writes its port and then sleeps in pause until killed.
    // _exit ends a child that fails to start or to report, without running the exit handlers and
    // destructors it inherited from the test process.
    if (pid == 0) {  // the server's process, stopped and let go by the test
        ::close(pipe_fds[0]);
        ks::HttpServer server;
        server.route("/waited", [](const ks::HttpRequest& req) {
            return ks::HttpResponse{200, "text/plain", std::to_string(req.waited_ms), {}};
        });
        if (!server.start(0, "127.0.0.1")) _exit(2);
        const uint16_t port = server.port();
        if (::write(pipe_fds[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(3);
        for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    struct Reaped {
        pid_t pid;
        // Kills and reaps the child whenever the test leaves this scope, including through a
        // failed ASSERT, so no stopped or paused server outlives the test.
        ~Reaped() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaped{pid};
    uint16_t port = 0;
    ASSERT_EQ(::read(pipe_fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(pipe_fds[0]);
    const std::string ask = request("GET", "/waited");
    // A request served while the process runs reports well under a second of waiting.
    EXPECT_LT(std::stoll(exchange(port, ask).body), 1000) << "served at once";

    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    int status = 0;
    // waitpid with WUNTRACED returns once the child is really stopped, so the connection below is
    // made while none of the server's code runs.
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    // The system completes the connection and keeps the request's bytes though the process does
    // not run; nothing reads them until SIGCONT.
    const int sock = ks::test::connect_local(port);
    ASSERT_GE(sock, 0);
    ks::test::send_bytes(sock, ask);
    std::this_thread::sleep_for(1500ms);  // the time the process does not run, which is measured
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    const RawReply reply = ks::test::parse_reply(ks::test::read_to_end(sock));
    ::close(sock);
    ASSERT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    const long long waited = std::stoll(reply.body);
    // The sleep lasted 1500 ms, so 1450 leaves 50 ms of slack for timer granularity, and 60000
    // bounds the wait from above.
    EXPECT_GE(waited, 1450);
    EXPECT_LT(waited, 60000);
}

TEST(HttpServerStop, WaitsForARunningHandler) {
    Gate gate;
    // A heap string that the handler reads after the gate opens. Resetting it only after stop has
    // returned shows that stop waited for the handler.
    auto resource = std::make_unique<std::string>("alive");
    std::atomic<bool> finished_with_resource{false};
    ks::HttpServer server;
    server.route("/slow", [&](const ks::HttpRequest&) {
        gate.wait();
        ks::HttpResponse r{200, "text/plain", *resource, {}};
        finished_with_resource = true;
        return r;
    });
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    uint16_t port = server.port();

    std::string answer;
    ks::test::JoinedThread client([&] { answer = exchange(port, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n").raw; },
                                  [&] { gate.release(); });
    // The handler is now blocked in the gate, so stop begins while a handler is running.
    ASSERT_TRUE(ks::test::wait_until([&] { return gate.waiting.load() == 1; }));

    std::atomic<bool> stopped{false};
    ks::test::JoinedThread stopper(
        [&] {
            server.stop();
            stopped = true;
        },
        [&] { gate.release(); });
    // New connections are refused as soon as stop has begun, while the handler still runs.
    ASSERT_TRUE(ks::test::wait_until([&] { return !server.running(); }));
    // Each successful probe connection is closed at once; the loop ends at the first refused
    // connect.
    ASSERT_TRUE(ks::test::wait_until([&] {
        int s = ks::test::connect_local(port);
        if (s >= 0) ::close(s);
        return s < 0;
    }));
    // stop has not returned while the handler is held, though the listener is already gone.
    EXPECT_FALSE(stopped.load());
    gate.release();
    stopper.join();
    // The stopper was joined first, so the handler finished with resource before stop returned.
    EXPECT_TRUE(finished_with_resource.load());
    resource.reset();  // what the handler used may go once stop has returned
    client.join();
    EXPECT_EQ(ks::test::parse_reply(answer).body, "alive");
}

TEST(HttpServerStop, WakesConnectionsWaitingForTheirRequest) {
    ks::HttpServer server;
    server.route("/echo", echo);
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    // silent sends nothing. partial sends a head declaring 100 body bytes but only 3 of them, so
    // its request never completes.
    int silent = ks::test::connect_local(server.port());
    int partial = ks::test::connect_local(server.port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(partial, 0);
    ks::test::send_bytes(partial, "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc");
    RawReply probe = exchange(server.port(), "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
    // The probe is served normally while the two incomplete connections stay open.
    EXPECT_EQ(probe.status_line, "HTTP/1.1 200 OK");
    // stop must return although partial's request never completes and silent never sent one.
    ASSERT_TRUE(finishes([&] { server.stop(); }));
    // partial's connection is closed with nothing written to it.
    EXPECT_EQ(ks::test::read_to_end(partial), "");
    // A connection is handed to the server only once its first bytes arrive: a request that comes
    // after the stop is refused, never left waiting.
    ks::test::send_bytes(silent, "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
    // silent's request, sent after stop, is closed with nothing read.
    EXPECT_EQ(ks::test::read_to_end(silent), "");
    ::close(silent);
    ::close(partial);
}

TEST(HttpServerStop, AHandlerMayStopItsOwnServer) {
    ks::HttpServer server;
    server.route("/quit", [&](const ks::HttpRequest&) {
        // stop runs on the server's own handler thread. finishes guards against a stop that waits
        // for this very handler; the answer still goes out afterwards.
        server.stop();
        return ks::HttpResponse{200, "text/plain", "bye", {}};
    });
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    RawReply r;
    ASSERT_TRUE(finishes([&] { r = exchange(server.port(), "GET /quit HTTP/1.1\r\nHost: h\r\n\r\n"); }));
    EXPECT_EQ(r.body, "bye");
    EXPECT_FALSE(server.running());
}

TEST(HttpServerLimits, ConnectionsAboveTheCapGet503) {
    Gate gate;
    ks::HttpServer server;
    ks::HttpServerLimits limits;
    // At most two connections are in handling at once.
    limits.max_connections = 2;
    server.set_limits(limits);
    server.route("/slow", [&](const ks::HttpRequest&) {
        gate.wait();
        return ks::HttpResponse{200, "text/plain", "done", {}};
    });
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    uint16_t port = server.port();
    std::vector<std::string> answers(2);
    std::vector<ks::test::JoinedThread> clients;
    for (int i = 0; i < 2; ++i)
        clients.emplace_back([&, i] { answers[i] = exchange(port, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n").body; },
                             [&] { gate.release(); });
    // Both slots are held by handlers blocked in the gate.
    ASSERT_TRUE(ks::test::wait_until([&] { return gate.waiting.load() == 2; }));

    // A third connection gets 503 at once without reaching the handler, and its Retry-After says
    // when to ask again.
    RawReply busy = exchange(port, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(busy.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(busy.body, "Service Unavailable");
    EXPECT_TRUE(busy.has_line("Retry-After: 1")) << busy.raw;  // a page sends it again then

    gate.release();
    for (auto& t : clients) t.join();
    EXPECT_EQ(answers[0], "done");
    EXPECT_EQ(answers[1], "done");
    // Slots are given back when connections end.
    EXPECT_TRUE(ks::test::wait_until([&] {
        // wait_until retries because a slot may come back a little after the client has its
        // answer.
        return exchange(port, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n").body == "done";
    }));
}

// A request that does not arrive in time is answered 408 naming the limit it passed, then closed:
// one trickling in byte by byte past the whole request's deadline, and one that stops coming for
// the read time-out. Nothing of it is served.
TEST(HttpServerLimits, ARequestNotArrivingInTimeIsAnswered408) {
    // Each case has its own deadline for the whole request and the message it expects. The silent
    // case's deadline of 15 s lets the 5 s read time-out pass first.
    const struct {
        const char* name;
        int deadline_ms;
        bool trickle;
        const char* told;
    } cases[] = {
        {"trickling in past the deadline", 300, true, "the request did not arrive whole within 1 s"},
        {"silent for the read time-out", 15000, false, "nothing more of the request came for 5 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ks::HttpServer server;
        ks::HttpServerLimits limits;
        limits.request_deadline_ms = c.deadline_ms;
        server.set_limits(limits);
        std::atomic<int> served{0};
        server.route("/echo", [&](const ks::HttpRequest& req) {
            ++served;
            return echo(req);
        });
        ASSERT_TRUE(server.start(0, "127.0.0.1"));
        int sock = ks::test::connect_local(server.port());
        ASSERT_GE(sock, 0);
        // Only the request line is sent; the head never ends.
        ks::test::send_bytes(sock, "GET /echo HTTP/1.1\r\n");
        // One header byte every 20 ms: each read comes well within the read time-out, but the
        // request as a whole never ends. Until the server answers, then reads what it is told.
        std::string answer;
        // Each turn sends a byte, then checks for an answer without blocking. n > 0 is answer
        // bytes and 0 is the server's close, and both end the loop; -1 means nothing yet, so the
        // client waits 20 ms. 1500 turns at 20 ms bound the loop to about 30 s.
        for (int i = 0; c.trickle && i < 1500; ++i) {
            ks::test::send_bytes(sock, "x");
            char buf[512];
            const ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) answer.append(buf, static_cast<size_t>(n));
            if (n >= 0) break;
            std::this_thread::sleep_for(20ms);  // the pace of the client, not a wait for the server
        }
        // Takes the rest of the answer up to the close. In the silent case the loop never ran, so
        // this read alone waits out the time-out.
        answer += ks::test::read_to_end(sock);
        ::close(sock);
        const RawReply reply = ks::test::parse_reply(answer);
        EXPECT_EQ(reply.status_line, "HTTP/1.1 408 Request Timeout");
        EXPECT_EQ(reply.body, std::string("{\"error\":\"") + c.told + "\"}");
        // No handler ran for a request that never arrived whole.
        EXPECT_EQ(served.load(), 0);
    }
}

}  // namespace

namespace {

TEST(HttpServerAccept, SurvivesAFullDescriptorTable) {
    ks::HttpServer server;
    server.route("/echo", echo);
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    // The undefined-behaviour check reads an object's type the first time it meets that type
    // through a pipe of its own, which a full table refuses (a false report, not the server's
    // fault): the types the server meets while the table is full (a connection's thread, the
    // error's text) are met once before.
    ASSERT_EQ(exchange(server.port(), "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n").status_line, "HTTP/1.1 200 OK");
    EXPECT_FALSE(std::system_category().message(EMFILE).empty());

    // Server errors go to a pipe that the test reads.
    int err_pipe[2];
    // O_NONBLOCK makes the drain loop below stop as soon as the pipe is empty, and O_CLOEXEC keeps
    // the pipe out of any program the process might exec.
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK), 0);
    // A copy of the real stderr, put back once the check is done.
    int saved_stderr = ::dup(2);
    ASSERT_GE(saved_stderr, 0);
    ::dup2(err_pipe[1], 2);

    // The client's socket exists before the limit is lowered, and connects only after it: the
    // server cannot have accepted the connection before descriptors ran out.
    int client = ks::test::new_tcp_socket();
    ASSERT_GE(client, 0);

    // No descriptor may be created now, so the server's accept fails until the limit is lifted.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup(0) returns the lowest free descriptor number, and closing it again means every lower
    // number is in use. With the soft limit set to that number, no number is left for a new
    // descriptor, so accept must fail.
    int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The kernel completes the connection into the listen queue even though the server cannot
    // accept it.
    bool connected = ks::test::connect_socket(client, server.port());
    if (connected) ks::test::send_bytes(client, "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");

    std::string errors;
    bool reported = ks::test::wait_until([&] {
        char buf[256];
        ssize_t n;
        while ((n = ::read(err_pipe[0], buf, sizeof buf)) > 0) errors.append(buf, static_cast<size_t>(n));
        // The server reports the failed accept on stderr, which now writes into the pipe.
        return errors.find("http_server accept: ") != std::string::npos;
    });
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    // The limit and stderr were restored before any ASSERT, so a failure here leaves the process
    // with descriptors and its stderr.
    ASSERT_TRUE(connected);
    EXPECT_TRUE(reported) << errors;

    // Once descriptors are available again, the waiting client is served.
    RawReply r = ks::test::parse_reply(ks::test::read_to_end(client));
    ::close(client);
    // The connection waited in the queue and is served once accept succeeds again.
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    // The server keeps serving new connections after the failed accepts.
    EXPECT_EQ(exchange(server.port(), "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n").status_line, "HTTP/1.1 200 OK");
}

}  // namespace

namespace {

TEST(HttpServerLimits, TheDeadlineCoversTheRequestNotTheHandler) {
    ks::HttpServer server;
    ks::HttpServerLimits limits;
    // A 100 ms deadline for the request, against a handler that takes 400 ms.
    limits.request_deadline_ms = 100;
    server.set_limits(limits);
    server.route("/slow", [](const ks::HttpRequest&) {
        std::this_thread::sleep_for(400ms);  // well past the request deadline
        return ks::HttpResponse{200, "text/plain", "late but fine", {}};
    });
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    // The answer arrives although the handler ran four times the deadline, so the deadline ends
    // with the request's last byte.
    EXPECT_EQ(exchange(server.port(), "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n").body, "late but fine");
}

// The answer reaches a client that sent more than its request: closing over unread bytes resets
// the connection, and what the client has not yet taken of a long answer would be thrown away.
TEST(HttpServerClose, AnAnswerIsNotLostToBytesSentAfterTheRequest) {
    ks::HttpServer server;
    // 2 << 20 is 2 MiB, far more than a client receive buffer of 4096 bytes holds, so most of it
    // is still on the server's side when the server closes.
    const std::string long_answer(2 << 20, 'a');
    server.route("/long", [&](const ks::HttpRequest&) { return ks::HttpResponse{200, "text/plain", long_answer, {}}; });
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    // 100 KiB of bytes after each request that the server must take in and drop so that its answer
    // is not lost.
    const std::string trailing(100 * 1024, 'z');  // under what the server reads away before it gives up
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"the whole request and nothing more", "GET /long HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"a request with no length, then more", "GET /long HTTP/1.1\r\nHost: h\r\n\r\n" + trailing},
        {"bytes beyond the declared body", "POST /long HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok" + trailing},
        {"bytes beyond a chunked body",
         "POST /long HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n" + trailing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A small receive window keeps most of the answer on the server's side when it closes.
        const int sock = ks::test::new_tcp_socket();
        ASSERT_GE(sock, 0);
        // The buffer is set before connect, since the window offered at the handshake comes from
        // it.
        int small = 4096;
        ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(ks::test::connect_socket(sock, server.port()));
        ks::test::send_bytes(sock, c.bytes);
        const RawReply r = ks::test::parse_reply(ks::test::read_to_end(sock));
        ::close(sock);
        EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
        // All 2 MiB arrive in every case, whatever followed the request.
        EXPECT_EQ(r.body.size(), long_answer.size());
    }
}

// Whether the server at `port` holds an accepted connection whose answer its client has not taken.
bool holds_an_unread_answer(uint16_t port) {
    // A row counts when it is on the server's port, held and established, is not the listener, and
    // still has unsent bytes.
    for (const ks::test::TcpTableRow& row : ks::test::tcp_table())
        if (row.local_port == port && row.held && row.established && !row.listening && row.unsent > 0) return true;
    return false;
}

// A client that never reads an answer larger than its connection's buffers take holds nothing up:
// stop returns, whether it begins while the handler still runs (the answer then comes after it)
// or once the answer waits for the client. The send deadline lies far beyond the wait for stop,
// so stop returns only by not waiting for the client.
TEST(HttpServerLimits, AClientThatStopsReadingCannotHoldTheServer) {
    // The server's send buffer grows to 4 MiB at most.
    const std::string large(8 << 20, 'x');
    // 8 << 20 is 8 MiB, twice the most the send buffer grows to. The loop runs twice: stop while
    // the handler is held, and stop once the answer waits unread.
    for (const bool while_handling : {true, false}) {
        SCOPED_TRACE(while_handling ? "stop while the handler runs" : "stop while the answer waits for its client");
        Gate gate;
        ks::HttpServer server;
        ks::HttpServerLimits limits;
        // Ten minutes, far beyond the 30 s that finishes allows stop.
        limits.send_deadline_ms = 10 * 60 * 1000;
        server.set_limits(limits);
        server.route("/big", [&](const ks::HttpRequest&) {
            if (while_handling) gate.wait();
            return ks::HttpResponse{200, "text/plain", large, {}};
        });
        ASSERT_TRUE(server.start(0, "127.0.0.1"));
        int sock = ks::test::connect_local(server.port());
        ASSERT_GE(sock, 0);
        // A 4096-byte receive buffer on the client keeps it from taking more than a sliver of the
        // answer.
        int small = 4096;
        ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ks::test::send_bytes(sock, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
        std::optional<ks::test::JoinedThread> opener;
        if (while_handling) {
            // The handler is held in the gate before stop begins.
            ASSERT_TRUE(ks::test::wait_until([&] { return gate.waiting.load() == 1; }));
            // The handler ends, and its answer comes, once stop has begun.
            opener.emplace(
                [&] {
                    // Waits until stop has begun, then opens the gate, so the handler returns its
                    // 8 MiB answer only after stop has started.
                    ks::test::wait_until([&] { return !server.running(); });
                    gate.release();
                },
                [&] { gate.release(); });
        } else {
            // In the other case, waits until the socket table shows the answer queued, unread, on
            // the server's side.
            ASSERT_TRUE(ks::test::wait_until([&] { return holds_an_unread_answer(server.port()); }));
        }
        // The client reads nothing; the answer cannot go out, and stop must still return.
        EXPECT_TRUE(finishes([&] { server.stop(); }));
        ::close(sock);
    }
}

}  // namespace
