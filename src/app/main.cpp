/*
 * Prints the program name and build version, then exits with zero.
 */
#include <cstdio>

#include "build_info.hpp"

int main(int argc, char** argv) {
    std::printf("qvn %s\n", qvn::build::version);
    return 0;
}
