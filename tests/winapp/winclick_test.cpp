// The two click handlers of the Win32 window on real files: browse fills or empties the path
// box, OK runs the rename operation on the two boxes and shows each outcome's message; an
// exception that leaves a handler reaches the error display.

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "application.h"
#include "archives.h"
#include "designed_form.h"
#include "exception.h"
#include "rename.h"
#include "win_support.h"
#include "wintext.h"

namespace quorvane::test {
namespace {

using win::TApplication;
using win::TForm1;

// A message of the rename operation as the user sees it: the system's message box, modal to
// the window, centred on the screen, captioned with the title, with the text and one OK button
// that reads "确定" whatever the system's language.
void ExpectMessageBox(const DialogSeen& seen, const TForm1& form, const std::string& text,
                      bool stop = false) {
    EXPECT_FALSE(seen.fileDialog);
    EXPECT_EQ(seen.title, designed::kTitle);
    EXPECT_EQ(seen.text, text);
    EXPECT_EQ(seen.buttons, std::vector<int>{IDOK});
    EXPECT_EQ(seen.buttonTexts, std::vector<std::string>{designed::kOkButtonText});
    EXPECT_EQ(seen.stopIcon, stop);
    EXPECT_EQ(seen.anyIcon, stop);
    EXPECT_EQ(seen.owner, form.Handle());
    EXPECT_FALSE(seen.ownerEnabled) << "modal";
    const POINT centre = ScreenCentre();
    EXPECT_LE(std::abs((seen.frame.left + seen.frame.right) / 2 - centre.x), 2);
    EXPECT_LE(std::abs((seen.frame.top + seen.frame.bottom) / 2 - centre.y), 2);
}

std::vector<DialogSeen> Press(TForm1& form, const win::TControl* button, Answer answer) {
    return DriveModals([&] { form.Press(*button); }, {std::move(answer)});
}

class WinClickTest : public testing::Test {
  protected:
    void SetUp() override {
        form.Show();
        WriteGameArchive(archive, "old name");
    }
    TempDir dir;
    const std::string archive = dir / "War3Patch.MPQ";
    TForm1 form;
};

TEST_F(WinClickTest, BrowseOffersTheArchiveByNameWithAnEmptyFileName) {
    form.Edit1->SetText("C:\\some\\earlier\\path");
    const auto seen = Press(form, form.Button1, Cancel());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].fileDialog);
    EXPECT_EQ(seen[0].owner, form.Handle());
    EXPECT_EQ(seen[0].filters, std::vector<std::string>{"War3Patch.MPQ"});
    EXPECT_EQ(seen[0].fileName, "");
    EXPECT_FALSE(seen[0].readOnlyBoxShown);
    EXPECT_TRUE(seen[0].resizable);
    // Cancelling empties the path box that held a path.
    EXPECT_EQ(form.Edit1->Text(), "");
}

// A name typed in the dialog reaches the path box as a full path, also that of a file that
// does not exist; OK then renames it, or reports that there is no archive.
TEST_F(WinClickTest, BrowsedPathsReachThePathBox) {
    // Typed as a user types them, with the system's separators.
    const auto native = [](const std::string& path) {
        return std::filesystem::path(path).make_preferred().string();
    };
    const std::string missing = dir / "elsewhere.MPQ";
    for (const std::string& typed : {native(archive), native(missing)}) {
        SCOPED_TRACE(typed);
        const auto chosen = Press(form, form.Button1, TypeFileName(typed));
        ASSERT_EQ(chosen.size(), 1u);
        EXPECT_EQ(std::filesystem::path(form.Edit1->Text()), std::filesystem::path(typed));
    }
    const auto notFound = Press(form, form.Button2, PressOk());
    ASSERT_EQ(notFound.size(), 1u);
    ExpectMessageBox(notFound[0], form, OutcomeMessage(Outcome::ArchiveNotFound));

    Press(form, form.Button1, TypeFileName(native(archive)));
    form.Edit2->SetText("浏览后的游戏 (%s)");
    const auto renamed = Press(form, form.Button2, PressOk());
    ASSERT_EQ(renamed.size(), 1u);
    ExpectMessageBox(renamed[0], form, OutcomeMessage(Outcome::Success));
    EXPECT_EQ(GameNameIn(archive), "浏览后的游戏 (%s)");
}

// OK on each of the operation's outcomes shows that outcome's message, on real files.
TEST_F(WinClickTest, OkShowsEachOutcome) {
    const std::string noEntry = dir / "NoEntry.MPQ";
    ArchiveSpec spec;
    spec.entries.push_back({"Scripts\\main.j", "// nothing to rename here\r\n"});
    ASSERT_TRUE(BuildArchive(noEntry, spec));
    const std::string folder = dir / "War3Patch.MPQ.d";
    std::filesystem::create_directories(std::filesystem::u8path(folder));

    const struct {
        const char* what;
        std::string path;
        const char* name;
        Outcome outcome;
        std::string checked;    // the archive whose name is checked afterwards
        const char* nameAfter;  // its GAMENAME value afterwards
    } cases[] = {
        {"missing path", dir / "missing.MPQ", "新名字", Outcome::ArchiveNotFound, archive,
         "old name"},
        {"a folder, empty name", folder, "", Outcome::ArchiveNotFound, archive, "old name"},
        {"empty name", archive, "", Outcome::EmptyName, archive, "old name"},
        {"name with a double quote", archive, "a\"b", Outcome::BadName, archive, "old name"},
        {"no definitions entry", noEntry, "新名字", Outcome::BadContents, archive, "old name"},
        {"one space", archive, " ", Outcome::Success, archive, " "},
        {"Chinese name", archive, "当地局域网内的游戏 (%s)", Outcome::Success, archive,
         "当地局域网内的游戏 (%s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        form.Edit1->SetText(c.path);
        form.Edit2->SetText(c.name);
        const auto seen = Press(form, form.Button2, PressOk());
        ASSERT_EQ(seen.size(), 1u);
        ExpectMessageBox(seen[0], form, OutcomeMessage(c.outcome));
        EXPECT_EQ(GameNameIn(c.checked), c.nameAfter);
        // The window is still there with both texts, ready for another click.
        EXPECT_TRUE(IsWindowVisible(form.Handle()));
        EXPECT_TRUE(IsWindowEnabled(form.Handle()));
        EXPECT_EQ(form.Edit1->Text(), c.path);
        EXPECT_EQ(form.Edit2->Text(), c.name);
    }
}

// A path typed by hand into the box, in a folder with a Chinese name, reaches the operation
// unchanged. (The Chinese code page is the one such a name can be written in.)
TEST_F(WinClickTest, TypedChinesePathIsRenamed) {
    if (GetACP() != 936) GTEST_SKIP() << "needs the Chinese code page";
    const std::wstring folder = std::filesystem::path(dir.path()).wstring() + L"\\我的游戏 文件夹";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring target = folder + L"\\War3Patch.MPQ";
    ASSERT_TRUE(MoveFileW(std::filesystem::path(archive).wstring().c_str(), target.c_str()));

    const std::string typed = win::Narrow(target);
    form.Edit1->SetText(typed);
    form.Edit2->SetText("手写路径的游戏");
    const auto seen = Press(form, form.Button2, PressOk());
    ASSERT_EQ(seen.size(), 1u);
    ExpectMessageBox(seen[0], form, OutcomeMessage(Outcome::Success));
    EXPECT_EQ(form.Edit1->Text(), typed);
    ASSERT_TRUE(MoveFileW(target.c_str(), std::filesystem::path(archive).wstring().c_str()));
    EXPECT_EQ(GameNameIn(archive), "手写路径的游戏");
}

// A file that is not an archive: the operation raises "Error opening archive", the display
// adds the full stop and shows the stop icon, and the window goes on working.
TEST_F(WinClickTest, ExceptionFromTheOperationReachesTheErrorDisplay) {
    const std::string notArchive = dir / "NotAnArchive.MPQ";
    WriteFile(notArchive, "this is not an MPQ archive\r\n");
    form.Edit1->SetText(notArchive);
    form.Edit2->SetText("新名字");
    const auto seen = Press(form, form.Button2, PressOk());
    ASSERT_EQ(seen.size(), 1u);
    ExpectMessageBox(seen[0], form, "Error opening archive.", true);
    EXPECT_EQ(ReadFile(notArchive), "this is not an MPQ archive\r\n");
    EXPECT_EQ(form.Edit1->Text(), notArchive);

    form.Edit1->SetText(archive);
    const auto again = Press(form, form.Button2, PressOk());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text, OutcomeMessage(Outcome::Success));
    EXPECT_EQ(GameNameIn(archive), "新名字");
}

// The full-stop rule, through the guard that every click handler runs in: a full stop after a
// last character above it, nothing after "。", "！" or "？".
TEST_F(WinClickTest, ErrorDisplayAddsTheFullStopByTheRule) {
    static const struct {
        const char* message;
        const char* shown;
    } cases[] = {
        {"Error opening archive", "Error opening archive."},
        {"Ends with a full stop.", "Ends with a full stop."},
        {"Ends with a hyphen-", "Ends with a hyphen-"},
        {"Ends with a slash/", "Ends with a slash/."},
        {"磁盘已满", "磁盘已满."},
        // A text that already ends a sentence in Chinese gets nothing more.
        {"Cannot open file \"C:\\a\". 访问被拒绝。", "Cannot open file \"C:\\a\". 访问被拒绝。"},
        {"出错了！", "出错了！"},
        {"找不到吗？", "找不到吗？"},
        {"半个句号｡", "半个句号｡."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto seen = DriveModals(
            [&] { TApplication::Guard([&] { throw Exception(c.message); }); }, {PressOk()});
        ASSERT_EQ(seen.size(), 1u);
        ExpectMessageBox(seen[0], form, c.shown, true);
    }
    const auto other = DriveModals(
        [] { TApplication::Guard([] { throw std::runtime_error("something else went wrong"); }); },
        {PressOk()});
    ASSERT_EQ(other.size(), 1u);
    ExpectMessageBox(other[0], form, "something else went wrong.", true);
}

}  // namespace
}  // namespace quorvane::test
