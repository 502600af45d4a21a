#pragma once
// The desktop front end: a notification-area icon whose menu shows the children, starts, stops
// and restarts them, changes the ports, keeps the browser preference, opens the dashboard and
// quits. It runs on the main thread while supervision runs on a thread of its own. Builds without
// one (tray_none.cpp) and launchers without a display supervise on the main thread, with or
// without a terminal. The menu and the ports dialog as data: tray_menu.h; the desktop's: gtk/.

#include <functional>
#include <string>
#include <vector>

#include "launcher/launcher_settings.h"
#include "launcher/supervisor.h"

namespace ks {

struct TrayContext {
    std::string dashboard_url;            // fixed at start-up
    std::string status_line;              // "Kestrune 1.4.4+412"
    std::vector<std::string> components;  // the children's names, in table order
    Supervisor& supervisor;               // the control operations
    LauncherSettings& settings;           // ports and the browser preference (save after a change)
    std::function<void()> quit;           // stops everything, once
};

// Whether this build has a front end that can run here; when not, `why_not` says why.
bool tray_available(std::string& why_not);

// Runs the icon until the user quits from its menu or the session ends the launcher (SIGINT,
// SIGTERM, SIGHUP: the same as the menu's exit); says so on standard output once it has started.
void run_tray(TrayContext& context);

}  // namespace ks
