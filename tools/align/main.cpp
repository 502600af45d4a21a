/*
 * Exits with run_align's result on every argument, program name included.
 */
#include <string>
#include <vector>

#include "tools/align/align_command.h"

int main(int argc, char** argv) { return ks::run_align(std::vector<std::string>(argv, argv + argc)); }
