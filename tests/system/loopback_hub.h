#pragma once
// A hub of a system test on loopback: a folder, a copy of ks_hub and an identity of its own, UDP on
// `udp_port` and HTTP on the port above it, peered with the hubs on `peer_udp_ports`. It can be
// ended and started again on the same ports and configuration file, as an operator restarts one.
//
//   ks::test::LoopbackHub hub(4465, kHubUuid, {4475});
//   hub.write_config(R"({"version":1})");
//   ASSERT_NO_FATAL_FAILURE(hub.start());
//   hub.end(SIGKILL);

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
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

}  // namespace ks::test
