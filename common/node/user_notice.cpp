/*
 * Writes a tagged notice block to standard error and flushes it at once, so the asynchronous form
 * can just call the same code.
 */
#include "common/node/user_notice.h"

#include <cstdio>

namespace ks {

const char* notice_tag(NoticeKind kind) {
    // Switching on the integer maps any out-of-range value to NOTE.
    switch (static_cast<int>(kind)) {
        case 1: return "WARNING";
        case 2: return "ERROR";
        default: return "NOTE";
    }
}

void notify(NoticeKind kind, const std::string& title, const std::string& body) {
    std::fprintf(stderr, "\n[%s] %s\n%s\n\n", notice_tag(kind), title.c_str(), body.c_str());
    std::fflush(stderr);
}

void notify_async(NoticeKind kind, const std::string& title, const std::string& body) { notify(kind, title, body); }

}  // namespace ks
