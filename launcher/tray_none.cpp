/*
 * Without a desktop tray, the tray is reported unavailable with a reason, and running it does
 * nothing.
 */
#include "launcher/tray.h"

#ifndef KS_HAVE_DESKTOP_TRAY

namespace ks {

bool tray_available(std::string& why_not) {
    why_not = "this build has no desktop tray";
    return false;
}

void run_tray(TrayContext&) {}

}  // namespace ks

#endif
