#pragma once
// A hub of a system test on loopback: a folder, a copy of ks_hub and an identity of its own, UDP on
// `udp_port` and HTTP on the port above it, peered with the hubs on `peer_udp_ports`. It can be
// ended and started again on the same ports and configuration file, as an operator restarts one.
//
//   ks::test::LoopbackHub hub(4465, kHubUuid, {4475});
//   hub.write_config(R"({"version":1})");
//   ASSERT_NO_FATAL_FAILURE(hub.start());
//   ASSERT_TRUE(ks::wait_until([&] { return ks::test::hub_role(hub) == "leader"; }, 60s));
//   ks::test::HubAnswer a = ks::test::hub_call(hub.http_port(), "PUT", "/api/config", body);
//   hub.end(SIGKILL);

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/system/program_folder.h"

namespace ks::test {

class LoopbackHub {
public:
    LoopbackHub(uint16_t udp_port, const std::string& uuid, std::vector<uint16_t> peer_udp_ports)
        : udp_port_(udp_port), peers_(std::move(peer_udp_ports)), folder_(dir_) {
        program_ = folder_.program("ks_hub");
        folder_.identity("hub", uuid);
    }

    uint16_t udp_port() const { return udp_port_; }
    uint16_t http_port() const { return static_cast<uint16_t>(udp_port_ + 1); }
    std::string config_path() const { return dir_.file("hub.json"); }
    void write_config(const std::string& text) const { write_file(config_path(), text); }
    // A variable of the environment the next start gives the hub, beside HOME.
    void set_env(const std::string& name, const std::string& value) { env_[name] = value; }

    // Starts it and waits until it says it runs (use with ASSERT_NO_FATAL_FAILURE).
    void start() {
        std::vector<std::string> args = {program_, "--udp-port", std::to_string(udp_port_), "--http-port",
                                         std::to_string(http_port()), "--config", config_path()};
        for (uint16_t peer : peers_) {
            args.push_back("--peer");
            args.push_back("127.0.0.1:" + std::to_string(peer));
        }
        ProcessOptions opts;
        opts.env = env_;
        opts.env["HOME"] = dir_.path();
        proc_ = std::make_unique<Process>(args, opts);
        ASSERT_TRUE(proc_->wait_for_text("Hub running.")) << proc_->err();
    }

    // Sends `sig` and waits for the end; SIGTERM must end it cleanly.
    void end(int sig) {
        proc_->send_signal(sig);
        const std::optional<int> status = proc_->wait(std::chrono::seconds(60));
        if (sig == SIGTERM) {
            EXPECT_EQ(status, std::optional<int>(0)) << proc_->err();
        }
    }

    std::string err() const { return proc_ ? proc_->err() : std::string(); }
    pid_t pid() const { return proc_ ? proc_->pid() : -1; }

private:
    uint16_t udp_port_;
    std::vector<uint16_t> peers_;
    std::map<std::string, std::string> env_;
    TempDir dir_;
    ProgramFolder folder_;
    std::string program_;
    std::unique_ptr<Process> proc_;
};

// One request to a hub's HTTP port on a connection of its own: the status (0 when nothing came
// back), the body and the ETag.
struct HubAnswer {
    int status = 0;
    std::string body;
    std::string etag;
};
inline HubAnswer answer_of(const RawReply& r) {
    const size_t space = r.status_line.find(' ');
    HubAnswer out{space == std::string::npos ? 0 : std::atoi(r.status_line.c_str() + space + 1), r.body, ""};
    const size_t tag = r.head.find("ETag: ");
    if (tag != std::string::npos) out.etag = r.head.substr(tag + 6, r.head.find("\r\n", tag) - tag - 6);
    return out;
}
inline HubAnswer hub_call(uint16_t http_port, const std::string& method, const std::string& path,
                          const std::string& body = "", const std::string& headers = "") {
    return answer_of(ks::test::exchange(http_port, ks::test::request(method, path, body, headers)));
}
// The same, waiting for the answer as long as patient_exchange does: for documents of several MiB.
inline HubAnswer patient_hub_call(uint16_t http_port, const std::string& method, const std::string& path,
                                  const std::string& body = "", const std::string& headers = "") {
    return answer_of(ks::test::patient_exchange(http_port, ks::test::request(method, path, body, headers)));
}

// The role the hub's status names ("leader", "standby", "starting"); empty while it does not answer.
inline std::string hub_role(const LoopbackHub& hub) {
    const nlohmann::json status = nlohmann::json::parse(hub_call(hub.http_port(), "GET", "/api/status").body, nullptr, false);
    return status.is_object() && status.contains("hub") ? status["hub"]["ha"].value("role", "") : "";
}

// The configuration the hub serves, parsed (discarded when it does not answer with one).
inline nlohmann::json hub_config(const LoopbackHub& hub) {
    return nlohmann::json::parse(hub_call(hub.http_port(), "GET", "/api/config").body, nullptr, false);
}

}  // namespace ks::test
