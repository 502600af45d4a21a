// Takes the identity of the role given as its first argument, prints the UUID, then holds the
// identity until its standard input ends. With "--console" as second argument it first arms the
// terminal safety net and switches the terminal to raw keys, then echoes each key as "key=<code>"
// and ends on 'q', or on SIGINT or SIGTERM with "stopped".
#include <cstdio>
#include <cstring>
#include <string>

#include "common/node/console.h"
#include "common/node/identity.h"

int main(int argc, char** argv) {
    std::string role = argc > 1 ? argv[1] : "";
    bool console = argc > 2 && std::strcmp(argv[2], "--console") == 0;
    if (console) {
        ks::vu_install_crash_safety();
        ks::install_signal_handlers();
        ks::ConsoleKeys keys;
        std::printf("raw=%d\n", keys.active() ? 1 : 0);
        std::fflush(stdout);
        std::string uuid = ks::load_or_create_uuid(role);
        std::printf("uuid=%s\n", uuid.c_str());
        std::fflush(stdout);
        while (ks::g_running.load()) {
            int key = keys.read_key(100);
            if (key == ks::kKeyNone) {
                if (keys.at_end()) return 0;
                continue;
            }
            std::printf("key=%d\n", key);
            std::fflush(stdout);
            if (key == 'q') return 0;
        }
        std::printf("stopped\n");
        return 0;
    }
    std::string uuid = ks::load_or_create_uuid(role);
    std::printf("uuid=%s\n", uuid.c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
