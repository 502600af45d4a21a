/*
 * Runs a private D-Bus session bus, PipeWire and WirePlumber as child processes inside a temporary
 * folder, and drives them with PipeWire's command-line tools. The constructor lays out the
 * runtime, config, home and state folders. environment points every child at those folders, and
 * spawn starts each child through setpriv so that it dies with the test process. start must come
 * first: it brings up the bus and reads its address, then the server, then the session manager,
 * waiting for each before the next. Node, link and record calls then go through run_tool or spawn,
 * and stop (run by fail and the destructor) ends the daemons in the reverse of their start order.
 */
#include "tests/support/pipewire_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "audio/wav_format.h"
#include "tests/support/alsa_user_config.h"

namespace ks::test {

namespace {

using namespace std::chrono_literals;

// Generous: a loaded two-core machine starts a daemon in well under a second.
constexpr auto kDaemonStart = 30s;
// Bounds one tool run, a tool's exit after SIGINT in stop_tool, and the retrying of set-param in
// add_tone_source.
constexpr auto kToolRun = 30s;

// The session bus of the daemons only: no service activation, so it never starts anything.
const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@RUNTIME@/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The tone generator's plugin is not among the server's default plugin names.
const char* kServerDropIn = "context.spa-libs = { audiotestsrc = audiotestsrc/libspa-audiotestsrc }\n";

// The program's path from PATH (posix_spawn does not search); empty when it is not installed.
std::string find_program(const std::string& name) {
    // An unset or empty PATH falls back to /usr/bin:/bin. An empty entry, such as the middle one
    // in "a::b", stands for the current folder.
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// The search resumes just past the inserted text, so the replacement itself is never searched
// again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// create_directories makes any missing parents and throws on failure. chmod then sets the mode of
// the last folder only, whatever umask applied when it was made.
void make_dir(const std::string& path, mode_t mode) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), mode);
}

}  // namespace

// runtime_ and config_ are built from dir_, which is declared before them and so is constructed
// first. The runtime folder gets 0700, the mode XDG_RUNTIME_DIR is expected to have.
PipeWireServer::PipeWireServer() : runtime_(dir_.file("run")), config_(dir_.file("config")) {
    make_dir(runtime_, 0700);
    make_dir(config_ + "/pipewire/pipewire.conf.d", 0755);
    make_dir(dir_.file("home"), 0755);
    make_dir(dir_.file("state"), 0755);
}

PipeWireServer::~PipeWireServer() { stop(); }

std::map<std::string, std::string> PipeWireServer::environment() const {
    std::map<std::string, std::string> env{
        {"XDG_RUNTIME_DIR", runtime_},       {"PIPEWIRE_RUNTIME_DIR", runtime_},
        {"XDG_CONFIG_HOME", config_},        {"XDG_STATE_HOME", dir_.file("state")},
        {"HOME", dir_.file("home")},
    };
    // The bus address is known only after start has read it, so children spawned earlier get no
    // DBUS_SESSION_BUS_ADDRESS.
    if (!bus_address_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    return env;
}

// Through setpriv, so that the child is killed should the test process die without running the
// destructor.
std::unique_ptr<Process> PipeWireServer::spawn(const std::string& program, const std::vector<std::string>& args) const {
    // find_program gives an empty path for a missing program; start checks every program it needs
    // before anything is spawned. The child's working folder is the temporary folder.
    std::vector<std::string> argv{find_program("setpriv"), "--pdeathsig", "KILL", "--", find_program(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = environment();
    options.cwd = dir_.path();
    return std::make_unique<Process>(argv, options);
}

// Records the reason and stops whatever daemons already run, so each failure in start ends in a
// single return.
bool PipeWireServer::fail(const std::string& why) {
    why_ = why;
    stop();
    return false;
}

bool PipeWireServer::start() {
    for (const char* program : {"setpriv", "dbus-daemon", "pipewire", "wireplumber", "pw-cli", "pw-link",
                                "pw-metadata", "pw-record"}) {
        // All eight programs are checked up front, so a missing one ends start before any child
        // exists.
        if (find_program(program).empty()) return fail(std::string(program) + " is not installed");
    }
    const std::string bus_config = dir_.file("bus.conf");
    // The bus listens on a socket in the private runtime folder, never on the user's own bus.
    write_file(bus_config, replace_all(kBusConfig, "@RUNTIME@", runtime_));
    bus_ = spawn("dbus-daemon", {"--config-file=" + bus_config, "--nofork", "--nopidfile", "--print-address=1"});
    // --print-address=1 writes the address and a newline to stdout. start fails when no full line
    // arrives within kDaemonStart, or when the daemon has already exited.
    if (!bus_->wait_for_output([](const std::string& s) { return s.find('\n') != std::string::npos; }, kDaemonStart) ||
        bus_->wait(0ms).has_value())
        return fail("dbus-daemon did not start: " + bus_->err());
    // Only the first line is kept, which is the address without its newline.
    bus_address_ = bus_->out().substr(0, bus_->out().find('\n'));

    // Written before pipewire starts, because the server reads its drop-ins only at start-up.
    write_file(config_ + "/pipewire/pipewire.conf.d/ks-test.conf", kServerDropIn);
    pipewire_ = spawn("pipewire", {});
    const std::string socket = runtime_ + "/pipewire-0";
    // The wait also ends when the server exits. The checks after it tell a timeout, an early exit
    // and success apart: only a socket that exists while the server still runs counts as started.
    if (!wait_until([&] { return file_exists(socket) || pipewire_->wait(0ms).has_value(); }, kDaemonStart) ||
        !file_exists(socket) || pipewire_->wait(0ms).has_value())
        return fail("pipewire did not start: " + pipewire_->err());

    wireplumber_ = spawn("wireplumber", {});
    // The session manager is up once it has published the default-device metadata.
    auto metadata_published = [&] {
        std::string out;
        // pw-metadata runs with bus_address_ already set, and success requires its output to
        // contain the text Found "default".
        return run_tool("pw-metadata", {"-n", "default", "0"}, &out) && out.find("Found \"default\"") != std::string::npos;
    };
    if (!wait_until([&] { return metadata_published() || wireplumber_->wait(0ms).has_value(); }, kDaemonStart) ||
        wireplumber_->wait(0ms).has_value())
        return fail("wireplumber did not start: " + wireplumber_->err());
    return true;
}

void PipeWireServer::stop() {
    // The session manager first, so it does not react to the server going away; a stalled
    // server is let go on so that it can end.
    for (auto* daemon : {&wireplumber_, &pipewire_, &bus_}) {
        if (!*daemon) continue;
        (*daemon)->send_signal(SIGCONT);
        (*daemon)->send_signal(SIGTERM);
        // wait(10s) gives no status on a timeout, and only then is SIGKILL sent.
        if (!(*daemon)->wait(10s)) (*daemon)->send_signal(SIGKILL);
        daemon->reset();  // reaps it (the destructor kills and waits when it still runs)
    }
}

// pw-cli can exit 0 and still print an error, so its output is searched for "Error" as well.
// object.linger keeps the node after pw-cli exits, and node.group is appended after the caller's
// properties.
bool PipeWireServer::create_node(const std::string& properties) {
    std::string out;
    // One group: one driver clocks every virtual node, and the streams linked to them.
    if (!run_tool("pw-cli", {"create-node", "adapter", "{ " + properties + " node.group = ks-test object.linger = true }"},
                  &out) ||
        out.find("Error") != std::string::npos) {
        why_ = "pw-cli create-node failed: " + out;
        return false;
    }
    return true;
}

bool PipeWireServer::add_sink(const std::string& name) {
    return create_node("factory.name = support.null-audio-sink node.name = " + name +
                       " media.class = Audio/Sink audio.position = [ FL FR ] audio.rate = 48000");
}

// The node is created first; its Props are then set with set-param, which is retried until it
// succeeds or kToolRun has passed.
bool PipeWireServer::add_tone_source(const std::string& name, float left_level, float right_level) {
    if (!create_node("factory.name = audiotestsrc node.name = " + name +
                     " media.class = Audio/Source audio.position = [ FL FR ] audio.rate = 48000"))
        return false;
    // The generator's own volume stays 1 (full scale); the node's channel volumes set the levels.
    std::ostringstream volumes;
    // With levels 0.5 and 0.25 this gives "{ live: false, channelVolumes: [ 0.5, 0.25 ] }".
    volumes << "{ live: false, channelVolumes: [ " << left_level << ", " << right_level << " ] }";
    std::string out;
    const bool ok = wait_until([&] { return run_tool("pw-cli", {"set-param", name, "Props", volumes.str()}, &out); },
                               kToolRun);
    if (!ok) why_ = "pw-cli set-param failed: " + out;
    return ok;
}

bool PipeWireServer::add_virtual_source(const std::string& name) {
    return create_node("factory.name = support.null-audio-sink node.name = " + name +
                       " media.class = Audio/Source/Virtual audio.position = [ FL FR ] audio.rate = 48000");
}

bool PipeWireServer::wait_for_defaults(const std::string& sink, const std::string& source) {
    // Matches pw-metadata's line for each key, with the node name inside a JSON value. Sink
    // "ks_sink", for example, gives key:'default.audio.sink' value:'{"name":"ks_sink"}'.
    const std::string want_sink = "key:'default.audio.sink' value:'{\"name\":\"" + sink + "\"}'";
    const std::string want_source = "key:'default.audio.source' value:'{\"name\":\"" + source + "\"}'";
    std::string out;
    // out keeps the last listing, so a timeout reports what the metadata held at the end.
    const bool ok = wait_until(
        [&] {
            return run_tool("pw-metadata", {"-n", "default", "0"}, &out) && out.find(want_sink) != std::string::npos &&
                   out.find(want_source) != std::string::npos;
        },
        kDaemonStart);
    if (!ok) why_ = "the session manager did not choose the defaults: " + out;
    return ok;
}

bool PipeWireServer::link(const std::string& output_port, const std::string& input_port) {
    std::string out;
    const bool ok = wait_until(
        [&] {
            std::string ports;
            // The trailing newline stops a name from matching a longer port that starts with it,
            // such as input_F inside input_FL. ports is overwritten by the second listing, and the
            // link itself is tried only once both ports are listed, its output going to out.
            return run_tool("pw-link", {"--output"}, &ports) && ports.find(output_port + "\n") != std::string::npos &&
                   run_tool("pw-link", {"--input"}, &ports) && ports.find(input_port + "\n") != std::string::npos &&
                   run_tool("pw-link", {output_port, input_port}, &out);
        },
        kDaemonStart);
    if (!ok) why_ = "pw-link " + output_port + " " + input_port + " failed: " + out;
    return ok;
}

void PipeWireServer::make_alsa_default() {
    // The PCM and the control default are both pointed at this server's socket path.
    const std::string server = runtime_ + "/pipewire-0";
    use_alsa_user_config(config_, "pcm.!default { type pipewire server \"" + server +
                                      "\" playback_node \"-1\" capture_node \"-1\" }\n"
                                      "ctl.!default { type pipewire server \"" + server + "\" }\n");
}

std::unique_ptr<Process> PipeWireServer::spawn_tool(const std::string& program,
                                                    const std::vector<std::string>& args) const {
    return spawn(program, args);
}

bool PipeWireServer::run_tool(const std::string& program, const std::vector<std::string>& args,
                              std::string* output) const {
    // When wait gives no status (a timeout), status == 0 is false. The output is stdout followed
    // by stderr and is filled in on failure as well; a tool still running is left to the Process
    // destructor when tool goes out of scope.
    auto tool = spawn(program, args);
    auto status = tool->wait(kToolRun);
    if (output != nullptr) *output = tool->out() + tool->err();
    return status == 0;
}

std::unique_ptr<Process> PipeWireServer::record(const std::string& target, bool monitor,
                                                const std::string& wav_file) const {
    // The format matches read_float_wav's reader: two channels of 32-bit float at 48000 Hz. With
    // `monitor`, -P adds stream.capture.sink so that pw-record captures what a sink plays.
    std::vector<std::string> args{"--target", target, "--rate", "48000", "--channels", "2", "--format", "f32"};
    if (monitor) args.insert(args.end(), {"-P", "{ stream.capture.sink = true }"});
    args.push_back(wav_file);
    return spawn("pw-record", args);
}

bool PipeWireServer::stop_tool(Process& tool) {
    tool.send_signal(SIGINT);
    return tool.wait(kToolRun).has_value();
}

void PipeWireServer::stall(std::chrono::milliseconds how_long) {
    if (!pipewire_) return;
    // While the server is stopped, its clients get no service. The sleep is the stall itself.
    pipewire_->send_signal(SIGSTOP);
    std::this_thread::sleep_for(how_long);  // the stall itself, not a wait for anything
    pipewire_->send_signal(SIGCONT);
}

// -1 before start and after stop, when pipewire_ is empty.
pid_t PipeWireServer::server_pid() const { return pipewire_ ? pipewire_->pid() : -1; }

std::string PipeWireServer::daemon_log() const {
    std::string log;
    if (pipewire_) log += "pipewire: " + pipewire_->err() + pipewire_->out();
    if (wireplumber_) log += "\nwireplumber: " + wireplumber_->err() + wireplumber_->out();
    return log;
}

std::vector<float> read_float_wav(const std::string& path, unsigned channels) {
    const std::string bytes = read_file(path);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    WavHeader header;
    // A header that does not parse, or one with another channel count, gives an empty vector.
    if (!parse_wav_header(data, bytes.size(), header) || header.channels != channels) return {};
    // A file still being written has a data size of 0 here: the data runs to the end.
    size_t size = bytes.size() - header.data_offset;
    // A data size of 0 or 0xFFFFFFFF is treated as unknown, and the data then runs to the end of
    // the file.
    if (header.data_bytes != 0 && header.data_bytes != 0xFFFFFFFFu) size = std::min<size_t>(size, header.data_bytes);
    // Only whole frames are kept. For example, 1000 data bytes with 2 channels give 1000 - 1000 %
    // 8 = 992 bytes, which is 248 floats.
    size -= size % (sizeof(float) * channels);
    std::vector<float> samples(size / sizeof(float));
    // Copied byte by byte, because the string's bytes need not be aligned for float.
    if (size != 0) std::memcpy(samples.data(), data + header.data_offset, size);
    return samples;
}

}  // namespace ks::test
