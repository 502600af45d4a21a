#pragma once
// A program folder for system tests: the built programs copied into "<dir>/bin", so that they
// keep their identities in "<dir>/bin/config", where the test writes them beforehand.

#include <sys/stat.h>

#include <string>

#include "common/node/identity.h"
#include "tests/support/process.h"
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

    // The identity file of `role` ("sender.e2e") holding `uuid`, as written on this machine.
    void identity(const std::string& role, const std::string& uuid) const {
        write_file(dir_.file("bin/config/kestrune_id_" + role), uuid + "\n" + raw_hostname() + "\n");
    }

private:
    const TempDir& dir_;
};

}  // namespace ks::test
