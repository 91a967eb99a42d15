#pragma once

// Runs the command line in this process, for tests that link the cli library.

#include <sstream>
#include <string>
#include <vector>

#include "cli.h"

namespace quorvane::test {

// What one run of the command line gave: its exit status and its two streams.
struct CliRun {
    int status;
    std::string out, err;
};

// Runs `quorvane-cli` with `args`.
inline CliRun Cli(std::vector<std::string> args) {
    args.insert(args.begin(), "quorvane-cli");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    int status = RunCli(static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
}

}  // namespace quorvane::test
