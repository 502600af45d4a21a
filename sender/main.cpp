// ks_sender: makes this machine's audio inputs available on the network.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_device.h"
#include "audio/ffmpeg_loader.h"
#include "common/node/console.h"
#include "common/node/identity.h"
#include "common/node/record_roots.h"
#include "common/node/status_screen.h"
#include "common/net/mdns_discovery.h"
#include "common/base/colour.h"
#include "common/base/number_text.h"
#include "common/net/lan_address.h"
#include "sender/sender_console.h"
#include "sender/sender_instance.h"
#include "sender/sender_options.h"

namespace {

// The ready line of each running input, for a log or a launcher to wait on.
void print_ready_lines(const std::vector<std::unique_ptr<ks::SenderInstance>>& instances) {
    // Only inputs whose start reached its end, where meter.started is set, get a ready line.
    for (const auto& inst : instances) {
        if (inst->meter.started.load())
            std::printf("[sender] ready: %s on :%u (%s)\n", inst->input.name.c_str(), unsigned(inst->port),
                        inst->uuid.c_str());
    }
    std::fflush(stdout);
}

// Prints a part of the banner and keeps it for the status screen.
void say(std::string& banner, const std::string& text) {
    // The banner keeps the raw text, and only the printed copy goes through styled.
    banner += text;
    std::fputs(ks::styled(text).c_str(), stdout);
    std::fflush(stdout);
}

// main calls this twice: once after option parsing and again after device selection, which may run
// the interactive picker.
void install_handlers() {
    ks::install_signal_handlers();
    ks::vu_install_crash_safety();
}

// Runs until 'q' or a signal; draws the screen, under the banner, when standard output is a
// terminal.
void status_screen(const std::string& banner, bool has_hub,
                   const std::vector<std::unique_ptr<ks::SenderInstance>>& instances) {
    const ks::StatusScreen screen(banner);
    ks::ConsoleKeys keys;
    while (ks::g_running.load()) {
        // Without a hub no reporter calls status_snapshot, which is what otherwise folds the held
        // peaks, so the screen folds them itself.
        if (!has_hub)
            for (const auto& inst : instances) inst->update_held_peaks();
        screen.draw(ks::sender_status_lines(instances, screen.columns()));
        // Once standard input has ended no key is read, and the 100 ms sleep below paces the loop
        // instead.
        int key = keys.at_end() ? ks::kKeyNone : keys.read_key(100);
        if (key == 'q' || key == 'Q') ks::g_running = false;
        if (keys.at_end()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is left out of the arguments.
    std::vector<std::string> args(argv + 1, argv + argc);
    // std::getenv gives null for an unset variable, and both values go to the parser as they are.
    ks::ParseResult parsed = ks::parse_sender_args(args, std::getenv("KS_HUB"), std::getenv("KS_FFMPEG_LIBS"));
    // Version and help exit with 0, usage errors with 2, and device problems further down with 1.
    if (parsed.outcome == ks::ParseOutcome::version) {
        std::printf("ks_sender %s\n", ks::kSenderVersion);
        return 0;
    }
    if (parsed.outcome == ks::ParseOutcome::help) {
        std::fputs(ks::sender_help_text().c_str(), stdout);
        return 0;
    }
    if (parsed.outcome == ks::ParseOutcome::unknown_option) {
        std::fputs(ks::usage_error_line("ks_sender", ks::unknown_option_message(parsed.bad_argument)).c_str(), stderr);
        return 2;
    }
    if (parsed.outcome == ks::ParseOutcome::missing_value) {
        std::fputs(ks::usage_error_line("ks_sender", ks::missing_value_message(parsed.bad_argument)).c_str(), stderr);
        return 2;
    }
    if (parsed.outcome == ks::ParseOutcome::bad_value) {
        std::fprintf(stderr, "ks_sender: %s\n", parsed.message.c_str());
        return 2;
    }
    // Parser notes are printed but never stop the program.
    for (const std::string& note : parsed.notes) std::fprintf(stderr, "[sender] %s\n", note.c_str());
    const ks::SenderOptions& opt = parsed.options;
    install_handlers();

    std::string hub = opt.hub;
    const char* hub_note = "";
    // Without --hub the first hub mDNS finds within 800 is used, else kDefaultHub, and hub_note
    // tells which in the banner.
    if (!opt.hub_set) {
        auto found = ks::mdns::browse_hub(800);
        if (!found.empty()) {
            hub = found.front().ip + ":" + std::to_string(found.front().port);
            hub_note = "  \33[2m(via mDNS)\33[0m";
        } else {
            hub = ks::kDefaultHub;
            hub_note = "  \33[2m(default; pass --hub <ip> for a LAN hub)\33[0m";
        }
    }

    // This identity belongs to the program; each input loads its own uuid further down.
    const std::string program_uuid = ks::load_or_create_uuid(opt.role());
    const std::string hostname = ks::default_hostname();
    // Without --name, the hostname is displayed.
    const std::string display_name = opt.name.empty() ? hostname : opt.name;
    const std::string local_ip = ks::lan_ipv4_address();

    std::string banner;
    say(banner, ks::sender_banner({opt.buffer_ms, ks::backend_name(), program_uuid, display_name, hub, hub_note}));
    const ks::RecordRoots record_roots = ks::open_node_record_roots(opt.record_roots, "[sender]");
    say(banner, "  Recordings  : " + ks::record_roots_text(record_roots) + "\n");
    std::string ffmpeg_error;
    // Whether FFmpeg loaded is decided once here, and every input's aac_enabled copies it.
    const bool aac_loaded = ks::ffmpeg::ffmpeg_load(opt.ffmpeg_libs, &ffmpeg_error);
    if (!aac_loaded) {
        say(banner, "  AAC stream  : \33[2mdisabled — FFmpeg not found\33[0m  \33[2m(put libavcodec and libavutil "
                    "into the ffmpeg-libs folder beside the program)\33[0m\n");
    }

    std::vector<ks::DeviceInfo> devices = ks::enumerate_input_devices();
    if (devices.empty()) {
        std::fputs(("No input devices found.\n" + ks::no_devices_hint()).c_str(), stderr);
        return 1;
    }
    std::vector<size_t> selected;
    switch (ks::device_spec_kind(opt.device)) {
    case ks::DeviceSpecKind::all:
        for (size_t i = 0; i < devices.size(); ++i) selected.push_back(i);
        break;
    case ks::DeviceSpecKind::pick: {
        int picked = ks::pick_device_menu(devices, "Select INPUT device");
        // Cancelling the picker exits with 0, not as an error.
        if (picked < 0) return 0;
        selected.push_back(static_cast<size_t>(picked));
        break;
    }
    case ks::DeviceSpecKind::list: {
        std::vector<std::string> names, unmatched;
        for (const auto& d : devices) names.push_back(d.name);
        // Names in --device that match no input are reported and skipped; only an empty result is
        // fatal.
        selected = ks::match_device_list(names, opt.device, unmatched);
        for (const auto& piece : unmatched)
            std::fprintf(stderr, "[sender] --device '%s' matched no input (skipped)\n", piece.c_str());
        break;
    }
    }
    // Reached when --device matched nothing, which exits with 1.
    if (selected.empty()) {
        std::fputs("No matching input devices; nothing to do.\n", stderr);
        return 1;
    }
    install_handlers();

    std::vector<std::unique_ptr<ks::SenderInstance>> instances;
    for (size_t k = 0; k < selected.size(); ++k) {
        const ks::DeviceInfo& dev = devices[selected[k]];
        auto inst = std::make_unique<ks::SenderInstance>();
        inst->input = dev;
        inst->hostname = hostname;
        inst->hub = hub;
        // Inputs are spaced 100 ports apart: with port 7000 the third input (k = 2) asks for 7200,
        // and open_control_socket may move it higher.
        inst->port = static_cast<uint16_t>(opt.port + 100 * k);
        inst->buffer_ms = opt.buffer_ms;
        inst->aac_enabled = aac_loaded;
        inst->http_bind = opt.http_bind;
        // Only the first input advertises over mDNS.
        inst->advertise = k == 0;
        inst->channels = ks::instance_channels(opt, dev.channels);
        inst->sample_rate = ks::instance_sample_rate(opt, dev.sample_rate);
        for (const std::string& note : ks::instance_format_notes(opt, dev.name, inst->channels, inst->sample_rate))
            std::fprintf(stderr, "[sender] %s\n", note.c_str());
        // Each input keeps a separate uuid, chosen through instance_identity from the options, the
        // number of selected inputs and the device name.
        inst->uuid = ks::load_or_create_uuid(ks::instance_identity(opt, selected.size(), dev.name));
        inst->name = ks::instance_display_name(opt, k, hostname, dev.name);
        inst->record_roots = record_roots;
        instances.push_back(std::move(inst));
    }

    // Inputs start in parallel, one thread each. The lambdas hold references to elements of
    // instances, which is not resized while they run.
    std::vector<std::thread> starters;
    for (auto& inst : instances) {
        starters.emplace_back([&inst] {
            // A start that failed because shutdown began stays silent; only real failures are
            // printed.
            if (!inst->start(&ks::g_running) && ks::g_running.load())
                std::fprintf(stderr, "[sender] %s: %s\n", inst->input.name.c_str(), inst->last_error.c_str());
        });
    }
    // Every start has finished before stream_addresses reads each input's started flag and bound
    // ports.
    for (auto& t : starters) t.join();
    say(banner, ks::stream_addresses(instances, local_ip, opt.http_bind) + "\n");
    print_ready_lines(instances);

    // A non-empty hub string means a reporter runs in each input.
    status_screen(banner, !hub.empty(), instances);

    // Once the screen loop ends, the terminal is restored before the instances are joined and
    // destroyed.
    ks::vu_restore_terminal();
    for (auto& inst : instances) inst->join();
    std::fputs("Sender stopped.\n", stdout);
    std::fflush(stdout);
    // Clearing destroys each SenderInstance, whose destructor stops anything join left running.
    instances.clear();
    return 0;
}
