#pragma once

// Driving the real Win32 window in the tests: the modal dialogs that a click opens (message
// boxes, the file dialog), keys as the message loop gets them, and what the system shows.

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "game_archive.h"

namespace quorvane::test {

// What a modal dialog showed when the driver met it.
struct DialogSeen {
    HWND owner = nullptr;
    bool ownerEnabled = true;  // the owner still took input while the dialog was open
    RECT frame = {};           // where it stood on the screen
    std::string title;
    // Message boxes.
    std::string text;
    bool stopIcon = false;
    bool anyIcon = false;
    std::vector<int> buttons;              // the ids of its buttons
    std::vector<std::string> buttonTexts;  // and their texts
    // File dialogs.
    bool fileDialog = false;
    std::vector<std::string> filters;  // the file-type list
    std::string fileName;              // the file-name box when the dialog opened
    bool readOnlyBoxShown = false;
    bool resizable = false;
};

// Closes a modal dialog in some way; it must leave the dialog closed (or closing).
using Answer = std::function<void(HWND dialog)>;

Answer PressOk();                              // a message box's OK button
Answer Cancel();                               // the dialog's Cancel
Answer TypeFileName(const std::string& name);  // the file dialog's name box, then Open

// Runs `action` while driving the modal dialogs it opens, from a timer that every modal loop
// of the thread runs: each dialog that shows is recorded and then closed by the next answer.
// The test fails when more or fewer dialogs open than there are answers, or when one is still
// open at the deadline; the driver closes every dialog left open.
std::vector<DialogSeen> DriveModals(const std::function<void()>& action,
                                    std::vector<Answer> answers,
                                    std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Posts a key press (down, and up unless `upToo` is false) to `window` as the keyboard would,
// then lets the application's message loop handle it. `shift` holds Shift meanwhile.
void PressKey(HWND window, WPARAM key, bool shift = false);

// Lets the application's message loop run for a while.
void Pump(std::chrono::milliseconds time);

// Calls `tick` from a thread timer every `period` while it lives: in every message loop of the
// thread that dispatches posted messages (modal ones, and the one that waits for background
// work, included). One at a time.
class EveryTick {
  public:
    EveryTick(std::function<void()> tick, std::chrono::milliseconds period);
    ~EveryTick();
    EveryTick(const EveryTick&) = delete;
    EveryTick& operator=(const EveryTick&) = delete;

  private:
    static void CALLBACK Call(HWND, UINT, UINT_PTR, DWORD);
    std::function<void()> tick_;
    UINT_PTR timer_;
};

// The visible progress window owned by `owner`, or null.
HWND ProgressWindowOf(HWND owner);

std::string WindowText(HWND window);
std::string ClassName(HWND window);
RECT ClientRectOnScreen(HWND window);
POINT ScreenCentre();

}  // namespace quorvane::test
