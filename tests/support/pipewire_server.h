#pragma once
// A private PipeWire sound server for tests and benchmarks: its own session bus, PipeWire and
// WirePlumber in a temporary runtime folder, virtual nodes made with pw-cli, and a user ALSA
// configuration that points "default" at this server for the calling process and the programs it
// starts. The machine's own configuration and any server that already runs stay untouched.
//
//   ks::test::PipeWireServer pw;
//   if (!pw.start()) GTEST_SKIP() << pw.why();
//   ASSERT_TRUE(pw.add_sink("ks_sink") && pw.add_tone_source("ks_source", 0.5f, 0.25f));
//   ASSERT_TRUE(pw.wait_for_defaults("ks_sink", "ks_source"));
//   pw.make_alsa_default();                  // ALSA's "default" is now this server
//
// Every process it starts is ended by its destructor, and dies with the test process should that
// end first (a crash, a timeout).

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace ks::test {

class PipeWireServer {
public:
    PipeWireServer();
    ~PipeWireServer();
    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;

    // Starts the bus, PipeWire and WirePlumber. False with why() set when this machine cannot run
    // them (a program missing, a daemon that does not come up).
    bool start();
    const std::string& why() const { return why_; }

    // Virtual nodes, each [FL FR] at the server's rate (48000 Hz).
    bool add_sink(const std::string& name);
    // A 440 Hz sine at a peak level per channel.
    bool add_tone_source(const std::string& name, float left_level, float right_level);
    // A source that plays what is linked to its input ports ("<name>:input_FL").
    bool add_virtual_source(const std::string& name);
    // Waits until the session manager has made these nodes the default sink and source.
    bool wait_for_defaults(const std::string& sink, const std::string& source);
    // Links two ports ("node:port"), waiting for both to exist.
    bool link(const std::string& output_port, const std::string& input_port);

    // Makes this server ALSA's "default" device for this process and the programs it starts
    // afterwards (see tests/support/alsa_user_config.h).
    void make_alsa_default();

    // Starts one of PipeWire's own programs (pw-record, pw-cat ...) against this server.
    std::unique_ptr<Process> spawn_tool(const std::string& program, const std::vector<std::string>& args) const;
    // Runs a tool to its end (bounded); true when it exited with 0. `output` gets what it printed.
    bool run_tool(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr) const;
    // pw-record of a node into `wav_file` (stereo, 32-bit float, 48000 Hz); the monitor of a sink
    // when `monitor` is set. Stop it with stop_tool to have the file completed.
    std::unique_ptr<Process> record(const std::string& target, bool monitor, const std::string& wav_file) const;
    // Interrupts a tool as a user would (SIGINT) and waits for it; true when it ended.
    static bool stop_tool(Process& tool);

    // Stalls the server (SIGSTOP) for `how_long`, then lets it go on (SIGCONT).
    void stall(std::chrono::milliseconds how_long);
    pid_t server_pid() const;
    // Output of the daemons so far, for failure messages.
    std::string daemon_log() const;

    // The folder for a test's own files.
    const TempDir& dir() const { return dir_; }

private:
    std::map<std::string, std::string> environment() const;
    std::unique_ptr<Process> spawn(const std::string& program, const std::vector<std::string>& args) const;
    bool fail(const std::string& why);
    bool create_node(const std::string& properties);
    void stop();

    TempDir dir_;
    std::string runtime_;  // XDG_RUNTIME_DIR of the daemons: the bus and the PipeWire socket
    std::string config_;   // XDG_CONFIG_HOME: the PipeWire drop-in and the ALSA configuration
    std::string bus_address_;
    std::string why_;
    std::unique_ptr<Process> bus_, pipewire_, wireplumber_;
};

// The samples of a 32-bit float WAV file, interleaved, as far as they were written (pw-record
// keeps its header's sizes at zero until it ends). Empty when the file is not such a WAV or does
// not have `channels` channels.
std::vector<float> read_float_wav(const std::string& path, unsigned channels);

}  // namespace ks::test
