#pragma once
// Notices for users who may not watch the console. On this platform a notice is the block on
// standard error; there is no desktop box to show.

#include <string>

namespace ks {

enum class NoticeKind : int { note = 0, warning = 1, error = 2 };

// "NOTE", "WARNING" or "ERROR"; any value other than 1 and 2 is a note.
const char* notice_tag(NoticeKind kind);

// Writes "\n[TAG] title\nbody\n\n" to standard error and flushes it.
void notify(NoticeKind kind, const std::string& title, const std::string& body);

// The same block; returns at once since no box has to open.
void notify_async(NoticeKind kind, const std::string& title, const std::string& body);

}  // namespace ks
