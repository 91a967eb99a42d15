#pragma once

// The application object: its title and its window (which holds the taskbar button and owns
// the forms), the forms it owns and its main form, the message loop with the forms' keyboard
// rules, and the error display for an exception that leaves an event handler. The session's end
// is session.h's.

#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "forms.h"
#include "handles.h"
#include "session.h"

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
    // The running application object's title; without one, the form description's.
    static std::string CurrentTitle();

    // Creates a form owned by the application. The first form created becomes the main form:
    // closing it ends the message loop.
    template <class Form, class... Args>
    Form* CreateForm(Args&&... args) {
        auto form = std::make_unique<Form>(std::forward<Args>(args)...);
        Form* result = form.get();
        if (mainForm_ == nullptr) {
            mainForm_ = result;
            result->QuitWhenDestroyed();
        }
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
            if (session::Ending()) {
                PostQuitMessage(0);
            } else {
                HandleException();
            }
        }
    }

    // Called inside a catch block: shows the exception being handled in the error display, a
    // message box with the stop icon and one OK button, captioned with the title and modal to
    // BoxOwner(). The text is the exception's message with a full stop added by the full-stop
    // rule.
    static void HandleException() noexcept;

    // The window a box is modal to: the active one of ours, else the one of the application's
    // windows that was active last (also while another program has the focus), else the main
    // form, else the topmost form that shows; null without an application object.
    static HWND BoxOwner();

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
