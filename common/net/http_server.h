#pragma once
// A small embedded HTTP/1.1 server: one request per connection, every answer closes it, routes by
// method and exact path, a "*" fallback route and upgrade routes that take the connection over.
//
//   ks::HttpServer server;
//   server.route("GET", "/api/status", [](const ks::HttpRequest& req) {
//       return ks::HttpResponse{200, "application/json", "{\"ok\":true}", {}};
//   });
//   server.route("PUT", "/api/status", put_status);   // another method, same path
//   server.route("/api/health", health);              // any method
//   server.route("*", fallback);                      // every path without a route of its own
//   server.route_upgrade("/ws/meters", [&](const ks::HttpRequest& req, int sock) {
//       return ws_hub.attach("meters", sock, req.peer_ip);  // true: the socket is now the handler's
//   });
//   if (!server.start(0, "127.0.0.1")) return 1;      // port 0: the system picks one
//   uint16_t port = server.port();
//   ...
//   server.stop();  // refuses new connections and waits for handlers still running
//
// A path with routes for some methods answers other methods 405, "text/plain", "method not
// allowed" (with an "Allow" header), unless it also has a route for any method. Requests are
// handled by the threads of the server's pool (threads are kept and reused, never more than the
// connection cap), concurrently with each other; handlers guard the state they share. A connection
// that waits for its client (a request that trickles in, an answer the client is slow to take)
// holds no thread meanwhile, and one client address holds at most its share of connections (one
// whose answer has gone out whole no longer counts, though it waits for the client's close). The
// pool grows only when requests wait while every thread is busy, so a handler that takes long
// delays others by a few milliseconds at most. A connection is taken only once its first bytes have
// arrived. A request body may come with a declared length or in chunks (not both, nor chunks in
// HTTP/1.0: 400); a request with neither has no body. Every line of a head ends with CRLF (a bare
// line feed: 400). Whatever a request makes the server hold beyond kUncountedBytes (a head still
// arriving; a body, up to kMaxBody unless a route allows more; a document its handler parses; its
// answer until the client has taken it) needs room in a memory budget the server's connections
// share (503 without, see HttpServerLimits), and a body is not kept once the request is answered. An answer goes out as its handler made it: the
// server adds its head and copies nothing. An answer, once begun, goes out whole unless its client
// stops taking it (the send deadline) or the server stops. An exception from a route handler
// becomes a 500 answer. After `stop`
// returns, no handler of this server runs any more, so the objects they use may be destroyed. Requests that carry an `Origin` header are served only
// for local-network origins (see `origin_allowed`); others get 403.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ks {

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::map<std::string, std::string> headers;  // extra headers, written in name order
};

struct HttpRequest {
    std::string method;                          // first token of the request line, as sent
    std::string path;                            // target up to the first '?'; no decoding
    std::string body;                            // raw bytes
    std::map<std::string, std::string> headers;  // names trimmed and lower-cased, values trimmed
    std::string peer_ip;                         // dotted IPv4
    // How long the request had been whole on this machine when its handler began, by the
    // system's own count of its last bytes' arrival: what arrived while the server could not run
    // (a stopped or stalled process) has waited that long. 0 when not known.
    int64_t waited_ms = 0;
    // For a handler about to hold `bytes` of memory for this request (a document parsed from its
    // body, the copies it makes, the answer it builds; in all, from now on, in place of what it
    // took room for before), before it makes them: takes room for them in the server's memory
    // budget (see `HttpServerLimits::room_bytes`) beside the body's, kept until the request is
    // answered; the answer then holds room in place of all that. Nothing when taken; otherwise
    // the answer that refuses the request (`what` names what needed the memory): 503 with
    // "Retry-After" while others hold the room, 413 when the request alone would hold more than
    // one client address may. Empty outside a server (the room is never short then): call it
    // through `take_request_room`.
    std::function<std::optional<HttpResponse>(uint64_t bytes, const std::string& what)> take_room;
};

// req.take_room(bytes, what) when the request has one; otherwise nothing (the room is taken).
std::optional<HttpResponse> take_request_room(const HttpRequest& req, uint64_t bytes, const std::string& what);

// {"error": text} in JSON ("application/json"), as every error of the system's APIs is answered.
HttpResponse error_response(int status, const std::string& text);
// 503 error_response(text) with "Retry-After: 1" (the header shown to pages too): nothing was done,
// and the request sent again after that second may find what it lacked.
HttpResponse busy_response(const std::string& text);

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Gets the request (empty body) and the connected, blocking socket. True: the handler owns the
// socket from now on and must close it; false (or an exception): the server answers 400.
using HttpUpgradeHandler = std::function<bool(const HttpRequest&, int sock)>;

// Cuts space, tab, line feed, vertical tab, form feed and carriage return from both ends.
std::string trim(const std::string& text);

// The whole answer as it goes on the wire: status line, the fixed headers (cross-origin ones
// included), the extra headers, a blank line and the body.
std::string serialize_response(const HttpResponse& response);

// Whether a browser page of `origin` ("scheme://host[:port]") may use a server that the browser
// reached as `host_header` ("host[:port]"): the origin's host is that same host, or a loopback,
// private, link-local or unique-local address, a single-label name, or a name under ".local",
// ".lan" or ".home.arpa".
bool origin_allowed(const std::string& origin, const std::string& host_header);

// Protection limits; the defaults suit every server of the system.
struct HttpServerLimits {
    size_t max_connections = 64;      // requests in handling at once; above it new ones get 503
                                      // (every 503 of these caps with "Retry-After: 1")
    size_t max_waiting = 512;         // connections waiting for their client (a request still
                                      // arriving, an answer not yet taken, the close): beyond it
                                      // a request gets 503 and an answer is cut, unless one of an
                                      // address that holds more of them gives way (a request
                                      // still arriving or a close awaited before an answer)
    size_t max_per_address = 32;      // connections from one client address not yet answered
                                      // whole; above it 503
    int request_deadline_ms = 15000;  // the whole request (head and body) must arrive within it
    int send_deadline_ms = 30000;     // the whole answer must be taken by the client within it
    int idle_thread_ms = 10000;       // a pool thread with nothing to do for this long gives back
                                      // the heap its answers left free and ends (the pool keeps
                                      // one); 0: never
    size_t room_bytes = 256 << 20;  // the memory budget of what clients make the server hold
                                    // beyond kUncountedBytes a request: heads still arriving (for
                                    // the largest head), request bodies (from the head that
                                    // declares one; chunks: the route's allowance, once they
                                    // pass kUncountedBytes), what handlers take room for (see
                                    // HttpRequest::take_room), answers until they have gone out
                                    // whole. One client address holds at most half. What GET
                                    // requests hold (their answers) is at most half in all and a
                                    // quarter for one address, so that answers left unread keep
                                    // no upload out. A request from an address that would still
                                    // hold less than another takes the room of that address's
                                    // slowest requests still arriving (refused with 503); an
                                    // answer never gives its room way. Otherwise a request that
                                    // finds no room gets 503 with "Retry-After: 1", and so does
                                    // an answer (in its place, before any of it goes)
};

class HttpServer {
public:
    static constexpr size_t kMaxHead = 65536;
    static constexpr size_t kMaxBody = 65536;
    // What a connection may hold without room in the memory budget: of a head still arriving, of
    // a request's body, of what its handler holds, of its answer. Past it, each takes room.
    static constexpr size_t kUncountedBytes = 8192;
    static constexpr int kRecvTimeoutMs = 5000;
    static constexpr int kListenBacklog = 1024;

    HttpServer();
    ~HttpServer();  // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Stores the handler for any method under the exact path ("*": fallback), replacing an
    // earlier one. Allowed before and after start.
    void route(const std::string& path, HttpHandler handler);
    // Stores the handler for `method` ("GET", "PUT" ..., compared exactly) under the exact path,
    // replacing an earlier one; it takes precedence over the path's any-method handler.
    void route(const std::string& method, const std::string& path, HttpHandler handler);
    void route_upgrade(const std::string& path, HttpUpgradeHandler handler);
    // Lets a request of `method` to `path` carry a body of up to `max_bytes` (every other request:
    // kMaxBody at most; beyond, 413), and never more than one address's share of the memory
    // budget (`HttpServerLimits::room_bytes`). Allowed before and after start.
    void allow_body(const std::string& method, const std::string& path, size_t max_bytes);

    // Takes effect for connections accepted after the call.
    void set_limits(const HttpServerLimits& limits);

    // Listens on `bind_ip` ("" or "0.0.0.0": all interfaces) and `port` (0: the system's choice)
    // and starts the first connection thread and the watch thread (which also serves the
    // connections that wait for their client). False when already running or on failure (reason on stderr).
    bool start(uint16_t port, const std::string& bind_ip);

    // Stops accepting (new connections are refused, those not yet taken are reset), closes
    // connections still waiting for their client, waits for every handler to end and ends the
    // pool's threads. Harmless when not running.
    void stop();

    // The bound port after a successful start (0 before).
    uint16_t port() const { return port_.load(); }
    bool running() const { return running_.load(); }

    struct Shared;  // state shared with connection threads

private:
    std::shared_ptr<Shared> shared_;
    std::atomic<uint16_t> port_{0};
    std::atomic<bool> running_{false};
    std::thread watch_thread_;
};

}  // namespace ks
