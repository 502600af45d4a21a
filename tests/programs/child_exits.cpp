// A child that ends at once with status 3, after noting its start. With "--say N" it first writes N
// numbered lines to standard error ("complaint 1" ... "complaint N"); with "--tell N", N lines to
// standard output ("report 1" ... "report N"), each sent as it is written, between the complaints.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/programs/child_log.h"

namespace {

long count_after(int argc, char** argv, const std::string& option) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == option) return std::atol(argv[i + 1]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ChildLog(argv[0]).write_start(argc, argv);
    const long complaints = count_after(argc, argv, "--say");
    const long reports = count_after(argc, argv, "--tell");
    for (long n = 1; n <= std::max(complaints, reports); ++n) {
        if (n <= reports) {
            std::printf("report %ld\n", n);
            std::fflush(stdout);
        }
        if (n <= complaints) std::fprintf(stderr, "complaint %ld\n", n);
    }
    return 3;
}
