#include "messageboxes.h"

#include <commctrl.h>

#include <cwchar>
#include <utility>

#include "dpi.h"
#include "form.h"
#include "forms.h"
#include "session.h"
#include "wintext.h"

namespace quorvane::win {

namespace {

const wchar_t* const kProgressClass = L"TProgressWindow";

// The progress window's client area and the place of its text and bar in it.
constexpr int kProgressWidth = 320, kProgressHeight = 84;
constexpr RECT kProgressText = {16, 14, 304, 32};
constexpr RECT kProgressBar = {16, 44, 304, 64};

LRESULT CALLBACK ProgressProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_CLOSE) return 0;  // the work cannot be stopped half-way
    if (const auto answer = session::Answer(message, w)) return *answer;
    return DefWindowProcW(window, message, w, l);
}

// Labels the one button of each message box that this thread makes with the form's OK text, as
// soon as the box has set up its controls: the system labels it in its own language.
LRESULT CALLBACK LabelOkButton(int code, WPARAM w, LPARAM l) {
    const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(l);
    if (code == HC_ACTION && call->message == WM_INITDIALOG) {
        wchar_t kind[16] = {};
        GetClassNameW(call->hwnd, kind, 16);
        if (std::wcscmp(kind, L"#32770") == 0 && GetDlgItem(call->hwnd, IDOK) != nullptr) {
            SetDlgItemTextW(call->hwnd, IDOK, Widen(form::OkButtonText).c_str());
        }
    }
    return CallNextHookEx(nullptr, code, w, l);
}

}  // namespace

void ShowMessageBox(HWND owner, const std::string& text, const TMessageBoxLook& look) {
    // The session is ending: nobody is there to read it.
    if (session::Ending()) return;
    UINT style = MB_OK | MB_SETFOREGROUND;
    if (look.icon == BoxIcon::Stop) style |= MB_ICONSTOP;
    if (owner == nullptr) style |= MB_TASKMODAL;
    const HookHandle label(
        SetWindowsHookExW(WH_CALLWNDPROCRET, LabelOkButton, nullptr, GetCurrentThreadId()));
    MessageBoxW(owner, Widen(text).c_str(), Widen(look.title).c_str(), style);
}

TProgressWindow::TProgressWindow(HWND owner, const std::string& title)
    : owner_(owner), ownerWasEnabled_(owner != nullptr && IsWindowEnabled(owner)) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ProgressProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_WAIT);
    windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    windowClass.lpszClassName = kProgressClass;
    RegisterClassExW(&windowClass);  // fails harmlessly when it is already registered

    // A caption without a close button; centred over the owner; scaled to the owner's DPI.
    const int dpi = owner != nullptr ? WindowDpi(owner) : SystemDpi();
    const auto scaled = [dpi](int designed) { return ScaleToDpi(designed, dpi); };
    const DWORD style = WS_POPUP | WS_CAPTION | WS_BORDER;
    const DWORD exStyle = WS_EX_DLGMODALFRAME;
    const SIZE outer =
        OuterSize(scaled(kProgressWidth), scaled(kProgressHeight), style, exStyle, dpi);
    const int width = outer.cx, height = outer.cy;
    RECT over = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    if (owner != nullptr) GetWindowRect(owner, &over);
    const int x = (over.left + over.right - width) / 2, y = (over.top + over.bottom - height) / 2;
    handle_ = CreateWindowExW(exStyle, kProgressClass, Widen(title).c_str(), style, x, y, width,
                              height, owner, nullptr, instance, nullptr);
    if (handle_ == nullptr) return;
    const form::Control* label = form::MainForm.Find("Label2");
    text_ = CreateWindowExW(
        0, L"STATIC", Widen(form::ProgressText).c_str(),
        WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, scaled(kProgressText.left),
        scaled(kProgressText.top), scaled(kProgressText.right - kProgressText.left),
        scaled(kProgressText.bottom - kProgressText.top), handle_, nullptr, instance, nullptr);
    bar_ = CreateWindowExW(
        0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, scaled(kProgressBar.left),
        scaled(kProgressBar.top), scaled(kProgressBar.right - kProgressBar.left),
        scaled(kProgressBar.bottom - kProgressBar.top), handle_, nullptr, instance, nullptr);
    SendMessageW(bar_, PBM_SETRANGE32, 0, form::ProgressSteps);
    // The text in the controls' font (not bold), which carries its Chinese characters.
    if (label != nullptr) font_ = CreateDesignedFont(form::MainForm.FontOf(*label), dpi);
    SendMessageW(text_, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
    // Modal: the owner takes no input while the window shows.
    if (owner_ != nullptr) EnableWindow(owner_, FALSE);
    ShowWindow(handle_, SW_SHOWNORMAL);
    UpdateWindow(handle_);
}

TProgressWindow::~TProgressWindow() {
    // The owner comes back before the window goes, so that it becomes the active one again.
    if (owner_ != nullptr && ownerWasEnabled_) EnableWindow(owner_, TRUE);
    if (handle_ != nullptr) DestroyWindow(handle_);
}

void TProgressWindow::SetPosition(int step) {
    if (bar_ != nullptr) SendMessageW(bar_, PBM_SETPOS, static_cast<WPARAM>(step), 0);
}

TMessageBoxReporter::TMessageBoxReporter(HWND owner, std::string title)
    : owner_(owner), title_(std::move(title)) {}

void TMessageBoxReporter::ShowMessage(quorvane::Outcome, const std::string& text) {
    ShowMessageBox(owner_, note_.empty() ? text : text + "\n\n" + note_, {title_, BoxIcon::None});
}

void TMessageBoxReporter::ShowNote(const std::string& text) { note_ = text; }

}  // namespace quorvane::win
