// A child that ends at once with status 3, after noting its start. With "--say N" it first writes N
// numbered lines to standard error ("complaint 1" ... "complaint N").
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/programs/child_log.h"

int main(int argc, char** argv) {
    ChildLog(argv[0]).write_start(argc, argv);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) != "--say") continue;
        const long lines = std::atol(argv[i + 1]);
        for (long n = 1; n <= lines; ++n) std::fprintf(stderr, "complaint %ld\n", n);
    }
    return 3;
}
