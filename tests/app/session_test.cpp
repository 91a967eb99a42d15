// The end of the session while the window runs: SIGTERM, SIGHUP or another signal that asks the
// work to stop, or the session manager's request, removes the live temporary files at once, asks
// the work to stop at its next safe point, shows no box, and ends the message loop.

#include <csignal>
#include <filesystem>
#include <functional>

#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "application.h"
#include "interrupt.h"
#include "messageboxes.h"
#include "rename.h"
#include "tempfile.h"

namespace quorvane::test {
namespace {

enum class Work {
    StopsAtASafePoint,  // looks at the request and raises EInterrupted
    RunsToItsEnd,       // never looks, and shows its outcome at the end
    Idle,               // no work: the window waits for input
    MessageWaits,       // a message box waits for OK
};

struct Case {
    const char* what;
    Work work;
    std::function<void()> endSession;
    int signal;  // the signal that ends the session, 0 for the session manager
};

TForm1* MainForm() {
    TApplication* application = TApplication::Current();
    static TForm1* form = application->CreateForm<TForm1>();
    return form;
}

TEST(SessionEnd, EndsTheWorkAndTheProgramWithoutABox) {
    const auto raiseSignal = [](int signal) { return [signal] { std::raise(signal); }; };
    const auto sessionManager = [] { TApplication::Current()->EndSession(SIGTERM); };
    const Case cases[] = {
        {"SIGTERM, work stops", Work::StopsAtASafePoint, raiseSignal(SIGTERM), SIGTERM},
        {"SIGHUP, work stops", Work::StopsAtASafePoint, raiseSignal(SIGHUP), SIGHUP},
        {"SIGINT, work stops", Work::StopsAtASafePoint, raiseSignal(SIGINT), SIGINT},
        {"SIGQUIT, work stops", Work::StopsAtASafePoint, raiseSignal(SIGQUIT), SIGQUIT},
        {"SIGUSR1, work stops", Work::StopsAtASafePoint, raiseSignal(SIGUSR1), SIGUSR1},
        {"SIGUSR2, work stops", Work::StopsAtASafePoint, raiseSignal(SIGUSR2), SIGUSR2},
        {"SIGALRM, work stops", Work::StopsAtASafePoint, raiseSignal(SIGALRM), SIGALRM},
        {"session manager, work stops", Work::StopsAtASafePoint, sessionManager, 0},
        {"SIGTERM, work runs on", Work::RunsToItsEnd, raiseSignal(SIGTERM), SIGTERM},
        {"session manager, work runs on", Work::RunsToItsEnd, sessionManager, 0},
        {"SIGTERM while idle", Work::Idle, raiseSignal(SIGTERM), SIGTERM},
        {"SIGHUP while a message waits", Work::MessageWaits, raiseSignal(SIGHUP), SIGHUP},
    };
    TApplication* application = TApplication::Current();
    ASSERT_NE(application, nullptr);
    TForm1* form = MainForm();
    ASSERT_EQ(application->MainForm(), form);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string tempPath;
        bool removedAtOnce = false;
        bool reachedTheEnd = false;
        QStringList boxes;  // the message boxes that opened

        const auto work = [&] {
            TMessageBoxReporter reporter(application->Title(), std::chrono::milliseconds(0));
            TemporaryFile temp;
            tempPath = temp.path();
            for (int step = 0; step < 100; ++step) {
                reporter.ShowProgress(step, 100);  // runs events: the signal's notice arrives
                if (step == 5) {
                    c.endSession();
                    removedAtOnce = !std::filesystem::exists(tempPath);
                }
                if (c.work == Work::StopsAtASafePoint) ThrowIfInterrupted();
            }
            reachedTheEnd = true;
            reporter.ShowMessage(Outcome::Success, OutcomeMessage(Outcome::Success));
        };
        if (c.work == Work::Idle) {
            QTimer::singleShot(50, form, c.endSession);
        } else if (c.work == Work::MessageWaits) {
            QTimer::singleShot(0, form, [&] {
                TApplication::Guard([&] {
                    QTimer::singleShot(200, form, c.endSession);
                    ShowMessageBox(QString::fromUtf8(OutcomeMessage(Outcome::Success)),
                                   {application->Title()});
                    reachedTheEnd = true;
                });
            });
        } else {
            QTimer::singleShot(0, form, [&] { TApplication::Guard(work); });
        }

        // Notes the boxes that open; none is closed here, that is the session end's part.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box != nullptr && (boxes.isEmpty() || boxes.back() != box->text()))
                boxes.append(box->text());
        });
        poll.start(5);
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] {
            ADD_FAILURE() << "the message loop did not end";
            if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
            QCoreApplication::exit(1);
        });
        watchdog.start(10000);

        EXPECT_EQ(application->Run(), 0);
        poll.stop();
        watchdog.stop();
        EXPECT_EQ(application->SessionEndSignal(), c.signal);
        if (c.work == Work::MessageWaits) {
            EXPECT_EQ(boxes.size(), 1) << "the waiting box was shown";
            EXPECT_TRUE(reachedTheEnd) << "the session end closed the box";
        } else {
            EXPECT_TRUE(boxes.isEmpty()) << boxes.join(u'|').toStdString();
        }
        if (c.work == Work::StopsAtASafePoint || c.work == Work::RunsToItsEnd) {
            EXPECT_TRUE(removedAtOnce) << tempPath;
            EXPECT_FALSE(std::filesystem::exists(tempPath));
            EXPECT_EQ(reachedTheEnd, c.work == Work::RunsToItsEnd);
        }
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        // The run is over: no session end or request is left for the next one.
        EXPECT_FALSE(TApplication::SessionEnding());
        EXPECT_EQ(InterruptReason(), 0);
    }
}

}  // namespace
}  // namespace quorvane::test
