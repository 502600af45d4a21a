#pragma once
// Where the launcher runs: from a terminal or not, and the desktop's web browser.

#include <string>

namespace ks {

// True when one of the standard streams is a terminal: the launcher was started from a shell in a
// terminal rather than by the desktop or a service manager.
bool have_terminal();

// Opens `url` in the desktop's browser with xdg-open (found through PATH; no shell). The opener is
// reaped in the background; nothing is reported when it cannot start.
void open_browser(const std::string& url);

}  // namespace ks
