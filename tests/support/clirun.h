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

// What the command line writes on standard error for a failure or a refusal about the archive
// at `path`: its name, the text as the error display shows it, and the path in full-width
// brackets, as it names the archive of a message that names no file.
inline std::string CliArchiveError(const std::string& displayed, const std::string& path) {
    return "quorvane-cli: " + displayed + "（" + path + "）\n";
}

}  // namespace quorvane::test
