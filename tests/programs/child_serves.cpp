// A child that runs until SIGTERM or SIGINT, then notes it and ends with status 0. With
// "--http-port N" it answers "/api/health" on 127.0.0.1:N as the hub does, naming its process id,
// and notes each answer: 503 to the first M requests ("--unhealthy M"), 200 after. Ends with
// status 1 when it cannot listen on the port.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/net/http_server.h"
#include "tests/programs/child_log.h"

int main(int argc, char** argv) {
    ChildLog log(argv[0]);
    long http_port = 0;
    long unhealthy = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--http-port") http_port = std::atol(argv[i + 1]);
        if (a == "--unhealthy") unhealthy = std::atol(argv[i + 1]);
    }
    // Blocked before any thread starts, so only sigwait below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    ks::HttpServer server;
    std::atomic<long> answered{0};
    server.route("/api/health", [&](const ks::HttpRequest&) {
        bool healthy = answered.fetch_add(1) >= unhealthy;
        log.write(healthy ? "health 200" : "health 503");
        return ks::HttpResponse{healthy ? 200 : 503, "application/json",
                                "{\"pid\":" + std::to_string(::getpid()) + "}", {}};
    });
    if (http_port > 0 && !server.start(static_cast<uint16_t>(http_port), "127.0.0.1")) {
        log.write("cannot listen");
        return 1;
    }
    log.write_start(argc, argv);
    int sig = 0;
    sigwait(&stop, &sig);
    server.stop();
    log.write("term");
    return 0;
}
