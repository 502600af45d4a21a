#pragma once
// The HTTP server's waiting room, run by its watch thread: the connections that wait for their
// client (the rest of a request, the client taking its answer, the client's close) on one epoll
// set, so that a waiting connection costs no thread. Each is closed when its phase's time ends:
// the request deadline or the read time-out, the send deadline, the linger time. A request made
// whole here joins the ready queue for the pool. A request taken in beyond the room's bound takes
// the place of another (see `park`); a request still arriving whose room in the memory budget
// another request took is refused (see `HeldConnection::make_way_locked`).

#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/net/http_server_internal.h"

namespace ks {

class WaitingRoom {
public:
    // An epoll set that also watches the stop and watch events.
    explicit WaitingRoom(HttpServer::Shared& sh);
    ~WaitingRoom();  // closes every connection it holds
    WaitingRoom(const WaitingRoom&) = delete;
    WaitingRoom& operator=(const WaitingRoom&) = delete;

    bool usable() const { return epoll_ >= 0; }

    // Waits at most `timeout_ms` (-1: no limit but the connections' own ends) for clients, a
    // hand-over or stop, then serves what happened.
    void serve(int timeout_ms);

    // Takes a connection in (one this thread refused, or one handed over), counted in its place.
    void take(std::unique_ptr<HeldConnection> conn);

private:
    struct Entry {
        std::unique_ptr<HeldConnection> conn;
        Clock::time_point until;  // its key in `ends_`
    };

    void take_handed();
    void make_room();
    void give_way();
    void displace(HeldConnection* conn);
    void refuse_arriving(HeldConnection* conn, void (*refuse)(HeldConnection&));
    void on_event(HeldConnection* conn, uint32_t events);
    void on_sent(HeldConnection* conn);
    void read_away(HeldConnection* conn);
    void watch(HeldConnection* conn, bool add);
    void drop(HeldConnection* conn);
    void expire();

    HttpServer::Shared& sh_;
    int epoll_;
    std::unordered_map<HeldConnection*, Entry> held_;
    std::set<std::pair<Clock::time_point, HeldConnection*>> ends_;
};

// Stop: the waiting room takes no more connections, and those handed to it or ready for the pool
// are closed.
void close_waiting(HttpServer::Shared& sh);

}  // namespace ks
