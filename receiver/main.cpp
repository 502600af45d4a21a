// ks_receiver: plays network audio on this machine's outputs, one instance per output device.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_device.h"
#include "common/base/colour.h"
#include "common/base/number_text.h"
#include "common/node/console.h"
#include "common/node/identity.h"
#include "common/node/record_roots.h"
#include "common/node/status_screen.h"
#include "common/net/mdns_discovery.h"
#include "receiver/receiver_options.h"
#include "receiver/receiver_instance.h"

namespace {

using ks::ConsoleKeys;
using ks::ReceiverInstance;

// True for each key code from kKeyUp through kKeyRight; the sender menu uses it to drop arrow keys
// while a number is typed.
bool is_arrow(int key) { return key >= ks::kKeyUp && key <= ks::kKeyRight; }

// Lets the user pick one of the senders found on the network; an empty address when they quit.
std::pair<std::string, uint16_t> select_sender_menu() {
    ConsoleKeys keys;
    std::printf("Searching for Kestrune senders on LAN...\n");
    std::fflush(stdout);
    int attempt = 0;
    // Quitting from the menu clears the global running flag too, so main sees it after the menu
    // returns and exits with status 0 instead of going on with an empty address.
    auto quit = [] {
        ks::g_running = false;
        return std::pair<std::string, uint16_t>{};
    };
    while (ks::g_running) {
        ++attempt;
        std::printf("\rScanning... attempt %d  (press q to quit)   ", attempt);
        std::fflush(stdout);
        // Blocks in the browse call before any key is checked, so a q typed meanwhile is only seen
        // once the scan returns.
        std::vector<ks::mdns::Service> found = ks::mdns::browse(2000);
        if (!ks::g_running) return {};
        // Drains every key that queued up during the scan with zero-timeout reads; only q or Q
        // acts, the rest are thrown away.
        for (int key = keys.read_key(0); key != ks::kKeyNone; key = keys.read_key(0)) {
            if (key == 'q' || key == 'Q') return quit();
        }
        if (found.empty()) {
            // Fifty key reads form the retry pause; the shown count is 5 - step / 10, so steps 0
            // to 9 show 5s and steps 40 to 49 show 1s.
            for (int step = 0; step < 50 && ks::g_running; ++step) {
                std::printf("\rNo senders found. Retrying in %ds...  (press q to quit)   ", 5 - step / 10);
                std::fflush(stdout);
                int key = keys.read_key(100);
                if (key == 'q' || key == 'Q') return quit();
                // Sleeps only when the key source is at its end, so each step keeps a length
                // without relying on the read.
                if (keys.at_end()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        std::printf("\r%55s\r\n", "");
        std::printf("Discovered senders:\n");
        for (size_t i = 0; i < found.size(); ++i) {
            const ks::mdns::Service& s = found[i];
            std::printf("  [%zu] %-24s  %s:%u  (%u Hz / %u ch)\n", i + 1, s.instance.c_str(), s.ip.c_str(),
                        static_cast<unsigned>(s.port), static_cast<unsigned>(s.sample_rate),
                        static_cast<unsigned>(s.channels));
        }
        std::printf("\nSelect sender [1-%zu] (or q to quit): ", found.size());
        std::fflush(stdout);
        std::string typed;
        // Line editor: digits are appended and echoed, Enter (13 or 10) ends input, backspace or
        // delete (8 or 127) removes the last digit and erases it on screen, q quits; a signal also
        // leaves this loop.
        while (ks::g_running) {
            int key = keys.read_key(20);
            if (key == ks::kKeyNone) {
                if (keys.at_end()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (is_arrow(key) || key == ks::kKeyOther) continue;
            if (key >= '0' && key <= '9') {
                typed += static_cast<char>(key);
                std::printf("%c", key);
                std::fflush(stdout);
            } else if (key == 13 || key == 10) {
                break;
            } else if (key == 8 || key == 127) {
                if (!typed.empty()) {
                    typed.pop_back();
                    std::printf("\b \b");
                    std::fflush(stdout);
                }
            } else if (key == 'q' || key == 'Q') {
                return quit();
            }
        }
        std::printf("\n");
        // An empty entry becomes 0, and a digit string too long for long saturates in strtol; both
        // land in the invalid branch below.
        long choice = typed.empty() ? 0 : std::strtol(typed.c_str(), nullptr, 10);
        // With three senders listed, 0 or 4 rescans from attempt 1 (attempt is reset before the
        // loop increments it); 2 returns the second sender's address and port.
        if (choice <= 0 || static_cast<size_t>(choice) > found.size()) {
            std::printf("Invalid selection. Scanning again...\n");
            std::fflush(stdout);
            attempt = 0;
            continue;
        }
        return {found[choice - 1].ip, found[choice - 1].port};
    }
    // Only reached when the running flag clears between checks, as from a signal.
    return {};
}

// Without a terminal (a log file, a pipe) there is no screen to redraw: one line per source that
// starts or stops playing instead, and one when a subscribed sender's audio does not arrive.
void report_source_changes(std::vector<std::unique_ptr<ReceiverInstance>>& instances,
                           std::vector<ks::SourceActivity>& activity) {
    // activity must hold one entry per instance, at the same index; any records whether a
    // non-empty line was written, so stdout is flushed only then.
    bool any = false;
    for (size_t i = 0; i < instances.size(); ++i) {
        std::vector<std::string> lines = activity[i].update(instances[i]->device.name, instances[i]->sources_snapshot());
        // note_silent always adds one line, which may be empty; an empty line prints nothing.
        lines.push_back(activity[i].note_silent(instances[i]->device.name, instances[i]->silent_sender()));
        for (const std::string& line : lines) {
            std::fputs(line.c_str(), stdout);
            any = any || !line.empty();
        }
    }
    if (any) std::fflush(stdout);
}

// Runs until 'q' or a signal; on a terminal draws the screen under the banner, elsewhere says
// what starts and stops playing.
void run_status_screen(std::vector<std::unique_ptr<ReceiverInstance>>& instances, const std::string& banner,
                       bool has_hub) {
    // Each pass rebuilds the output lines, draws or reports them, then waits on one key read,
    // which paces the refresh.
    const ks::StatusScreen screen(banner);
    ConsoleKeys keys;
    std::vector<ks::SourceActivity> activity(instances.size());
    std::vector<ks::ReceiverOutputLine> outputs;
    while (ks::g_running) {
        outputs.clear();
        for (auto& inst : instances) {
            if (!has_hub) inst->update_held_meters();
            const std::string silent_from = inst->dests().empty() ? std::string() : inst->silent_sender();
            // Audio state per output: 0 when it has no destinations, 2 when no subscribed sender
            // is silent, 1 when one is, named by silent_from.
            const uint8_t audio = inst->dests().empty() ? 0 : silent_from.empty() ? 2 : 1;
            outputs.push_back({inst->device.name, inst->started.load(), inst->master_muted.load(), inst->meter_l.load(),
                               inst->meter_r.load(), inst->last_error, audio, silent_from});
        }
        if (screen.on_terminal()) screen.draw(ks::receiver_status_lines(outputs, screen.columns()));
        else report_source_changes(instances, activity);

        int key = keys.read_key(100);
        if (key == 'q' || key == 'Q') {
            ks::g_running = false;
            break;
        }
        // Mute toggle over all outputs: if any is unmuted all become muted, otherwise all are
        // unmuted; with one muted and one live output, the first press mutes both and the second
        // unmutes both.
        if (key == 'm' || key == 'M') {
            bool any_live = false;
            for (auto& inst : instances) any_live = any_live || !inst->master_muted.load();
            for (auto& inst : instances) inst->master_muted.exchange(any_live);
        }
        // Sleeps only when no key came and the key source is at its end, so the loop keeps its
        // pace without input.
        if (key == ks::kKeyNone && keys.at_end()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // One write per screen refresh: the whole screen goes out in a single flush.
    static char out_buffer[16384];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    // Drops the program name; the version request is answered before the options are parsed.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (ks::wants_version(args)) {
        std::printf("ks_receiver %s\n", ks::kReceiverVersion);
        return 0;
    }
    ks::ReceiverOptions opt;
    std::string bad;
    // KS_HUB is passed as the environment gives it, null when unset; usage errors exit with 2 and
    // help with 0.
    switch (ks::parse_receiver_args(args, std::getenv("KS_HUB"), opt, bad)) {
    case ks::ArgsResult::help:
        std::printf("Usage: ks_receiver [options] [sender_ip] [port] [buffer_ms] [prefill_ms]\n%s",
                    ks::receiver_usage_text().c_str());
        return 0;
    case ks::ArgsResult::unknown_option:
        std::fputs(ks::usage_error_line("ks_receiver", ks::unknown_option_message(bad)).c_str(), stderr);
        return 2;
    case ks::ArgsResult::missing_value:
        std::fputs(ks::usage_error_line("ks_receiver", ks::missing_value_message(bad)).c_str(), stderr);
        return 2;
    case ks::ArgsResult::bad_value:
        std::fprintf(stderr, "ks_receiver: %s\n", bad.c_str());
        return 2;
    default:
        break;
    }
    for (const std::string& note : opt.notes) std::fprintf(stderr, "[receiver] %s\n", note.c_str());
    // Signals clear the running flag from the start, so a Ctrl-C in the sender menu ends it cleanly.
    ks::install_signal_handlers();

    // The program identity is loaded or created for the role; each output device gets its own
    // identity further down.
    const std::string program_uuid = ks::load_or_create_uuid(opt.role);
    const std::string host_name = ks::default_hostname();
    const std::string display_name = opt.name.empty() ? host_name : opt.name;

    // The callback lists hubs found by a short browse as ip:port strings; whether it runs is up to
    // choose_hub.
    ks::HubChoice hub = ks::choose_hub(opt, [] {
        std::vector<std::string> hubs;
        for (const ks::mdns::Service& s : ks::mdns::browse_hub(800)) hubs.push_back(s.ip + ":" + std::to_string(s.port));
        return hubs;
    });
    // The sender menu runs only with neither a hub nor a sender address; a quit or signal there
    // ends the program with status 0.
    if (hub.hub.empty() && opt.sender_ip.empty()) {
        auto [ip, port] = select_sender_menu();
        if (!ks::g_running) return 0;
        // The buffer and prefill stay as the command line gave them (the defaults when it gave none).
        opt.sender_ip = ip;
        opt.sender_port = port;
    }
    const uint32_t buffer_ms = opt.buffer_ms;
    const uint32_t prefill_ms = opt.prefill_ms;

    ks::vu_install_crash_safety();

    ks::ReceiverBannerInfo banner;
    banner.sender_ip = opt.sender_ip;
    banner.sender_port = opt.sender_port;
    banner.buffer_ms = buffer_ms;
    banner.prefill_ms = prefill_ms;
    banner.backend = ks::backend_name();
    banner.uuid = program_uuid;
    banner.display_name = display_name;
    banner.hub = hub;
    // Printed in two parts (opening the recording folders may have something to say between them),
    // and kept for the status screen.
    std::string banner_text = ks::receiver_banner(banner);
    std::fputs(ks::styled(banner_text).c_str(), stdout);
    const ks::RecordRoots record_roots = ks::open_node_record_roots(opt.record_roots, "[receiver]");
    const std::string recordings = "  Recordings  : " + ks::record_roots_text(record_roots) + "\n";
    banner_text += recordings;
    std::fputs(recordings.c_str(), stdout);
    std::fflush(stdout);

    std::vector<ks::DeviceInfo> devices = ks::enumerate_output_devices();
    // Exits with status 1 when no output device exists or none matches the device spec; spec
    // pieces that match nothing are only warned about.
    if (devices.empty()) {
        std::fprintf(stderr, "No output devices found.\n%s", ks::no_devices_hint().c_str());
        return 1;
    }
    std::vector<std::string> names;
    for (const ks::DeviceInfo& d : devices) names.push_back(d.name);
    std::vector<std::string> unmatched;
    std::vector<size_t> selected = ks::select_output_devices(opt.device_spec, names, &unmatched);
    for (const std::string& piece : unmatched) {
        std::fprintf(stderr, "[receiver] --device '%s' matched no output (skipped)\n", piece.c_str());
    }
    if (selected.empty()) {
        std::fprintf(stderr, "No matching output devices; nothing to do.\n");
        return 1;
    }

    std::vector<std::unique_ptr<ReceiverInstance>> instances;
    // One instance per selected device, in selection order; k, the selection count and the device
    // name feed the identity role and display name helpers.
    for (size_t k = 0; k < selected.size(); ++k) {
        const ks::DeviceInfo& dev = devices[selected[k]];
        auto inst = std::make_unique<ReceiverInstance>();
        inst->device = dev;
        inst->hostname = host_name;
        inst->hub = hub.hub;
        inst->sender_ip = opt.sender_ip;
        inst->sender_port = opt.sender_port;
        inst->buffer_ms = buffer_ms;
        inst->prefill_ms = prefill_ms;
        inst->source_expiry_ms = opt.source_expiry_ms;
        inst->uuid = ks::load_or_create_uuid(ks::instance_identity_role(opt.role, opt.id_given, selected.size(), dev.name));
        inst->name = ks::instance_display_name(display_name, host_name, k, dev.name);
        inst->record_roots = record_roots;
        instances.push_back(std::move(inst));
    }

    // Instances start in parallel, one thread each, all given the running flag; a failure is
    // printed only while still running, so a shutdown during start stays quiet.
    std::vector<std::thread> starters;
    for (auto& inst : instances) {
        ReceiverInstance* p = inst.get();
        starters.emplace_back([p] {
            if (!p->start(&ks::g_running) && ks::g_running) {
                std::fprintf(stderr, "[receiver] %s: %s\n", p->device.name.c_str(), p->last_error.c_str());
            }
        });
    }
    // All starts finish before any ready line prints; only started instances report their audio
    // port.
    for (std::thread& t : starters) t.join();
    for (const auto& inst : instances) {
        if (inst->started.load())
            std::printf("[receiver] ready: %s, audio port %u (%s)\n", inst->device.name.c_str(),
                        static_cast<unsigned>(inst->audio_port()), inst->uuid.c_str());
    }
    std::fflush(stdout);

    run_status_screen(instances, banner_text, !hub.hub.empty());

    // The terminal is restored before joining the instances and printing the final line.
    ks::vu_restore_terminal();
    for (auto& inst : instances) inst->join();
    std::printf("Receiver stopped.\n");
    std::fflush(stdout);
    instances.clear();
    return 0;
}
