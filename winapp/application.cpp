/*
 * Keeps one application object at a time, whose window owns the forms, and runs their messages.
 * Run fetches each message and passes it to Dispatch, which offers it to the form it belongs to
 * before the system's normal handling; ProcessMessages does the same for what is already waiting.
 * The window procedure hands activation and closing on to the forms and leaves the rest to the
 * session code or the default. Static functions find the object through a pointer that is set at
 * the end of construction and cleared at the end of destruction.
 */
#include "application.h"

#include <commctrl.h>

#include <exception>
#include <stdexcept>

#include "errordisplay.h"
#include "exception.h"
#include "form.h"
#include "icon.h"
#include "messageboxes.h"
#include "wintext.h"

namespace quorvane::win {

namespace {

TApplication* current = nullptr;

const wchar_t* const kApplicationClass = L"TApplication";

struct FormSearch {
    HWND owner;
    HWND found = nullptr;
};

// TRUE continues the enumeration and FALSE ends it, so the first visible form with that owner is
// kept; without a match, found stays null.
BOOL CALLBACK FindShownForm(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<FormSearch*>(data);
    if (GetWindow(window, GW_OWNER) != search->owner || !IsWindowVisible(window) ||
        TForm::FromHandle(window) == nullptr) {
        return TRUE;
    }
    search->found = window;
    return FALSE;
}

}  // namespace

TApplication::TApplication(HINSTANCE instance) : instance_(instance), icon_(CreateQuorvaneIcon()) {
    if (current != nullptr) throw std::logic_error("a second application object");
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);

    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance_;
    windowClass.lpszClassName = kApplicationClass;
    // The destructor leaves the class registered, so an application object made after an earlier
    // one finds it there and goes on.
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        throw std::runtime_error("cannot register the application's window class");
    }
    // A window without a client area at the centre of the screen: only its taskbar button
    // shows, labelled with the title.
    const int x = GetSystemMetrics(SM_CXSCREEN) / 2, y = GetSystemMetrics(SM_CYSCREEN) / 2;
    // Created without WS_VISIBLE, so nothing shows in the taskbar until Run shows the window.
    handle_ = CreateWindowExW(0, kApplicationClass, L"",
                              WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                              x, y, 0, 0, nullptr, nullptr, instance_, nullptr);
    if (handle_ == nullptr) throw std::runtime_error("cannot create the application's window");
    SendMessageW(handle_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_.get()));
    SendMessageW(handle_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_.get()));
    current = this;
}

// The forms go before the application's window that owns theirs.
TApplication::~TApplication() {
    forms_.clear();
    // Messages sent while the window is destroyed still reach WindowProc, which must not find a
    // freed form here.
    mainForm_ = nullptr;
    if (handle_ != nullptr) DestroyWindow(handle_);
    current = nullptr;
}

TApplication* TApplication::Current() { return current; }

std::string TApplication::CurrentTitle() {
    return current != nullptr ? current->Title() : std::string(form::ApplicationTitle);
}

HWND TApplication::BoxOwner() {
    if (current == nullptr) return nullptr;
    // Null when another program has the focus, since only this thread's windows count; the steps
    // below cover that case.
    const HWND active = GetActiveWindow();
    if (active != nullptr && active != current->handle_) return active;
    // Returns the window itself when it has no popup that was active last, hence the comparison.
    const HWND last = GetLastActivePopup(current->handle_);
    if (last != nullptr && last != current->handle_ && IsWindowVisible(last)) return last;
    const TForm* form = current->mainForm_;
    if (form != nullptr && IsWindow(form->Handle())) return form->Handle();
    // No form of ours was ever active: the topmost one that shows.
    FormSearch search{current->handle_};
    EnumThreadWindows(GetCurrentThreadId(), FindShownForm, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

void TApplication::SetTitle(const std::string& title) {
    title_ = title;
    SetWindowTextW(handle_, Widen(title).c_str());
}

int TApplication::Run() {
    int code = 0;
    if (mainForm_ != nullptr && IsWindow(mainForm_->Handle()) && !session::Ending()) {
        ShowWindow(handle_, SW_SHOWNORMAL);
        mainForm_->Show();
        MSG message;
        while (true) {
            // The result has three cases: 0 is the quit message, which carries the exit code, -1
            // is an error, which ends the loop with code 0, and the rest are messages to dispatch.
            const BOOL got = GetMessageW(&message, nullptr, 0, 0);
            if (got == 0) {
                code = static_cast<int>(message.wParam);
                break;
            }
            if (got == -1) break;
            Dispatch(message);
        }
        ShowWindow(handle_, SW_HIDE);
    }
    session::Reset();
    return code;
}

bool TApplication::ProcessMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // PM_REMOVE has taken the quit message off the queue; without posting it again, Run
            // would wait on in GetMessageW.
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        Dispatch(message);
    }
    return true;
}

void TApplication::Dispatch(MSG& message) {
    // GA_ROOT climbs from a control to its top-level window but not on to that window's owner, so
    // a message box is not mistaken for the form that owns it.
    const HWND root = message.hwnd != nullptr ? GetAncestor(message.hwnd, GA_ROOT) : nullptr;
    if (TForm* form = TForm::FromHandle(root)) {
        if (form->HandleKey(message)) return;
        // Tab and Shift+Tab move through the tab stops; Space presses a focused button.
        if (IsDialogMessageW(root, &message)) return;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
}

void TApplication::HandleException() noexcept {
    // An exception leaving this noexcept function would terminate the program, so a failure to
    // show the error is dropped.
    try {
        ShowMessageBox(BoxOwner(), ErrorDisplayText(CurrentExceptionMessage()),
                       {CurrentTitle(), BoxIcon::Stop});
    } catch (...) {
    }
}

LRESULT CALLBACK TApplication::WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    // CreateWindowExW sends messages before the constructor has set the handle and the pointer;
    // those get the default handling.
    TApplication* application = current;
    if (application == nullptr || application->handle_ != window) {
        return DefWindowProcW(window, message, w, l);
    }
    switch (message) {
        case WM_ACTIVATE:
            // The taskbar button activates this window: hand the activation on to the form
            // or box that was active last.
            if (LOWORD(w) != WA_INACTIVE) {
                // A form disabled by a modal box is passed over, as activating it would give the
                // focus to a window that takes no input.
                const HWND last = GetLastActivePopup(window);
                if (last != nullptr && last != window && IsWindowVisible(last) &&
                    IsWindowEnabled(last)) {
                    SetActiveWindow(last);
                    return 0;
                }
            }
            break;
        case WM_CLOSE:
            // The taskbar's close: close the main form, which ends the program.
            if (application->mainForm_ != nullptr) application->mainForm_->Close();
            // The default handling would destroy this window, and the forms it owns with it, so
            // the message stops here even without a main form.
            return 0;
        default:
            break;
    }
    if (const auto answer = session::Answer(message, w)) return *answer;
    return DefWindowProcW(window, message, w, l);
}

}  // namespace quorvane::win
