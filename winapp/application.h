#pragma once

// The application object: its title and its window (which holds the taskbar button and owns
// the forms), the forms it owns and its main form, the message loop with the forms' keyboard
// rules, the error display for an exception that leaves an event handler, and the end of the
// session.

#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "forms.h"

namespace quorvane::win {

class TApplication {
  public:
    explicit TApplication(HINSTANCE instance);
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // The running application object, or nullptr.
    static TApplication* Current();

    HINSTANCE Instance() const { return instance_; }
    // The application's window: hidden behind a taskbar button that carries the title; the
    // forms are owned by it.
    HWND Handle() const { return handle_; }

    // The title labels the taskbar button, the message boxes and the error display.
    void SetTitle(const std::string& title);
    const std::string& Title() const { return title_; }

    // Creates a form owned by the application. The first form created becomes the main form.
    template <class Form, class... Args>
    Form* CreateForm(Args&&... args) {
        auto form = std::make_unique<Form>(std::forward<Args>(args)...);
        Form* result = form.get();
        if (mainForm_ == nullptr) mainForm_ = result;
        forms_.push_back(std::move(form));
        return result;
    }
    TForm* MainForm() const { return mainForm_; }

    // Shows the main form and runs the message loop until the main form is closed or the
    // session ends (at once when it ended before). Returns the process's exit code; afterwards
    // no session end is pending any more.
    int Run();

    // Handles the messages waiting now as the message loop does. False once the loop was told
    // to end (the quit message stays posted for the loop).
    bool ProcessMessages();

    // Runs `handler`; an exception that leaves it is shown in the error display instead of
    // unwinding into the system's code. Click handlers run through it. When the session is
    // ending meanwhile, nothing is shown and the program ends: whatever left the handler came
    // of the session's end.
    template <class Handler>
    static void Guard(Handler&& handler) noexcept {
        try {
            std::forward<Handler>(handler)();
        } catch (...) {
            if (SessionEnding()) {
                PostQuitMessage(0);
            } else {
                HandleException();
            }
        }
    }

    // Called inside a catch block: shows the exception being handled in the error display, a
    // message box with the stop icon and one OK button, captioned with the title. The text is
    // the exception's message with a full stop added by the full-stop rule.
    static void HandleException() noexcept;

    // The session's end, as the system announces it to every top-level window. The query asks
    // the running work to stop at its next safe point (quorvane::RequestInterrupt with
    // kSessionEndReason) and agrees. The end itself removes the live temporary files at once
    // and ends the message loop; no further message box is shown. When the end is called off,
    // a request the work has not met yet is withdrawn, and the work goes on.
    static constexpr int kSessionEndReason = WM_QUERYENDSESSION;
    void QueryEndSession();
    void EndSession(bool ending);
    // True from an agreed session end until it is called off or Run returns.
    static bool SessionEnding();

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l);
    void Dispatch(MSG& message);

    HINSTANCE instance_;
    std::string title_;
    IconHandle icon_;
    HWND handle_ = nullptr;
    std::vector<std::unique_ptr<TForm>> forms_;
    TForm* mainForm_ = nullptr;
};

}  // namespace quorvane::win
