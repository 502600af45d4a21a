#pragma once
// The launcher's children (hub, receiver, sender): started from their program files, the hub
// waited for until it answers as the process started, restarted when they end on their own with
// what they last said shown (five times at most when each ended soon after its start; a child that
// ran a good while starts a fresh count), started again uncounted when they stopped because they
// were asked to restart, moved to new ports together, and stopped in reverse order. A node whose identity another process holds (one started by hand from the same
// folder) is not started: the launcher says which process to stop, and starts it once that one
// has ended. Each child is told by the kernel when the thread that started it ends, so the
// children end with the launcher however it ends: start them only from threads that live as long
// as the children should.
//
// One mutex guards the table; every operation on a child holds it for its whole run (a restart's
// pause and a port change's health wait included) and takes no other lock meanwhile. The control
// operations (is_running ... set_ports) are what a desktop front end calls from its own thread;
// they do nothing until `publish` has been called.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/proc/process.h"
#include "launcher/launcher_settings.h"

namespace ks {

// Supervision's times.
inline constexpr std::chrono::milliseconds kSupervisionPause{400};  // between passes
inline constexpr std::chrono::milliseconds kRestartPause{500};      // before a restart
inline constexpr std::chrono::milliseconds kHealthPause{100};       // between health probes
inline constexpr int kHealthAttempts = 100;
inline constexpr std::chrono::milliseconds kStopGrace{4000};  // SIGTERM to SIGKILL
inline constexpr int kMaxRestarts = 5;
// A child that ran this long before it ended starts a fresh count of restarts: only exits that
// come close together make a child that keeps exiting.
inline constexpr std::chrono::seconds kSteadyRun{60};
inline constexpr int kGaveUp = 1000;  // `restarts` once supervision has given a child up

// What is kept of a quiet child's standard error, and how many of its last lines are shown.
inline constexpr size_t kErrorTailBytes = 4096;
inline constexpr size_t kLastLinesShown = 8;

// How supervision waits. Tests give a clock of their own so that the long waits take no time.
class SupervisorClock {
public:
    virtual ~SupervisorClock() = default;
    virtual void pause(std::chrono::milliseconds length) = 0;
    // Waits up to `limit` for `process` to end (it is then reaped); true when it ended.
    virtual bool wait_for_exit(Process& process, std::chrono::milliseconds limit) = 0;
    // The time now, by which how long a child ran is measured.
    virtual std::chrono::steady_clock::time_point now() = 0;
};

// Real time.
class SteadySupervisorClock : public SupervisorClock {
public:
    void pause(std::chrono::milliseconds length) override;
    bool wait_for_exit(Process& process, std::chrono::milliseconds limit) override;
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

struct Child {
    std::string name;               // "hub", "receiver", "sender"
    std::string exe;                // the program file
    std::vector<std::string> args;  // after the program name
    std::unique_ptr<Process> process;  // null while stopped
    std::chrono::steady_clock::time_point started{};  // of `process`, by the supervision clock
    // By supervision since the last start by launch, user or port change, or since a run of at
    // least kSteadyRun.
    int restarts = 0;
    bool critical = false;          // giving it up stops the launcher
    // Standard output and error to `log_file` (standard output to the null device when there is
    // none), standard error also kept in a small buffer whose last lines are shown when the child
    // ends; else both on the launcher's own.
    bool quiet = true;
    std::string log_file;  // quiet: the file both its streams are copied to; empty: none
    bool wanted = true;             // supervision keeps it running
    // While another process holds its identity (a copy started by hand from the same folder): what
    // holds it. Such a child is not started, nor counted as restarted, until that one has ended.
    std::string waiting_for;
};

// The last lines a child wrote on standard error (`error_text`, cut at the front when it fills
// kErrorTailBytes) as one message: "Kestrune: the <name> ended (status N); its last lines:", or
// "Kestrune: the <name>'s last lines:" while it runs, then up to kLastLinesShown lines, each
// indented by four blanks, control characters shown as '?'. Empty when it wrote nothing but blank
// lines.
std::string last_lines_report(const std::string& name, std::optional<int> status, const std::string& error_text);

// "<config>logs/", where the children's standard error is kept (`config` is the folder of their
// files, ending in '/'), made when missing; empty when it can not be made.
std::string children_log_folder(const std::string& config);

// "127.0.0.1:" and the control port: the hub address the nodes get.
std::string local_hub_address(uint16_t udp_port);

// The table: hub, receiver, sender, in that order, from the programs in `folder` (ending in '/').
std::vector<Child> make_child_table(const std::string& folder, uint16_t udp_port, uint16_t http_port,
                                    bool want_receiver, bool want_sender, bool verbose);

// Whether a dashboard and control port pair may be used; false with the reason in `error`.
bool ports_acceptable(int http_port, int udp_port, std::string& error);

// One child as seen from outside, for status displays and tests.
struct ChildState {
    bool found = false;
    bool wanted = false;
    int restarts = 0;
    pid_t pid = 0;  // 0 while stopped
    bool running = false;  // its process runs (it may have ended since the last pass: then false)
    bool waiting = false;  // not started while another process holds its identity
    std::vector<std::string> args;
};

class Supervisor {
public:
    // Whether the hub answers on `http_port` as the process `hub_pid`.
    using HealthProbe = std::function<bool(uint16_t http_port, pid_t hub_pid)>;
    using Report = std::function<void(const std::string& text)>;  // one message for standard error

    // Who holds a child's identity ("process 4242 (ks_receiver --hub 10.0.0.1) holds
    // .../kestrune_id_receiver"); empty when no one does.
    using HolderCheck = std::function<std::string(const Child& child)>;

    enum class StartResult { started, hub_missing, hub_unhealthy, stopped };

    Supervisor(std::vector<Child> children, LauncherSettings& settings, std::atomic<bool>& running,
               SupervisorClock& clock, HealthProbe probe, Report report);
    ~Supervisor();  // children still running are killed and reaped
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Starts the hub, waits until it answers on the dashboard port, then starts the other wanted
    // children. When the hub cannot start or never answers, every child is stopped again.
    StartResult start_all();

    // Set before start_all: a child whose identity another process holds waits for it (without
    // one, every child is started as it comes).
    void set_holder_check(HolderCheck check) { holder_check_ = std::move(check); }

    // Makes the control operations usable.
    void publish() { published_.store(true); }

    // One pass: reaps children that ended and restarts the wanted ones, or gives them up.
    void supervise_pass();
    // Passes every 400 ms while the run flag is set.
    void run();
    // Stops every running child, the last first.
    void stop_all();

    // Control operations, by child name.
    bool is_running(const std::string& name);
    void start(const std::string& name);
    void stop(const std::string& name);
    void restart(const std::string& name);
    // Moves the hub to new ports and restarts every child with them; false with the reason in
    // `error` when the ports are refused or the hub does not come up on them.
    bool set_ports(int http_port, int udp_port, std::string& error);

    ChildState state(const std::string& name);

    // True once supervision has given up on a critical child (the launcher then ends with a
    // failure status).
    bool gave_up_on_critical() const { return gave_up_on_critical_.load(); }

private:
    enum class HealthWait { at_launch, after_port_change };

    bool spawn(Child& child);
    bool start_or_wait(Child& child);
    void after_exit(Child& child, int status);
    void terminate(Child& child);
    void report_last_lines(const Child& child, std::optional<int> status);
    Child* find(const std::string& name);
    bool wait_for_health(Child& hub, uint16_t http_port, HealthWait how);
    bool apply_ports(uint16_t http_port, uint16_t udp_port, std::string& error);

    std::mutex mu_;
    std::vector<Child> children_;
    LauncherSettings& settings_;
    std::atomic<bool>& running_;
    SupervisorClock& clock_;
    HealthProbe probe_;
    Report report_;
    HolderCheck holder_check_;
    std::atomic<bool> published_{false};
    std::atomic<bool> gave_up_on_critical_{false};
};

}  // namespace ks
