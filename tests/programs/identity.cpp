// Takes the identity of the role given as its argument, prints the UUID, then holds the identity
// until its standard input ends.
#include <cstdio>
#include <string>

#include "common/identity.h"

int main(int argc, char** argv) {
    std::string role = argc > 1 ? argv[1] : "";
    std::string uuid = ks::load_or_create_uuid(role);
    std::printf("uuid=%s\n", uuid.c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
