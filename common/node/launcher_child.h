#pragma once
// What passes between the launcher and the programs it starts beyond their arguments: the launcher
// names itself in each child's environment, and a program that stops because it was asked to
// restart (the hub's "/api/restart") then ends with kStoppedToRestartStatus. The launcher starts
// such a child again at once and counts no failure. Started by hand, the program ends with status
// 0, as after any other stop.

#include <cstdlib>
#include <cstring>

namespace ks {

inline constexpr const char* kLauncherChildVariable = "KS_LAUNCHER_CHILD";  // "1" in a child's environment
inline constexpr int kStoppedToRestartStatus = 75;

// The status a program ends with after it stopped because it was asked to restart.
inline int stopped_to_restart_status() {
    const char* value = std::getenv(kLauncherChildVariable);
    return value != nullptr && std::strcmp(value, "1") == 0 ? kStoppedToRestartStatus : 0;
}

}  // namespace ks
