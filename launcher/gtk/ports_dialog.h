#pragma once
// The ports dialog and the message boxes of the desktop tray (GTK).

#include <string>

#include "launcher/tray_menu.h"

namespace ks {

// Widget names of the dialog's fields and buttons, for finding them from outside.
inline constexpr const char* kDashboardPortField = "dashboard-port";
inline constexpr const char* kControlPortField = "control-port";
inline constexpr const char* kApplyButton = "apply";
inline constexpr const char* kCancelButton = "cancel";

// Shows the dialog until it is applied or cancelled (Enter applies, Escape cancels), then applies
// changed ports through `ops.set_ports` and shows its refusal in a warning box. Runs a loop of its
// own meanwhile, so the tray's menu keeps working.
void run_ports_dialog(const TrayOperations& ops);

// A modal box with `text`, caption `title` and an OK button; returns when it is closed.
void show_warning_box(const std::string& title, const std::string& text);

}  // namespace ks
