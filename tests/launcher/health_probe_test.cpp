// The launcher's own health request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "common/net/http_server.h"
#include "common/net/tcp_listener.h"
#include "launcher/health_probe.h"
#include "tests/launcher/launcher_test_support.h"

namespace {

using namespace std::chrono_literals;

// Only an HTTP/1.x status line whose code is exactly three digits gives a code. A four-digit code,
// HTTP/2, a non-digit or an empty line gives 0.
TEST(HealthProbe, StatusLines) {
    EXPECT_EQ(ks::http_status_code("HTTP/1.1 200 OK"), 200);
    EXPECT_EQ(ks::http_status_code("HTTP/1.0 204 No Content"), 204);
    EXPECT_EQ(ks::http_status_code("HTTP/1.1 503"), 503);
    EXPECT_EQ(ks::http_status_code("HTTP/1.1 2000 OK"), 0);
    EXPECT_EQ(ks::http_status_code("HTTP/2 200 OK"), 0);
    EXPECT_EQ(ks::http_status_code("HTTP/1.1 20x OK"), 0);
    EXPECT_EQ(ks::http_status_code(""), 0);
}

// The server answers every path and records which one it got, so the probe must ask GET
// /api/health. The body always names pid 4242, the one the probe expects, so only the status
// decides the result.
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
            return ks::HttpResponse{c.status, "application/json", R"({"ok":true,"pid":4242})", {}};
        });
        ASSERT_TRUE(server.start(0, "127.0.0.1"));
        // A 2xx counts as healthy. 503, 500 and the 302 redirect do not.
        EXPECT_EQ(ks::hub_answers_health(server.port(), 4242), c.healthy) << c.status;
        server.stop();
        EXPECT_EQ(path_seen, "GET /api/health");
    }
}

// Only the answer of the process the launcher started counts: another hub on the port, or
// another program, is not the launcher's.
TEST(HealthProbe, TheAnswerMustNameTheProcess) {
    struct Case {
        std::string body;
        std::optional<int64_t> pid;
    };
    const Case cases[] = {
        {R"({"host":"studio","ok":true,"pid":4242,"uuid":"x"})", 4242},
        {R"({"host":"studio","ok":true,"pid":17,"uuid":"x"})", 17},
        {R"({"host":"studio","ok":true,"uuid":"x"})", std::nullopt},
        {R"({"pid":"4242"})", std::nullopt},
        {R"({"pid":4242.5})", std::nullopt},
        {R"([4242])", std::nullopt},
        {"ok", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        ks::HttpServer server;
        server.route("/api/health", [&](const ks::HttpRequest&) { return ks::HttpResponse{200, "application/json", c.body, {}}; });
        ASSERT_TRUE(server.start(0, "127.0.0.1"));
        EXPECT_EQ(ks::health_answer_pid(server.port()), c.pid) << c.body;
        EXPECT_EQ(ks::hub_answers_health(server.port(), 4242), c.pid == 4242) << c.body;
        server.stop();
    }
}

// A port nobody listens on, and port 0, give no pid.
TEST(HealthProbe, NothingListeningOrNoAnswer) {
    EXPECT_FALSE(ks::health_answer_pid(ks::test::unused_tcp_port()));
    EXPECT_FALSE(ks::health_answer_pid(0));
    // A listener that never answers: the probe gives up at its time limit.
    int silent = ks::open_tcp_listener(0, "127.0.0.1", 4, "test: ", true);
    ASSERT_GE(silent, 0);
    EXPECT_FALSE(ks::health_answer_pid(ks::bound_port(silent, 0), 200ms));
    ::close(silent);
}

}  // namespace
