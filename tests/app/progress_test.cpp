// Long work on slow storage, where every file call waits: the rename runs off the window's
// thread, so the window goes on processing its messages and shows its progress window in time;
// nothing dismisses that window, no window takes input meanwhile, and a second click starts no
// second rename. Afterwards the focus is back on 确定.

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "archives.h"
#include "designed_form.h"
#include "form.h"
#include "gui_support.h"
#include "recorder.h"
#include "rename.h"
#include "slowfile.h"

namespace quorvane::test {
namespace {

using std::chrono::milliseconds;

// The progress window shows after half a second.
constexpr qint64 kProgressDelay = 500;
// How long the renames on slow storage last at least: each file call waits its share of it,
// enough for the rename to outlast the progress window's delay well over twice, while the tests
// stay short.
constexpr milliseconds kSlowRename{1250};
// Bounds that a loaded machine keeps, beyond what the window promises (a message at least every
// 100 ms, the progress window after about half a second): the window's thread has nothing to do
// but show, so its gaps are the scheduler's (about 12 ms here, also on two busy cores under
// AddressSanitizer), where a window frozen by its work answers nothing for a second or more.
constexpr qint64 kLongestGapBound = 250;
constexpr qint64 kProgressShownBound = 1000;

QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

// What the window's thread did from the click until the outcome's box showed: the ticks of a
// 10 ms timer that it processed, and when the progress window and the box first showed, in ms
// from the click. `atTick` runs at each tick while the work runs.
struct Timeline {
    std::vector<qint64> ticks;
    qint64 progressAt = -1;
    qint64 boxAt = -1;
    // The longest time without a tick, from the click to the box.
    qint64 LongestGap() const {
        qint64 longest = 0;
        qint64 last = 0;
        for (qint64 tick : ticks) {
            longest = std::max(longest, tick - last);
            last = tick;
        }
        return std::max(longest, boxAt - last);
    }
};

Timeline ClickOkAndWatch(TForm1& form, const std::function<void(qint64 ms)>& atTick = {}) {
    Timeline timeline;
    QElapsedTimer clock;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (timeline.boxAt >= 0) return;
        const qint64 now = clock.elapsed();
        timeline.ticks.push_back(now);
        if (timeline.progressAt < 0 && ProgressWindow() != nullptr) timeline.progressAt = now;
        if (qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr) {
            timeline.boxAt = now;
            return;
        }
        if (atTick) atTick(now);
    });
    const auto seen = DriveModals(
        [&] {
            clock.start();
            tick.start();
            QTest::mouseClick(form.Button2, Qt::LeftButton);
        },
        {PressOk()});
    tick.stop();
    EXPECT_EQ(seen.size(), 1u);
    if (!seen.empty()) {
        EXPECT_EQ(seen[0].text, Q(OutcomeMessage(Outcome::Success)));
    }
    return timeline;
}

// The archives whose renames spend their time in different places: in place, through
// StormLib's copy (two language copies of the entry), and with a signature to make again over
// every byte.
std::vector<std::pair<const char*, ArchiveSpec>> SlowKinds() {
    std::vector<std::pair<const char*, ArchiveSpec>> kinds;
    ArchiveSpec plain;
    plain.entries.push_back({DefinitionsEntryName, DefinitionsText("old name")});
    for (const Entry& other : OtherEntries()) plain.entries.push_back(other);
    kinds.emplace_back("in place", plain);

    ArchiveSpec twoLocales = plain;
    Entry chinese{DefinitionsEntryName, DefinitionsText("old name")};
    chinese.locale = 0x804;
    twoLocales.entries.push_back(chinese);
    kinds.emplace_back("two language copies", twoLocales);

    ArchiveSpec signedArchive = plain;
    signedArchive.weakSignature = true;
    kinds.emplace_back("weak-signed", signedArchive);
    return kinds;
}

// The wait per file call that makes the rename of an archive of `spec` to `name` last at least
// `total`: the rename's calls counted once, on an archive of its own.
milliseconds CallDelayFor(const ArchiveSpec& spec, const std::string& name, milliseconds total) {
    TempDir scratch;
    const std::string archive = scratch / "War3Patch.MPQ";
    EXPECT_TRUE(BuildArchive(archive, spec));
    int calls = 0;
    {
        FileCallsWhileAlive counted;
        Recorder recorder;
        ApplyGameName(archive, name, recorder);
        EXPECT_EQ(recorder.outcomes, std::vector<Outcome>{Outcome::Success});
        calls = counted.Count();
    }
    EXPECT_GT(calls, 0);
    return milliseconds(total.count() / std::max(calls, 1) + 1);
}

class SlowStorage : public testing::Test {
  protected:
    void SetUp() override { ShowAndActivate(&form); }
    TempDir dir;
    TForm1 form;
};

TEST_F(SlowStorage, TheWindowAnswersAndShowsItsProgressInTime) {
    for (const auto& [what, spec] : SlowKinds()) {
        SCOPED_TRACE(what);
        const std::string archive = dir / (std::string(what) + ".MPQ");
        ASSERT_TRUE(BuildArchive(archive, spec));
        form.Edit1->setText(Q(archive));
        form.Edit2->setText(QStringLiteral("慢盘上的游戏"));
        form.Button2->setFocus();

        Timeline timeline;
        {
            SlowFilesWhileAlive slow(CallDelayFor(spec, "慢盘上的游戏", kSlowRename));
            timeline = ClickOkAndWatch(form);
        }
        EXPECT_EQ(GameNameIn(archive), "慢盘上的游戏");
        // Long work, or the test would prove nothing.
        ASSERT_GT(timeline.boxAt, 2 * kProgressDelay);
        EXPECT_LE(timeline.LongestGap(), kLongestGapBound);
        EXPECT_GE(timeline.progressAt, kProgressDelay - 10);
        EXPECT_LE(timeline.progressAt, kProgressShownBound);
        std::cout << what << ": rename " << timeline.boxAt << " ms, longest gap "
                  << timeline.LongestGap() << " ms, progress window after " << timeline.progressAt
                  << " ms\n";

        // The progress window is gone, and 确定 has the focus again: Enter would press it.
        EXPECT_EQ(ProgressWindow(), nullptr);
        EXPECT_TRUE(QTest::qWaitFor([&] { return form.isActiveWindow(); }, 2000));
        EXPECT_EQ(QApplication::focusWidget(), form.Button2);
    }
}

TEST_F(SlowStorage, NothingDismissesTheProgressWindowNorStartsASecondRename) {
    // Signed: the longest of the renames, which reports its progress all along.
    const std::string archive = dir / "War3Patch.MPQ";
    ASSERT_TRUE(BuildArchive(archive, SlowKinds().back().second));
    form.Edit1->setText(Q(archive));
    form.Edit2->setText(QStringLiteral("第一个名字"));

    // What a user does meanwhile; each must leave the progress window up (once it shows) and
    // change nothing.
    const struct {
        const char* what;
        std::function<void(QWidget* progress)> act;
    } before[] =
        {
            {"click on 确定", [&](QWidget*) { QTest::mouseClick(form.Button2, Qt::LeftButton); }},
            {"Space on 确定", [&](QWidget*) { QTest::keyClick(form.Button2, Qt::Key_Space); }},
            {"a name typed", [&](QWidget*) { TypeText(form.Edit2, QStringLiteral("second")); }},
        },
      during[] = {
          {"Escape", [](QWidget* p) { QTest::keyClick(p, Qt::Key_Escape); }},
          {"Alt+F4", [](QWidget* p) { QTest::keyClick(p, Qt::Key_F4, Qt::AltModifier); }},
          {"Enter", [](QWidget* p) { QTest::keyClick(p, Qt::Key_Return); }},
          {"the window manager's close", [](QWidget* p) { p->windowHandle()->close(); }},
          {"close()", [](QWidget* p) { p->close(); }},
          {"click on 确定", [&](QWidget*) { QTest::mouseClick(form.Button2, Qt::LeftButton); }},
          {"Space on 确定", [&](QWidget*) { QTest::keyClick(form.Button2, Qt::Key_Space); }},
          {"a name typed", [&](QWidget*) { TypeText(form.Edit2, QStringLiteral("third")); }},
          {"the main window's close", [&](QWidget*) { form.windowHandle()->close(); }},
      };
    std::size_t nextBefore = 0;
    std::size_t nextDuring = 0;
    std::vector<std::string> dismissedBy;
    QWidget* shown = nullptr;
    QString progressText;
    Qt::WindowFlags progressFlags;
    Qt::WindowModality progressModality = Qt::NonModal;
    int progressButtons = -1;

    Timeline timeline;
    {
        SlowFilesWhileAlive slow(
            CallDelayFor(SlowKinds().back().second, "第一个名字", kSlowRename));
        timeline = ClickOkAndWatch(form, [&](qint64 ms) {
            // Soon after the click (before the progress window shows, where the window answers
            // at once): the main window's input goes nowhere.
            if (ms >= 100 && nextBefore < std::size(before)) {
                before[nextBefore++].act(nullptr);
                return;
            }
            QWidget* progress = ProgressWindow();
            if (progress == nullptr) {
                if (shown != nullptr) {
                    dismissedBy.push_back(during[nextDuring - 1].what);
                    shown = nullptr;
                }
                return;
            }
            if (shown == nullptr) {
                shown = progress;
                progressText = progress->findChild<QLabel*>()->text();
                progressFlags = progress->windowFlags();
                progressModality = progress->windowModality();
                progressButtons = static_cast<int>(progress->findChildren<QPushButton*>().size());
            }
            if (nextDuring < std::size(during)) during[nextDuring++].act(progress);
        });
    }
    ASSERT_EQ(nextBefore, std::size(before)) << "the rename ended before the test's input";
    ASSERT_EQ(nextDuring, std::size(during)) << "the rename ended before the test's input";
    EXPECT_TRUE(dismissedBy.empty()) << "dismissed by " << dismissedBy.front();

    // The progress window as shown: the text, modal, no button, no close button.
    EXPECT_EQ(progressText, QString::fromUtf8(designed::kProgressText));
    EXPECT_EQ(progressModality, Qt::ApplicationModal);
    EXPECT_EQ(progressButtons, 0);
    EXPECT_TRUE(progressFlags & Qt::CustomizeWindowHint);
    EXPECT_FALSE(progressFlags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(progressFlags & Qt::WindowSystemMenuHint);

    // One rename, of the name the box held at the click; the boxes kept their texts.
    EXPECT_EQ(GameNameIn(archive), "第一个名字");
    EXPECT_EQ(form.Edit2->text(), QStringLiteral("第一个名字"));
    EXPECT_TRUE(form.isVisible());
}

}  // namespace
}  // namespace quorvane::test
