// ks_hub: keeps the inventory of senders and receivers, the routing and every other configuration
// in one file, pushes it to the nodes and serves the dashboard and its JSON API.
//
// main owns every long-lived object of the hub, in construction order; threads and route handlers
// hold plain references to them. Start-up runs the steps in the order below, shutdown stops the
// servers, joins every thread and lets the objects go in reverse order. Pieces that arrive later
// (the rest of the API routes) plug in at the places marked "Slot".
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/base/colour.h"
#include "common/base/kept_heap.h"
#include "common/base/number_text.h"
#include "common/node/console.h"
#include "common/net/http_server.h"
#include "common/net/lan_address.h"
#include "common/node/identity.h"
#include "common/node/launcher_child.h"
#include "common/net/mdns_discovery.h"
#include "common/net/udp_socket.h"
#include "hub/api/hub_routes.h"
#include "hub/hub_config.h"
#include "hub/hub_control_loop.h"
#include "hub/hub_ha.h"
#include "hub/hub_ha_sender.h"
#include "hub/hub_inventory.h"
#include "hub/hub_program.h"
#include "hub/level_edit_order.h"
#include "hub/midi_dispatcher.h"
#include "hub/midi_feedback.h"
#include "hub/web/dashboard.h"
#include "hub/ws_server.h"
#include "midi/midi_input.h"
#include "midi/midi_output.h"

namespace {

constexpr int kControlReceiveBuffer = 8 * 1024 * 1024;

// Set by the restart route's thread as it stops the hub: the hub then ends as one that stopped to
// be started again (for its launcher), not as one that was stopped.
std::atomic<bool> g_restart_asked{false};

// The threads main starts, joined at shutdown in the order of the stop sequence.
struct HubThreads {
    std::thread udp_control_loop;
    std::thread meters;
    std::thread inventory_reaper;
    std::thread ha_sender;
    std::thread midi_dispatcher;
    std::thread midi_feedback;
    std::thread midi_watchdog;
    std::thread midi_keepalive;

    void join_core() {
        for (std::thread* t : {&udp_control_loop, &meters, &inventory_reaper, &ha_sender})
            if (t->joinable()) t->join();
    }
    void join_midi() {
        for (std::thread* t : {&midi_dispatcher, &midi_feedback, &midi_watchdog, &midi_keepalive})
            if (t->joinable()) t->join();
    }
};

// The console loop: 'q' or 'Q' stops the hub; without a terminal only signals do.
void run_console_loop(ks::ConsoleKeys& keys) {
    while (ks::g_running.load()) {
        if (keys.active() && !keys.at_end()) {
            int key = keys.read_key(100);
            if (key == 'q' || key == 'Q') {
                ks::g_running.store(false);
                break;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Log lines must reach a pipe (the launcher, a test) as they are printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    ks::HubArgs args = ks::parse_hub_args(std::vector<std::string>(argv + 1, argv + argc));
    switch (args.command) {
    case ks::HubCommand::version:
        std::printf("ks_hub %s\n", ks::kHubVersion);
        return 0;
    case ks::HubCommand::help:
        std::fputs(ks::hub_usage_text(ks::default_hub_config_path(ks::planned_config_dir())).c_str(), stdout);
        return 0;
    case ks::HubCommand::usage_error:
        std::fputs(ks::usage_error_line("ks_hub", args.bad_argument.rfind('-', 0) == 0
                                                      ? ks::unknown_option_message(args.bad_argument)
                                                      : "unexpected argument '" + args.bad_argument + "'")
                       .c_str(),
                   stderr);
        return 2;
    case ks::HubCommand::missing_value:
        std::fputs(ks::usage_error_line("ks_hub", ks::missing_value_message(args.bad_argument)).c_str(), stderr);
        return 2;
    case ks::HubCommand::bad_value:
        std::fprintf(stderr, "ks_hub: %s\n", args.message.c_str());
        return 2;
    case ks::HubCommand::run:
        break;
    }
    const ks::HubOptions& opt = args.options;
    if (!opt.config_path.empty()) {
        // Nothing could be saved there: said at once, not at the first change.
        const std::string folder = std::filesystem::path(opt.config_path).parent_path().string();
        std::error_code error;
        if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
            std::fprintf(stderr, "ks_hub: --config %s: the folder %s does not exist\n", opt.config_path.c_str(),
                         folder.c_str());
            return 2;
        }
    }

    ks::install_signal_handlers();  // SIGINT and SIGTERM clear ks::g_running; SIGPIPE is ignored
    ks::keep_heap_for_large_answers();
    // The socket library needs no start-up on this platform.

    const std::string hub_uuid = ks::load_or_create_uuid("hub");  // ends the process when held elsewhere
    const std::string host = ks::default_hostname();
    std::string config_problem;
    const std::string config_path =
        opt.config_path.empty() ? ks::resolve_hub_config_path(ks::config_dir(), ks::executable_dir(), &config_problem)
                                : opt.config_path;
    if (!config_problem.empty()) {
        // Started without it, the hub would lead with none of the show's routes.
        std::fprintf(stderr, "\nks_hub: %s\n\n", config_problem.c_str());
        return 1;
    }
    const std::string web_dir = opt.web_dir.empty() ? ks::executable_dir() + "web/" : opt.web_dir;
    const int64_t start_ns = ks::steady_now_ns();  // "/api/status" reports the uptime from it

    ks::HubBannerInfo banner;
    banner.host = host;
    banner.uuid = hub_uuid;
    banner.address = ks::lan_ipv4_address();
    banner.udp_port = opt.udp_port;
    banner.http_port = opt.http_port;
    banner.http_bind = opt.http_bind;
    banner.config_path = config_path;
    banner.web_dir = web_dir;
    banner.web_files = ks::web_dir_has_index(web_dir);
    std::fputs(ks::styled(ks::hub_banner(banner)).c_str(), stdout);

    // ---- Long-lived objects, in construction order.
    ks::HubInventory inventory(60000);
    ks::WsHub ws_hub;
    ks::HubConfig config;
    if (!config.load(config_path)) {
        // It holds the show's configuration all the same: leading without it would send every
        // receiver an empty assignment.
        std::fprintf(stderr,
                     "\nks_hub: the configuration %s exists but can not be read: this hub would lead the show "
                     "without it.\n  Make it readable by the user the hub runs as, then start again.\n\n",
                     config_path.c_str());
        return 1;
    }

    ks::MidiInput midi_input;  // without a sequencer it lists no ports and keeps looking
    midi_input.start();
    ks::activate_stored_midi_ports(midi_input, config);
    ks::MidiOutput midi_output;
    midi_output.start();
    ks::MidiTakeover midi_takeover;
    ks::MidiFeedback midi_feedback(midi_output, config, inventory);

    ks::HubHA ha(hub_uuid);
    ks::tie_store_to_election(config, ha);
    if (config.preferred_leader()) {
        ha.set_preferred(true);
        std::fprintf(stderr, "hub: this hub is the operator-pinned primary\n");
    }
    const std::vector<sockaddr_in> peers = ks::parse_peer_addresses(opt.peers, opt.udp_port);
    for (const sockaddr_in& peer : peers) ha.add_configured_hub(peer);

    ks::UdpSocket control;
    if (!control.open(opt.udp_port, false)) {
        std::fprintf(stderr,
                     "\nks_hub: UDP port %u is already in use on this machine: another program holds it\n"
                     "  (another ks_hub, or a sender that moved up to this port).\n"
                     "  Quit that program first, or pass --udp-port <other> to use another port.\n",
                     static_cast<unsigned>(opt.udp_port));
        return 1;
    }
    control.set_recv_timeout_ms(250);
    // Every node reports every 50 ms, and their reports can arrive together.
    const int granted = control.grow_recv_buffer(kControlReceiveBuffer);
    if (granted < kControlReceiveBuffer)
        std::fprintf(stderr, "[hub] UDP receive buffer: asked for %d bytes, the system granted %d (net.core.rmem_max)\n",
                     kControlReceiveBuffer, granted);

    // The hellos and syncs leave from the control socket, the address and port the other hubs
    // know this hub by; they name the ports as bound (either may have been chosen by the
    // system), and the other hubs fetch large configurations from the HTTP one. Made before
    // anything asks the election state who leads: how this hub looks for the others decides when
    // it may claim the lead.
    ks::HaSender ha_sender(control, ha, config, peers, control.local_port());

    ks::LevelEditOrder level_order;
    ks::MidiDispatcher midi_dispatcher(midi_input, config, ha, inventory, control, midi_takeover, midi_feedback,
                                       level_order);
    ks::MidiWatchdog midi_watchdog(config, midi_input, midi_output, midi_feedback);

    HubThreads threads;
    ks::ControlLoop control_loop{control, inventory, config, ha, ws_hub};
    control_loop.convergence.set_level_order(&level_order);
    threads.udp_control_loop = std::thread([&control_loop] { ks::run_control_loop(control_loop, ks::g_running); });
    threads.meters = std::thread([&] { ks::run_meters_loop(control_loop.meters, ws_hub, ks::g_running); });
    threads.inventory_reaper = std::thread([&inventory] { ks::run_inventory_reaper(inventory, ks::g_running); });

    ks::HttpServer http;
    // Every route is in place before the server starts.
    ks::HubApi api;
    api.hub_uuid = hub_uuid;
    api.host = host;
    api.ws = &ws_hub;
    api.inventory = &inventory;
    api.config = &config;
    api.ha = &ha;
    api.replica = &control_loop.replica;
    api.control = &control;
    api.level_order = &level_order;
    api.midi_input = &midi_input;
    api.midi_feedback = &midi_feedback;
    api.config_dir = ks::config_dir();
    api.config_dir_notice = ks::config_dir_notice();
    api.start_ns = start_ns;
    api.stop_hub = [] {
        g_restart_asked.store(true);
        ks::g_running.store(false);
    };
    api.web_dir = web_dir;
    api.builtin_dashboard = ks::builtin_dashboard();
    ks::register_hub_routes(http, api);
    if (!http.start(opt.http_port, opt.http_bind)) {
        std::fprintf(stderr, "ks_hub: HTTP server failed to start on port %u\n", static_cast<unsigned>(opt.http_port));
        ks::g_running.store(false);
        threads.join_core();
        return 1;
    }
    // Announced only once it serves. The port as bound: the other hubs know this hub by the
    // address and port its hellos come from.
    ks::mdns::advertise_hub(control.local_port(), host);

    ha_sender.set_http_port(http.port());
    threads.ha_sender = std::thread([&ha_sender] { ha_sender.run(ks::g_running); });
    {
        // Single key presses without echo (Ctrl-C still signals), ready before the prompt shows.
        ks::ConsoleKeys keys;
        std::fputs(ks::stdin_is_terminal() ? "Hub running. Press 'q' or Ctrl-C to stop.\n"
                                           : "Hub running. Ctrl-C or SIGTERM stops it.\n",
                   stdout);
        threads.midi_feedback = std::thread([&midi_feedback] { ks::run_midi_feedback(midi_feedback, ks::g_running); });
        threads.midi_watchdog = std::thread([&midi_watchdog] { midi_watchdog.run(ks::g_running); });
        threads.midi_keepalive =
            std::thread([&config, &midi_output] { ks::run_midi_keepalive(config, midi_output, ks::g_running); });
        threads.midi_dispatcher = std::thread([&midi_dispatcher] { midi_dispatcher.run(ks::g_running); });
        run_console_loop(keys);
    }  // the console is restored here

    http.stop();  // waits for handlers still running, so the objects they use outlive them
    ws_hub.stop();
    threads.join_core();
    threads.join_midi();
    std::printf("Hub stopped.\n");
    return g_restart_asked.load() ? ks::stopped_to_restart_status() : 0;
}
