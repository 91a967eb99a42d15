#pragma once

#include <iosfwd>

namespace quorvane {

// The command line: `set ARCHIVE [NAME]`, `show ARCHIVE`, `--help`. Outcome texts go out in
// UTF-8, on `out` for success and on `err` otherwise. Returns the exit status: 0 on success, 1
// for an input message, 2 for an error or a wrong call. `errIsTerminal` enables the progress
// line on `err` during long work.
int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
           bool errIsTerminal = false);

}  // namespace quorvane
