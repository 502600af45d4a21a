// Kestrune: starts a hub, a receiver and a sender on this machine, waits until the hub answers,
// shows where the dashboard is and keeps the three running until it is stopped; or, with a program
// word first ("hub", "sender", "receiver", "align"), runs just that program in its place.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/node/console.h"
#include "common/node/identity.h"
#include "launcher/desktop.h"
#include "launcher/health_probe.h"
#include "common/base/colour.h"
#include "common/net/lan_address.h"
#include "launcher/launcher_options.h"
#include "launcher/launcher_settings.h"
#include "launcher/pass_through.h"
#include "launcher/supervisor.h"
#include "launcher/tray.h"

namespace {

// Ctrl-C, SIGTERM and a closed terminal (SIGHUP) all stop the launcher, which then stops the
// children itself: they sit in process groups of their own and get none of these.
void install_stop_signals() {
    ks::install_signal_handlers();
    struct sigaction sa{};
    sa.sa_handler = ks::on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
}

// "hub, sender": the children of `names` for which `holds` holds.
std::string children_where(ks::Supervisor& supervisor, const std::vector<std::string>& names,
                           bool (*holds)(const ks::ChildState&)) {
    std::string list;
    for (const std::string& name : names)
        if (holds(supervisor.state(name))) list += (list.empty() ? "" : ", ") + name;
    return list;
}

// The banner: where the dashboard is and which children run now (one waiting for another process
// that holds its identity is named apart).
void print_dashboard(const std::string& url, const ks::LaunchOptions& opt, ks::Supervisor& supervisor) {
    const std::vector<std::string> names{"hub", "receiver", "sender"};
    ks::print_styled("\n  Dashboard  : \33[1;36m%s\33[0m\n", url.c_str());
    const std::string running = children_where(supervisor, names, [](const ks::ChildState& s) { return s.running; });
    std::printf("  Running    : %s\n", running.empty() ? "nothing" : running.c_str());
    const std::string waiting = children_where(supervisor, names, [](const ks::ChildState& s) { return s.waiting; });
    if (!waiting.empty())
        std::printf("  Waiting    : %s (started once the process named above ends)\n", waiting.c_str());
    if (!opt.want_sender) ks::print_styled("  \33[2m(--no-sender: this machine is not offering its audio)\33[0m\n");
    ks::print_styled("\n  \33[2mOpen the dashboard to choose devices and route audio.\33[0m\n");
    ks::print_styled("  \33[2mCtrl-C here stops everything.\33[0m\n\n");
}

void shut_down(ks::Supervisor& supervisor) {
    std::printf("\nKestrune: stopping...\n");
    supervisor.stop_all();
    std::printf("Kestrune: stopped.\n");
}

// A failure status when supervision gave up on a critical child.
int exit_status(const ks::Supervisor& supervisor) { return supervisor.gave_up_on_critical() ? 1 : 0; }

// With a desktop front end: supervision on a thread of its own, the front end on this one.
int run_with_tray(ks::Supervisor& supervisor, ks::LauncherSettings& settings, const std::string& url) {
    std::atomic<bool> shut{false};
    std::atomic<bool> tray_ended{false};
    auto shut_down_once = [&] {
        if (!shut.exchange(true)) shut_down(supervisor);
    };
    // The children this thread restarts end when it ends, so it stays until they are stopped,
    // also when supervision itself has stopped (a critical child given up).
    std::thread supervision([&] {
        supervisor.run();
        while (!tray_ended.load()) std::this_thread::sleep_for(ks::kSupervisionPause);
    });
    ks::TrayContext tray{url,
                         std::string(ks::kLauncherName) + " " + ks::kLauncherVersion,
                         {"hub", "receiver", "sender"},
                         supervisor,
                         settings,
                         [&] {
                             ks::g_running.exchange(false);
                             shut_down_once();
                         }};
    ks::run_tray(tray);
    ks::g_running.exchange(false);
    shut_down_once();
    tray_ended.store(true);
    supervision.join();
    return exit_status(supervisor);
}

}  // namespace

int main(int argc, char** argv) {
    // Lines must reach a pipe or a log as they are printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string folder = ks::executable_dir();
    const std::vector<std::string> args(argv + 1, argv + argc);

    std::string program;
    switch (ks::launch_form(args, program)) {
    case ks::LaunchForm::help:
        std::fputs(ks::launcher_usage_text().c_str(), stdout);
        return 0;
    case ks::LaunchForm::pass_through:
        return ks::run_pass_through(folder, program, std::vector<std::string>(args.begin() + 1, args.end()));
    case ks::LaunchForm::normal:
        break;
    }

    ks::LaunchOptions opt;
    std::string bad;
    const ks::LaunchParse parsed = ks::parse_launch_options(args, opt, bad);
    if (parsed != ks::LaunchParse::ok) {
        std::fputs(ks::launch_parse_error_text(parsed, bad).c_str(), stderr);
        return 2;
    }
    const std::string settings_path = ks::launcher_settings_path();
    const ks::SavedSettings saved = ks::read_launcher_settings(settings_path);
    if (!saved.unreadable.empty()) {
        // Started with the default ports instead, the hub would not be where the show's nodes look.
        std::fprintf(stderr, "\nKestrune: the settings %s can not be read (%s).\n  Make it readable, then start again.\n\n",
                     settings_path.c_str(), saved.unreadable.c_str());
        return 1;
    }
    const bool open_browser_pref = saved.open_browser.value_or(true);
    const uint16_t http_port = opt.http_port.value_or(saved.http_port);
    const uint16_t udp_port = opt.udp_port.value_or(saved.udp_port);
    const bool open_browser_now = opt.open_browser.value_or(open_browser_pref);

    install_stop_signals();
    ks::LauncherSettings settings(settings_path, http_port, udp_port, open_browser_pref);
    std::vector<ks::Child> table =
        ks::make_child_table(folder, udp_port, http_port, opt.want_receiver, opt.want_sender, opt.verbose);
    // What the children say on either stream (why a hub leads, what it kept aside, a receiver's
    // "no audio arriving") is kept for later beside their other files, however the launcher was
    // started.
    const std::string config = ks::planned_config_dir();
    const std::string logs = ks::children_log_folder(config);
    for (ks::Child& child : table)
        if (!logs.empty()) child.log_file = logs + child.name + ".log";

    ks::print_styled("\n\33[1m%s\33[0m \33[2m%s\33[0m\n", ks::kLauncherName, ks::kLauncherVersion);

    ks::SteadySupervisorClock clock;
    ks::Supervisor supervisor(
        std::move(table), settings, ks::g_running, clock,
        [](uint16_t port, pid_t hub_pid) { return ks::hub_answers_health(port, hub_pid); },
        [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
    // The children keep their identities in the folder this launcher's programs share.
    supervisor.set_holder_check([config](const ks::Child& child) {
        const std::string file = config + "kestrune_id_" + child.name;
        const std::string holder = ks::identity_holder(file);
        return holder.empty() ? holder : holder + " holds its identity, " + file;
    });
    if (supervisor.start_all() != ks::Supervisor::StartResult::started) return 1;

    const std::string url = "http://" + ks::lan_ipv4_address() + ":" + std::to_string(http_port) + "/";
    print_dashboard(url, opt, supervisor);
    if (open_browser_now) ks::open_browser(url);
    if (opt.verbose) {
        ks::print_styled("\33[2m  (--verbose: the components are drawing their own terminal UIs over each other)\33[0m\n\n");
    }
    supervisor.publish();

    if (!ks::have_terminal()) {
        std::string why_not;
        if (ks::tray_available(why_not)) return run_with_tray(supervisor, settings, url);
        std::printf("Kestrune: no tray icon (%s); running headless, SIGTERM stops everything.\n", why_not.c_str());
    }
    supervisor.run();
    shut_down(supervisor);
    return exit_status(supervisor);
}
