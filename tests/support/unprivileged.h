#pragma once
// Tests of permission errors. Root passes every permission check, and the tests may run as root:
// such a test runs its body in a child process that has given up its privilege first.

#include <functional>
#include <string>

namespace ks::test {

// Runs `body` in a child process as an unprivileged user (when this process is root: as "nobody",
// or where that user does not exist, as root without its capabilities). Returns `body`'s result
// as the child's exit status (0..124), or -1 when the child did not get that far. `err`, when
// given, receives everything the child wrote to standard error.
int run_unprivileged(const std::function<int()>& body, std::string* err = nullptr);

}  // namespace ks::test
