// The two click handlers on real files: browse fills or empties the path box, OK runs the
// rename operation on the two boxes and shows each outcome's message.

#include <QDir>
#include <QTest>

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
    EXPECT_EQ(seen[0].nameFilters, QStringList({"War3Patch.MPQ"}));
    EXPECT_EQ(seen[0].acceptMode, QFileDialog::AcceptOpen);
    EXPECT_EQ(seen[0].fileMode, QFileDialog::AnyFile);  // no demand that the file exist
    EXPECT_EQ(seen[0].options, QFileDialog::Options());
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
