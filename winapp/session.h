#pragma once

// The end of the session as the application object, the forms and the progress window see it:
// the system announces it to every top-level window, and each answers it here. It stands below
// them all, so that the message boxes, which show nothing once the session is ending, and the
// forms need not know the application object.

#include <windows.h>

#include <optional>

namespace quorvane::win::session {

// The reason the running work is asked to stop with (quorvane::RequestInterrupt).
constexpr int kReason = WM_QUERYENDSESSION;

// The query asks the running work to stop at its next safe point and agrees. The end itself
// waits for work that runs off the window's thread to unwind (up to kEndWaitMilliseconds:
// once WM_ENDSESSION returns the system may end the process at any moment), then removes the
// live temporary files and ends the message loops; when the end is called off, a request the
// work has not met yet is withdrawn, and the work goes on.
void Query();
void End(bool ending);

constexpr unsigned long kEndWaitMilliseconds = 2000;

// Names the work that runs off the window's thread while it lives: `finished` is an event set
// once the work has ended. One at a time.
class RunningWork {
  public:
    explicit RunningWork(HANDLE finished);
    ~RunningWork();
    RunningWork(const RunningWork&) = delete;
    RunningWork& operator=(const RunningWork&) = delete;
};

// A window's answer to WM_QUERYENDSESSION and WM_ENDSESSION, after acting on them; nothing for
// any other message.
std::optional<LRESULT> Answer(UINT message, WPARAM w);

// True from an agreed session end until it is called off or Reset.
bool Ending();

// Forgets the end and the request, for the next run of the message loop.
void Reset();

}  // namespace quorvane::win::session
