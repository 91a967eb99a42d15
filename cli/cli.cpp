#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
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

// The help, in Chinese and then in English, each line at most 80 columns wide (a Chinese
// character takes two).
const char* const kUsage =
    "用法：\n"
    "  quorvane-cli set 档案 [名称]   把名称写入档案中 GAMENAME 一行\n"
    "                                 （默认名称：“当地局域网内的游戏 (%s)”）\n"
    "  quorvane-cli show 档案         显示档案当前的游戏名称；各语言副本名称不同时，\n"
    "                                 每个名称一行：语言区域（0x0000 中性，0x0804\n"
    "                                 中文，……）、制表符、名称\n"
    "  quorvane-cli --help            显示本帮助\n"
    "  quorvane-cli --version         显示版本\n"
    "以“-”开头的档案或名称写在“--”之后：quorvane-cli set -- -x.mpq 名称\n"
#ifndef _WIN32
    "退出码：0 完成；1 输入被拒绝（找不到文件、名称为空或不被接受、文件内容错误）；\n"
    "2 出错；128+N 被信号 N 停止：130 Ctrl-C，143 SIGTERM，129 SIGHUP。停止时档案\n"
    "要么已改好，要么原样保留，临时文件都会删除。\n"
#else
    "退出码：0 完成；1 输入被拒绝（找不到文件、名称为空或不被接受、文件内容错误）；\n"
    "2 出错；130 被 Ctrl+C 或 Ctrl+Break 停止。关闭控制台窗口、注销和关机也会停止\n"
    "它。停止时档案要么已改好，要么原样保留，临时文件都会删除。\n"
    "在控制台中文字直接显示；重定向到文件或管道时以 UTF-8 写出。\n"
#endif
    "\n"
    "Usage:\n"
    "  quorvane-cli set ARCHIVE [NAME]   put NAME into the archive's GAMENAME line\n"
    "                                    (default NAME: \"当地局域网内的游戏 (%s)\")\n"
    "  quorvane-cli show ARCHIVE         print the archive's current game name; when\n"
    "                                    its language copies differ, one line per\n"
    "                                    name: its locales (0x0000 neutral, 0x0804\n"
    "                                    Chinese, ...), a tab, the name\n"
    "  quorvane-cli --help               show this help\n"
    "  quorvane-cli --version            print the version\n"
    "An ARCHIVE or NAME that begins with \"-\" goes after \"--\":\n"
    "  quorvane-cli set -- -x.mpq NAME\n"
#ifndef _WIN32
    "Exit status: 0 done, 1 the input was refused (no file, empty or refused name,\n"
    "wrong contents), 2 an error, 128+N stopped by signal N: 130 Ctrl-C, 143 SIGTERM,\n"
    "129 SIGHUP (the archive is then renamed or as it was).\n"
#else
    "Exit status: 0 done, 1 the input was refused (no file, empty or refused name,\n"
    "wrong contents), 2 an error, 130 stopped by Ctrl+C or Ctrl+Break. Closing the\n"
    "console window, logging off and shutting down stop it too. The archive is then\n"
    "renamed or as it was, and the temporary file is removed.\n"
    "On a console the texts show as they are; redirected, they are written in UTF-8.\n"
#endif
    ;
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

namespace {

constexpr char kProgram[] = "quorvane-cli";

// Writes a diagnostic on `err`: every line of `text` behind the program's name, as GNU programs
// write theirs.
void Diagnose(std::ostream& err, const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        err << kProgram << ": " << text.substr(begin, end - begin) << '\n';
        begin = end + 1;
    }
}

// One text in Chinese with its English below.
std::string Bilingual(const std::string& chinese, const std::string& english) {
    return chinese + '\n' + english;
}

// A wrong call: what is wrong, and where the help is.
int WrongCall(std::ostream& err, const std::string& chinese, const std::string& english) {
    Diagnose(err, Bilingual(chinese, english));
    err << "请执行“" << kProgram << " --help”查看用法。\n"
        << "Try '" << kProgram << " --help' for more information.\n";
    return 2;
}

// What the arguments ask for. Options may stand anywhere; "--" ends them, so that an operand
// may begin with "-". A long option may be shortened to any unambiguous beginning ("--ver").
struct Call {
    enum class Kind { Help, Version, Operands, Wrong } kind = Kind::Operands;
    std::vector<std::string> operands;
    std::string chinese, english;  // what is wrong, for Kind::Wrong
};

Call Wrong(std::string chinese, std::string english) {
    Call call;
    call.kind = Call::Kind::Wrong;
    call.chinese = std::move(chinese);
    call.english = std::move(english);
    return call;
}

Call ParseArguments(int argc, const char* const* argv) {
    Call call;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (options && argument == "--") {
            options = false;
        } else if (options && argument.starts_with("--")) {
            const std::size_t equals = argument.find('=');
            const std::string name = argument.substr(2, equals - 2);
            std::vector<std::string> matches;
            for (const char* option : {"help", "version"}) {
                if (name == option) {
                    matches = {option};
                    break;
                }
                if (!name.empty() && std::string(option).starts_with(name))
                    matches.push_back(option);
            }
            if (matches.size() > 1)
                return Wrong("选项“" + argument + "”有歧义",
                             "option '" + argument + "' is ambiguous");
            if (matches.empty())
                return Wrong("无法识别的选项“" + argument + "”",
                             "unrecognized option '" + argument + "'");
            if (equals != std::string::npos)
                return Wrong("选项“--" + matches[0] + "”不接受参数",
                             "option '--" + matches[0] + "' doesn't allow an argument");
            call.kind = matches[0] == "help" ? Call::Kind::Help : Call::Kind::Version;
            return call;
        } else if (options && argument.size() > 1 && argument[0] == '-') {
            if (argument[1] != 'h')
                return Wrong(std::string("无效的选项 -- “") + argument[1] + "”",
                             std::string("invalid option -- '") + argument[1] + "'");
            call.kind = Call::Kind::Help;
            return call;
        } else {
            call.operands.push_back(argument);
        }
    }
    return call;
}

// The archive's path after a message about it, as "（PATH）".
std::string WithPath(const std::string& message, const std::string& path) {
    return message + "（" + path + "）";
}

// The command line's reporter: messages about the archive name it, and every diagnostic carries
// the program's name.
class CliReporter : public ConsoleReporter {
  public:
    CliReporter(std::ostream& out, std::ostream& err, bool errIsTerminal, std::string archive)
        : ConsoleReporter(out, err, errIsTerminal), archive_(std::move(archive)) {}
    void ShowMessage(Outcome outcome, const std::string& text) override {
        const bool aboutArchive =
            outcome == Outcome::ArchiveNotFound || outcome == Outcome::BadContents;
        if (outcome == Outcome::Success)
            ConsoleReporter::ShowMessage(outcome, text);
        else
            ConsoleReporter::ShowMessage(outcome,
                                         Prefixed(aboutArchive ? WithPath(text, archive_) : text));
    }
    void ShowNote(const std::string& text) override { ConsoleReporter::ShowNote(Prefixed(text)); }

  private:
    // `text` as Diagnose writes it, without its last line end (the reporter writes that).
    static std::string Prefixed(const std::string& text) {
        std::ostringstream lines;
        Diagnose(lines, text);
        std::string prefixed = lines.str();
        if (!prefixed.empty()) prefixed.pop_back();
        return prefixed;
    }

    std::string archive_;
};

// The reason a stream's write failed, as the C library's last error tells it, after a colon
// ("" when it does not say).
std::string WriteErrorReason(int error) {
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

}  // namespace

int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
           bool errIsTerminal) {
    const Call call = ParseArguments(argc, argv);
    const std::vector<std::string>& operands = call.operands;
    const std::string command = operands.empty() ? "" : operands[0];
    int status = 0;
    bool renamed = false;  // the archive was changed: the output tells of a done rename
    if (call.kind == Call::Kind::Wrong) {
        status = WrongCall(err, call.chinese, call.english);
    } else if (call.kind == Call::Kind::Help || (command == "help" && operands.size() == 1)) {
        out << kUsage;
    } else if (call.kind == Call::Kind::Version) {
        out << kProgram << ' ' << Version << '\n';
    } else if (operands.empty()) {
        status = WrongCall(err, "缺少命令", "missing command");
    } else if (command != "set" && command != "show") {
        status = WrongCall(err, "未知的命令“" + command + "”", "unknown command '" + command + "'");
    } else if (operands.size() == 1) {
        status = WrongCall(err, "“" + command + "”之后缺少档案的路径",
                           "missing ARCHIVE operand after '" + command + "'");
    } else if (operands.size() > (command == "set" ? 3u : 2u)) {
        const std::string& extra = operands[command == "set" ? 3 : 2];
        status = WrongCall(err, "多余的参数“" + extra + "”", "extra operand '" + extra + "'");
    } else {
        const std::string& archive = operands[1];
        CliReporter reporter(out, err, errIsTerminal, archive);
        try {
            if (command == "set") {
                ApplyGameName(archive, operands.size() == 3 ? operands[2] : DefaultGameName,
                              reporter);
                renamed = reporter.Succeeded();
                status = renamed ? 0 : 1;
            } else if (auto names = ReadGameNames(archive, reporter)) {
                out << ShownNames(*names);
            } else {
                status = 1;
            }
        } catch (const EInterrupted& e) {
            reporter.EndProgress();
            Diagnose(err, ErrorDisplayText(e.what()));
            status = 2;
        } catch (const std::exception& e) {
            reporter.EndProgress();
            // A failure whose message names no file (it would name it in double quotes) is told
            // with the archive's path.
            std::string text = ErrorDisplayText(e.what());
            if (text.find('"') == std::string::npos) text = WithPath(text, archive);
            Diagnose(err, text);
            status = 2;
        }
    }
    // Standard output is checked as GNU programs check it before they exit: a write that
    // failed (a full disk, a pipe that nobody reads any more) is an error, whatever the work
    // did, for the output was its result. A stream's failure may show only once it is flushed.
    errno = 0;
    out.flush();
    const int outError = errno;
    if (!out) {
        if (renamed)
            Diagnose(err, Bilingual("改名已完成，但无法写出其消息。",
                                    "the rename was made, but its message could not be written" +
                                        WriteErrorReason(outError) + "."));
        else
            Diagnose(err, Bilingual("无法写入标准输出。", "write error on standard output" +
                                                              WriteErrorReason(outError) + "."));
        status = std::max(status, 2);
    }
    // What could not be said on standard error leaves the status to say it.
    err.flush();
    if (!err) status = std::max(status, 2);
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
