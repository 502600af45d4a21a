#pragma once
// Reading the server side of a WebSocket: unmasked, unfragmented text frames as the hub writes them.

#include <string>
#include <string_view>

namespace ks::test {

// Calls `fn` with the payload of every whole frame at the front of `stream` and removes those
// bytes; an unfinished frame stays for the next call.
template <typename Fn>
void each_ws_text_frame(std::string& stream, Fn fn) {
    size_t pos = 0;
    for (;;) {
        if (stream.size() < pos + 2) break;
        size_t len = static_cast<unsigned char>(stream[pos + 1]);
        size_t head = 2;
        if (len == 126) {
            if (stream.size() < pos + 4) break;
            len = (static_cast<unsigned char>(stream[pos + 2]) << 8) | static_cast<unsigned char>(stream[pos + 3]);
            head = 4;
        }
        if (stream.size() < pos + head + len) break;
        fn(static_cast<unsigned char>(stream[pos]), std::string_view(stream).substr(pos + head, len));
        pos += head + len;
    }
    stream.erase(0, pos);
}

}  // namespace ks::test
