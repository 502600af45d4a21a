#pragma once
// A program folder for system tests: the built programs copied into "<dir>/bin", so that they
// keep their identities in "<dir>/bin/config", where the test writes them beforehand.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/node/identity.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ks::test {

class ProgramFolder {
public:
    explicit ProgramFolder(const TempDir& dir) : dir_(dir) {
        ::mkdir(dir_.file("bin").c_str(), 0755);
        ::mkdir(dir_.file("bin/config").c_str(), 0755);
    }

    // Copies a built program into the folder; its path there.
    std::string program(const std::string& name) const {
        const std::string to = dir_.file("bin/" + name);
        write_file(to, read_file(bin_path(name)));
        ::chmod(to.c_str(), 0755);
        return to;
    }

    // The program another folder holds a copy of (`copy`, by ProgramFolder::program), linked into
    // this one: many folders that run one program cost one copy. Copied where it cannot be linked.
    std::string program_as(const std::string& copy) const {
        const std::string to = dir_.file("bin/" + copy.substr(copy.rfind('/') + 1));
        if (::link(copy.c_str(), to.c_str()) == 0) return to;
        write_file(to, read_file(copy));
        ::chmod(to.c_str(), 0755);
        return to;
    }

    // The identity file of `role` ("sender.e2e") holding `uuid`, as written on this machine.
    void identity(const std::string& role, const std::string& uuid) const {
        write_file(dir_.file("bin/config/kestrune_id_" + role), uuid + "\n" + raw_hostname() + "\n");
    }

    // The identity files of several roles: (role, uuid) pairs.
    void identities(const std::vector<std::pair<std::string, std::string>>& roles) const {
        for (const auto& [role, uuid] : roles) identity(role, uuid);
    }

private:
    const TempDir& dir_;
};

// A hub's and a receiver's programs, copied once before the runs of a test start, for each run's
// folders to link in (ProgramFolder::program_as): a copy being written while another run starts a
// program would be busy for that program's start.
struct HubAndReceiverCopies {
    TempDir dir;
    std::string hub = ProgramFolder(dir).program("ks_hub");
    std::string receiver = ProgramFolder(dir).program("ks_receiver");
};

// How the programs of a system test run: on the virtual devices, with HOME in the test's folder.
inline ProcessOptions on_virtual_devices(const TempDir& dir) {
    ProcessOptions opts;
    opts.env = {{"KS_AUDIO_BACKEND", "virtual"}, {"HOME", dir.path()}};
    return opts;
}

// The main command's programs copied into `folder`: the launcher's path and the receiver's (a test
// may start that one by hand too).
struct MainCommand {
    std::string launcher, receiver;
};
inline MainCommand main_command_programs(const ProgramFolder& folder) {
    MainCommand programs{folder.program("Kestrune"), ""};
    folder.program("ks_hub");
    folder.program("ks_sender");
    programs.receiver = folder.program("ks_receiver");
    return programs;
}

// How the main command runs in a test: on the virtual devices, HOME in the test's folder, and
// without a display (headless, whatever desktop runs the tests).
inline ProcessOptions headless_on_virtual_devices(const TempDir& dir) {
    ProcessOptions opts;
    opts.env = {{"KS_AUDIO_BACKEND", "virtual"}, {"HOME", dir.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    return opts;
}

// A hub's command line: UDP on 4465, HTTP on `http_port`, its configuration in "<dir>/hub.json".
inline std::vector<std::string> hub_command(const std::string& program, const TempDir& dir,
                                            uint16_t http_port = 4466) {
    return {program, "--udp-port", "4465", "--http-port", std::to_string(http_port), "--config", dir.file("hub.json")};
}

// Whether the hub says it leads. A hub that has just started takes no edit before it knows which
// hub leads: alone, once it has listened for other hubs for a moment.
inline bool hub_leads(uint16_t http_port = 4466) {
    const std::string status = test::exchange(http_port, test::request("GET", "/api/status")).body;
    return status.find(R"("role":"leader")") != std::string::npos;
}

// Whether the hub's status names `uuid`: the node has reported to it.
inline bool hub_lists(const std::string& uuid, uint16_t http_port = 4466) {
    return test::exchange(http_port, test::request("GET", "/api/status")).body.find(uuid) != std::string::npos;
}

// wait_until at the pace of a person watching a status page: each look is an HTTP request into
// another namespace, and many runs at once must not keep the machine busy with them.
inline bool watch_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    std::chrono::steady_clock::time_point next{};
    return test::wait_until(
        [&] {
            if (std::chrono::steady_clock::now() < next) return false;
            next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            return pred();
        },
        timeout);
}

}  // namespace ks::test
