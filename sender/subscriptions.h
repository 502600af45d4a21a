#pragma once
// The control side of an input: SUBSCRIBE in, SUBSCRIBE_ACK out, and the listener table kept
// from them.

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sender/sender_state.h"

namespace ks {

constexpr size_t kSubscribeMaxSize = 52;
constexpr int kCtrlRecvTimeoutMs = 200;

// Handles one datagram that reached the control socket from `from`: when it is a SUBSCRIBE, the
// listener is added or renewed and the reply (SUBSCRIBE_ACK) is returned; otherwise the result is
// empty and nothing changed.
std::vector<uint8_t> handle_subscribe(SenderState& state, const uint8_t* data, size_t len, const sockaddr_in& from,
                                      int64_t now_ms);

// The control thread of an input: serves SUBSCRIBE and expires silent listeners until `running`
// is cleared (noticed within one receive time-out of the control socket).
void ctrl_loop(SenderState& state, const std::atomic<bool>& running);
void ctrl_loop(SenderState& state);

}  // namespace ks
