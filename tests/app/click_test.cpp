// The two click handlers on real files: browse fills or empties the path box, OK runs the
// rename operation on the two boxes and shows each outcome's message.

#include <fnmatch.h>

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "archives.h"
#include "gui_support.h"
#include "rename.h"

namespace quorvane::test {
namespace {

QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

// A message of the rename operation: a box without an icon.
void ExpectMessageBox(const ModalSeen& seen, const QString& text) {
    ExpectBox(seen, text, QMessageBox::NoIcon);
}

std::vector<ModalSeen> ClickOk(TForm1& form) {
    return DriveModals([&] { QTest::mouseClick(form.Button2, Qt::LeftButton); }, {PressOk()});
}

class ClickTest : public testing::Test {
  protected:
    void SetUp() override {
        ShowAndActivate(&form);
        WriteGameArchive(archive, "old name");
    }
    TempDir dir;
    const std::string archive = dir / "War3Patch.MPQ";
    TForm1 form;
};

TEST_F(ClickTest, BrowseOffersTheArchiveByNameWithAnEmptyFileName) {
    form.Edit1->setText(QStringLiteral("/some/earlier/path"));
    const auto seen =
        DriveModals([&] { QTest::mouseClick(form.Button1, Qt::LeftButton); }, {Cancel()});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "QFileDialog");
    EXPECT_EQ(seen[0].parent, &form);
    EXPECT_EQ(seen[0].modality, Qt::ApplicationModal);
    // One filter, shown as "War3Patch.MPQ" (the letter sets that match every case stay out of
    // sight, BrowseListsTheArchiveInEveryLetterCase).
    EXPECT_EQ(seen[0].nameFilters.size(), 1);
    EXPECT_EQ(seen[0].filterShown, "War3Patch.MPQ");
    EXPECT_EQ(seen[0].acceptMode, QFileDialog::AcceptOpen);
    EXPECT_EQ(seen[0].fileMode, QFileDialog::AnyFile);  // no demand that the file exist
    EXPECT_EQ(seen[0].options, QFileDialog::HideNameFilterDetails);
    EXPECT_EQ(seen[0].typedName, "");
    // Cancelling empties the path box that held a path.
    EXPECT_EQ(form.Edit1->text(), "");
}

TEST_F(ClickTest, BrowsedPathIsRenamed) {
    const auto chosen = DriveModals([&] { QTest::mouseClick(form.Button1, Qt::LeftButton); },
                                    {ChooseFile(Q(archive))});
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(form.Edit1->text(), QDir::toNativeSeparators(Q(archive)));

    TypeText(form.Edit2, QStringLiteral("浏览后的游戏 (%s)"));
    const auto seen = ClickOk(form);
    ASSERT_EQ(seen.size(), 1u);
    ExpectMessageBox(seen[0], Q(OutcomeMessage(Outcome::Success)));
    EXPECT_EQ(GameNameIn(archive), "浏览后的游戏 (%s)");
}

// The archive is listed whatever the letter case of its name, as Windows lists it: by Qt's own
// dialog, and by the GTK one (qt6-gtk-platformtheme), which takes the dialog's patterns and
// matches them letter by letter, as fnmatch does without FNM_CASEFOLD.
TEST_F(ClickTest, BrowseListsTheArchiveInEveryLetterCase) {
    const QStringList archives = {"War3Patch.MPQ", "war3patch.mpq", "WAR3PATCH.MPQ",
                                  "wAR3pATCH.mPQ"};
    const QStringList others = {"War3Patch.MPQ.bak", "other.mpq", "xWar3Patch.MPQ", "War3Patch_MPQ",
                                "War3Patch.MP"};
    const std::string folder = dir / "every case";
    ASSERT_TRUE(QDir().mkpath(Q(folder)));
    for (const QString& name : archives + others) WriteFile(folder + "/" + name.toStdString(), "");

    QStringList listed;
    const auto seen = DriveModals([&] { QTest::mouseClick(form.Button1, Qt::LeftButton); },
                                  {ListFolder(Q(folder), listed)});
    ASSERT_EQ(seen.size(), 1u);
    listed.sort();
    QStringList expected = archives;
    expected.sort();
    EXPECT_EQ(listed, expected);

    // Each filter's patterns, as a dialog reads them from "description (pattern ...)".
    QStringList patterns;
    for (const QString& filter : seen[0].nameFilters) {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("\\(([^()]*)\\)$")).match(filter);
        patterns += m.hasMatch() ? m.captured(1).split(u' ', Qt::SkipEmptyParts)
                                 : filter.split(u' ', Qt::SkipEmptyParts);
    }
    ASSERT_FALSE(patterns.isEmpty());
    const auto matchedLetterByLetter = [&](const QString& name) {
        for (const QString& pattern : patterns) {
            if (fnmatch(pattern.toStdString().c_str(), name.toStdString().c_str(), 0) == 0)
                return true;
        }
        return false;
    };
    for (const QString& name : archives)
        EXPECT_TRUE(matchedLetterByLetter(name)) << name.toStdString();
    for (const QString& name : others)
        EXPECT_FALSE(matchedLetterByLetter(name)) << name.toStdString();
}

// A name typed in the dialog for a file that does not exist reaches the path box; OK then
// reports that there is no archive.
TEST_F(ClickTest, BrowseAcceptsAFileThatDoesNotExist) {
    const std::string missing = dir / "elsewhere.MPQ";
    DriveModals([&] { QTest::mouseClick(form.Button1, Qt::LeftButton); },
                {TypeFileName(Q(missing))});
    EXPECT_EQ(form.Edit1->text(), QDir::toNativeSeparators(Q(missing)));
    const auto seen = ClickOk(form);
    ASSERT_EQ(seen.size(), 1u);
    ExpectMessageBox(seen[0], Q(OutcomeMessage(Outcome::ArchiveNotFound)));
}

// A path typed by hand, Chinese folder name included, works as a browsed one does.
TEST_F(ClickTest, TypedPathIsRenamed) {
    const std::string folder = dir / "我的游戏 文件夹";
    ASSERT_TRUE(QDir().mkpath(Q(folder)));
    const std::string typed = folder + "/War3Patch.MPQ";
    WriteGameArchive(typed, "old name");

    TypeText(form.Edit1, Q(typed));
    TypeText(form.Edit2, QStringLiteral("手写路径的游戏"));
    EXPECT_EQ(form.Edit1->text(), Q(typed));
    const auto seen = ClickOk(form);
    ASSERT_EQ(seen.size(), 1u);
    ExpectMessageBox(seen[0], Q(OutcomeMessage(Outcome::Success)));
    EXPECT_EQ(GameNameIn(typed), "手写路径的游戏");
    // The window is still there with both texts, ready for another click.
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.Edit1->text(), Q(typed));
    EXPECT_EQ(form.Edit2->text(), QStringLiteral("手写路径的游戏"));
}

// Where Qt delivers a drop at `pos` in the form: to the control there if it takes drops, else to
// its nearest parent that does.
QWidget* DropTarget(TForm1& form, QPoint pos) {
    QWidget* target = form.childAt(pos);
    if (target == nullptr) target = &form;
    while (target != nullptr && !target->acceptDrops()) target = target->parentWidget();
    return target;
}

struct DragResult {
    bool entered = false;  // the drag was accepted as it entered
    bool dropped = false;  // and the drop
    Qt::DropAction action = Qt::IgnoreAction;
};

// Drags `data` onto the form at `pos` and drops it there, as a file manager does.
DragResult DragAndDrop(TForm1& form, QPoint pos, QMimeData& data, Qt::DropActions offered) {
    DragResult result;
    QWidget* target = DropTarget(form, pos);
    if (target == nullptr) return result;
    const QPoint at = target->mapFrom(&form, pos);
    QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    result.entered = enter.isAccepted();
    if (!result.entered) return result;
    QDragMoveEvent move(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    move.setAccepted(true);
    QApplication::sendEvent(target, &move);
    QDropEvent drop(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    result.dropped = drop.isAccepted();
    result.action = drop.dropAction();
    return result;
}

// A file dragged from a file manager onto the window, wherever it lands (the boxes, a label, a
// button, the form itself), puts its local path into the path box; the name box keeps its text.
// It is taken as a copy, never a move, after which the file manager would remove the file.
TEST_F(ClickTest, ADroppedFileFillsThePathBox) {
    const std::string file = dir / "我的 游戏/War3Patch.MPQ";
    const QUrl url = QUrl::fromLocalFile(Q(file));
    const struct {
        const char* what;
        QWidget* at;
    } places[] = {
        {"the path box", form.Edit1}, {"the name box", form.Edit2}, {"a label", form.Label2},
        {"浏览", form.Button1},       {"确定", form.Button2},       {"the form", nullptr},
    };
    for (const auto& p : places) {
        SCOPED_TRACE(p.what);
        form.Edit1->setText(QStringLiteral("an earlier path"));
        form.Edit2->setText(QStringLiteral("名字"));
        QMimeData data;
        data.setUrls({url});
        data.setText(url.toString());  // what file managers add beside the URL
        const QPoint pos = p.at != nullptr ? p.at->geometry().center() : QPoint(8, 8);
        const DragResult result =
            DragAndDrop(form, pos, data, Qt::MoveAction | Qt::CopyAction | Qt::LinkAction);
        EXPECT_TRUE(result.entered);
        EXPECT_TRUE(result.dropped);
        EXPECT_EQ(result.action, Qt::CopyAction);
        EXPECT_EQ(form.Edit1->text(), QDir::toNativeSeparators(Q(file)));
        EXPECT_EQ(form.Edit2->text(), QStringLiteral("名字"));
    }

    // A source that offers only a move, and a drag without a local file, are not taken; text
    // dropped into a box is the box's own.
    form.Edit1->setText(QStringLiteral("an earlier path"));
    QMimeData file2;
    file2.setUrls({url});
    EXPECT_FALSE(DragAndDrop(form, QPoint(8, 8), file2, Qt::MoveAction).entered);
    QMimeData web;
    web.setUrls({QUrl(QStringLiteral("https://example.org/War3Patch.MPQ"))});
    EXPECT_FALSE(DragAndDrop(form, QPoint(8, 8), web, Qt::CopyAction).entered);
    QMimeData text;
    text.setText(QStringLiteral("拖进来的文字"));
    form.Edit2->clear();
    EXPECT_TRUE(DragAndDrop(form, form.Edit2->geometry().center(), text, Qt::CopyAction).dropped);
    EXPECT_EQ(form.Edit2->text(), QStringLiteral("拖进来的文字"));
    EXPECT_EQ(form.Edit1->text(), QStringLiteral("an earlier path"));
}

// After a box, the focus is back on the control that had it before (the button pressed), so
// that Enter and Space work again at once: after each outcome's box, the error display and the
// browse dialog.
TEST_F(ClickTest, FocusGoesBackWhereItWasAfterEachBox) {
    const std::string notArchive = dir / "not an archive.MPQ";
    WriteFile(notArchive, "not an MPQ archive");
    const struct {
        const char* what;
        std::string path;
        TButton* button;
        Answer answer;
    } cases[] = {
        {"the browse dialog", archive, form.Button1, Cancel()},
        {"the outcome's box", dir / "missing.MPQ", form.Button2, PressOk()},
        {"the success box", archive, form.Button2, PressOk()},
        {"the error display", notArchive, form.Button2, PressOk()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        form.Edit1->setText(Q(c.path));
        form.Edit2->setFocus();
        // Tab to the button, as a user who works with the keyboard does, and press it.
        while (QApplication::focusWidget() != c.button)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        const auto seen =
            DriveModals([&] { QTest::keyClick(c.button, Qt::Key_Space); }, {c.answer});
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(QTest::qWaitFor([&] { return form.isActiveWindow(); }, 2000));
        EXPECT_EQ(QApplication::focusWidget(), c.button);
    }
    // And Enter presses 确定, which has the focus, again.
    form.Edit1->setText(Q(dir / "missing.MPQ"));
    const auto again = DriveModals(
        [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); }, {PressOk()});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text, Q(OutcomeMessage(Outcome::ArchiveNotFound)));
}

// OK on each of the operation's outcomes shows that outcome's message, on real files.
TEST_F(ClickTest, OkShowsEachOutcome) {
    const std::string noEntry = dir / "NoEntry.MPQ";
    ArchiveSpec spec;
    spec.entries.push_back({"Scripts\\main.j", "// nothing to rename here\r\n"});
    ASSERT_TRUE(BuildArchive(noEntry, spec));
    const std::string folder = dir / "War3Patch.MPQ.d";
    ASSERT_TRUE(QDir().mkpath(Q(folder)));

    const struct {
        const char* what;
        std::string path;
        const char* name;
        Outcome outcome;
        const char* nameAfter;  // the GAMENAME value of the archive afterwards
    } cases[] = {
        {"missing path", dir / "missing.MPQ", "新名字", Outcome::ArchiveNotFound, "old name"},
        {"a folder, empty name", folder, "", Outcome::ArchiveNotFound, "old name"},
        {"path with a trailing space", archive + " ", "新名字", Outcome::ArchiveNotFound,
         "old name"},
        {"empty name", archive, "", Outcome::EmptyName, "old name"},
        {"name with a double quote", archive, "a\"b", Outcome::BadName, "old name"},
        {"no definitions entry", noEntry, "新名字", Outcome::BadContents, "old name"},
        {"one space", archive, " ", Outcome::Success, " "},
        {"Chinese name", archive, "当地局域网内的游戏 (%s)", Outcome::Success,
         "当地局域网内的游戏 (%s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        form.Edit1->setText(Q(c.path));
        form.Edit2->setText(QString::fromUtf8(c.name));
        const auto seen = ClickOk(form);
        ASSERT_EQ(seen.size(), 1u);
        ExpectMessageBox(seen[0], Q(OutcomeMessage(c.outcome)));
        EXPECT_EQ(GameNameIn(archive), c.nameAfter);
        EXPECT_EQ(form.Edit1->text(), Q(c.path));
        EXPECT_EQ(form.Edit2->text(), QString::fromUtf8(c.name));
    }
}

}  // namespace
}  // namespace quorvane::test
