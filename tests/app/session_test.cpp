// The end of the session while the window runs: SIGTERM, SIGHUP or another signal that asks the
// work to stop, or the session manager's request, removes the live temporary files at once, asks
// the work to stop at its next safe point, shows no box, and ends the message loop; and the
// window ends within a second wherever its work is, also in a file call that does not return.

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "application.h"
#include "archives.h"
#include "game_archive.h"
#include "interrupt.h"
#include "messageboxes.h"
#include "rename.h"
#include "tempfile.h"
#include "work.h"

extern char** environ;

namespace quorvane::test {
namespace {

using std::chrono::milliseconds;

enum class Work {
    StopsAtASafePoint,  // looks at the request and raises EInterrupted
    RunsToItsEnd,       // never looks, ends soon after, and reports its outcome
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

// True once `path` is gone, waiting up to a second for a removal that another thread makes.
bool GoneSoon(const std::string& path) {
    for (int i = 0; i < 100 && std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    return !std::filesystem::exists(path);
}

TEST(SessionEnd, EndsTheWorkAndTheProgramWithoutABox) {
    // As a session sends it: to the process, whose window's thread takes it.
    const auto sendSignal = [](int signal) { return [signal] { ::kill(::getpid(), signal); }; };
    const auto sessionManager = [] { TApplication::Current()->EndSession(SIGTERM); };
    const Case cases[] = {
        {"SIGTERM, work stops", Work::StopsAtASafePoint, sendSignal(SIGTERM), SIGTERM},
        {"SIGHUP, work stops", Work::StopsAtASafePoint, sendSignal(SIGHUP), SIGHUP},
        {"SIGINT, work stops", Work::StopsAtASafePoint, sendSignal(SIGINT), SIGINT},
        {"SIGQUIT, work stops", Work::StopsAtASafePoint, sendSignal(SIGQUIT), SIGQUIT},
        {"SIGUSR1, work stops", Work::StopsAtASafePoint, sendSignal(SIGUSR1), SIGUSR1},
        {"SIGUSR2, work stops", Work::StopsAtASafePoint, sendSignal(SIGUSR2), SIGUSR2},
        {"SIGALRM, work stops", Work::StopsAtASafePoint, sendSignal(SIGALRM), SIGALRM},
        {"session manager, work stops", Work::StopsAtASafePoint, sessionManager, 0},
        {"SIGTERM, work runs on", Work::RunsToItsEnd, sendSignal(SIGTERM), SIGTERM},
        {"session manager, work runs on", Work::RunsToItsEnd, sessionManager, 0},
        {"SIGTERM while idle", Work::Idle, sendSignal(SIGTERM), SIGTERM},
        {"SIGHUP while a message waits", Work::MessageWaits, sendSignal(SIGHUP), SIGHUP},
    };
    TApplication* application = TApplication::Current();
    ASSERT_NE(application, nullptr);
    TForm1* form = MainForm();
    ASSERT_EQ(application->MainForm(), form);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string tempPath;
        std::atomic<bool> started{false};
        bool removedAtOnce = false;
        bool reachedTheEnd = false;
        QStringList boxes;  // the message boxes that opened

        // On the work's thread.
        const auto work = [&](Reporter& reporter) {
            TemporaryFile temp;
            tempPath = temp.path();
            started = true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            if (c.work == Work::StopsAtASafePoint) {
                while (std::chrono::steady_clock::now() < deadline) {
                    reporter.ShowProgress(1, 2);
                    if (InterruptReason() != 0) removedAtOnce = GoneSoon(tempPath);
                    ThrowIfInterrupted();
                    std::this_thread::sleep_for(milliseconds(2));
                }
            } else {
                // Never looks: ends a little after the session's end, well within the grace.
                while (InterruptReason() == 0 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(milliseconds(2));
                std::this_thread::sleep_for(StopGrace / 4);
                removedAtOnce = GoneSoon(tempPath);
            }
            reachedTheEnd = true;
            reporter.ShowMessage(Outcome::Success, OutcomeMessage(Outcome::Success));
        };
        QTimer whenStarted;
        QObject::connect(&whenStarted, &QTimer::timeout, [&] {
            if (!started) return;
            whenStarted.stop();
            c.endSession();
        });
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
            QTimer::singleShot(0, form, [&] {
                TApplication::Guard([&] { RunWork(form, application->Title(), work); });
            });
            whenStarted.start(5);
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
        EXPECT_FALSE(WorkRunning());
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

// The window program over slow storage (app_slow_window), started with an archive and a name,
// clicked, and ended by a signal a while later: it must be gone within a second of the signal
// (a bound with room to spare: it waits StopGrace for its work at most), dead of it, with its
// temporary files removed and the archive as it was or renamed.
TEST(SessionEnd, EndsTheWindowWithinASecondWhereverTheWorkIs) {
    const struct {
        const char* what;
        int signal;
        int callDelayMs;  // every file call of the rename waits this long
        int afterMs;      // the signal this long after the click
    } cases[] = {
        {"SIGTERM as the progress window shows", SIGTERM, 20, 600},
        {"SIGHUP while the rename runs", SIGHUP, 20, 1200},
        {"SIGTERM in a file call that takes 5 s", SIGTERM, 5000, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TempDir temp;
        TempDir runtime;  // Qt's, which it would otherwise make in the temporary folder
        std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
        const std::string archive = dir / "War3Patch.MPQ";
        WriteGameArchive(archive, "old name");
        const std::vector<std::string> names = {DefinitionsEntryName};
        const Contents before = ReadAllEntries(archive, names);

        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // This process's environment, with the platform and a temporary folder of its own.
        std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "TMPDIR=" + temp.path(),
                                        "XDG_RUNTIME_DIR=" + runtime.path()};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('=') + 1);
            if (key != "QT_QPA_PLATFORM=" && key != "TMPDIR=" && key != "XDG_RUNTIME_DIR=")
                env.push_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = QUORVANE_SLOW_WINDOW;
        std::string name = "新名字";
        std::string delay = std::to_string(c.callDelayMs);
        std::string path = archive;
        char* argv[] = {program.data(), path.data(), name.data(), delay.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);

        // "clicked" once the window has clicked 确定.
        std::string said;
        char byte = 0;
        while (said.find("clicked\n") == std::string::npos && ::read(out[0], &byte, 1) == 1)
            said += byte;
        ::close(out[0]);
        ASSERT_NE(said.find("clicked\n"), std::string::npos) << said;
        std::this_thread::sleep_for(milliseconds(c.afterMs));

        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid, c.signal), 0);
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() - sent < std::chrono::seconds(20))
            std::this_thread::sleep_for(milliseconds(2));
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the window did not end";
        }
        const auto took =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - sent);
        std::cout << c.what << ": ended " << took.count() << " ms after the signal\n";
        EXPECT_LE(took, milliseconds(1000));
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), c.signal);

        for (const auto& left : std::filesystem::directory_iterator(temp.path()))
            ADD_FAILURE() << "a temporary file is left: " << left.path();
        // Renamed, or as it was.
        const std::string nameAfter = GameNameIn(archive);
        EXPECT_TRUE(nameAfter == "新名字" || nameAfter == "old name") << nameAfter;
        if (nameAfter == "old name") {
            EXPECT_TRUE(SameEntries(before, ReadAllEntries(archive, names)));
        }
    }
}

}  // namespace
}  // namespace quorvane::test
