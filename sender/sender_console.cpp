/*
 * Builds the sender's console text: an arrow-key device picker, the banner head, the lines saying
 * where each input can be reached, and the status screen's rows with level bars. All text goes
 * through a local printf-style format helper, and ANSI escapes do the colour and cursor moves.
 * pick_device_menu draws its list once; after each key it moves the cursor up over the list and
 * draws it again. The number of lines it moves up must therefore match what picker_rows writes.
 */
#include "sender/sender_console.h"

#include <algorithm>
#include <cstdio>

#include "audio/aac_encoder.h"
#include "common/base/colour.h"
#include "common/node/console.h"
#include "common/node/identity.h"
#include "common/node/status_screen.h"
#include "sender/sender_options.h"

namespace ks {

namespace {

// The first call measures with a null buffer and the second writes into a string of that size.
// size() + 1 leaves room for the terminator snprintf writes, which std::string already has past
// size(). A negative measure yields an empty string.
std::string format(const char* fmt, auto... args) {
    int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}

std::string picker_rows(const std::vector<DeviceInfo>& devices, const std::string& title, size_t current) {
    std::string s = format("\33[2K  \33[1;36m%s\33[0m\n", title.c_str());
    s += "\33[2K  (arrow keys or number, Enter to confirm, q to cancel)\n\n";
    for (size_t i = 0; i < devices.size(); ++i) {
        bool cur = i == current;
        s += format("\33[2K  %s%s%2zu  %-40.40s  %2uch  %5uHz%s\n", cur ? "\33[1;32m" : "", cur ? "> " : "  ", i + 1,
                    devices[i].name.c_str(), devices[i].channels, devices[i].sample_rate, cur ? "\33[0m" : "");
    }
    return s;
}

void out(const std::string& s) {
    std::fputs(styled(s).c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int pick_device_menu(const std::vector<DeviceInfo>& devices, const std::string& title) {
    if (devices.empty()) {
        out("  (no devices found)\n");
        return -1;
    }
    ConsoleKeys keys;
    if (!keys.active()) {
        out("  (cancelled)\n");
        return -1;
    }
    size_t current = 0;
    // The title line, the hint line and the blank line come before one line per device, so five
    // devices take 8 lines.
    const int lines = static_cast<int>(devices.size()) + 3;
    out(picker_rows(devices, title, current));
    auto redraw = [&] { out(format("\33[%dA", lines) + picker_rows(devices, title, current)); };
    auto select = [&](size_t row) {
        out("\n");
        out(format("  \33[1;32mSelected:\33[0m %s\n\n", devices[row].name.c_str()));
        return static_cast<int>(row);
    };
    while (g_running.load()) {
        int key = keys.read_key(100);
        if (key == kKeyNone) {
            // A timeout on a live terminal just waits again, but once input has ended no key can
            // come and the picker cancels.
            if (keys.at_end()) break;
            continue;
        }
        if (key == kKeyUp) {
            // Up on the first row wraps to the last row, and Down on the last row wraps to the
            // first.
            current = current == 0 ? devices.size() - 1 : current - 1;
            redraw();
        } else if (key == kKeyDown) {
            current = current + 1 == devices.size() ? 0 : current + 1;
            redraw();
        } else if (key == kKeyLeft || key == kKeyRight || key == kKeyOther) {
            redraw();
        } else if (key == 13 || key == 10) {
            return select(current);
        } else if (key >= '1' && key <= '9') {
            // A digit picks a row directly, so only the first nine rows can be reached this way; a
            // digit past the list just redraws.
            size_t n = static_cast<size_t>(key - '0');
            if (n <= devices.size()) return select(n - 1);
            redraw();
        } else if (key == 27 || key == 'q' || key == 'Q') {
            break;
        } else if (key != 0) {
            redraw();
        }
    }
    out("\n  (cancelled)\n");
    return -1;
}

std::string meter_bar(float v) {
    int n = 0;
    // With v = 0.5, 0.5 × 14 + 0.5 = 7.5 truncates to 7 '#' and 7 '.'. A negative level gives 14
    // dots, and a level above 1 is clamped to 14 '#'.
    if (v >= 0.0f) n = static_cast<int>((v < 1.0f ? v : 1.0f) * 14.0f + 0.5f);
    return std::string(static_cast<size_t>(n), '#') + std::string(static_cast<size_t>(14 - n), '.');
}

std::string sender_banner(const SenderBannerInfo& info) {
    std::string s = format("\n\33[1mKestrune Sender\33[0m \33[2mv%s\33[0m  |  buffer %ums  |  %s\n", kSenderVersion,
                           info.buffer_ms, info.backend.c_str());
    s += format("  Identity    : \33[2m%s\33[0m  (\33[1m%s\33[0m)\n", info.uuid.c_str(), info.display_name.c_str());
    if (!info.hub.empty()) {
        s += format("  Hub         : \33[1;36m%s\33[0m%s\n", info.hub.c_str(), info.hub_note.c_str());
        s += format("  Dashboard   : \33[1;36m%s\33[0m  \33[2m(open in a browser)\33[0m\n",
                    hub_dashboard_url(info.hub).c_str());
    }
    return s;
}

std::string stream_addresses(const std::vector<std::unique_ptr<SenderInstance>>& instances, const std::string& local_ip,
                             const std::string& http_bind) {
    const bool loopback = http_bind == "127.0.0.1";
    std::string s;
    for (const auto& inst : instances) {
        if (!inst->meter.started.load()) continue;
        s += format("  UDP stream  : \33[1;36m%s:%u\33[0m  %s\n", local_ip.c_str(), unsigned(inst->port),
                    inst->input.name.c_str());
        // A bound AAC port wins. With no port, an unsupported channel count is explained here, and
        // any other failure points to standard error.
        if (inst->aac_port() != 0) {
            s += format("  AAC stream  : \33[1;36mhttp://%s:%u/stream.aac\33[0m%s\n", loopback ? "127.0.0.1" : local_ip.c_str(),
                        unsigned(inst->aac_port()), loopback ? "  \33[2m(loopback only)\33[0m" : "");
        } else if (inst->aac_enabled && !aac_carries_channels(inst->format.channels)) {
            s += format("  AAC stream  : \33[2mnone: no AAC preview for %u channels (1 to %u have one)\33[0m\n",
                        unsigned(inst->format.channels), kAacMaxChannels);
        } else if (inst->aac_enabled) {
            s += "  AAC stream  : \33[2mnone for this input (the reason is on standard error)\33[0m\n";
        }
    }
    return s;
}

std::string sender_status_lines(const std::vector<std::unique_ptr<SenderInstance>>& instances, int columns) {
    // "  <name> :<port> <status> rx <n> L<bar> R<bar>" stops short of the last column.
    constexpr int kBesideTheName = 2 + 7 + 10 + 6 + 16 + 16;
    // With 80 columns the name gets 80 - 1 - 57 = 22 characters. With 60 columns, 2 is raised to
    // the minimum of 12, and very wide terminals stop at 40.
    const size_t name_width = static_cast<size_t>(std::clamp(columns - 1 - kBesideTheName, 12, 40));
    std::string s;
    for (const auto& inst : instances) {
        int listeners = inst->sender_state.listeners.count();
        // An input is failed if its start never completed, streaming while any receiver is
        // subscribed, and ready otherwise.
        const char* status = !inst->meter.started.load() ? "\33[1;31mfailed   \33[0m"
                             : listeners > 0             ? "\33[1;32mstreaming\33[0m"
                                                         : "\33[1;36mready    \33[0m";
        s += format("  %s :%-5u %s rx %-2d L%s R%s\n", fit_text(inst->input.name, name_width).c_str(),
                    unsigned(inst->port), status, listeners, meter_bar(inst->held_peak_l.load()).c_str(),
                    meter_bar(inst->held_peak_r.load()).c_str());
        // The error line appears only under a failed input.
        if (!inst->meter.started.load() && !inst->last_error.empty())
            s += format("      \33[0;31m%s\33[0m\n", inst->last_error.c_str());
    }
    s += "\n\33[2m  q = quit\33[0m\n";
    return s;
}

}  // namespace ks
