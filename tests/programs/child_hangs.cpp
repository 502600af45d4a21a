// A child that notes SIGTERM and SIGINT and goes on running: only SIGKILL ends it.
#include <signal.h>
#include <unistd.h>

#include "tests/programs/child_log.h"

namespace {

const ChildLog* g_log = nullptr;
std::string g_term_line;

void on_term(int) { g_log->write_raw(g_term_line); }

}  // namespace

int main(int argc, char** argv) {
    ChildLog log(argv[0]);
    g_log = &log;
    g_term_line = log.line_for("term");
    struct sigaction sa{};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    log.write_start(argc, argv);  // only now is SIGTERM caught
    for (;;) ::pause();
}
