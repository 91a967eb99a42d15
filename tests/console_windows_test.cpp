// The packaged command line (quorvane-cli.exe) on a console of its own: what the console shows,
// its code page left alone, the bytes of a redirected run, and Ctrl+C and Ctrl+Break during
// `set`. Each console case runs in a child of this program made with a new console: the child
// starts the command line in that console, sends it the console events, and reads back what the
// console's screen buffer holds.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archives.h"
#include "windows_support.h"

namespace quorvane {
namespace {

using test::UnderWine;
using test::Wide;

namespace fs = std::filesystem;
using test::TempDir;

const std::string kEntry = "UI\\framedef\\globalstrings.fdf";
const std::string kName = "我的局域网游戏 (%s)";

std::string Narrow(const std::wstring& wide) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string utf8(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                          nullptr, nullptr);
    return utf8;
}

std::wstring Quoted(const std::string& argument) { return L"\"" + Wide(argument) + L"\" "; }

// A started process and its handle, closed when this goes.
class Process {
  public:
    Process(std::wstring commandLine, DWORD flags, const STARTUPINFOW& startup) {
        STARTUPINFOW info = startup;
        info.cb = sizeof info;
        PROCESS_INFORMATION process = {};
        const BOOL inherit = (info.dwFlags & STARTF_USESTDHANDLES) != 0;
        if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, inherit, flags, nullptr,
                             nullptr, &info, &process)) {
            ::CloseHandle(process.hThread);
            handle_ = process.hProcess;
            id_ = process.dwProcessId;
        }
    }
    ~Process() {
        if (handle_ != nullptr) ::CloseHandle(handle_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return handle_ != nullptr; }
    DWORD Id() const { return id_; }
    bool Ended(DWORD milliseconds) const {
        return ::WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0;
    }
    // The exit code once it ended (it is ended first when it runs on past two minutes).
    DWORD ExitCode() const {
        if (!Ended(120000)) ::TerminateProcess(handle_, 999);
        DWORD code = 999;
        ::GetExitCodeProcess(handle_, &code);
        return code;
    }

  private:
    HANDLE handle_ = nullptr;
    DWORD id_ = 0;
};

// --- In the child, on its own console ---------------------------------------------------------

// What the console's screen buffer shows, one line per row, trailing blanks cut.
std::string ScreenText() {
    const HANDLE screen =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    std::string text;
    if (screen != INVALID_HANDLE_VALUE && ::GetConsoleScreenBufferInfo(screen, &info)) {
        for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
            std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
            DWORD read = 0;
            ::ReadConsoleOutputCharacterW(screen, line.data(), info.dwSize.X, COORD{0, row}, &read);
            line.resize(read);
            line.erase(line.find_last_not_of(L' ') + 1);
            text += Narrow(line) + "\n";
        }
    }
    if (screen != INVALID_HANDLE_VALUE) ::CloseHandle(screen);
    return text;
}

// The child ignores the console's events itself; the command line it starts does not inherit
// that (a handler, unlike ignoring Ctrl+C, is not inherited).
BOOL WINAPI IgnoreEvent(DWORD) { return TRUE; }

// argv: --in-console REPORT EVENT CLI ARGS... with EVENT "none", "c" or "break". Writes REPORT:
// the code page before and after, the command line's exit code, and the screen.
int RunInConsole(int argc, wchar_t** argv) {
    ::SetConsoleCtrlHandler(IgnoreEvent, TRUE);
    const std::wstring report = argv[2];
    const std::wstring event = argv[3];
    std::wstring commandLine;
    for (int i = 4; i < argc; ++i) commandLine += L"\"" + std::wstring(argv[i]) + L"\" ";
    const UINT pageBefore = ::GetConsoleOutputCP();
    STARTUPINFOW startup = {};
    // Each goes to every process of the console.
    const bool ctrlBreak = event == L"break";
    Process cli(commandLine, 0, startup);
    if (!cli.Started()) return 3;
    DWORD sendError = 0;
    if (event != L"none") {
        // The event goes once the update's temporary file shows: the handlers are in place and
        // the work has begun.
        wchar_t tmp[MAX_PATH] = {};
        ::GetEnvironmentVariableW(L"TMP", tmp, MAX_PATH);
        const fs::path folder(tmp);
        for (int i = 0; i < 20000 && !cli.Ended(0); ++i) {
            if (!fs::is_empty(folder)) {
                const BOOL sent = ctrlBreak ? ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)
                                            : ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
                if (!sent) sendError = ::GetLastError();
                break;
            }
            ::Sleep(1);
        }
    }
    const DWORD code = cli.ExitCode();
    std::ostringstream out;
    out << pageBefore << ' ' << ::GetConsoleOutputCP() << ' ' << code << ' ' << sendError << '\n'
        << ScreenText();
    test::WriteFile(Narrow(report), out.str());
    return 0;
}

// --- In the test ----------------------------------------------------------------------------

struct ConsoleRun {
    unsigned pageBefore = 0, pageAfter = 0, exitCode = 999;
    unsigned sendError = 0;  // why the event could not be sent, 0 when it was
    std::string screen;
};

// Runs the command line with ARGS on a new console, sending EVENT ("none", "c", "break").
ConsoleRun OnConsole(const TempDir& dir, const std::string& event,
                     const std::vector<std::string>& args) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::string report = dir / "report.txt";
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --in-console " + Quoted(report) +
                               Quoted(event) + Quoted(QUORVANE_CLI_PROGRAM);
    for (const std::string& a : args) commandLine += Quoted(a);
    // The console's window shows nowhere: it must not take the focus from other windows.
    STARTUPINFOW startup = {};
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    ConsoleRun run;
    {
        Process child(commandLine, CREATE_NEW_CONSOLE, startup);
        EXPECT_TRUE(child.Started());
        if (!child.Started()) return run;
        EXPECT_EQ(child.ExitCode(), 0u);
    }
    std::istringstream in(test::ReadFile(report));
    in >> run.pageBefore >> run.pageAfter >> run.exitCode >> run.sendError;
    in.ignore(1);
    run.screen.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

std::string BuildSmallArchive(const TempDir& dir) {
    const std::string archive = dir / "War3Patch.MPQ";
    test::ArchiveSpec spec;
    spec.entries = {{kEntry, test::DefinitionsText(kName)}};
    EXPECT_TRUE(test::BuildArchive(archive, spec));
    return archive;
}

// On a console the name shows as its characters, in any code page, and the code page stays.
TEST(ConsoleWindows, ShowWritesTheCharactersToTheConsole) {
    TempDir dir;
    const std::string archive = BuildSmallArchive(dir);
    const ConsoleRun run = OnConsole(dir, "none", {"show", archive});
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.pageAfter, run.pageBefore);
    EXPECT_NE(run.screen.find(kName + "\n"), std::string::npos) << run.screen;
}

// Errors go to the console too, in Chinese, without a mark after the full-width full stop, and
// with the path given after them.
TEST(ConsoleWindows, MessagesOnTheConsoleAreLegible) {
    TempDir dir;
    const ConsoleRun run = OnConsole(dir, "none", {"show", dir / "War3Patch.MPQ"});
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_NE(run.screen.find("quorvane-cli: 找不到War3Patch.MPQ文件。（"), std::string::npos)
        << run.screen;
}

// The command line with ARGS, its standard handles redirected to one file: its exit code and
// the file's bytes.
std::pair<DWORD, std::string> Redirected(const TempDir& dir, const std::vector<std::string>& args) {
    const std::string out = dir / "out.txt";
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    const HANDLE file = ::CreateFileW(Wide(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                      &inheritable, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup = {};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = file;
    startup.hStdOutput = file;
    startup.hStdError = file;
    std::wstring commandLine = Quoted(QUORVANE_CLI_PROGRAM);
    for (const std::string& a : args) commandLine += Quoted(a);
    DWORD code = 999;
    {
        Process cli(commandLine, CREATE_NO_WINDOW, startup);
        EXPECT_TRUE(cli.Started());
        if (cli.Started()) code = cli.ExitCode();
    }
    ::CloseHandle(file);
    return {code, test::ReadFile(out)};
}

// Redirected, the output is the UTF-8 bytes, line ends as the C runtime writes them.
TEST(ConsoleWindows, RedirectedOutputIsUtf8) {
    TempDir dir;
    const std::string archive = BuildSmallArchive(dir);
    const auto [code, bytes] = Redirected(dir, {"show", archive});
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(bytes, kName + "\r\n");
}

// A folder whose name the code page in force lacks is refused, and the message names the file
// the user gave, in the characters the user typed.
TEST(ConsoleWindows, AnUnencodablePathIsNamedInTheError) {
    TempDir dir;
    const std::string folder = dir / (::GetACP() == 936 ? "ß" : "游戏");
    fs::create_directory(test::FsPath(folder));
    const std::string archive = folder + "\\War3Patch.MPQ";
    fs::copy_file(test::FsPath(BuildSmallArchive(dir)), test::FsPath(archive));
    const auto [code, bytes] = Redirected(dir, {"show", archive});
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(bytes.rfind("quorvane-cli: ", 0), 0u) << bytes;
    EXPECT_NE(bytes.find("（" + archive + "）\r\n"), std::string::npos) << bytes;
}

// The help names what stops the command line on Windows, not the POSIX signals.
TEST(ConsoleWindows, HelpNamesTheWindowsStops) {
    TempDir dir;
    const auto [code, help] = Redirected(dir, {"--help"});
    EXPECT_EQ(code, 0u);
    for (const char* stop :
         {"Ctrl+C", "Ctrl+Break", "console window", "logging off", "shutting down", "UTF-8"}) {
        EXPECT_NE(help.find(stop), std::string::npos) << stop;
    }
    EXPECT_EQ(help.find("SIG"), std::string::npos) << help;
}

// Ctrl+C and Ctrl+Break during `set`: the update is finished or undone, the temporary file is
// gone, the archive reads as before or as renamed, and the status is 130 (as for SIGINT).
TEST(ConsoleWindows, CtrlCAndCtrlBreakEndSetCleanly) {
    TempDir dir;
    const std::string archive = dir / "War3Patch.MPQ";
    const std::string tmp = dir / "tmp";
    fs::create_directory(test::FsPath(tmp));
    const test::StoppableArchive made = test::BuildStoppableArchive(archive, kEntry);
    ASSERT_FALSE(made.original.empty());
    ::SetEnvironmentVariableW(L"TMP", Wide(tmp).c_str());  // the command line's temporary file

    bool breakUnsent = false;
    for (const std::string event : {"c", "break"}) {
        SCOPED_TRACE(event);
        test::WriteFile(archive, made.original);
        const ConsoleRun run = OnConsole(dir, event, {"set", archive, "新名字"});
        // Wine sends no Ctrl+Break (GenerateConsoleCtrlEvent fails with ERROR_INVALID_HANDLE).
        if (event == "break" && run.sendError != 0 && UnderWine()) {
            breakUnsent = true;
            continue;
        }
        EXPECT_EQ(run.sendError, 0u);
        EXPECT_EQ(run.exitCode, 130u) << run.screen;
        EXPECT_TRUE(fs::is_empty(test::FsPath(tmp)));
        EXPECT_TRUE(test::StrayFiles(archive).empty());
        test::StateCount states;
        states.Add(made.StateOf(archive, kEntry));
        EXPECT_EQ(states.original + states.replaced, 1);
    }
    if (breakUnsent) GTEST_SKIP() << "Wine cannot send Ctrl+Break; Ctrl+C was tested";
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
    int wargc = 0;
    wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &wargc);
    if (wargv != nullptr && wargc >= 5 && std::wstring(wargv[1]) == L"--in-console")
        return quorvane::RunInConsole(wargc, wargv);
    ::LocalFree(wargv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
