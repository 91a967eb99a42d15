#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "rename.h"

namespace quorvane {

// Reports to the command line's streams: success on `out`, every other outcome on `err`.
// Progress shows only on a terminal, as one line rewritten in place, and only once the work has
// lasted `delay`; it is wiped before any message.
class ConsoleReporter : public Reporter {
  public:
    ConsoleReporter(std::ostream& out, std::ostream& err, bool errIsTerminal,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(500));
    ~ConsoleReporter() override;
    void ShowMessage(Outcome outcome, const std::string& text) override;
    // On `err`: a note goes beside a success, whose message stays alone on `out`.
    void ShowNote(const std::string& text) override;
    void ShowProgress(std::uint64_t done, std::uint64_t total) override;
    void EndProgress();
    bool Succeeded() const { return success_; }

  private:
    std::ostream& out_;
    std::ostream& err_;
    bool terminal_;
    std::chrono::milliseconds delay_;
    std::chrono::steady_clock::time_point start_;
    bool shown_ = false;
    bool success_ = false;
};

// The command line: `set ARCHIVE [NAME]`, `show ARCHIVE`, `--help`, `--version` (prints
// "quorvane-cli VERSION"), by GNU's conventions: options anywhere until "--", which ends them;
// --help and --version win wherever they stand; a wrong call names what is wrong and where the
// help is. Outcome texts go out in UTF-8, on `out` for success and on `err` otherwise; each line
// on `err` begins with "quorvane-cli: ", and a message about the archive ends with its path. The
// texts the command line adds are in Chinese, with the English on the next line.
// Returns the exit status: 0 on success, 1 for an input message, 2 for an error or a wrong call,
// and 128 plus the signal's number when the work was asked to stop (InstallInterruptHandlers):
// 130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP, 131, 138, 140 and 142 for SIGQUIT, SIGUSR1,
// SIGUSR2 and SIGALRM; the archive is then renamed or as it was, and the temporary file is gone.
// Both streams are flushed and checked before it returns: a write that failed is an error
// (status 2), said on `err` when `err` still takes it (after a rename, that the rename was made).
// `errIsTerminal` enables the progress line on `err` during long work.
int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
           bool errIsTerminal = false);

// Makes Ctrl-C, SIGTERM and SIGHUP, and SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM (on Windows: Ctrl-C,
// Ctrl-Break, closing the console, logging off and shutting down) ask the running work to stop at
// its next safe point. A second signal, or half a second without reaching one, removes the
// temporary files and ends the process at once; the archive is safe either way. SIGPIPE and
// SIGXFSZ are ignored: the write they stand for fails and is reported as an error.
void InstallInterruptHandlers();

}  // namespace quorvane
