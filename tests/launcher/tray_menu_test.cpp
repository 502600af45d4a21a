// The tray's menu as data for each state of the children and the preference, the commands'
// effects on the children, and the ports dialog's reading and answer. No display needed.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <optional>

#include "launcher/supervisor.h"
#include "launcher/tray_menu.h"

namespace {

using ks::MenuEntry;
using Kind = ks::MenuEntry::Kind;

// Children that run or not, and a log of every operation called.
struct FakeChildren {
    // Read through operator[] in is_running, so a child missing from the map is inserted as false
    // and reads as stopped.
    std::map<std::string, bool> running;
    std::optional<bool> open_browser;  // empty: the operation is missing
    std::vector<std::string> log;
    // Counts each is_running query; with three children the layout test expects 6.
    int is_running_calls = 0;

    // Every operation captures this fixture by pointer, so the fixture must outlive the model and
    // every command run on it. Passing false leaves ops.is_running unset.
    ks::TrayModel model(bool with_is_running = true) {
        ks::TrayModel m;
        m.url = "http://192.168.1.20:4466/";
        m.status = "Kestrune 1.4.4+412";
        // The order hub, receiver, sender sets each child's menu position and its command numbers,
        // and it is the order Start All follows; Stop All walks it backwards.
        for (const char* name : {"hub", "receiver", "sender"}) m.components.push_back(ks::tray_component(name));
        if (with_is_running)
            m.ops.is_running = [this](const std::string& n) {
                ++is_running_calls;
                return running[n];
            };
        m.ops.start = [this](const std::string& n) {
            log.push_back("start " + n);
            // Start and stop update running, so a menu built after a command shows the new state;
            // restart only logs.
            running[n] = true;
        };
        m.ops.stop = [this](const std::string& n) {
            log.push_back("stop " + n);
            running[n] = false;
        };
        m.ops.restart = [this](const std::string& n) { log.push_back("restart " + n); };
        m.ops.quit = [this] { log.push_back("quit"); };
        // The preference operations are installed only when open_browser holds a value. The setter
        // writes back, so the next build_tray_menu reads the toggled value.
        if (open_browser) {
            m.ops.open_browser_pref = [this] { return *open_browser; };
            m.ops.set_open_browser_pref = [this](bool on) {
                log.push_back(on ? "pref on" : "pref off");
                open_browser = on;
            };
        }
        return m;
    }
};

// The parts of an entry a test compares, in one line: "text|command|enabled|checked".
std::string describe(const MenuEntry& e) {
    // A separator becomes "---" whatever its other fields hold.
    if (e.kind == Kind::separator) return "---";
    // For an entry that is not checkable, "-" replaces the check state, so checked is not compared
    // there.
    return e.text + "|" + std::to_string(e.command) + "|" + (e.enabled ? "on" : "off") + "|" +
           (e.checkable ? (e.checked ? "checked" : "unchecked") : "-");
}

// Flattens one level only; a submenu's entries are described by a separate call on .entries.
std::vector<std::string> describe(const std::vector<MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const MenuEntry& e : entries) out.push_back(describe(e));
    return out;
}

TEST(TrayMenu, LayoutWithEveryChildRunning) {
    FakeChildren kids;
    kids.running = {{"hub", true}, {"receiver", true}, {"sender", true}};
    kids.open_browser = true;
    const ks::TrayMenu menu = ks::build_tray_menu(kids.model());
    // Command 0 marks entries that run nothing. The positions fixed here (0 status, 6 to 8
    // children, 10 All Components, 13 the launch preference) are indexed directly by the other
    // tests.
    EXPECT_EQ(describe(menu), (std::vector<std::string>{
                                  "[*]  Kestrune 1.4.4+412|0|off|-",
                                  "http://192.168.1.20:4466/|0|off|-",
                                  "---",
                                  "Open Dashboard|1001|on|-",
                                  "Copy Dashboard Address|1002|on|-",
                                  "---",
                                  "[*]  Hub   running|0|on|checked",
                                  "[*]  Receiver   running|0|on|checked",
                                  "[*]  Sender   running|0|on|checked",
                                  "---",
                                  "All Components|0|on|-",
                                  "---",
                                  "Settings...|1007|on|-",
                                  "Open Dashboard at Launch|1009|on|checked",
                                  "---",
                                  "Exit Kestrune|1003|on|-",
                              }));
    // The All Components submenu carries 1004 Start All, 1005 Stop All and 1006 Restart All.
    EXPECT_EQ(describe(menu[10].entries),
              (std::vector<std::string>{"Start All|1004|on|-", "Stop All|1005|on|-", "Restart All|1006|on|-"}));
    // A child's commands are 2000 + 10 × its position + the action (0 start, 1 stop, 2 restart);
    // sender is at position 2, so 2020 to 2022. Start is disabled while the child runs.
    EXPECT_EQ(describe(menu[8].entries),
              (std::vector<std::string>{"Start|2020|off|-", "Stop|2021|on|-", "Restart|2022|on|-"}));
    for (int i : {6, 7, 8, 10}) EXPECT_EQ(menu[i].kind, Kind::submenu) << i;
    EXPECT_EQ(kids.is_running_calls, 6);  // twice per child: the status line and its submenu
}

// The status line, each child's entry and submenu, and the preference's check mark, per state.
struct StateCase {
    // Used both as the printed case and as the generated test name, so it must be a valid
    // test-name identifier.
    const char* what;
    std::map<std::string, bool> running;
    bool with_is_running;
    std::optional<bool> open_browser;
    const char* status;
    std::vector<std::string> children;  // entry; Start, Stop, Restart
    bool at_launch_checked;
};

// Makes gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.what; }

class TrayMenuState : public ::testing::TestWithParam<StateCase> {};

TEST_P(TrayMenuState, ShowsTheChildrenAndThePreference) {
    const StateCase& c = GetParam();
    FakeChildren kids;
    kids.running = c.running;
    kids.open_browser = c.open_browser;
    const ks::TrayMenu menu = ks::build_tray_menu(kids.model(c.with_is_running));
    // Three children give 16 entries; with none the menu has 13, one entry fewer per child.
    ASSERT_EQ(menu.size(), 16u);
    EXPECT_EQ(menu[0].text, c.status);
    std::vector<std::string> children;
    for (int i : {6, 7, 8}) {
        children.push_back(describe(menu[i]));
        for (const MenuEntry& e : menu[i].entries) children.push_back(describe(e));
    }
    EXPECT_EQ(children, c.children);
    // The preference entry stays checkable even with no preference operation; that case expects it
    // checked.
    EXPECT_TRUE(menu[13].checkable);
    EXPECT_EQ(menu[13].checked, c.at_launch_checked);
}

const std::vector<std::string> kAllRunning = {
    "[*]  Hub   running|0|on|checked",      "Start|2000|off|-", "Stop|2001|on|-", "Restart|2002|on|-",
    "[*]  Receiver   running|0|on|checked", "Start|2010|off|-", "Stop|2011|on|-", "Restart|2012|on|-",
    "[*]  Sender   running|0|on|checked",   "Start|2020|off|-", "Stop|2021|on|-", "Restart|2022|on|-"};
// A single stopped child turns the status line's mark to "[ ]"; running children keep their own
// marks.
const std::vector<std::string> kSenderStopped = {
    "[*]  Hub   running|0|on|checked",      "Start|2000|off|-", "Stop|2001|on|-",  "Restart|2002|on|-",
    "[*]  Receiver   running|0|on|checked", "Start|2010|off|-", "Stop|2011|on|-",  "Restart|2012|on|-",
    "[ ]  Sender   stopped|0|on|unchecked", "Start|2020|on|-",  "Stop|2021|off|-", "Restart|2022|off|-"};
const std::vector<std::string> kAllStopped = {
    "[ ]  Hub   stopped|0|on|unchecked",      "Start|2000|on|-", "Stop|2001|off|-", "Restart|2002|off|-",
    "[ ]  Receiver   stopped|0|on|unchecked", "Start|2010|on|-", "Stop|2011|off|-", "Restart|2012|off|-",
    "[ ]  Sender   stopped|0|on|unchecked",   "Start|2020|on|-", "Stop|2021|off|-", "Restart|2022|off|-"};

// The status shows "[*]" in no_running_query even though every child reads stopped, because the
// children's state comes only from the missing query.
INSTANTIATE_TEST_SUITE_P(
    States, TrayMenuState,
    ::testing::Values(
        StateCase{"all_running", {{"hub", true}, {"receiver", true}, {"sender", true}}, true, true,
                  "[*]  Kestrune 1.4.4+412", kAllRunning, true},
        StateCase{"sender_stopped", {{"hub", true}, {"receiver", true}, {"sender", false}}, true, true,
                  "[ ]  Kestrune 1.4.4+412", kSenderStopped, true},
        StateCase{"all_stopped_preference_off", {}, true, false, "[ ]  Kestrune 1.4.4+412", kAllStopped, false},
        // Before the supervisor publishes its operations every child reads as stopped.
        StateCase{"no_running_query", {{"hub", true}}, false, true, "[*]  Kestrune 1.4.4+412", kAllStopped, true},
        StateCase{"no_preference_operation", {{"hub", true}, {"receiver", true}, {"sender", true}}, true,
                  std::nullopt, "[*]  Kestrune 1.4.4+412", kAllRunning, true}),
    [](const auto& info) { return std::string(info.param.what); });

// A default model has no children and no operations; with nothing stopped the status line reads
// running.
TEST(TrayMenu, NoChildrenShowsAllRunning) {
    ks::TrayModel model;
    model.status = "Kestrune 1.4.4+412";
    const ks::TrayMenu menu = ks::build_tray_menu(model);
    ASSERT_EQ(menu.size(), 13u);
    EXPECT_EQ(menu[0].text, "[*]  Kestrune 1.4.4+412");
}

// Commands and what each does to the children, in order.
struct CommandCase {
    // calls is the fixture's expected log of child operations; desktop is the expected log of
    // TrayDesktop calls, both in order.
    int command;
    std::vector<std::string> calls;
    std::vector<std::string> desktop;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.command; }

class TrayCommandCase : public ::testing::TestWithParam<CommandCase> {};

TEST_P(TrayCommandCase, CallsTheOperations) {
    const CommandCase& c = GetParam();
    FakeChildren kids;
    kids.running = {{"hub", true}, {"receiver", true}, {"sender", true}};
    kids.open_browser = true;
    const ks::TrayModel model = kids.model();
    std::vector<std::string> desktop;
    // The four callbacks are, in order, open a URL, copy text, show the ports dialog and end; each
    // only records its call.
    const ks::TrayDesktop front{[&](const std::string& url) { desktop.push_back("open " + url); },
                                [&](const std::string& text) { desktop.push_back("copy " + text); },
                                [&] { desktop.push_back("ports dialog"); }, [&] { desktop.push_back("end"); }};
    ks::run_tray_command(c.command, model, front);
    EXPECT_EQ(kids.log, c.calls);
    EXPECT_EQ(desktop, c.desktop);
}

// Stop All stops in reverse order, and Restart All is a full stop in reverse followed by starts in
// order rather than calls to restart. 1009 flips the preference from true to off. 2003 (action 3),
// 2019 (action 9) and 2030 (no fourth child) fall outside the grid and do nothing, as do 1008, 0
// and 999.
INSTANTIATE_TEST_SUITE_P(
    Commands, TrayCommandCase,
    ::testing::Values(
        CommandCase{1001, {}, {"open http://192.168.1.20:4466/"}},
        CommandCase{1002, {}, {"copy http://192.168.1.20:4466/"}},
        CommandCase{1003, {"quit"}, {"end"}},
        CommandCase{1004, {"start hub", "start receiver", "start sender"}, {}},
        CommandCase{1005, {"stop sender", "stop receiver", "stop hub"}, {}},
        CommandCase{1006,
                    {"stop sender", "stop receiver", "stop hub", "start hub", "start receiver", "start sender"},
                    {}},
        CommandCase{1007, {}, {"ports dialog"}},
        CommandCase{1008, {}, {}},
        CommandCase{1009, {"pref off"}, {}},
        CommandCase{2000, {"start hub"}, {}},
        CommandCase{2011, {"stop receiver"}, {}},
        CommandCase{2022, {"restart sender"}, {}},
        CommandCase{2003, {}, {}},
        CommandCase{2019, {}, {}},
        CommandCase{2030, {}, {}},
        CommandCase{0, {}, {}},
        CommandCase{999, {}, {}}),
    [](const auto& info) { return std::to_string(info.param.command); });

// The model is const and the desktop empty; the toggle goes through the captured fixture, so each
// command reads the current preference and writes its negation.
TEST(TrayMenu, PreferenceToggleShowsInTheNextMenu) {
    FakeChildren kids;
    kids.open_browser = true;
    const ks::TrayModel model = kids.model();
    ks::run_tray_command(ks::kTrayOpenAtLaunch, model, {});
    EXPECT_FALSE(ks::build_tray_menu(model)[13].checked);
    ks::run_tray_command(ks::kTrayOpenAtLaunch, model, {});
    EXPECT_TRUE(ks::build_tray_menu(model)[13].checked);
    EXPECT_EQ(kids.log, (std::vector<std::string>{"pref off", "pref on"}));
}

// A default model has no operations, so every command, including those needing the desktop, must
// run without calling anything.
TEST(TrayMenu, MissingOperationsAreSkipped) {
    ks::TrayModel model;
    model.components = {ks::tray_component("hub")};
    for (int command : {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1009, 2000, 2001, 2002})
        ks::run_tray_command(command, model, {});
    // With no port operations, current_ports falls back to 4466 for the dashboard and 4465 for
    // control.
    EXPECT_EQ(ks::current_ports(model.ops), (ks::PortPair{4466, 4465}));
}

// Only the first letter is raised; an empty name stays empty.
TEST(TrayMenu, LabelIsTheNameWithACapital) {
    EXPECT_EQ(ks::tray_component("receiver").label, "Receiver");
    EXPECT_EQ(ks::tray_component("").label, "");
}

struct FieldCase {
    const char* text;
    int value;
};

// Leading spaces are skipped, one sign is taken, and reading stops at the first non-digit; values
// above INT_MAX clamp. Only 15 characters are read, so "00000000000000012" yields fifteen zeros
// and gives 0.
TEST(PortsDialog, FieldsReadLikeAtoi) {
    const std::vector<FieldCase> cases = {
        {"4466", 4466},   {"", 0},         {"  80", 80},      {"12ab", 12},          {"abc", 0},
        {"-5", -5},       {"+7", 7},       {"0004466", 4466}, {"99999999999", INT_MAX},
        {"1234567890123456789", INT_MAX},  // only the first 15 characters count
        {"00000000000000012", 0}};
    for (const FieldCase& c : cases) EXPECT_EQ(ks::port_field_value(c.text), c.value) << '"' << c.text << '"';
}

// The dialog's answer against the launcher's own port rules.
struct AnswerCase {
    const char* http_text;
    const char* udp_text;
    bool calls_set_ports;
    std::optional<std::string> message;
};

// set_ports is skipped when both fields parse to the current 4466 and 4465. Otherwise it gets the
// parsed values, and its error text becomes the message; nullopt means accepted. An empty field
// parses to 0 and hits the range rule.
TEST(PortsDialog, AnswerUsesTheOperationAndItsText) {
    const std::vector<AnswerCase> cases = {
        {"4466", "4465", false, std::nullopt},
        {"5000", "4465", true, std::nullopt},
        {"4466", "5001", true, std::nullopt},
        {"80", "4465", true, "Ports below 1024 need administrator privileges; pick higher ones."},
        {"", "4465", true, "Ports must be between 1 and 65535."},
        {"70000", "4465", true, "Ports must be between 1 and 65535."},
        {"5000", "5000", true, "The dashboard and control ports must be different."},
    };
    for (const AnswerCase& c : cases) {
        std::vector<ks::PortPair> calls;
        ks::TrayOperations ops;
        ops.http_port = [] { return 4466; };
        ops.udp_port = [] { return 4465; };
        // Stands in for the supervisor by applying only the launcher's port rules, which fill
        // error on refusal.
        ops.set_ports = [&](int http_port, int udp_port, std::string& error) {
            calls.push_back({http_port, udp_port});
            return ks::ports_acceptable(http_port, udp_port, error);
        };
        const auto message = ks::apply_ports_answer(ops, ks::current_ports(ops), c.http_text, c.udp_text);
        EXPECT_EQ(!calls.empty(), c.calls_set_ports) << c.http_text << " " << c.udp_text;
        if (!calls.empty()) {
            // The single call must carry the fields as port_field_value parses them, not the raw
            // text.
            EXPECT_EQ(calls[0], (ks::PortPair{ks::port_field_value(c.http_text), ks::port_field_value(c.udp_text)}));
        }
        EXPECT_EQ(message, c.message) << c.http_text << " " << c.udp_text;
    }
}

// With no operations the current ports are the defaults, and no set_ports exists to call, so no
// message is produced.
TEST(PortsDialog, NoOperationChangesNothing) {
    ks::TrayOperations ops;
    EXPECT_EQ(ks::apply_ports_answer(ops, ks::current_ports(ops), "5000", "5001"), std::nullopt);
}

}  // namespace
