#pragma once
// Runs one of this folder's shell scripts as a test: it passes with status 0 and is skipped with
// status 77, its last line then saying why ("SKIP: ...").

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace ks::test {

inline void run_script_test(const std::string& script, const std::vector<std::string>& args,
                            std::chrono::seconds limit) {
    std::vector<std::string> argv = {"/bin/bash", std::string(KS_SYSTEM_TEST_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    Process run(argv);
    auto status = run.wait(limit);
    ASSERT_TRUE(status.has_value()) << run.out() << run.err();
    if (*status == 77) {
        const std::string out = run.out();
        GTEST_SKIP() << out.substr(out.rfind("SKIP: ") == std::string::npos ? 0 : out.rfind("SKIP: "));
    }
    EXPECT_EQ(*status, 0) << run.out() << run.err();
}

}  // namespace ks::test
