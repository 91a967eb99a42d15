// The Win32 window's progress window for long work, and the end of the session while the window
// runs: the system's WM_QUERYENDSESSION and WM_ENDSESSION, sent as the system sends them, from
// another thread, reach the window while the work runs.

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "application.h"
#include "archives.h"
#include "backgroundwork.h"
#include "designed_form.h"
#include "interrupt.h"
#include "messageboxes.h"
#include "rename.h"
#include "session.h"
#include "slowfile.h"
#include "tempfile.h"
#include "win_support.h"

namespace quorvane::test {
namespace {

using win::TApplication;
using win::TForm1;
using win::TMessageBoxReporter;

// Each call on a file takes this long in the slow-storage tests.
constexpr int kSlowCallMilliseconds = 60;

// The program's main form, made once for the tests that need one.
TForm1* MainForm() {
    static TForm1* form = TApplication::Current()->CreateForm<TForm1>();
    return form;
}

// Posts a key press to `window`, Alt held down when `alt` is set, as the keyboard would.
void PostKey(HWND window, WPARAM key, bool alt = false) {
    const UINT scan = MapVirtualKeyW(static_cast<UINT>(key), MAPVK_VK_TO_VSC);
    const LPARAM context = alt ? (1L << 29) : 0;
    PostMessageW(window, alt ? WM_SYSKEYDOWN : WM_KEYDOWN, key, 1 | (scan << 16) | context);
    PostMessageW(window, alt ? WM_SYSKEYUP : WM_KEYUP, key,
                 1 | (scan << 16) | context | (1u << 30) | (1u << 31));
}

// A click on the middle of `window`, as the mouse would give it.
void PostClick(HWND window) {
    RECT client;
    GetClientRect(window, &client);
    const LPARAM at = MAKELPARAM(client.right / 2, client.bottom / 2);
    PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(window, WM_LBUTTONUP, 0, at);
}

// Every way a user may try to close a window or press OK again while the work runs: none may
// do anything until the work's outcome shows.
void TryToInterrupt(const TForm1& form, HWND progress) {
    for (HWND window : {progress, form.Handle()}) {
        if (window == nullptr) continue;
        PostMessageW(window, WM_CLOSE, 0, 0);              // a close request
        PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);  // the close button, the manager's
        PostKey(window, VK_F4, true);                      // Alt+F4
        PostKey(window, VK_ESCAPE);                        // Escape
    }
    PostMessageW(TApplication::Current()->Handle(), WM_CLOSE, 0, 0);  // the taskbar's close
    PostClick(form.Button2->Handle());                                // a second click on OK
    PostKey(form.Button2->Handle(), VK_SPACE);
    PostKey(form.Button2->Handle(), VK_RETURN);
}

// The progress window of work that runs off the window's thread: it shows once the work lasts,
// modal, without a close button, with the work's progress; nothing closes it; it is gone, and
// the form takes input again, before the work's message shows.
TEST(WinProgress, ShownForLongWorkModalWithoutCloseAndClosedBeforeTheMessage) {
    TForm1 form;
    form.Show();
    const std::string title = TApplication::CurrentTitle();
    win::TMessageBoxReporter reporter(form.Handle(), title);

    std::atomic<bool> release{false};
    HWND window = nullptr;
    int looks = 0;
    bool goneBefore = false;
    {
        EveryTick look(
            [&] {
                const HWND shown = ProgressWindowOf(form.Handle());
                if (shown == nullptr || release) return;
                if (looks++ == 0) {
                    window = shown;
                    EXPECT_FALSE(IsWindowEnabled(form.Handle())) << "modal";
                    EXPECT_EQ(WindowText(window), designed::kTitle);
                    const LONG style = GetWindowLongW(window, GWL_STYLE);
                    EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
                    EXPECT_FALSE(style & WS_SYSMENU) << "no close button";
                    bool textShown = false;
                    HWND bar = nullptr;
                    for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
                         child = GetWindow(child, GW_HWNDNEXT)) {
                        if (WindowText(child) == designed::kProgressText) textShown = true;
                        if (ClassName(child) == "msctls_progress32") bar = child;
                    }
                    EXPECT_TRUE(textShown);
                    ASSERT_NE(bar, nullptr);
                    EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), 1000);
                    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 250);
                    TryToInterrupt(form, window);
                } else if (looks > 10) {
                    // The requests have all been handled, and the window is still there.
                    EXPECT_EQ(shown, window);
                    release = true;
                }
            },
            std::chrono::milliseconds(10));
        const auto seen = DriveModals(
            [&] {
                win::RunInBackground(
                    form.Handle(), title, reporter,
                    [&](Reporter& work) {
                        work.ShowProgress(250, 1000);
                        while (!release) Sleep(5);
                        work.ShowMessage(Outcome::Success, OutcomeMessage(Outcome::Success));
                    },
                    std::chrono::milliseconds(0));
            },
            {[&](HWND box) {
                goneBefore = !IsWindow(window);
                PressOk()(box);
            }});
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].text, OutcomeMessage(Outcome::Success));
    }
    EXPECT_NE(window, nullptr) << "no progress window";
    EXPECT_TRUE(goneBefore);
    EXPECT_TRUE(IsWindow(form.Handle()));
    EXPECT_TRUE(IsWindowEnabled(form.Handle()));
}

// A rename on storage where every call takes long: the window handles its messages all along,
// shows the progress window soon, and takes no input; a second click on OK, and every way of
// closing a window, do nothing. The bounds are far above what the window needs (a few
// milliseconds, and the form's delay) and far below the whole rename's time here, for which a
// window that did the work on its own thread would not answer: a loaded machine cannot make
// them fail.
TEST(WinSlowStorage, TheWindowAnswersAndTakesNoInputWhileARenameRuns) {
    TempDir dir;
    const std::string archive = dir / "War3Patch.MPQ";
    WriteGameArchive(archive, "old name");
    TForm1* form = MainForm();
    form->Show();
    form->Edit1->SetText(archive);
    form->Edit2->SetText("慢盘上的游戏");
    SetFocus(form->Button2->Handle());

    using Clock = std::chrono::steady_clock;
    Clock::time_point start, last, progressShown, boxShown;
    Clock::duration longestGap{};
    bool interruptedBefore = false, interruptedWithin = false, ended = false;
    const auto seen = DriveModals(
        [&] {
            const SlowFilesWhileAlive slow{std::chrono::milliseconds(kSlowCallMilliseconds)};
            EveryTick probe(
                [&] {
                    // Until the work has ended: the progress window goes then, and the wait
                    // for that (under Wine without a window manager, up to 2 s) is not the
                    // work's.
                    const auto now = Clock::now();
                    const HWND progress = ProgressWindowOf(form->Handle());
                    if (progressShown != Clock::time_point() && progress == nullptr) ended = true;
                    if (ended || boxShown != Clock::time_point()) return;
                    longestGap = std::max(longestGap, now - last);
                    last = now;
                    if (progress != nullptr && progressShown == Clock::time_point()) {
                        progressShown = now;
                    }
                    // Before the progress window shows, and while it shows.
                    if (!interruptedBefore && now - start > std::chrono::milliseconds(100)) {
                        interruptedBefore = true;
                        TryToInterrupt(*form, nullptr);
                    }
                    if (progress != nullptr && !interruptedWithin) {
                        interruptedWithin = true;
                        TryToInterrupt(*form, progress);
                        // Another name, as if typed: a second rename would put it in.
                        form->Edit2->SetText("第二个名字");
                    }
                },
                std::chrono::milliseconds(10));
            start = last = Clock::now();
            form->Press(*form->Button2);
        },
        {[&](HWND box) {
            boxShown = Clock::now();
            // OK again while the outcome shows.
            PostClick(form->Button2->Handle());
            PostKey(form->Button2->Handle(), VK_SPACE);
            Pump(std::chrono::milliseconds(50));
            PressOk()(box);
        }},
        std::chrono::seconds(60));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, OutcomeMessage(Outcome::Success));
    EXPECT_EQ(GameNameIn(archive), "慢盘上的游戏");
    EXPECT_TRUE(interruptedBefore);
    EXPECT_TRUE(interruptedWithin) << "the progress window never showed";

    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    const auto progressAfter = ms(progressShown - start);
    std::cout << "slow rename: " << ms(boxShown - start) << " ms, longest gap between messages "
              << ms(longestGap) << " ms, progress window after " << progressAfter << " ms\n";
    EXPECT_LT(ms(longestGap), 600) << "the window did not answer meanwhile";
    EXPECT_GE(progressAfter, form::ProgressDelayMilliseconds);
    EXPECT_LT(progressAfter, 1500);

    // The window is there, takes input again, and OK has the focus it had.
    Pump(std::chrono::milliseconds(100));
    EXPECT_TRUE(IsWindowVisible(form->Handle()));
    EXPECT_TRUE(IsWindowEnabled(form->Handle()));
    EXPECT_EQ(GetFocus(), form->Button2->Handle());
    EXPECT_EQ(form->Edit2->Text(), "第二个名字");
}

enum class Work {
    StopsAtASafePoint,  // looks at the request and raises EInterrupted
    EndsSoon,           // never looks, and ends well within the time the session's end waits
    RunsOn,             // never looks, and runs until the session's end has been answered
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
        {"work ends soon", Work::EndsSoon, true},
        {"work runs on", Work::RunsOn, true},
        {"called off, the work goes on", Work::StopsAtASafePoint, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string tempPath;
        std::atomic<bool> started{false}, sent{false}, ended{false}, endedFirst{false};
        bool removed = false, reachedTheEnd = false;
        std::vector<Answer> answers;
        if (!c.ending) answers.push_back(PressOk());  // the success message shows
        std::thread system;
        const auto seen = DriveModals(
            [&] {
                const int code = RunWith([&] {
                    system = std::thread([&] {
                        while (!started) Sleep(1);
                        SendSessionEnd(c.ending);
                        endedFirst = ended.load();
                        sent = true;
                    });
                    TApplication::Guard([&] {
                        TMessageBoxReporter reporter(MainForm()->Handle(),
                                                     TApplication::CurrentTitle());
                        win::RunInBackground(MainForm()->Handle(), TApplication::CurrentTitle(),
                                             reporter, [&](Reporter& work) {
                                                 struct Ended {
                                                     std::atomic<bool>& flag;
                                                     ~Ended() { flag = true; }
                                                 } end{ended};
                                                 TemporaryFile temp;
                                                 tempPath = temp.path();
                                                 started = true;
                                                 switch (c.work) {
                                                     case Work::StopsAtASafePoint:
                                                         while (!sent) {
                                                             if (c.ending) ThrowIfInterrupted();
                                                             Sleep(1);
                                                         }
                                                         ThrowIfInterrupted();
                                                         break;
                                                     case Work::EndsSoon:
                                                         while (InterruptReason() == 0) Sleep(1);
                                                         Sleep(200);
                                                         break;
                                                     case Work::RunsOn:
                                                         while (!sent) Sleep(1);
                                                         removed =
                                                             !std::filesystem::exists(tempPath);
                                                         break;
                                                 }
                                                 reachedTheEnd = true;
                                                 work.ShowMessage(Outcome::Success,
                                                                  OutcomeMessage(Outcome::Success));
                                             });
                    });
                    if (!c.ending) PostQuitMessage(0);  // the user closes the window afterwards
                });
                EXPECT_EQ(code, 0);
                system.join();
            },
            std::move(answers));
        EXPECT_FALSE(std::filesystem::exists(tempPath));
        EXPECT_EQ(reachedTheEnd, c.work != Work::StopsAtASafePoint || !c.ending);
        // The end waits for the work to unwind, within bounds: work that runs on past them has
        // its temporary files removed under it.
        if (c.ending) {
            EXPECT_EQ(endedFirst, c.work != Work::RunsOn);
        }
        EXPECT_EQ(removed, c.work == Work::RunsOn);
        EXPECT_EQ(seen.size(), c.ending ? 0u : 1u);
        EXPECT_TRUE(IsWindowEnabled(MainForm()->Handle()));
        // The run is over: no session end or request is left for the next one.
        EXPECT_FALSE(win::session::Ending());
        EXPECT_EQ(InterruptReason(), 0);
    }
}

// The end of the session while a rename on slow storage runs from OK: the program ends without
// a box, and the archive reads as it was or renamed, nothing left beside it.
TEST(WinSessionEnd, EndsASlowRename) {
    ASSERT_EQ(TApplication::Current()->MainForm(), MainForm());
    TempDir dir;
    const std::string archive = dir / "War3Patch.MPQ";
    WriteGameArchive(archive, "old name");
    MainForm()->Edit1->SetText(archive);
    MainForm()->Edit2->SetText("会话结束时的游戏");
    std::thread system;
    const auto seen = DriveModals(
        [&] {
            const SlowFilesWhileAlive slow{std::chrono::milliseconds(kSlowCallMilliseconds)};
            const int code = RunWith([&] {
                system = std::thread([] {
                    Sleep(700);
                    SendSessionEnd(true);
                });
                MainForm()->Press(*MainForm()->Button2);
            });
            EXPECT_EQ(code, 0);
            system.join();
        },
        {});
    EXPECT_TRUE(seen.empty());
    const std::string name = GameNameIn(archive);
    EXPECT_TRUE(name == "old name" || name == "会话结束时的游戏") << name;
    EXPECT_EQ(StrayFiles(archive), std::vector<std::string>{});
    EXPECT_FALSE(win::session::Ending());
    EXPECT_EQ(InterruptReason(), 0);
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
