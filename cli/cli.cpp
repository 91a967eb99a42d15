#include "cli.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "errordisplay.h"
#include "exception.h"
#include "interrupt.h"
#include "signals.h"
#include "rename.h"
#include "tempfile.h"
#include "version.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <ctime>
#include <unistd.h>
#endif

namespace quorvane {

namespace {

const char* const kUsage =
    "Usage:\n"
    "  quorvane-cli set ARCHIVE [NAME]   put NAME into the archive's GAMENAME line\n"
    "                                    (default NAME: \"当地局域网内的游戏 (%s)\")\n"
    "  quorvane-cli show ARCHIVE         print the archive's current game name; when its\n"
    "                                    language copies differ, one line per name:\n"
    "                                    its locales (0x0000 neutral, 0x0804 Chinese, ...),\n"
    "                                    a tab, the name\n"
    "  quorvane-cli --help               show this help\n"
    "  quorvane-cli --version            print the version\n"
    "\n"
#ifdef _WIN32
    "Exit status: 0 done, 1 the input was refused (no file, empty or refused name,\n"
    "wrong contents), 2 an error, 130 stopped by Ctrl+C or Ctrl+Break. Closing the\n"
    "console window, logging off and shutting down stop it too. The archive is then\n"
    "renamed or as it was, and the temporary file is removed.\n"
    "On a console the texts show as they are; redirected, they are written in UTF-8.\n";
#else
    "Exit status: 0 done, 1 the input was refused (no file, empty or refused name,\n"
    "wrong contents), 2 an error, 128+N stopped by signal N: 130 Ctrl-C, 143 SIGTERM,\n"
    "129 SIGHUP (the archive is then renamed or as it was).\n";
#endif

// What `show` prints: the name when every language copy holds it, else one line per distinct
// name, in the order the copies come, with the locales that hold it.
std::string ShownNames(const std::vector<LocaleGameName>& names) {
    std::vector<std::pair<std::string, std::string>> lines;  // locales, name
    for (const LocaleGameName& n : names) {
        char locale[8];
        std::snprintf(locale, sizeof locale, "0x%04x", n.locale);
        auto line = std::find_if(lines.begin(), lines.end(),
                                 [&n](const auto& l) { return l.second == n.name; });
        if (line == lines.end())
            lines.emplace_back(locale, n.name);
        else
            line->first += std::string(", ") + locale;
    }
    if (lines.size() == 1) return lines[0].second + '\n';
    std::string text;
    for (const auto& [locales, name] : lines) text += locales + '\t' + name + '\n';
    return text;
}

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

void ConsoleReporter::ShowNote(const std::string& text) {
    EndProgress();
    err_ << text << '\n';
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
    if (command == "--version" && argc == 2) {
        out << "quorvane-cli " << Version << '\n';
        return 0;
    }
    const bool set = command == "set" && (argc == 3 || argc == 4);
    const bool show = command == "show" && argc == 3;
    if (!set && !show) {
        err << kUsage;
        return 2;
    }
    ConsoleReporter reporter(out, err, errIsTerminal);
    int status = 0;
    try {
        if (set) {
            ApplyGameName(argv[2], argc == 4 ? argv[3] : DefaultGameName, reporter);
            status = reporter.Succeeded() ? 0 : 1;
        } else if (auto names = ReadGameNames(argv[2], reporter)) {
            out << ShownNames(*names);
        } else {
            status = 1;
        }
    } catch (const std::exception& e) {
        reporter.EndProgress();
        err << ErrorDisplayText(e.what()) << '\n';
        status = 2;
    }
    // Work asked to stop ends with the signal's status, whether it stopped or had finished.
    if (const int reason = InterruptReason(); reason != 0) return 128 + reason;
    return status;
}

#ifdef _WIN32

namespace {

BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (InterruptReason() != 0) {
                RemoveLiveTemporaryFiles();
                ::ExitProcess(128 + InterruptReason());
            }
            RequestInterrupt(2);  // as SIGINT
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The system ends the process soon after this returns: give the work a moment to
            // stop, and take the temporary files away in any case.
            RequestInterrupt(15);  // as SIGTERM
            ::Sleep(2000);
            RemoveLiveTemporaryFiles();
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void InstallInterruptHandlers() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

#else

namespace {

// How long the work has to reach its next safe point after the first signal; then a SIGALRM
// ends the process as a second signal would, wherever the work is (a wait the system does not
// cut short, say).
constexpr long kStopGraceNanoseconds = 500'000'000;

timer_t graceTimer;
bool haveGraceTimer = false;

void OnSignal(int signal) {
    if (InterruptReason() != 0) {
        RemoveLiveTemporaryFiles();
        ::_exit(128 + InterruptReason());
    }
    RequestInterrupt(signal);
    if (haveGraceTimer) {
        itimerspec grace{};
        grace.it_value.tv_nsec = kStopGraceNanoseconds;
        ::timer_settime(graceTimer, 0, &grace, nullptr);
    } else {
        ::alarm(1);
    }
}

}  // namespace

void InstallInterruptHandlers() {
    sigevent expiry{};
    expiry.sigev_notify = SIGEV_SIGNAL;
    expiry.sigev_signo = SIGALRM;
    haveGraceTimer = ::timer_create(CLOCK_MONOTONIC, &expiry, &graceTimer) == 0;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
    // No SA_RESTART: a call that waits returns at once, and the work sees the request.
    action.sa_flags = 0;
    for (int signal : kStopSignals) ::sigaction(signal, &action, nullptr);
    IgnoreSignalsOfFailedWrites();
}

#endif

}  // namespace quorvane
