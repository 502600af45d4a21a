/*
 * Keeps the listener endpoints in fixed arrays behind one mutex. subscribe adds or renews an
 * entry, sweep expires silent ones, and copy and count read the table. Entries stay packed in the
 * first count_ places, so each method only walks indices 0 to count_ - 1.
 */
#include "sender/listener_table.h"

namespace ks {

namespace {

// Only address and port are compared; other sockaddr_in fields such as sin_family play no part.
bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

int ListenerTable::subscribe(const sockaddr_in& dest, int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int j = 0; j < count_; ++j) {
        if (same_endpoint(listeners_[j], dest)) {
            last_seen_ms_[j] = now_ms;
            return j + 1;
        }
    }
    // When the table is full, a new endpoint gets 0, but renewals found by the loop above still
    // succeed.
    if (count_ == kMaxListeners) return 0;
    listeners_[count_] = dest;
    last_seen_ms_[count_] = now_ms;
    return ++count_;
}

void ListenerTable::sweep(int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Walking backwards means the entry moved in from the end has a higher index and has already
    // been checked, so none is skipped.
    for (int j = count_ - 1; j >= 0; --j) {
        if (now_ms - last_seen_ms_[j] > kListenerExpiryMs) {
            --count_;
            listeners_[j] = listeners_[count_];
            last_seen_ms_[j] = last_seen_ms_[count_];
        }
    }
}

int ListenerTable::copy(ListenerList& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int j = 0; j < count_; ++j) out[j] = listeners_[j];
    return count_;
}

int ListenerTable::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

}  // namespace ks
