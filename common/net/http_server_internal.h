#pragma once
// Inside the HTTP server: the state its threads share and the connections it holds. Only the
// server's own files include this.
//
// A connection is held from its accept to its close (or its hand-over to an upgrade handler). A
// pool thread accepts it and reads what has arrived; a request that is whole then is served on
// that thread at once, and an answer that goes out at once is closed at once. Whatever has to wait
// for the client (the rest of a request, an answer the client is slow to take, the close) waits
// in the watch thread's waiting room, which costs no thread per connection; a request made whole
// there goes back to the pool through the ready queue.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/net/http_request_reader.h"
#include "common/net/http_server.h"

namespace ks {

using Clock = std::chrono::steady_clock;

// The handlers of one path: one for any method, and one a method.
struct PathRoutes {
    HttpHandler any_method;
    std::map<std::string, HttpHandler> by_method;
};

struct HeldConnection;

struct HttpServer::Shared {
    std::mutex routes_mu;
    std::map<std::string, PathRoutes> routes;
    std::map<std::string, HttpUpgradeHandler> upgrade_routes;
    std::map<std::pair<std::string, std::string>, size_t> body_limits;  // by method and path

    // The pool's workers wait on the listening socket and the ready queue themselves: no thread
    // hands a new connection to another. While every worker is busy the watch thread checks every
    // stall period: when more connections wait than the workers took in that time, it starts one
    // more worker, or, with the connection cap reached, answers 503. Quick requests so stay on the
    // few threads they need, and slow handlers or more requests than a thread can serve never hold
    // up the others for long.
    std::mutex conn_mu;
    std::condition_variable conn_cv;  // `active` went down
    HttpServerLimits limits;
    size_t active = 0;      // requests in handling; stop() waits for zero
    size_t waiting = 0;     // workers waiting for a connection
    uint64_t accepted = 0;  // connections and ready requests taken by workers, ever
    bool watching = false;  // the watch thread checks for stalls
    std::vector<std::thread> workers;
    std::vector<std::thread> retired;  // workers that left the pool after their idle time, to join
    uint64_t run = 0;  // counts starts: a worker of an earlier run ends instead of waiting again
    std::atomic<bool> stopping{false};  // set first thing by stop(): workers end

    // Connections held, by client address, from their accept until their answer has gone out
    // whole: one that only waits for its client's close no longer counts.
    std::unordered_map<std::string, size_t> by_address;
    size_t parked = 0;    // held connections in the waiting room or the ready queue
    // Connections in the waiting room (a request still arriving, an answer going out, a close
    // awaited), by client address: when the room is full, one from an address that holds fewer
    // of them than another takes the place of one of that address's (see `park`).
    std::unordered_map<std::string, size_t> in_room;
    size_t refusing = 0;  // refused connections whose 503 is on its way
    // Bytes of the memory budget that connections hold (see `HeldConnection::take_room`), in all
    // and by client address, and the connections in the waiting room that hold some: those whose
    // request is still arriving may give their room way to a request from an address that holds
    // less. Of that room, what GET requests hold (their answers), in all and by address.
    size_t room = 0;
    std::unordered_map<std::string, size_t> room_by_address;
    std::unordered_set<HeldConnection*> room_holders_waiting;
    size_t answer_room = 0;
    std::unordered_map<std::string, size_t> answer_room_by_address;
    // Set while the room held is large: the heap then keeps no large block once freed (see
    // `follow_room_with_heap_locked`).
    bool heap_holds_little = false;
    // Set when requests still arriving were told to give their room way
    // (`HeldConnection::giving_way`): the watch thread refuses them.
    std::atomic<bool> way_asked{false};
    bool room_open = false;  // the waiting room takes connections
    std::vector<std::unique_ptr<HeldConnection>> handed;  // to the waiting room
    std::deque<std::unique_ptr<HeldConnection>> ready;    // whole requests, for the workers

    int listen_sock = -1;
    // Readable once stop() has begun: wakes waiting workers and the watch thread.
    int wake_fd = -1;
    // Wakes the watch thread: the last waiting worker took a connection, or a connection was
    // handed to the waiting room.
    int watch_fd = -1;
    // A semaphore whose count is the ready queue's length.
    int ready_fd = -1;
};

// One held connection: the request as read so far, then the answer as sent so far. Destroying it
// closes the socket (unless an upgrade handler took it) and gives back what it counted in
// (its address's place, its place in the waiting room or among the refused, its room in the
// memory budget); so it is never destroyed with conn_mu held.
struct HeldConnection {
    enum class Phase {
        reading,  // the request comes in
        sending,  // the answer goes out
        closing,  // the answer is out; what the client still sends is read away
    };
    enum class Place { none, waiting_room, refused };

    HeldConnection(HttpServer::Shared& sh, int sock, std::string peer_ip, const HttpServerLimits& limits);
    ~HeldConnection();
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;

    // Reads what has arrived, without waiting. False when the client closed or the connection
    // failed before the request was whole.
    bool read_available();
    // Sends what the client takes now. False when the connection failed. The connection leaves its
    // address's share before the bytes go, so that a client that connects again the moment it has
    // its whole answer finds its place free; an answer not yet taken whole holds a place again.
    bool send_available();
    bool sent_all() const { return sent == answer_head.size() + answer_body.size(); }
    // Whether closing at once would lose nothing: the request was read exactly and nothing more
    // waits to be read.
    bool may_close_at_once() const;
    // Ends the sending side; what the client still sends is read away until `kLingerMs` ends.
    void begin_closing();
    // Sets the answer (its head, then its body) and the time it must be gone by.
    void answer_with(std::string head, std::string body);
    // Takes a place in its address's share, or gives it back; each takes conn_mu.
    void join_share();
    void leave_share();
    void leave_share_locked();  // with conn_mu held
    // With conn_mu held: counts it among its address's connections in the waiting room, or no longer.
    void join_room_locked();
    void leave_room_locked();
    // Room for `bytes` more in the memory budget, held until the request is answered: its head's
    // and its body's, when larger than kUncountedBytes (the reader takes it). Within `limits.room_bytes` for all
    // connections together and half of that for one client address (for a GET, whose room holds
    // its answer: half for all GETs, a quarter for one address); when the budget is full, the
    // room of requests still arriving from an address that holds more than this one's would is
    // taken from them (`make_way_locked`). Nothing when taken; otherwise the answer that refuses
    // the request: 503 with "Retry-After", or 413 when it alone would hold more than one address
    // may (`what` names what needed the memory). Takes conn_mu.
    std::optional<HttpResponse> take_room(uint64_t bytes);
    // The same for what the request's handler holds (see HttpRequest::take_room): `bytes` in all
    // from now on, in place of what it took before, beside the body's.
    std::optional<HttpResponse> hold_handler_room(uint64_t bytes, const std::string& what);
    // Before the answer of `bytes` (head and body) is set: holds room for it until it has gone
    // out whole (none for an answer of kUncountedBytes or less), in place of what the request held.
    // Nothing when held; otherwise, holding none, the answer to send in its place (503 while
    // others hold the room, 413 when it alone is more than one address may hold): an answer
    // without room must not wait for its client. Takes conn_mu.
    std::optional<HttpResponse> hold_room_for_answer(uint64_t bytes);
    // Holds `bytes` of room in all from now on (`more`: `bytes` more than it holds; what it takes
    // beyond what it held is taken as take_room takes it). Takes conn_mu.
    std::optional<HttpResponse> resize_room(uint64_t bytes, const std::string& what, bool more = false);
    // The request is done with (answered or refused): its body's memory is given back.
    void release_body();
    // Whether its room holds an answer: a GET (or HEAD) request brings nothing else.
    bool room_for_answer() const;
    // With conn_mu held: this connection holds `bytes` of room from now on.
    void set_room_locked(size_t bytes);
    // With conn_mu held: whether `bytes` more fit its address's shares and what answers may hold
    // in all; and whether they fit the whole budget.
    bool room_fits_shares_locked(uint64_t bytes) const;
    bool room_fits_budget_locked(uint64_t bytes) const;
    // With conn_mu held: chooses requests still arriving in the waiting room whose room makes way
    // for `bytes` more of this one's, the slowest of the address that holds the most first, as
    // long as that address holds more than this one's would; their room is this one's to take,
    // and they are marked for the watch thread to refuse. An answer never gives its room way.
    // False, choosing none, when they would not make room enough.
    bool make_way_locked(uint64_t bytes);
    // Bytes of the request read and of the answer sent, a second since its accept, counted over
    // one second at least.
    double progress_rate(Clock::time_point now) const;

    HttpServer::Shared& sh;
    int sock;
    const std::string peer_ip;
    const HttpServerLimits limits;
    const Clock::time_point accepted_at = Clock::now();
    HttpRequestReader reader;
    // Changed by the thread that holds it; read by others' (make_way_locked) under conn_mu.
    std::atomic<Phase> phase{Phase::reading};
    Place place = Place::none;
    bool counted = false;        // admitted within its address's share (not refused)
    bool in_room = false;        // counted in `in_room`: in the waiting room
    std::atomic<size_t> received{0};  // bytes of the request read so far
    // Bytes of the memory budget it holds (see take_room); changed under conn_mu, by another
    // connection's thread too when this one gives way.
    std::atomic<size_t> room{0};
    size_t handler_room = 0;     // of `room`, what its handler holds (see hold_handler_room)
    size_t room_peak = 0;        // the most room it has held, under conn_mu
    size_t answer_part = 0;      // of `room`, what counts in the answers' room, under conn_mu
    bool giving_way = false;     // under conn_mu: its room was taken, it is to be refused
    bool in_share = false;       // holds a place in `by_address`: until its answer has gone out
    Clock::time_point end{};     // of the phase: request deadline, send deadline or linger end
    Clock::time_point idle_end{};  // reading: the read time-out, counted from the last bytes
    std::string answer_head;  // status line and headers
    std::string answer_body;  // as the handler made it
    std::atomic<size_t> sent{0};  // of the two, read by other connections' threads (progress_rate)
    size_t drained = 0;  // bytes read away while closing
};

constexpr size_t kReadChunk = 2048;
constexpr int kLingerMs = 2000;
constexpr size_t kLingerBytes = 256 * 1024;
constexpr size_t kMaxRefusing = 64;
// Places beyond `max_waiting` for connections that take a stranger's place; the waiting room
// gives such a place back at once by giving up the stranger's.
constexpr size_t kMaxDisplacing = 64;

// Whole milliseconds left, rounded up: a wait that long does not end before the deadline.
int ms_until(Clock::time_point deadline);

// Waits until `sock` is ready for `events`, at most `timeout_ms`; `wake_fd` (when >= 0) ends the
// wait early. True only when the socket is ready.
bool wait_ready(int sock, short events, int timeout_ms, int wake_fd);

// The 503 answer (with "Retry-After: 1"): sent without waiting, then the sending side is ended.
// The request is not served: what it holds of its body is given back.
void refuse_busy(HeldConnection& conn);
// The 408 answer to a request that did not arrive in time (as a whole, or nothing more of it for
// the read time-out), naming the limit it passed; sent and ended as refuse_busy's.
void refuse_late(HeldConnection& conn);

// Hands a connection to the waiting room, which serves it by its phase. Nothing waits on the
// calling thread: a connection the room has no place for (a full room, or one closed by stop) is
// finished at once, an unread request refused with 503 (none once the server stops), an answer
// sent as far as the client takes it now, and closed. A connection from an address that holds
// fewer of the room's connections than another address does is taken in even when the room is
// full: the room then gives up one of that other address's (its slowest, one whose answer is not
// going out before one whose answer is), so strangers who fill the room from many connections
// never keep out a client whose request is on its way or whose answer waits for it.
void park(std::unique_ptr<HeldConnection> conn);

// With conn_mu held: a whole request joins the ready queue and a waiting worker is woken.
void push_ready(HttpServer::Shared& sh, std::unique_ptr<HeldConnection> conn);

}  // namespace ks
