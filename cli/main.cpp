#include <iostream>

#include <unistd.h>

#include "cli.h"

int main(int argc, char** argv) {
    return quorvane::RunCli(argc, argv, std::cout, std::cerr, ::isatty(STDERR_FILENO) != 0);
}
