// A child that ends at once with status 3, after noting its start.
#include "tests/programs/child_log.h"

int main(int argc, char** argv) {
    ChildLog(argv[0]).write_start(argc, argv);
    return 3;
}
