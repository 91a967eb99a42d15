// The Win32 window's progress window for long work, and the end of the session while the window
// runs: the system's WM_QUERYENDSESSION and WM_ENDSESSION, sent as the system sends them, from
// another thread, reach the window while the work runs.

#include <windows.h>

#include <commctrl.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "application.h"
#include "designed_form.h"
#include "interrupt.h"
#include "messageboxes.h"
#include "rename.h"
#include "session.h"
#include "tempfile.h"
#include "win_support.h"

namespace quorvane::test {
namespace {

using win::TApplication;
using win::TForm1;
using win::TMessageBoxReporter;

TEST(WinProgress, ShownForLongWorkModalWithoutCloseAndClosedBeforeTheMessage) {
    TForm1 form;
    form.Show();

    const std::string title = TApplication::CurrentTitle();
    TMessageBoxReporter patient(form.Handle(), title, std::chrono::minutes(1));
    patient.ShowProgress(10, 100);
    EXPECT_EQ(patient.ProgressWindow(), nullptr) << "short work shows no window";

    TMessageBoxReporter reporter(form.Handle(), title, std::chrono::milliseconds(0));
    reporter.ShowProgress(250, 1000);
    ASSERT_NE(reporter.ProgressWindow(), nullptr);
    const HWND window = reporter.ProgressWindow()->Handle();
    const HWND bar = reporter.ProgressWindow()->Bar();
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_EQ(GetWindow(window, GW_OWNER), form.Handle());
    EXPECT_FALSE(IsWindowEnabled(form.Handle())) << "modal";
    EXPECT_EQ(WindowText(window), designed::kTitle);
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
    EXPECT_FALSE(style & WS_SYSMENU) << "no close button";
    bool textShown = false;
    for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        if (WindowText(child) == designed::kProgressText) textShown = true;
    }
    EXPECT_TRUE(textShown);
    EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), 1000);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 250);

    // The user's input waits while the work runs: Enter on the focused OK button presses
    // nothing now.
    SetFocus(form.Button2->Handle());
    PostMessageW(form.Button2->Handle(), WM_KEYDOWN, VK_RETURN, 1);
    reporter.ShowProgress(1000, 1000);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 1000);
    MSG waiting;
    EXPECT_TRUE(PeekMessageW(&waiting, form.Button2->Handle(), WM_KEYDOWN, WM_KEYDOWN, PM_REMOVE))
        << "the key was taken";

    // The window is gone, and the form takes input again, before the message shows.
    bool goneBefore = false;
    const auto seen = DriveModals(
        [&] { reporter.ShowMessage(Outcome::Success, OutcomeMessage(Outcome::Success)); },
        {[&](HWND box) {
            goneBefore = !IsWindow(window);
            PressOk()(box);
        }});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(goneBefore);
    EXPECT_EQ(seen[0].text, OutcomeMessage(Outcome::Success));
    EXPECT_EQ(reporter.ProgressWindow(), nullptr);
    EXPECT_TRUE(IsWindowEnabled(form.Handle()));
}

enum class Work {
    StopsAtASafePoint,  // looks at the request and raises EInterrupted
    RunsToItsEnd,       // never looks, and shows its outcome at the end
};

// What the system sends at a session's end to the program's top-level windows (by default to
// every one), from its own thread; each send waits until the window has handled it.
void SendSessionEnd(bool ending, std::vector<HWND> windows = {}) {
    if (windows.empty()) {
        windows = {TApplication::Current()->Handle(),
                   TApplication::Current()->MainForm()->Handle()};
    }
    for (HWND window : windows)
        SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000,
                            nullptr);
    for (HWND window : windows)
        SendMessageTimeoutW(window, WM_ENDSESSION, ending, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000,
                            nullptr);
}

TForm1* MainForm() {
    static TForm1* form = TApplication::Current()->CreateForm<TForm1>();
    return form;
}

void CALLBACK EndLoopOnTimer(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    ADD_FAILURE() << "the message loop did not end";
    PostQuitMessage(1);
}

std::function<void()> pendingStart;

void CALLBACK StartOnTimer(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    if (pendingStart) pendingStart();
}

// Runs the main loop, which runs `start` first, with a watchdog.
int RunWith(std::function<void()> start) {
    pendingStart = std::move(start);
    const UINT_PTR starter = SetTimer(nullptr, 0, 10, StartOnTimer);
    const UINT_PTR watchdog = SetTimer(nullptr, 0, 20000, EndLoopOnTimer);
    const int code = TApplication::Current()->Run();
    KillTimer(nullptr, starter);
    KillTimer(nullptr, watchdog);
    pendingStart = nullptr;
    return code;
}

TEST(WinSessionEnd, EndsTheWorkAndTheProgramWithoutABox) {
    ASSERT_EQ(TApplication::Current()->MainForm(), MainForm());
    const struct {
        const char* what;
        Work work;
        bool ending;  // false: the session end is called off
    } cases[] = {
        {"work stops at its safe point", Work::StopsAtASafePoint, true},
        {"work runs to its end", Work::RunsToItsEnd, true},
        {"called off, the work goes on", Work::StopsAtASafePoint, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string tempPath;
        bool removed = false;
        bool reachedTheEnd = false;
        std::vector<Answer> answers;
        if (!c.ending) answers.push_back(PressOk());  // the success message shows
        const auto seen = DriveModals(
            [&] {
                const int code = RunWith([&] {
                    TApplication::Guard([&] {
                        TMessageBoxReporter reporter(MainForm()->Handle(),
                                                     TApplication::CurrentTitle(),
                                                     std::chrono::milliseconds(0));
                        TemporaryFile temp;
                        tempPath = temp.path();
                        std::atomic<bool> sent{false};
                        std::thread system([&] {
                            SendSessionEnd(c.ending);
                            sent = true;
                        });
                        // The work: its progress lets the system's messages in.
                        for (int step = 0; !sent && step < 5000; ++step) {
                            reporter.ShowProgress(static_cast<std::uint64_t>(step % 100), 100);
                            Sleep(1);
                        }
                        system.join();
                        removed = !std::filesystem::exists(tempPath);
                        if (c.work == Work::StopsAtASafePoint) ThrowIfInterrupted();
                        reachedTheEnd = true;
                        reporter.ShowMessage(Outcome::Success, OutcomeMessage(Outcome::Success));
                    });
                    if (!c.ending) PostQuitMessage(0);  // the user closes the window afterwards
                });
                EXPECT_EQ(code, 0);
            },
            std::move(answers));
        EXPECT_EQ(removed, c.ending) << tempPath;
        EXPECT_FALSE(std::filesystem::exists(tempPath));
        EXPECT_EQ(reachedTheEnd, c.work == Work::RunsToItsEnd || !c.ending);
        EXPECT_EQ(seen.size(), c.ending ? 0u : 1u);
        EXPECT_TRUE(IsWindowEnabled(MainForm()->Handle()));
        // The run is over: no session end or request is left for the next one.
        EXPECT_FALSE(win::session::Ending());
        EXPECT_EQ(InterruptReason(), 0);
    }
}

// While the window waits for input, or a message box waits for OK, the end of the session
// ends the program.
TEST(WinSessionEnd, EndsTheProgramWhileItWaits) {
    ASSERT_EQ(TApplication::Current()->MainForm(), MainForm());
    for (const bool messageWaits : {false, true}) {
        SCOPED_TRACE(messageWaits ? "a message waits" : "idle");
        std::thread system;
        std::atomic<bool> sent{false};
        bool boxReturned = false;
        std::vector<Answer> answers;
        if (messageWaits) {
            // The box is met and left open: the session's end closes it.
            answers.push_back([](HWND) {});
        }
        const auto seen = DriveModals(
            [&] {
                const int code = RunWith([&] {
                    // To one window only: the loop ends with the first end it meets.
                    const HWND window =
                        messageWaits ? TApplication::Current()->Handle() : MainForm()->Handle();
                    system = std::thread([&sent, window] {
                        Sleep(300);
                        SendSessionEnd(true, {window});
                        sent = true;
                    });
                    if (messageWaits) {
                        TApplication::Guard([&] {
                            win::ShowMessageBox(MainForm()->Handle(),
                                                OutcomeMessage(Outcome::Success),
                                                {TApplication::CurrentTitle()});
                            boxReturned = true;
                        });
                    }
                });
                EXPECT_EQ(code, 0);
                // The system's last sends still arrive after the loop's end.
                while (!sent) Pump(std::chrono::milliseconds(5));
                system.join();
            },
            std::move(answers));
        EXPECT_EQ(seen.size(), messageWaits ? 1u : 0u);
        EXPECT_EQ(boxReturned, messageWaits);
        EXPECT_FALSE(win::session::Ending());
    }
}

}  // namespace
}  // namespace quorvane::test
