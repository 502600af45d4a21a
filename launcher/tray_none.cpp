#include "launcher/tray.h"

namespace ks {

bool tray_available() { return false; }

void run_tray(TrayContext&) {}

}  // namespace ks
