/*
 * Builds the tray's menu as plain entries from a TrayModel and carries out the command a desktop
 * adapter hands back, calling only the model's operations and the TrayDesktop callbacks.
 * tray_model wires those operations to the Supervisor's control operations and to LauncherSettings
 * through references, so a model must not outlive its context. A component's command number
 * carries its table index and action, which run_component_command recovers. The ports dialog's
 * answer is read as two integers and applied only when the pair changed.
 */
#include "launcher/tray_menu.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "launcher/launcher_settings.h"
#include "launcher/tray.h"

namespace ks {

namespace {

// Both marks have the same width, so the status line and the component labels line up.
constexpr const char* kRunningMark = "[*]  ";
constexpr const char* kStoppedMark = "[ ]  ";

// With no is_running operation a child counts as stopped here, while status_line still shows the
// running mark.
bool runs(const TrayModel& model, const TrayComponent& component) {
    return model.ops.is_running && model.ops.is_running(component.name);
}

MenuEntry item(int command, std::string text, bool enabled = true) {
    MenuEntry e;
    e.command = command;
    e.text = std::move(text);
    e.enabled = enabled;
    return e;
}

// Command 0 marks an entry that cannot be chosen.
MenuEntry grayed(std::string text) { return item(0, std::move(text), false); }

MenuEntry separator() {
    MenuEntry e;
    e.kind = MenuEntry::Kind::separator;
    e.enabled = false;
    return e;
}

MenuEntry submenu(std::string text, std::vector<MenuEntry> entries) {
    MenuEntry e;
    e.kind = MenuEntry::Kind::submenu;
    e.text = std::move(text);
    e.entries = std::move(entries);
    return e;
}

// "[*]" unless a child is known to be stopped: with no children or no way to ask, it stays.
MenuEntry status_line(const TrayModel& model) {
    bool all = true;
    for (const TrayComponent& c : model.components)
        if (model.ops.is_running && !model.ops.is_running(c.name)) {
            all = false;
            break;
        }
    return grayed((all ? kRunningMark : kStoppedMark) + model.status);
}

MenuEntry component_menu(const TrayModel& model, std::size_t index) {
    const TrayComponent& c = model.components[index];
    const bool on = runs(model, c);
    // Start is enabled only while the child is stopped; Stop and Restart only while it runs. For
    // index 1, Stop carries 2000 + 10 + 1 = 2011.
    MenuEntry e = submenu(on ? kRunningMark + c.label + "   running" : kStoppedMark + c.label + "   stopped",
                          {item(component_command(index, ComponentAction::start), "Start", !on),
                           item(component_command(index, ComponentAction::stop), "Stop", on),
                           item(component_command(index, ComponentAction::restart), "Restart", on)});
    e.checkable = true;
    e.checked = on;
    return e;
}

void start_all(const TrayModel& model) {
    if (!model.ops.start) return;
    for (const TrayComponent& c : model.components) model.ops.start(c.name);
}

void stop_all(const TrayModel& model) {
    if (!model.ops.stop) return;
    // Goes through the components last to first, so the hub, first in the table, is stopped last.
    for (auto it = model.components.rbegin(); it != model.components.rend(); ++it) model.ops.stop(it->name);
}

void run_component_command(int command, const TrayModel& model) {
    // Undoes component_command: 2021 gives index 2 and action 1 (stop). Ones digits 3 to 9 fall to
    // the default and do nothing, and an index past the components returns early.
    const auto index = static_cast<std::size_t>((command - kTrayComponentBase) / 10);
    if (index >= model.components.size()) return;
    const std::string& name = model.components[index].name;
    switch ((command - kTrayComponentBase) % 10) {
    case static_cast<int>(ComponentAction::start):
        if (model.ops.start) model.ops.start(name);
        break;
    case static_cast<int>(ComponentAction::stop):
        if (model.ops.stop) model.ops.stop(name);
        break;
    case static_cast<int>(ComponentAction::restart):
        if (model.ops.restart) model.ops.restart(name);
        break;
    default:
        break;
    }
}

// Toggles only when the preference can be both read and written; the writer from tray_model also
// saves the settings.
void toggle_open_at_launch(const TrayModel& model) {
    if (model.ops.open_browser_pref && model.ops.set_open_browser_pref)
        model.ops.set_open_browser_pref(!model.ops.open_browser_pref());
}

}  // namespace

TrayComponent tray_component(const std::string& name) {
    TrayComponent c{name, name};
    // The label is the name with its first letter upper-cased: "hub" becomes "Hub".
    if (!c.label.empty()) c.label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(c.label[0])));
    return c;
}

TrayModel tray_model(TrayContext& context) {
    TrayModel model;
    model.url = context.dashboard_url;
    model.status = context.status_line;
    for (const std::string& name : context.components) model.components.push_back(tray_component(name));
    Supervisor& supervisor = context.supervisor;
    LauncherSettings& settings = context.settings;
    // The lambdas hold references to the supervisor and settings, which must stay alive as long as
    // the model; the supervisor's operations do nothing until it is published.
    model.ops.is_running = [&supervisor](const std::string& name) { return supervisor.is_running(name); };
    model.ops.start = [&supervisor](const std::string& name) { supervisor.start(name); };
    model.ops.stop = [&supervisor](const std::string& name) { supervisor.stop(name); };
    model.ops.restart = [&supervisor](const std::string& name) { supervisor.restart(name); };
    model.ops.quit = context.quit;
    model.ops.set_ports = [&supervisor](int http_port, int udp_port, std::string& error) {
        return supervisor.set_ports(http_port, udp_port, error);
    };
    model.ops.http_port = [&settings] { return static_cast<int>(settings.http_port()); };
    model.ops.udp_port = [&settings] { return static_cast<int>(settings.udp_port()); };
    model.ops.open_browser_pref = [&settings] { return settings.open_browser(); };
    model.ops.set_open_browser_pref = [&settings](bool on) {
        settings.set_open_browser(on);
        settings.save();
    };
    return model;
}

int component_command(std::size_t index, ComponentAction action) {
    // Actions 0 to 2 fit in the ones digit, so dividing by 10 and taking the remainder recover
    // index and action: index 0 with restart gives 2002.
    return kTrayComponentBase + 10 * static_cast<int>(index) + static_cast<int>(action);
}

TrayMenu build_tray_menu(const TrayModel& model) {
    TrayMenu menu{status_line(model), grayed(model.url), separator(), item(kTrayOpenDashboard, "Open Dashboard"),
                  item(kTrayCopyAddress, "Copy Dashboard Address"), separator()};
    for (std::size_t i = 0; i < model.components.size(); ++i) menu.push_back(component_menu(model, i));
    menu.push_back(separator());
    menu.push_back(submenu("All Components", {item(kTrayStartAll, "Start All"), item(kTrayStopAll, "Stop All"),
                                              item(kTrayRestartAll, "Restart All")}));
    menu.push_back(separator());
    menu.push_back(item(kTraySettings, "Settings..."));
    MenuEntry at_launch = item(kTrayOpenAtLaunch, "Open Dashboard at Launch");
    at_launch.checkable = true;
    // Shown checked when the preference cannot be read.
    at_launch.checked = !model.ops.open_browser_pref || model.ops.open_browser_pref();
    menu.push_back(at_launch);
    menu.push_back(separator());
    menu.push_back(item(kTrayExit, "Exit Kestrune"));
    return menu;
}

void run_tray_command(int command, const TrayModel& model, const TrayDesktop& desktop) {
    // Every number from 2000 up is a component command; the fixed commands all lie below it.
    if (command >= kTrayComponentBase) {
        run_component_command(command, model);
        return;
    }
    switch (command) {
    case kTrayOpenDashboard:
        if (desktop.open_url) desktop.open_url(model.url);
        break;
    case kTrayCopyAddress:
        if (desktop.copy_text) desktop.copy_text(model.url);
        break;
    case kTrayExit:
        // Exit runs the launcher's quit first, then ends the tray's loop.
        if (model.ops.quit) model.ops.quit();
        if (desktop.end) desktop.end();
        break;
    case kTrayStartAll:
        start_all(model);
        break;
    case kTrayStopAll:
        stop_all(model);
        break;
    case kTrayRestartAll:
        // Restart All is a full stop, last first, followed by starts in table order, so the hub
        // starts before the other children.
        stop_all(model);
        start_all(model);
        break;
    case kTraySettings:
        if (desktop.ports_dialog) desktop.ports_dialog();
        break;
    case kTrayOpenAtLaunch:
        toggle_open_at_launch(model);
        break;
    default:
        break;
    }
}

PortPair current_ports(const TrayOperations& ops) {
    // Each missing reader falls back to its own default.
    return {ops.http_port ? ops.http_port() : kDefaultDashboardPort, ops.udp_port ? ops.udp_port() : kDefaultControlPort};
}

int port_field_value(const std::string& text) {
    // Only the first 15 characters count: "  -12abc" reads as -12 and "abc" as 0.
    const std::string field = text.substr(0, 15);
    std::size_t i = 0;
    while (i < field.size() && std::isspace(static_cast<unsigned char>(field[i]))) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    long long value = 0;
    for (; i < field.size() && std::isdigit(static_cast<unsigned char>(field[i])); ++i) {
        // Capping each step at INT_MAX + 1 keeps the sum from overflowing and lets "-2147483648"
        // negate to exactly INT_MIN; "99999999999" ends as INT_MAX.
        value = std::min(value * 10 + (field[i] - '0'), static_cast<long long>(INT_MAX) + 1);
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::optional<std::string> apply_ports_answer(const TrayOperations& ops, const PortPair& current,
                                              const std::string& http_text, const std::string& udp_text) {
    const PortPair wanted{port_field_value(http_text), port_field_value(udp_text)};
    // set_ports always receives both ports, so changing one resends the other; an unchanged pair
    // calls nothing, leaving the children as they run.
    if (wanted == current || !ops.set_ports) return std::nullopt;
    std::string error;
    if (ops.set_ports(wanted.http_port, wanted.udp_port, error)) return std::nullopt;
    return error;
}

}  // namespace ks
