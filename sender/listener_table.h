#pragma once
// The receivers an input streams to: at most 10, each kept while it renews its subscription at
// least every 3000 ms. The control thread writes the table; the capture thread only copies it
// under the mutex, never sending while it holds it.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <mutex>

#include "common/base/clock.h"

namespace ks {

constexpr int kMaxListeners = 10;
constexpr int64_t kListenerExpiryMs = 3000;

using ListenerList = std::array<sockaddr_in, kMaxListeners>;

class ListenerTable {
public:
    // Adds `dest` or renews it when already present (same address and port). The 1-based slot of
    // the listener, or 0 when the table is full and `dest` was not added.
    int subscribe(const sockaddr_in& dest, int64_t now_ms);

    // Removes every listener silent for more than kListenerExpiryMs; the last entry moves into
    // each freed place.
    void sweep(int64_t now_ms);

    // Copies the valid listeners to the front of `out`; their number.
    int copy(ListenerList& out) const;

    int count() const;

private:
    mutable std::mutex mutex_;
    ListenerList listeners_{};
    std::array<int64_t, kMaxListeners> last_seen_ms_{};
    int count_ = 0;
};

}  // namespace ks
