// The launcher's own health request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "common/net/http_server.h"
#include "common/net/tcp_listener.h"
#include "launcher/health_probe.h"
#include "tests/launcher/launcher_test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(HealthProbe, StatusLines) {
    EXPECT_EQ(ks::http_status_code("HTTP/1.1 200 OK"), 200);
    EXPECT_EQ(ks::http_status_code("HTTP/1.0 204 No Content"), 204);
    EXPECT_EQ(ks::http_status_code("HTTP/1.1 503"), 503);
    EXPECT_EQ(ks::http_status_code("HTTP/1.1 2000 OK"), 0);
    EXPECT_EQ(ks::http_status_code("HTTP/2 200 OK"), 0);
    EXPECT_EQ(ks::http_status_code("HTTP/1.1 20x OK"), 0);
    EXPECT_EQ(ks::http_status_code(""), 0);
}

TEST(HealthProbe, SuccessOnlyForA2xxFromHealthRoute) {
    struct Case {
        int status;
        bool healthy;
    };
    for (Case c : {Case{200, true}, Case{204, true}, Case{503, false}, Case{500, false}, Case{302, false}}) {
        ks::HttpServer server;
        std::string path_seen;
        server.route("*", [&](const ks::HttpRequest& req) {
            path_seen = req.method + " " + req.path;
            return ks::HttpResponse{c.status, "application/json", "{}", {}};
        });
        ASSERT_TRUE(server.start(0, "127.0.0.1"));
        EXPECT_EQ(ks::hub_answers_health(server.port()), c.healthy) << c.status;
        server.stop();
        EXPECT_EQ(path_seen, "GET /api/health");
    }
}

TEST(HealthProbe, NothingListeningOrNoAnswer) {
    EXPECT_FALSE(ks::hub_answers_health(ks::test::unused_tcp_port()));
    EXPECT_FALSE(ks::hub_answers_health(0));
    // A listener that never answers: the probe gives up at its time limit.
    int silent = ks::open_tcp_listener(0, "127.0.0.1", 4, "test: ", true);
    ASSERT_GE(silent, 0);
    EXPECT_FALSE(ks::hub_answers_health(ks::bound_port(silent, 0), 200ms));
    ::close(silent);
}

}  // namespace
