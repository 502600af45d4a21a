/*
 * Builds the table of hub, receiver and sender and keeps their processes alive. start_all starts
 * the hub, waits until it answers health probes as itself, then starts the others. run repeats
 * supervise_pass, which restarts children that ended and starts those waiting for an identity. The
 * tray and main call start, stop, restart, set_ports, state and stop_all from other threads, and
 * every change to the children happens under mu_. Table order matters: the hub comes first,
 * because start_all takes the front, and stopping goes in reverse.
 */
#include "launcher/supervisor.h"

#include <signal.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>

#include "common/node/launcher_child.h"

namespace ks {

namespace {

bool is_program_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::vector<std::string> hub_args(uint16_t udp_port, uint16_t http_port) {
    return {"--udp-port", std::to_string(udp_port), "--http-port", std::to_string(http_port)};
}

std::vector<std::string> node_args(uint16_t udp_port) { return {"--hub", local_hub_address(udp_port)}; }

// A line of a child's output as it may be shown on the launcher's terminal.
std::string printable(std::string line) {
    // Control bytes other than tab, and DEL, become '?', so a child's escape sequences cannot
    // restyle the launcher's terminal.
    for (char& c : line)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = '?';
    return line;
}

// The last `count` lines of `text` that hold more than blanks.
std::vector<std::string> last_lines(const std::string& text, size_t count) {
    std::vector<std::string> lines;
    size_t end = text.size();
    // Walks back one line at a time and inserts at the front to keep the order. For "a\n\nb\n" and
    // a count of 2 it skips the empty tail and the blank middle line and gives "a", "b".
    while (end > 0 && lines.size() < count) {
        const size_t newline = text.rfind('\n', end - 1);
        const size_t begin = newline == std::string::npos ? 0 : newline + 1;
        std::string line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos) lines.insert(lines.begin(), line);
        if (newline == std::string::npos) break;
        end = newline;
    }
    return lines;
}

// Its process runs. (A child that ended is reaped here; the next pass still sees its status.)
bool runs(Child& child) { return child.process && !child.process->poll(); }

}  // namespace

void SteadySupervisorClock::pause(std::chrono::milliseconds length) { std::this_thread::sleep_for(length); }

bool SteadySupervisorClock::wait_for_exit(Process& process, std::chrono::milliseconds limit) {
    // True only when the process ended within `limit`.
    return process.wait(limit).has_value();
}

std::string last_lines_report(const std::string& name, std::optional<int> status, const std::string& error_text) {
    // A full buffer was cut at the front: its first line is only the end of one.
    const size_t cut = error_text.size() >= kErrorTailBytes ? error_text.find('\n') : std::string::npos;
    // A full buffer that holds no newline is kept whole.
    const std::string whole = cut == std::string::npos ? error_text : error_text.substr(cut + 1);
    const std::vector<std::string> lines = last_lines(whole, kLastLinesShown);
    // A child that said nothing but blanks gives no text, so callers show no empty heading.
    if (lines.empty()) return {};
    std::string text = "Kestrune: the " + name +
                       (status ? " ended (status " + std::to_string(*status) + "); its last lines:" : "'s last lines:");
    for (const std::string& line : lines) text += "\n    " + printable(line);
    return text;
}

std::string children_log_folder(const std::string& config) {
    const std::string logs = config + "logs";
    ::mkdir(config.c_str(), 0755);
    ::mkdir(logs.c_str(), 0755);
    struct stat st{};
    return ::stat(logs.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? logs + "/" : std::string();
}

std::string local_hub_address(uint16_t udp_port) { return "127.0.0.1:" + std::to_string(udp_port); }

std::vector<Child> make_child_table(const std::string& folder, uint16_t udp_port, uint16_t http_port,
                                    bool want_receiver, bool want_sender, bool verbose) {
    // The hub must stay at index 0, because start_all takes the front as the hub; the loop below
    // tells it apart by name.
    std::vector<Child> table(3);
    table[0].name = "hub";
    table[0].exe = folder + "ks_hub";
    table[0].args = hub_args(udp_port, http_port);
    // Only the hub is critical: giving up on it ends supervision.
    table[0].critical = true;
    table[1].name = "receiver";
    table[1].exe = folder + "ks_receiver";
    table[1].wanted = want_receiver;
    table[2].name = "sender";
    table[2].exe = folder + "ks_sender";
    table[2].wanted = want_sender;
    for (Child& c : table) {
        if (c.name != "hub") c.args = node_args(udp_port);
        c.quiet = !verbose;
    }
    return table;
}

Supervisor::Supervisor(std::vector<Child> children, LauncherSettings& settings, std::atomic<bool>& running,
                       SupervisorClock& clock, HealthProbe probe, Report report)
    : children_(std::move(children)),
      settings_(settings),
      running_(running),
      clock_(clock),
      probe_(std::move(probe)),
      report_(std::move(report)) {}

Supervisor::~Supervisor() = default;

bool Supervisor::spawn(Child& child) {
    if (!is_program_file(child.exe)) return false;
    std::vector<std::string> argv{child.exe};
    argv.insert(argv.end(), child.args.begin(), child.args.end());
    ProcessOptions options;
    // A child in a process group of its own does not get the Ctrl-C typed at the launcher's
    // terminal (the launcher stops it), and must never read that terminal: a background group that
    // reads it is stopped by the system.
    options.own_process_group = true;
    options.input = ChildIo::null_device;
    // Verbose children share the launcher's terminal. Quiet ones go to their log file, or to the
    // null device when no log folder could be made.
    options.output = !child.quiet              ? ChildIo::inherit
                     : child.log_file.empty() ? ChildIo::null_device
                                              : ChildIo::log;
    // Only a quiet child keeps an error tail, which report_last_lines shows.
    options.error_tail = child.quiet ? kErrorTailBytes : 0;
    options.log_file = child.quiet ? child.log_file : std::string();
    options.end_with_parent = true;
    // Tells the child that it runs under this launcher (a hub asked to restart then says so).
    options.env[kLauncherChildVariable] = "1";
    try {
        child.process = std::make_unique<Process>(argv, options);
    } catch (const std::runtime_error&) {
        return false;
    }
    // after_exit compares this time with kSteadyRun to decide whether the restart count resets.
    child.started = clock_.now();
    return true;
}


// Starts `child` unless another process holds its identity: it then waits for that one, which is
// said once, and a later pass starts it. False when it could not be started.
bool Supervisor::start_or_wait(Child& child) {
    const std::string holder = holder_check_ ? holder_check_(child) : std::string();
    if (!holder.empty()) {
        // This is said only when the holder changes, so supervise_pass retrying on each pass does
        // not repeat it.
        if (child.waiting_for != holder)
            report_("Kestrune: the " + child.name + " is not started: " + holder + ". Stop that " + child.name +
                    " (Ctrl-C or q in its terminal, or kill it); the launcher starts its own once it has ended.");
        child.waiting_for = holder;
        // Waiting counts as success; supervise_pass tries again while `waiting_for` is set.
        return true;
    }
    if (!child.waiting_for.empty()) report_("Kestrune: the " + child.name + "'s identity is free: starting the " + child.name + ".");
    child.waiting_for.clear();
    return spawn(child);
}

void Supervisor::terminate(Child& child) {
    if (!child.process) return;
    child.process->signal_group(SIGTERM);
    // The whole group gets SIGTERM, then SIGKILL if it has not ended within kStopGrace, followed
    // by another wait.
    if (!clock_.wait_for_exit(*child.process, kStopGrace)) {
        child.process->signal_group(SIGKILL);
        child.process->wait();
    }
    // Dropping the process makes runs() and state() see the child as stopped.
    child.process.reset();
}

void Supervisor::report_last_lines(const Child& child, std::optional<int> status) {
    // The text comes from the process's error tail, so callers report before they reset the
    // process.
    if (!child.process) return;
    const std::string text = last_lines_report(child.name, status, child.process->err());
    if (!text.empty()) report_(text);
}

Child* Supervisor::find(const std::string& name) {
    for (Child& c : children_)
        if (c.name == name) return &c;
    return nullptr;
}

bool Supervisor::wait_for_health(Child& hub, uint16_t http_port, HealthWait how) {
    for (int attempt = 0; attempt < kHealthAttempts; ++attempt) {
        // After a port change the hub was just spawned, so the pause comes before each probe; at
        // launch it comes after a failed one.
        if (how == HealthWait::after_port_change) clock_.pause(kHealthPause);
        // A stop signal during the launch wait ends it, and start_all then blames nothing on the
        // port.
        if (how == HealthWait::at_launch && !running_.load()) return false;
        if (!hub.process) return false;
        if (probe_(http_port, hub.process->pid())) return true;
        // A hub that ended will never answer: its last lines are shown and its process is dropped.
        if (const auto status = hub.process->poll()) {
            report_last_lines(hub, status);
            hub.process.reset();
            return false;
        }
        if (how == HealthWait::at_launch) clock_.pause(kHealthPause);
    }
    return false;
}

Supervisor::StartResult Supervisor::start_all() {
    std::lock_guard<std::mutex> lock(mu_);
    Child& hub = children_.front();
    // A hub identity held by another process ends the launch before anything is spawned.
    if (const std::string holder = holder_check_ ? holder_check_(hub) : std::string(); !holder.empty()) {
        report_("Kestrune: the hub is not started: " + holder +
                ". Stop that hub (Ctrl-C in its terminal), then start Kestrune again.");
        return StartResult::hub_unhealthy;
    }
    if (!spawn(hub)) {
        report_("Cannot start the hub.\n\nExpected ks_hub next to this program, at:\n" + hub.exe +
                "\n\nAll four binaries need to stay in the same folder.");
        return StartResult::hub_missing;
    }
    const uint16_t port = settings_.http_port();
    if (!wait_for_health(hub, port, HealthWait::at_launch)) {
        // Stopped by a signal during the wait: nothing failed, so nothing is blamed on the port.
        const bool stopped = !running_.load();
        if (!stopped) {
            report_last_lines(hub, std::nullopt);  // still running, but never answered as itself
            report_("The hub did not start on port " + std::to_string(port) +
                    ".\n\nAnother copy of Kestrune may already be running, or that port is in use.");
        }
        // Only the hub has a process so far, so this stops just it.
        for (Child& c : children_) terminate(c);
        return stopped ? StartResult::stopped : StartResult::hub_unhealthy;
    }
    for (size_t i = 1; i < children_.size(); ++i) {
        Child& c = children_[i];
        // A child left waiting for its identity is not a failure here.
        if (c.wanted && !start_or_wait(c)) report_("Kestrune: could not start the " + c.name + " (" + c.exe + ")");
    }
    return StartResult::started;
}

void Supervisor::supervise_pass() {
    std::lock_guard<std::mutex> lock(mu_);
    for (Child& c : children_) {
        if (!running_.load()) break;
        // A wanted child without a process is started only while it waits for an identity; one
        // given up on or stopped stays down.
        if (!c.process && c.wanted && !c.waiting_for.empty()) {
            if (!start_or_wait(c)) report_("Kestrune: could not start the " + c.name);
            continue;
        }
        const std::optional<int> status = c.process ? c.process->poll() : std::nullopt;
        if (status) after_exit(c, *status);
    }
}

// A child that ended on its own: started again at once when it stopped to be restarted; else shown
// what it last said and restarted after a pause, or given up when it keeps exiting.
void Supervisor::after_exit(Child& child, int status) {
    // That exit status restarts the child at once, without a report of its lines, a count or a
    // pause.
    const bool asked_to_restart = status == kStoppedToRestartStatus;
    if (!asked_to_restart) report_last_lines(child, status);
    // Measured before the process is dropped; `started` was set by spawn.
    const bool ran_steadily = clock_.now() - child.started >= kSteadyRun;
    child.process.reset();
    if (!child.wanted) return;
    if (asked_to_restart) {
        report_("Kestrune: the " + child.name + " stopped on request; starting it again.");
        if (!start_or_wait(child)) report_("Kestrune: could not restart the " + child.name);
        return;
    }
    // A run of at least kSteadyRun clears earlier failures, so only quick exits in a row lead to
    // giving up.
    if (ran_steadily) child.restarts = 0;
    if (child.restarts >= kMaxRestarts) {
        report_("Kestrune: the " + child.name + " keeps exiting; leaving it stopped.");
        if (child.critical) {
            gave_up_on_critical_.store(true);
            // Clearing running_ ends run(), and exit_status then gives 1.
            running_.exchange(false);
        }
        // The child is left with no process and is not waiting, so supervise_pass leaves it alone
        // until start, restart or a port change resets the count.
        child.restarts = kGaveUp;
        return;
    }
    ++child.restarts;
    report_("Kestrune: restarting the " + child.name + "...");
    // The pause runs while mu_ is held, so state() and the tray's calls wait for it.
    clock_.pause(kRestartPause);
    if (!start_or_wait(child)) report_("Kestrune: could not restart the " + child.name);
}

void Supervisor::run() {
    while (running_.load()) {
        // The pause comes first, so the first pass follows start_all by kSupervisionPause.
        clock_.pause(kSupervisionPause);
        supervise_pass();
    }
}

void Supervisor::stop_all() {
    std::lock_guard<std::mutex> lock(mu_);
    // Reverse order stops sender and receiver before the hub they use.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) terminate(*it);
}

bool Supervisor::is_running(const std::string& name) {
    // Until published_ is set, the calls from other threads do nothing or answer false.
    if (!published_.load()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    Child* c = find(name);
    return c != nullptr && runs(*c);
}

void Supervisor::start(const std::string& name) {
    if (!published_.load()) return;
    std::lock_guard<std::mutex> lock(mu_);
    Child* c = find(name);
    // A child that has a process is left as it is; any other is wanted again with a fresh restart
    // count.
    if (c == nullptr || c->process) return;
    c->wanted = true;
    c->restarts = 0;
    if (!start_or_wait(*c)) report_("Kestrune: could not start the " + c->name);
}

void Supervisor::stop(const std::string& name) {
    if (!published_.load()) return;
    std::lock_guard<std::mutex> lock(mu_);
    Child* c = find(name);
    if (c == nullptr) return;
    // Clearing `wanted` and `waiting_for` keeps supervise_pass and after_exit from starting it
    // again.
    c->wanted = false;
    c->waiting_for.clear();
    terminate(*c);
}

void Supervisor::restart(const std::string& name) {
    if (!published_.load()) return;
    std::lock_guard<std::mutex> lock(mu_);
    Child* c = find(name);
    if (c == nullptr) return;
    terminate(*c);
    c->wanted = true;
    c->restarts = 0;
    if (!start_or_wait(*c)) report_("Kestrune: could not restart the " + c->name);
}

bool ports_acceptable(int http_port, int udp_port, std::string& error) {
    // Checks run in order. 70000 fails the range, 4466 with 4466 fails the difference, and 80 with
    // 4465 fails the privileged limit.
    if (http_port < 1 || http_port > 65535 || udp_port < 1 || udp_port > 65535) {
        error = "Ports must be between 1 and 65535.";
        return false;
    }
    if (http_port == udp_port) {
        error = "The dashboard and control ports must be different.";
        return false;
    }
    if (http_port < 1024 || udp_port < 1024) {
        error = "Ports below 1024 need administrator privileges; pick higher ones.";
        return false;
    }
    return true;
}

bool Supervisor::set_ports(int http_port, int udp_port, std::string& error) {
    if (!ports_acceptable(http_port, udp_port, error)) return false;
    // Validation comes first, so bad ports get their own message even before publishing.
    if (!published_.load()) {
        error = "Not ready yet \u2014 try again in a moment.";
        return false;
    }
    return apply_ports(static_cast<uint16_t>(http_port), static_cast<uint16_t>(udp_port), error);
}

bool Supervisor::apply_ports(uint16_t http_port, uint16_t udp_port, std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    // Every child is stopped, nodes before the hub, and gets arguments for the new ports. The
    // settings change only after the hub answers on the new dashboard port.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) terminate(*it);
    for (Child& c : children_) {
        c.args = c.name == "hub" ? hub_args(udp_port, http_port) : node_args(udp_port);
        c.restarts = 0;
    }
    Child* hub = find("hub");
    if (hub == nullptr || !spawn(*hub)) {
        error = "Could not restart the hub.";
        // On failure the settings keep the old ports.
        return false;
    }
    if (!wait_for_health(*hub, http_port, HealthWait::after_port_change)) {
        report_last_lines(*hub, std::nullopt);
        error = "The hub would not start on port " + std::to_string(http_port) + ". That port may be in use. Pick another.";
        return false;
    }
    for (Child& c : children_)
        if (&c != hub && c.wanted) start_or_wait(c);
    settings_.set_ports(http_port, udp_port);
    settings_.save();
    return true;
}

ChildState Supervisor::state(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    ChildState s;
    Child* c = find(name);
    if (c == nullptr) return s;
    s.found = true;
    s.wanted = c->wanted;
    s.restarts = c->restarts;
    s.pid = c->process ? c->process->pid() : 0;
    s.running = runs(*c);
    // Matches the condition under which supervise_pass retries the child.
    s.waiting = !c->process && c->wanted && !c->waiting_for.empty();
    s.args = c->args;
    return s;
}

}  // namespace ks
