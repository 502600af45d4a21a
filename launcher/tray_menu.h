#pragma once
// What the tray icon shows and does, as plain data: the menu's entries with their command numbers,
// texts, enabled states and check marks, the commands' effects on the children, and the ports
// dialog's texts and answer. No toolkit here; a desktop adapter shows the menu and the dialog and
// hands the chosen command back.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ks {

struct TrayContext;

// The operations the tray calls. Any of them may be empty; the tray then skips what needs it.
struct TrayOperations {
    std::function<bool(const std::string& name)> is_running;
    std::function<void(const std::string& name)> start;
    std::function<void(const std::string& name)> stop;
    std::function<void(const std::string& name)> restart;
    std::function<void()> quit;
    // false with the reason in `error` when the ports are refused
    std::function<bool(int http_port, int udp_port, std::string& error)> set_ports;
    std::function<int()> http_port;
    std::function<int()> udp_port;
    std::function<bool()> open_browser_pref;
    std::function<void(bool on)> set_open_browser_pref;
};

// One child in the menu: its name as the operations take it and its label ("Hub").
struct TrayComponent {
    std::string name;
    std::string label;
};
TrayComponent tray_component(const std::string& name);

struct TrayModel {
    std::string url;     // the dashboard address
    std::string status;  // "Kestrune 1.4.4+412"
    std::vector<TrayComponent> components;
    TrayOperations ops;
};

// The model the launcher's tray runs on: its children, its supervisor and its settings.
TrayModel tray_model(TrayContext& context);

// Command numbers.
enum TrayCommand : int {
    kTrayOpenDashboard = 1001,
    kTrayCopyAddress = 1002,
    kTrayExit = 1003,
    kTrayStartAll = 1004,
    kTrayStopAll = 1005,
    kTrayRestartAll = 1006,
    kTraySettings = 1007,
    kTrayOpenAtLaunch = 1009,
};
enum class ComponentAction : int { start = 0, stop = 1, restart = 2 };
inline constexpr int kTrayComponentBase = 2000;  // + 10 * component index + action
int component_command(std::size_t index, ComponentAction action);

struct MenuEntry {
    enum class Kind { item, separator, submenu };
    Kind kind = Kind::item;
    int command = 0;  // 0: cannot be chosen
    std::string text;
    bool enabled = true;
    bool checkable = false;  // shows a check mark when `checked`
    bool checked = false;
    std::vector<MenuEntry> entries;  // a submenu's

    bool operator==(const MenuEntry&) const = default;
};
using TrayMenu = std::vector<MenuEntry>;

// The menu as it stands now; asks `is_running` twice per component (status line and submenu).
TrayMenu build_tray_menu(const TrayModel& model);

// What only the desktop can do.
struct TrayDesktop {
    std::function<void(const std::string& url)> open_url;
    std::function<void(const std::string& text)> copy_text;
    std::function<void()> ports_dialog;
    std::function<void()> end;  // ends the tray's loop
};

// Carries out a chosen command; unknown numbers do nothing.
void run_tray_command(int command, const TrayModel& model, const TrayDesktop& desktop);

// The ports dialog.
inline constexpr const char* kPortsDialogTitle = "Kestrune Settings";
inline constexpr const char* kPortsDialogNote =
    "Changing a port restarts the hub and reconnects\nthe sender and receiver. Routing is kept.";
inline constexpr const char* kPortsDashboardLabel = "Dashboard port";
inline constexpr const char* kPortsControlLabel = "Control port";
inline constexpr const char* kPortsApply = "Apply";
inline constexpr const char* kPortsCancel = "Cancel";
inline constexpr const char* kPortsRefusedCaption = "Could not change the ports";

struct PortPair {
    int http_port = 0;
    int udp_port = 0;
    bool operator==(const PortPair&) const = default;
};

// The ports the dialog starts from (4466 and 4465 when the model cannot say).
PortPair current_ports(const TrayOperations& ops);

// A port field's number: its first 15 characters read as a decimal integer the way atoi does
// (leading blanks, a sign, digits up to the first other character; 0 when there are none), held
// at the int range instead of overflowing.
int port_field_value(const std::string& text);

// Applies an accepted dialog: nothing when both ports are unchanged or `set_ports` is missing;
// otherwise the operation's answer. Returns the refusal's text when the ports were refused.
std::optional<std::string> apply_ports_answer(const TrayOperations& ops, const PortPair& current,
                                              const std::string& http_text, const std::string& udp_text);

}  // namespace ks
