#pragma once

// The message boxes of the window: the rename operation's messages and the error display. Each
// is the system's message box: modal to the window its caller names, centred on the screen,
// captioned with the title its caller gives (the application's), showing its text and one OK
// button, which reads "确定" whatever the system's language.

#include <windows.h>

#include <cstdint>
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
// without a close button, centred over its owner, which is disabled while it shows. It takes no
// input (backgroundwork.h drops it) and cannot be closed: a close request (its system menu's,
// Alt+F4, the window manager's) is refused, since the work cannot be stopped half-way.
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
// box, modal to `owner` and captioned with `title`; a note beside a success shows under its
// message. One reporter lives for one click. It runs on the window's thread: work that runs off
// it reports there through backgroundwork.h, which also shows its progress.
class TMessageBoxReporter : public quorvane::Reporter {
  public:
    TMessageBoxReporter(HWND owner, std::string title);
    void ShowMessage(quorvane::Outcome outcome, const std::string& text) override;
    // Kept for the success message, under which it shows.
    void ShowNote(const std::string& text) override;

  private:
    HWND owner_;
    std::string title_;
    std::string note_;
};

}  // namespace quorvane::win
