#pragma once

// The message boxes of the window: the rename operation's messages and the error display. Each
// is the system's message box: modal to the window its caller names, centred on the screen,
// captioned with the title its caller gives (the application's), showing its text and one OK
// button, which reads "确定" whatever the system's language.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "handles.h"
#include "rename.h"

namespace quorvane::win {

enum class BoxIcon { None, Stop };

// What a box shows besides its text.
struct TMessageBoxLook {
    std::string title;  // the caption
    BoxIcon icon = BoxIcon::None;
};

// Shows `text` in a box of that look, modal to `owner` (to the thread's windows when it is
// null), and waits until the user presses OK. Shows nothing once the session is ending.
void ShowMessageBox(HWND owner, const std::string& text, const TMessageBoxLook& look);

// The progress window for long work: the progress text and a bar, captioned with `title`,
// without a close button, centred over its owner, which is disabled while it shows.
class TProgressWindow {
  public:
    TProgressWindow(HWND owner, const std::string& title);
    ~TProgressWindow();
    TProgressWindow(const TProgressWindow&) = delete;
    TProgressWindow& operator=(const TProgressWindow&) = delete;

    HWND Handle() const { return handle_; }
    HWND Bar() const { return bar_; }
    void SetPosition(int step);

  private:
    HWND owner_;
    bool ownerWasEnabled_;
    FontHandle font_;
    HWND handle_ = nullptr;
    HWND text_ = nullptr;
    HWND bar_ = nullptr;
};

// The rename operation's reporter for the window: each outcome's message in a plain message
// box. When the work lasts longer than `delay`, a progress window shows it, modal, so that no
// second click can start a second operation meanwhile; it closes before any message. While it
// shows, the waiting messages other than the user's input are handled (painting, the session's
// end). The boxes and the progress window are modal to `owner` and captioned with `title`. One
// reporter lives for one click. The default delay is the form description's.
class TMessageBoxReporter : public quorvane::Reporter {
  public:
    TMessageBoxReporter(HWND owner, std::string title);
    TMessageBoxReporter(HWND owner, std::string title, std::chrono::milliseconds delay);
    ~TMessageBoxReporter() override;
    void ShowMessage(quorvane::Outcome outcome, const std::string& text) override;
    // Kept for the success message, under which it shows.
    void ShowNote(const std::string& text) override;
    void ShowProgress(std::uint64_t done, std::uint64_t total) override;
    // The progress window while it is shown, else null.
    const TProgressWindow* ProgressWindow() const { return progress_.get(); }

  private:
    HWND owner_;
    std::string title_;
    std::chrono::milliseconds delay_;
    std::string note_;
    std::chrono::steady_clock::time_point start_;
    std::unique_ptr<TProgressWindow> progress_;
};

// Handles the waiting messages other than the user's input: sent and posted messages, timers
// and painting. A quit message stays posted for the message loop.
void ProcessMessagesExceptInput();

}  // namespace quorvane::win
