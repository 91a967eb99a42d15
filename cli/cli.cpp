#include "cli.h"

#include <chrono>
#include <ostream>
#include <string>

#include "exception.h"
#include "rename.h"

namespace quorvane {

namespace {

const char* const kUsage =
    "Usage:\n"
    "  quorvane-cli set ARCHIVE [NAME]   put NAME into the archive's GAMENAME line\n"
    "                                    (default NAME: \"当地局域网内的游戏 (%s)\")\n"
    "  quorvane-cli show ARCHIVE         print the archive's current game name\n"
    "  quorvane-cli --help               show this help\n"
    "\n"
    "Exit status: 0 done, 1 the input was refused (no file, empty or refused name,\n"
    "wrong contents), 2 an error.\n";

}  // namespace

ConsoleReporter::ConsoleReporter(std::ostream& out, std::ostream& err, bool errIsTerminal,
                                 std::chrono::milliseconds delay)
    : out_(out),
      err_(err),
      terminal_(errIsTerminal),
      delay_(delay),
      start_(std::chrono::steady_clock::now()) {}

ConsoleReporter::~ConsoleReporter() { EndProgress(); }

void ConsoleReporter::ShowMessage(Outcome outcome, const std::string& text) {
    EndProgress();
    success_ = outcome == Outcome::Success;
    (success_ ? out_ : err_) << text << '\n';
}

void ConsoleReporter::ShowProgress(std::uint64_t done, std::uint64_t total) {
    if (!terminal_ || total == 0) return;
    if (!shown_ && std::chrono::steady_clock::now() - start_ < delay_) return;
    shown_ = true;
    err_ << "\r" << done * 100 / total << "% " << std::flush;
}

void ConsoleReporter::EndProgress() {
    if (shown_) err_ << "\r     \r" << std::flush;
    shown_ = false;
}

int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
           bool errIsTerminal) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
        out << kUsage;
        return 0;
    }
    const bool set = command == "set" && (argc == 3 || argc == 4);
    const bool show = command == "show" && argc == 3;
    if (!set && !show) {
        err << kUsage;
        return 2;
    }
    ConsoleReporter reporter(out, err, errIsTerminal);
    try {
        if (set) {
            ApplyGameName(argv[2], argc == 4 ? argv[3] : DefaultGameName, reporter);
            return reporter.Succeeded() ? 0 : 1;
        }
        std::optional<std::string> name = ReadGameName(argv[2], reporter);
        if (!name) return 1;
        out << *name << '\n';
        return 0;
    } catch (const std::exception& e) {
        reporter.EndProgress();
        err << ErrorDisplayText(e.what()) << '\n';
        return 2;
    }
}

}  // namespace quorvane
