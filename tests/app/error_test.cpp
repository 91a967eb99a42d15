// The error display: an exception that leaves a click handler is shown in a critical message
// box, captioned with the title, and the program goes on.

#include <filesystem>
#include <stdexcept>

#include <sys/resource.h>

#include <QEvent>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "application.h"
#include "archives.h"
#include "exception.h"
#include "gui_support.h"
#include "rename.h"

namespace quorvane::test {
namespace {

QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

void ExpectErrorDisplay(const ModalSeen& seen, const QString& text) {
    ExpectBox(seen, text, QMessageBox::Critical);
}

// A file that is not an archive: the operation raises "Error opening archive", the display
// adds the full stop, and the window stays usable with both texts.
TEST(ErrorTest, ExceptionFromTheOperationReachesTheErrorDisplay) {
    TempDir dir;
    const std::string notArchive = dir / "War3Patch.MPQ";
    WriteFile(notArchive, "this is not an MPQ archive\r\n");
    TForm1 form;
    ShowAndActivate(&form);
    TypeText(form.Edit1, Q(notArchive));
    TypeText(form.Edit2, QStringLiteral("新名字"));

    const auto seen =
        DriveModals([&] { QTest::mouseClick(form.Button2, Qt::LeftButton); }, {PressOk()});
    ASSERT_EQ(seen.size(), 1u);
    ExpectErrorDisplay(seen[0], QStringLiteral("Error opening archive."));
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.Edit1->text(), Q(notArchive));
    EXPECT_EQ(form.Edit2->text(), QStringLiteral("新名字"));
    EXPECT_EQ(ReadFile(notArchive), "this is not an MPQ archive\r\n");

    // The same window goes on working: a real archive in the same box is renamed.
    WriteGameArchive(notArchive, "old name");
    const auto again =
        DriveModals([&] { QTest::mouseClick(form.Button2, Qt::LeftButton); }, {PressOk()});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text, Q(OutcomeMessage(Outcome::Success)));
    EXPECT_EQ(GameNameIn(notArchive), "新名字");
}

// A write past the process's file-size limit fails and is shown as an error, instead of the
// signal ending the window with its temporary file left behind; the archive reads as before.
TEST(ErrorTest, WritePastTheFileSizeLimitIsShownAsAnError) {
    TempDir dir;
    const std::string archive = dir / "War3Patch.MPQ";
    WriteGameArchive(archive, "old name");
    const std::string before = ReadFile(archive);
    TForm1 form;
    ShowAndActivate(&form);
    TypeText(form.Edit1, Q(archive));
    TypeText(form.Edit2, QStringLiteral("新名字"));

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = std::filesystem::file_size(archive);  // the archive may not grow
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto seen =
        DriveModals([&] { QTest::mouseClick(form.Button2, Qt::LeftButton); }, {PressOk()});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(seen[0].text.startsWith(QStringLiteral("Disk full"))) << seen[0].text.toStdString();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(ReadFile(archive), before);
}

// The full-stop rule, through the guard that every click handler runs in: a full stop is added
// when the last character's code is greater than the full stop's, unless the text
// ends in "。", "！" or "？".
TEST(ErrorTest, DisplayAddsTheFullStopByTheRule) {
    static const struct {
        const char* message;
        const char* shown;
    } cases[] = {
        {"Error opening archive", "Error opening archive."},
        {"Error opening file: UI\\framedef\\globalstrings.fdf",
         "Error opening file: UI\\framedef\\globalstrings.fdf."},
        {"Ends with a full stop.", "Ends with a full stop."},
        {"Ends with a hyphen-", "Ends with a hyphen-"},  // '-' is below '.'
        {"Ends with a slash/", "Ends with a slash/."},   // '/' is above '.'
        {"Ends with a bracket)", "Ends with a bracket)"},
        {"I/O error 32", "I/O error 32."},
        {"磁盘已满", "磁盘已满."},
        // A text that already ends a sentence in Chinese gets nothing more.
        {"Cannot open file \"C:\\a\". 访问被拒绝。", "Cannot open file \"C:\\a\". 访问被拒绝。"},
        {"出错了！", "出错了！"},
        {"找不到吗？", "找不到吗？"},
        {"半个句号｡", "半个句号｡."},
        {"<b>not markup</b>", "<b>not markup</b>."},
        {"", ""},
    };
    TForm1 form;
    ShowAndActivate(&form);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        QPushButton button(&form);
        const std::string message = c.message;
        QObject::connect(&button, &QPushButton::clicked, [&message] {
            TApplication::Guard([&message] { throw Exception(message); });
        });
        button.show();
        const auto seen =
            DriveModals([&] { QTest::mouseClick(&button, Qt::LeftButton); }, {PressOk()});
        ASSERT_EQ(seen.size(), 1u);
        ExpectErrorDisplay(seen[0], QString::fromUtf8(c.shown));
    }
}

// An exception of another kind shows its what() text by the same rule.
TEST(ErrorTest, OtherExceptionsShowTheirText) {
    TForm1 form;
    ShowAndActivate(&form);
    QPushButton button(&form);
    QObject::connect(&button, &QPushButton::clicked, [] {
        TApplication::Guard([] { throw std::runtime_error("something else went wrong"); });
    });
    button.show();
    const auto seen = DriveModals([&] { QTest::mouseClick(&button, Qt::LeftButton); }, {PressOk()});
    ASSERT_EQ(seen.size(), 1u);
    ExpectErrorDisplay(seen[0], QStringLiteral("something else went wrong."));
}

// An event handler that is not guarded: the application object catches the exception in
// notify() before it reaches the event loop, and the program goes on. (Click handlers do not
// rely on this: an exception unwinding Qt's widget code loses what Qt held, so they are
// guarded; the test uses an event that passes no Qt widget code.)
class ThrowingObject : public QObject {
  public:
    static QEvent::Type Type() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

  protected:
    bool event(QEvent* event) override {
        if (event->type() == Type()) throw Exception("Unguarded handler failed");
        return QObject::event(event);
    }
};

TEST(ErrorTest, ApplicationCatchesWhatAHandlerLetsOut) {
    TForm1 form;
    ShowAndActivate(&form);
    ThrowingObject receiver;
    const auto seen = DriveModals(
        [&] {
            QCoreApplication::postEvent(&receiver, new QEvent(ThrowingObject::Type()));
            QTest::qWait(50);
        },
        {PressOk()});
    ASSERT_EQ(seen.size(), 1u);
    ExpectErrorDisplay(seen[0], QStringLiteral("Unguarded handler failed."));
    EXPECT_TRUE(form.isVisible());
    // Still answering: the next click works.
    const auto next =
        DriveModals([&] { QTest::mouseClick(form.Button2, Qt::LeftButton); }, {PressOk()});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].text, Q(OutcomeMessage(Outcome::ArchiveNotFound)));
}

}  // namespace
}  // namespace quorvane::test
