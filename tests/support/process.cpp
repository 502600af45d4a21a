#include "tests/support/process.h"

namespace ks::test {

std::string bin_path(const std::string& program) { return std::string(KS_BIN_DIR) + "/" + program; }

}  // namespace ks::test
