// The rename on Windows, where the ways a file can be held differ: the game holding the archive
// open, a read-only archive, and a process ended by TerminateProcess in the middle of an update.
// (Folders named beyond ASCII: rename_windows_test.cpp.)
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "archives.h"
#include "windows_support.h"
#include "errordisplay.h"
#include "exception.h"
#include "recorder.h"
#include "rename.h"

namespace quorvane {
namespace {

using test::UnderWine;
using test::Wide;

using test::ArchiveSpec;
using test::Recorder;
using test::TempDir;

const std::string kEntry = "UI\\framedef\\globalstrings.fdf";
const std::string kNewName = "新的游戏 (%s)";

// How one run of the operation ended: its messages, or the error display's text.
struct Ending {
    std::vector<Outcome> outcomes;
    std::string error;
};

Ending Apply(const std::string& path) {
    Ending e;
    Recorder r;
    try {
        ApplyGameName(path, kNewName, r);
    } catch (const Exception& x) {
        e.error = ErrorDisplayText(x.Message());
    }
    e.outcomes = r.outcomes;
    return e;
}

class WindowsUpdate : public ::testing::Test {
  protected:
    // Builds the archive at `path` (in the test's folder when empty); returns its bytes.
    std::string Build(std::string path = {}, bool weakSignature = false, int large = 0) {
        if (path.empty()) path = path_;
        spec_.entries = test::OtherEntries();
        for (int i = 0; i < large; ++i)
            spec_.entries.push_back(
                {"data\\" + std::to_string(i) + ".bin", test::SampleData(2 << 20, 50 + i), 0, 0});
        spec_.entries.push_back({kEntry, test::DefinitionsText("当地局域网内的游戏 (%s)")});
        spec_.weakSignature = weakSignature;
        EXPECT_TRUE(test::BuildArchive(path, spec_));
        return test::ReadFile(path);
    }
    test::Contents Contents(const std::string& path) {
        return test::ReadAllEntries(path, test::NamesOf(spec_));
    }
    test::ArchiveState StateOf(const std::string& path, const test::Contents& before) {
        return test::StateOf(path, test::NamesOf(spec_), before, kEntry,
                             " " + test::DefinitionsText(kNewName, false));
    }

    TempDir dir_;
    const std::string path_ = dir_ / "War3Patch.MPQ";
    ArchiveSpec spec_;
};

// The game opens its archive to read and lets nobody write meanwhile: a rename then says so and
// leaves the archive as it was.
TEST_F(WindowsUpdate, AnArchiveTheGameHoldsIsRefusedWithWhyAndKept) {
    const std::string before = Build();
    HANDLE held = ::CreateFileW(Wide(path_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const Ending e = Apply(path_);
    ::CloseHandle(held);
    EXPECT_EQ(e.error,
              "Error opening archive for update: the archive is in use by another program.");
    EXPECT_TRUE(e.outcomes.empty());
    EXPECT_TRUE(test::ReadFile(path_) == before);
    // Once the game lets go, it is renamed.
    EXPECT_EQ(Apply(path_).outcomes, std::vector<Outcome>{Outcome::Success});
}

TEST_F(WindowsUpdate, AReadOnlyArchiveIsRefusedAndKept) {
    if (UnderWine()) GTEST_SKIP() << "Wine running as root writes read-only files anyway";
    const std::string before = Build();
    ASSERT_TRUE(::SetFileAttributesW(Wide(path_).c_str(), FILE_ATTRIBUTE_READONLY));
    const Ending e = Apply(path_);
    ::SetFileAttributesW(Wide(path_).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(e.error.rfind("Cannot open file \"", 0), 0u) << e.error;
    EXPECT_TRUE(e.outcomes.empty());
    EXPECT_TRUE(test::ReadFile(path_) == before);
}

// Runs in a child process started by the test below: renames the archive it is given.
TEST(WindowsUpdateChild, DISABLED_Renames) {
    const char* path = std::getenv("QUORVANE_CHILD_ARCHIVE");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(Apply(path).outcomes, std::vector<Outcome>{Outcome::Success});
}

// TerminateProcess at moments spread over an update of a signed archive (it reads all of it):
// each leaves the archive as it was or renamed, and a later rename works.
TEST_F(WindowsUpdate, AnUpdateEndedByTerminateProcessLeavesTheArchiveAsItWasOrRenamed) {
    const std::string original = Build(path_, true, 20);
    const test::Contents before = Contents(path_);
    wchar_t self[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QUORVANE_CHILD_ARCHIVE", Wide(path_).c_str()));
    auto start = [&] {
        std::wstring command = L"\"" + std::wstring(self) +
                               L"\" --gtest_also_run_disabled_tests "
                               L"--gtest_filter=WindowsUpdateChild.DISABLED_Renames";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        EXPECT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                     nullptr, &startup, &process));
        ::CloseHandle(process.hThread);
        return process.hProcess;
    };
    // One whole run gives the time the moments spread over.
    const auto begun = std::chrono::steady_clock::now();
    HANDLE child = start();
    ASSERT_EQ(::WaitForSingleObject(child, 120000), WAIT_OBJECT_0);
    DWORD code = 1;
    ::GetExitCodeProcess(child, &code);
    ::CloseHandle(child);
    ASSERT_EQ(code, 0u);
    const auto full = std::chrono::steady_clock::now() - begun;

    // Past the whole run's time a kill finds the archive renamed; when other work slows the
    // children down, the moments go on until one does.
    test::StateCount states;
    for (int k = 0; k < 10 || (states.replaced == 0 && k < 40); ++k) {
        SCOPED_TRACE(k);
        test::WriteFile(path_, original);
        child = start();
        std::this_thread::sleep_for(full * k / 8);
        ::TerminateProcess(child, 9);
        ::WaitForSingleObject(child, 60000);
        ::CloseHandle(child);
        states.Add(StateOf(path_, before));
    }
    EXPECT_GT(states.original, 0);
    EXPECT_GT(states.replaced, 0);
    EXPECT_EQ(Apply(path_).outcomes, std::vector<Outcome>{Outcome::Success});
    EXPECT_EQ(StateOf(path_, before), test::ArchiveState::Replaced);
    EXPECT_TRUE(test::StrayFiles(path_).empty());
}

}  // namespace
}  // namespace quorvane
