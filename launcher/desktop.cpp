#include "launcher/desktop.h"

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "common/proc/process.h"

namespace ks {

bool have_terminal() { return ::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO); }

void open_browser(const std::string& url) {
    ProcessOptions options;
    options.search_path = true;
    options.own_process_group = true;
    options.input = ChildIo::null_device;
    options.output = ChildIo::null_device;
    std::unique_ptr<Process> opener;
    try {
        opener = std::make_unique<Process>(std::vector<std::string>{"xdg-open", url}, options);
    } catch (const std::runtime_error&) {
        return;
    }
    // Some desktops keep xdg-open running as long as the browser: it is reaped whenever it ends,
    // and when the launcher ends first it is left to the system.
    std::thread([opener = std::move(opener)] {
        while (!opener->wait(std::chrono::hours(1))) {
        }
    }).detach();
}

}  // namespace ks
