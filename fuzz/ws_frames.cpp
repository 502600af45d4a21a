// What a WebSocket client sends after the handshake, read frame after frame as the hub does.
#include <cstddef>
#include <cstdint>

#include "hub/ws_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t off = 0;
    for (;;) {
        ks::WsClientFrame frame;
        size_t used = 0;
        if (ks::ws_parse_client_frame(data + off, size - off, ks::WsHub::kMaxClientPayload, frame, used) !=
            ks::WsParse::frame)
            break;
        if (used == 0 || used > size - off) __builtin_trap();  // a frame always moves the reader on
        off += used;
    }
    return 0;
}
