// The files that must not outlive the process (tempfile.h): the list holds any number of them,
// and a forced end at any step of a file's life, by a signal on the thread that works or from
// another thread (a session's end, a console's close), leaves none of them behind.
#include <gtest/gtest.h>

#ifdef _WIN32
#include "windows_support.h"
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archives.h"
#include "fileio.h"
#include "interrupt.h"
#include "tempfile.h"

namespace quorvane {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Points the system's temporary folder at `folder` while it lives.
class TemporaryFolderAt {
  public:
    explicit TemporaryFolderAt(const std::string& folder) {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            previous_.emplace_back(value != nullptr, value != nullptr ? value : "");
            Set(name, folder.c_str());
        }
    }
    ~TemporaryFolderAt() {
        for (std::size_t i = 0; i < std::size(kNames); ++i)
            Set(kNames[i], previous_[i].first ? previous_[i].second.c_str() : nullptr);
    }
    TemporaryFolderAt(const TemporaryFolderAt&) = delete;
    TemporaryFolderAt& operator=(const TemporaryFolderAt&) = delete;

  private:
#ifdef _WIN32
    static constexpr const char* kNames[] = {"TMP", "TEMP"};
    static void Set(const char* name, const char* value) {
        // Both the C library's copy, which getenv reads, and the system's, which the system's
        // temporary path and a child process take.
        ::_putenv_s(name, value != nullptr ? value : "");
        ::SetEnvironmentVariableW(test::Wide(name).c_str(),
                                  value != nullptr ? test::Wide(value).c_str() : nullptr);
    }
#else
    static constexpr const char* kNames[] = {"TMPDIR"};
    static void Set(const char* name, const char* value) {
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
#endif
    std::vector<std::pair<bool, std::string>> previous_;
};

// The exit status of a process that a case ended by force.
constexpr int kEndedByForce = 7;

// Ends the process as a forced end does: the listed files removed, and no destructor run.
[[noreturn]] void EndByForce() {
    RemoveLiveTemporaryFiles();
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), kEndedByForce);
#endif
    ::_exit(kEndedByForce);
}

// How a case's forced end comes while the step it stops is under way.
enum class Ending {
    Signal,         // a signal on the thread that works, as the command line's second one
    AnotherThread,  // from another thread, which the step gives time to act
};

void EndDuringTheStep([[maybe_unused]] Ending ending) {
#ifndef _WIN32
    if (ending == Ending::Signal) {
        ::raise(SIGUSR1);  // its handler ends the process by force
        return;
    }
#endif
    std::thread(EndByForce).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Ends the process by force at `step` of a listed file whose path holds `part`.
void EndAt(TemporaryFileStep step, const std::string& part, Ending ending) {
    SetTemporaryFileHook([=](TemporaryFileStep reached, const std::string& path) {
        if (reached == step && path.find(part) != std::string::npos) EndDuringTheStep(ending);
    });
}

// A moment of a file's life at which a process is ended by force. `run` works with the files
// until the forced end comes; `target` is an archive that a copy may replace.
struct Case {
    const char* what;
    std::function<void(const std::string& target)> run;
};

// The copy that replaces `target`: it gets its name when it is made on Windows, when its commit
// links it on Linux (before, it has none).
void ReplaceByACopy(const std::string& target) {
    ReplacementFile copy(target);
    copy.File().WriteAt(0, "the copy", 8);
#ifndef _WIN32
    copy.Commit();
#endif
}

std::vector<Case> Cases() {
    std::vector<Case> cases = {
        {"many files and a copy alive at once",
         [](const std::string& target) {
             std::deque<TemporaryFile> files;
             for (int i = 0; i < 100; ++i) files.emplace_back();
             ReplacementFile copy(target);
             copy.File().WriteAt(0, "the copy", 8);
             EndByForce();
         }},
    };
    std::vector<Ending> endings = {Ending::AnotherThread};
#ifndef _WIN32
    endings.push_back(Ending::Signal);
#endif
    for (Ending ending : endings) {
        const bool signal = ending == Ending::Signal;
        cases.push_back(
            {signal ? "a signal while a file is made" : "another thread while a file is made",
             [ending](const std::string&) {
                 EndAt(TemporaryFileStep::Made, "V", ending);
                 TemporaryFile file;
             }});
        cases.push_back(
            {signal ? "a signal while a file is removed" : "another thread while a file is removed",
             [ending](const std::string&) {
                 EndAt(TemporaryFileStep::Removing, "V", ending);
                 TemporaryFile file;
                 file.Remove();
             }});
        cases.push_back({signal ? "a signal while a copy gets its name"
                                : "another thread while a copy gets its name",
                         [ending](const std::string& target) {
                             EndAt(TemporaryFileStep::Made, ".quorvane-", ending);
                             ReplaceByACopy(target);
                         }});
    }
    return cases;
}

// In the child: runs the case, then waits for its forced end.
[[noreturn]] void RunCase(const Case& c, const std::string& target) {
    try {
        c.run(target);
    } catch (...) {
        // A step that failed because the forced end took its file: the end is on its way.
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(1);
}

#ifdef _WIN32
// The child process of the test below: runs the case its environment names.
TEST(TemporaryFilesChild, DISABLED_EndsByForce) {
    const char* index = std::getenv("QUORVANE_CASE");
    const char* target = std::getenv("QUORVANE_TARGET");
    ASSERT_TRUE(index != nullptr && target != nullptr);
    RunCase(Cases().at(static_cast<std::size_t>(std::atoi(index))), target);
}
#endif

// Runs case `index` in a child process; returns its exit status.
int RunInChild(std::size_t index, const std::string& target) {
#ifdef _WIN32
    ::SetEnvironmentVariableW(L"QUORVANE_CASE", std::to_wstring(index).c_str());
    ::SetEnvironmentVariableW(L"QUORVANE_TARGET", test::Wide(target).c_str());
    wchar_t self[MAX_PATH];
    EXPECT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring command = L"\"" + std::wstring(self) +
                           L"\" --gtest_also_run_disabled_tests "
                           L"--gtest_filter=TemporaryFilesChild.DISABLED_EndsByForce";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process))
        return -1;
    ::CloseHandle(process.hThread);
    DWORD code = 1;
    if (::WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
        ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(code);
#else
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct sigaction action {};
        action.sa_handler = [](int) { EndByForce(); };
        ::sigaction(SIGUSR1, &action, nullptr);
        RunCase(Cases()[index], target);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(test::FsPath(folder)))
        names.push_back(e.path().filename().string());
    return names;
}

// Each moment of a file's life, ended by force: nothing is left in the temporary folder or
// beside the archive, which holds what it held or, when the copy's commit came first, the copy.
TEST(TemporaryFiles, AForcedEndAtAnyStepLeavesNone) {
    TempDir dir;
    const std::string tmp = dir / "tmp";
    const std::string target = dir / "War3Patch.MPQ";
    fs::create_directory(test::FsPath(tmp));
    const TemporaryFolderAt temporaryFolder(tmp);
    const std::vector<Case> cases = Cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        test::WriteFile(target, "the archive");
        EXPECT_EQ(RunInChild(i, target), kEndedByForce);
        EXPECT_EQ(FilesIn(tmp), std::vector<std::string>{});
        EXPECT_EQ(test::StrayFiles(target), std::vector<std::string>{});
        const std::string now = test::ReadFile(target);
        EXPECT_TRUE(now == "the archive" || now == "the copy") << now;
        for (const std::string& name : FilesIn(tmp)) fs::remove(test::FsPath(tmp + "/" + name));
        for (const std::string& name : test::StrayFiles(target))
            fs::remove(test::FsPath(dir / name));
    }
}

// A stop asked for: no new file is made (one made now could be missed by the forced end that
// may follow the request), and the making says why.
TEST(TemporaryFiles, NoneIsMadeOnceAStopIsAskedFor) {
    TempDir dir;
    const std::string tmp = dir / "tmp";
    fs::create_directory(test::FsPath(tmp));
    const TemporaryFolderAt temporaryFolder(tmp);
    RequestInterrupt(15);
    EXPECT_THROW({ TemporaryFile file; }, EInterrupted);
    ClearInterrupt();
    EXPECT_EQ(FilesIn(tmp), std::vector<std::string>{});
    // Without the request, files are made and removed as before.
    {
        TemporaryFile file;
        EXPECT_EQ(FilesIn(tmp).size(), 1u);
    }
    EXPECT_EQ(FilesIn(tmp), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvane
