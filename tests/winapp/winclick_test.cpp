// The two click handlers of the Win32 window on real files: browse fills or empties the path
// box, OK runs the rename operation on the two boxes and shows each outcome's message; an
// exception that leaves a handler reaches the error display.

#include <windows.h>

#include <shlobj.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "application.h"
#include "archives.h"
#include "designed_form.h"
#include "exception.h"
#include "messageboxes.h"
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

// After any box or the file dialog, the focus is back on the control that had it (OK, or
// browse), so that Enter and Space press it again at once.
TEST_F(WinClickTest, FocusComesBackAfterEachBox) {
    const std::string notArchive = dir / "NotAnArchive.MPQ";
    WriteFile(notArchive, "this is not an MPQ archive\r\n");
    const struct {
        const char* what;
        std::string path;
        bool browse;  // browse and cancel, else OK
        std::string text;
    } cases[] = {
        {"an outcome's message", dir / "missing.MPQ", false,
         OutcomeMessage(Outcome::ArchiveNotFound)},
        {"the error display", notArchive, false, "Error opening archive."},
        {"a success", archive, false, OutcomeMessage(Outcome::Success)},
        {"the file dialog", archive, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const win::TControl* button = c.browse ? form.Button1 : form.Button2;
        for (const WPARAM key : {VK_SPACE, VK_RETURN}) {
            form.Edit1->SetText(c.path);
            SetFocus(button->Handle());
            const auto seen =
                DriveModals([&] { PressKey(GetFocus(), key); }, {c.browse ? Cancel() : PressOk()});
            ASSERT_EQ(seen.size(), 1u) << "the key pressed nothing";
            EXPECT_EQ(seen[0].fileDialog, c.browse);
            if (!c.browse) {
                EXPECT_EQ(seen[0].text, c.text);
            }
            Pump(std::chrono::milliseconds(50));
            EXPECT_EQ(GetFocus(), button->Handle());
        }
    }
}

// A path as Explorer's "copy as path" gives it, in double quotes, is the path: one pair of
// surrounding quotes is taken off (a Windows file name holds no double quote), no more.
TEST_F(WinClickTest, APathInQuotesIsThePath) {
    const std::string native = std::filesystem::path(archive).make_preferred().string();
    const struct {
        std::string typed;
        Outcome outcome;
    } cases[] = {
        {"\"" + native + "\"", Outcome::Success},
        {"\"" + archive + "\"", Outcome::Success},
        {"\"" + native, Outcome::ArchiveNotFound},
        {native + "\"", Outcome::ArchiveNotFound},
        {"\"\"" + native + "\"\"", Outcome::ArchiveNotFound},
        {"\"" + std::string(dir / "missing.MPQ") + "\"", Outcome::ArchiveNotFound},
    };
    int renamed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        form.Edit1->SetText(c.typed);
        const std::string name = "引号里的路径 " + std::to_string(renamed + 1);
        form.Edit2->SetText(name);
        const auto seen = Press(form, form.Button2, PressOk());
        ASSERT_EQ(seen.size(), 1u);
        ExpectMessageBox(seen[0], form, OutcomeMessage(c.outcome));
        if (c.outcome == Outcome::Success) ++renamed;
        EXPECT_EQ(GameNameIn(archive),
                  renamed == 0 ? "old name" : "引号里的路径 " + std::to_string(renamed));
        // The box keeps what was typed.
        EXPECT_EQ(form.Edit1->Text(), c.typed);
    }
}

// A drop as the system hands it to the window: the files' names, wide, at a point of the form.
HGLOBAL MakeDrop(const std::vector<std::string>& files, POINT at) {
    std::wstring names;
    for (const std::string& file : files) {
        names += win::Widen(file);
        names += L'\0';
    }
    names += L'\0';
    const std::size_t size = sizeof(DROPFILES) + names.size() * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GHND, size);
    auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
    drop->pFiles = sizeof(DROPFILES);
    drop->pt = at;
    drop->fNC = FALSE;
    drop->fWide = TRUE;
    std::memcpy(reinterpret_cast<char*>(drop) + sizeof(DROPFILES), names.data(),
                names.size() * sizeof(wchar_t));
    GlobalUnlock(memory);
    return memory;
}

// A file dropped onto the window, the path box included, fills the path box with its path (the
// first one's, of several); OK then renames it. While a box shows, a drop changes nothing.
TEST_F(WinClickTest, ADroppedFileFillsThePathBox) {
    // The system hands a drop to the window under it, or to the nearest of its parents that
    // takes drops: the form does, none of its controls has drops of its own.
    EXPECT_TRUE(GetWindowLongW(form.Handle(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
    for (const win::TControl* control :
         {form.Label1, form.Edit1, form.Button1, form.Label2, form.Edit2, form.Button2}) {
        EXPECT_FALSE(GetWindowLongW(control->Handle(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES)
            << control->Description().name;
    }
    const std::string native = std::filesystem::path(archive).make_preferred().string();
    const std::string other =
        std::filesystem::path(dir / "其他 文件夹.MPQ").make_preferred().string();
    const auto centreOf = [this](const win::TControl* control) {
        RECT bounds;
        GetWindowRect(control->Handle(), &bounds);
        MapWindowPoints(nullptr, form.Handle(), reinterpret_cast<POINT*>(&bounds), 2);
        return POINT{(bounds.left + bounds.right) / 2, (bounds.top + bounds.bottom) / 2};
    };
    const struct {
        const char* what;
        std::vector<std::string> files;
        POINT at;
        std::string path;
    } cases[] = {
        {"onto the path box", {other}, centreOf(form.Edit1), other},
        {"onto the name box", {native}, centreOf(form.Edit2), native},
        {"two files onto the form", {other, native}, POINT{5, 5}, other},
        {"onto the label", {native}, centreOf(form.Label1), native},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        form.Edit1->SetText("C:\\an\\earlier\\path");
        PostMessageW(form.Handle(), WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop(c.files, c.at)),
                     0);
        Pump(std::chrono::milliseconds(20));
        EXPECT_EQ(form.Edit1->Text(), c.path);
    }
    form.Edit2->SetText("拖进来的游戏");
    const auto seen = Press(form, form.Button2, PressOk());
    ASSERT_EQ(seen.size(), 1u);
    ExpectMessageBox(seen[0], form, OutcomeMessage(Outcome::Success));
    EXPECT_EQ(GameNameIn(archive), "拖进来的游戏");

    // A drop that comes while a box shows over the form.
    const auto boxed = DriveModals(
        [&] {
            TApplication::Guard([&] {
                PostMessageW(form.Handle(), WM_DROPFILES,
                             reinterpret_cast<WPARAM>(MakeDrop({other}, centreOf(form.Edit1))), 0);
                win::ShowMessageBox(form.Handle(), "一个消息框", {TApplication::CurrentTitle()});
            });
        },
        {PressOk()});
    ASSERT_EQ(boxed.size(), 1u);
    EXPECT_EQ(form.Edit1->Text(), native);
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
