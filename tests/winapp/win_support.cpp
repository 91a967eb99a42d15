/*
 * Drives modal dialogs from inside the thread that shows them, and offers small window helpers for
 * tests. DriveModals publishes its state through a file-level pointer and starts a thread timer.
 * Whichever message loop is running, a dialog's own included, then dispatches that timer to Poll,
 * which records each new dialog and hands it to the next answer. Answers post their messages, so
 * the dialog handles them after the timer call has returned. The window searches cover the calling
 * thread only, so tests must call these functions on the thread that owns the windows.
 */
#include "win_support.h"

#include <gtest/gtest.h>

#include <set>

#include "application.h"
#include "wintext.h"

namespace quorvane::test {

using win::Narrow;
using win::Widen;

namespace {

// The ids of the system's file dialog (its template's stc/edt/cmb/chx numbers).
constexpr int kFileTypeList = 0x470;   // cmb1
constexpr int kFileNameCombo = 0x47c;  // cmb13
constexpr int kFileNameEdit = 0x480;   // edt1
constexpr int kReadOnlyBox = 0x410;    // chx1
constexpr int kMessageText = 0xFFFF;

// The script and findings of one DriveModals call. `next` indexes the answer due, and `met` holds
// the dialogs already handled, so that later polls don't answer them again.
struct Driver {
    std::vector<Answer> answers;
    std::size_t next = 0;
    std::vector<DialogSeen> seen;
    std::set<HWND> met;
    HWND current = nullptr;
    std::chrono::steady_clock::time_point deadline;
};
// Set only while DriveModals runs: a timer callback gets no pointer of the caller's, so Poll finds
// its state here.
Driver* driver = nullptr;

BOOL CALLBACK CollectChild(HWND child, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
    return TRUE;
}

std::vector<HWND> Children(HWND window) {
    std::vector<HWND> children;
    EnumChildWindows(window, CollectChild, reinterpret_cast<LPARAM>(&children));
    return children;
}

// "#32770" is the system's window class for dialogs. Returning FALSE ends the enumeration at the
// first visible one.
BOOL CALLBACK FindDialog(HWND window, LPARAM found) {
    if (IsWindowVisible(window) && ClassName(window) == "#32770") {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

// The dialog of this thread that shows now, if any.
HWND ShownDialog() {
    HWND found = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FindDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

// The file type list marks a file dialog. That branch returns early, so message text, buttons and
// icons are gathered for other dialogs only.
DialogSeen Describe(HWND dialog) {
    DialogSeen seen;
    seen.owner = GetWindow(dialog, GW_OWNER);
    seen.ownerEnabled = seen.owner != nullptr && IsWindowEnabled(seen.owner);
    GetWindowRect(dialog, &seen.frame);
    seen.title = WindowText(dialog);
    seen.resizable = (GetWindowLongW(dialog, GWL_STYLE) & WS_THICKFRAME) != 0;
    if (HWND types = GetDlgItem(dialog, kFileTypeList)) {
        seen.fileDialog = true;
        const auto count = SendMessageW(types, CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            // One character more than the text, because CB_GETLBTEXT also writes a terminating
            // null.
            std::wstring item(
                static_cast<std::size_t>(SendMessageW(types, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
            SendMessageW(types, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()));
            seen.filters.push_back(Narrow(item.c_str()));
        }
        HWND name = GetDlgItem(dialog, kFileNameCombo);
        if (name == nullptr) name = GetDlgItem(dialog, kFileNameEdit);
        if (name != nullptr) seen.fileName = WindowText(name);
        HWND readOnly = GetDlgItem(dialog, kReadOnlyBox);
        seen.readOnlyBoxShown = readOnly != nullptr && IsWindowVisible(readOnly);
        return seen;
    }
    if (HWND text = GetDlgItem(dialog, kMessageText)) seen.text = WindowText(text);
    // A system icon is shared and loads as the same handle each time, so comparing handles is
    // enough to recognise it.
    const HICON stop = LoadIconW(nullptr, IDI_HAND);
    for (HWND child : Children(dialog)) {
        const std::string kind = ClassName(child);
        if (_stricmp(kind.c_str(), "Button") == 0 && IsWindowVisible(child)) {
            seen.buttons.push_back(GetDlgCtrlID(child));
            seen.buttonTexts.push_back(WindowText(child));
        }
        if (_stricmp(kind.c_str(), "Static") == 0 &&
            (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON && IsWindowVisible(child)) {
            const auto icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
            if (icon != nullptr) seen.anyIcon = true;
            if (icon == stop) seen.stopIcon = true;
        }
    }
    return seen;
}

void CloseAnyhow(HWND dialog) { PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0); }

void CALLBACK Poll(HWND, UINT, UINT_PTR, DWORD) {
    if (driver == nullptr) return;
    const HWND dialog = ShownDialog();
    if (dialog == nullptr) return;
    const bool late = std::chrono::steady_clock::now() > driver->deadline;
    // A dialog met before is left to act on its answer; only past the deadline is it reported and
    // cancelled, so that a modal loop can't hang the test.
    if (driver->met.count(dialog) != 0) {
        if (late) {
            ADD_FAILURE() << "a dialog was still open at the deadline: " << WindowText(dialog);
            CloseAnyhow(dialog);
        }
        return;
    }
    // Give a dialog that has just shown its controls' texts.
    driver->met.insert(dialog);
    driver->seen.push_back(Describe(dialog));
    if (driver->next < driver->answers.size() && !late) {
        // The index moves on before the answer runs, so if an answer pumps messages and another
        // dialog shows, the nested Poll takes the following answer.
        driver->answers[driver->next++](dialog);
    } else {
        ADD_FAILURE() << "an unexpected dialog opened: \"" << driver->seen.back().title << "\" \""
                      << driver->seen.back().text << "\"";
        CloseAnyhow(dialog);
    }
}

}  // namespace

Answer PressOk() {
    // A failed ASSERT leaves only this lambda; the dialog then stays open until Poll cancels it at
    // the deadline.
    return [](HWND dialog) {
        ASSERT_NE(GetDlgItem(dialog, IDOK), nullptr) << "the box has no OK button";
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    };
}

Answer Cancel() {
    return [](HWND dialog) { PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0); };
}

Answer TypeFileName(const std::string& name) {
    return [name](HWND dialog) {
        HWND box = GetDlgItem(dialog, kFileNameCombo);
        if (box == nullptr) box = GetDlgItem(dialog, kFileNameEdit);
        ASSERT_NE(box, nullptr) << "the file dialog has no name box";
        SetWindowTextW(box, Widen(name).c_str());
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    };
}

// Answers are used in the order dialogs appear. With two answers and three dialogs, the third is
// recorded, reported as unexpected and cancelled, and the final count check fails too (3 against
// 2).
std::vector<DialogSeen> DriveModals(const std::function<void()>& action,
                                    std::vector<Answer> answers,
                                    std::chrono::milliseconds deadline) {
    Driver state;
    state.answers = std::move(answers);
    state.deadline = std::chrono::steady_clock::now() + deadline;
    driver = &state;
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, Poll);
    action();
    // Dialogs that open after the action returns (posted work) are driven too.
    while (state.next < state.answers.size() && std::chrono::steady_clock::now() < state.deadline)
        Pump(std::chrono::milliseconds(10));
    // Over two timer periods of 20 ms more, so that a dialog nobody expected still gets noticed.
    Pump(std::chrono::milliseconds(50));
    KillTimer(nullptr, timer);
    driver = nullptr;
    // Poll is off by now, so leftovers are closed here, in at most ten tries in case one refuses
    // to close.
    for (int tries = 0; tries < 10; ++tries) {
        const HWND left = ShownDialog();
        if (left == nullptr) break;
        ADD_FAILURE() << "a dialog was left open: " << WindowText(left);
        CloseAnyhow(left);
        Pump(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(state.seen.size(), state.answers.size()) << "dialogs seen and answers given differ";
    return state.seen;
}

// Posted key messages don't change the thread's key state, so Shift is set there by hand (0x80
// means down). It is restored only after ProcessMessages, since handlers read it while the
// messages are dispatched.
void PressKey(HWND window, WPARAM key, bool shift) {
    BYTE keys[256];
    GetKeyboardState(keys);
    const BYTE before = keys[VK_SHIFT];
    if (shift) {
        keys[VK_SHIFT] = 0x80;
        SetKeyboardState(keys);
    }
    const UINT scan = MapVirtualKeyW(static_cast<UINT>(key), MAPVK_VK_TO_VSC);
    // The low word is the repeat count and the scan code starts at bit 16; a release also sets
    // bits 30 (was down) and 31 (going up). Scan code 0x0F gives 0x000F0001, then 0xC00F0001.
    PostMessageW(window, WM_KEYDOWN, key, 1 | (scan << 16));
    PostMessageW(window, WM_KEYUP, key, 1 | (scan << 16) | (1u << 30) | (1u << 31));
    win::TApplication::Current()->ProcessMessages();
    if (shift) {
        keys[VK_SHIFT] = before;
        SetKeyboardState(keys);
    }
}

// Handles messages at least once, even for a time of zero.
void Pump(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    do {
        win::TApplication::Current()->ProcessMessages();
        Sleep(2);
    } while (std::chrono::steady_clock::now() < end);
}

namespace {
// The one live EveryTick, which the static Call reaches through this pointer; two must not
// overlap.
EveryTick* ticking = nullptr;

struct ProgressSearch {
    HWND owner;
    HWND found = nullptr;
};

BOOL CALLBACK FindProgress(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<ProgressSearch*>(data);
    if (IsWindowVisible(window) && ClassName(window) == "TProgressWindow" &&
        GetWindow(window, GW_OWNER) == search->owner) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}
}  // namespace

EveryTick::EveryTick(std::function<void()> tick, std::chrono::milliseconds period)
    : tick_(std::move(tick)) {
    ticking = this;
    timer_ = SetTimer(nullptr, 0, static_cast<UINT>(period.count()), Call);
}

EveryTick::~EveryTick() {
    KillTimer(nullptr, timer_);
    ticking = nullptr;
}

void CALLBACK EveryTick::Call(HWND, UINT, UINT_PTR, DWORD) {
    if (ticking != nullptr) ticking->tick_();
}

HWND ProgressWindowOf(HWND owner) {
    ProgressSearch search{owner};
    EnumThreadWindows(GetCurrentThreadId(), FindProgress, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    // Cuts the buffer to the characters copied, dropping the terminator: "Open" needs 5 and keeps
    // 4.
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), length + 1)));
    return Narrow(text);
}

std::string ClassName(HWND window) {
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return Narrow(name);
}

RECT ClientRectOnScreen(HWND window) {
    RECT client;
    GetClientRect(window, &client);
    // A RECT is laid out as two POINTs, so both corners are converted in one call.
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2);
    return client;
}

// The centre of the primary monitor's work area, which leaves out the taskbar: 0 to 1920 by 0 to
// 1040 gives (960, 520).
POINT ScreenCentre() {
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    return POINT{(work.left + work.right) / 2, (work.top + work.bottom) / 2};
}

}  // namespace quorvane::test
