#pragma once

// Long work off the window's thread. The window's thread only shows: while the work runs on a
// thread of its own, the window handles the system's messages as they come (painting, timers,
// the session's end), so that it never looks hung however long a read, write or flush takes;
// it takes no input meanwhile, and no window of it can be closed; once the work has lasted
// the delay, the progress window shows how far it got. What the work reported reaches the
// window's reporter once the work has ended, in order, and what left the work is raised
// again on the window's thread.

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>

#include "form.h"
#include "rename.h"

namespace quorvane::win {

// The work itself: it reports through the reporter it is given, from its own thread.
using BackgroundWork = std::function<void(quorvane::Reporter& reporter)>;

// Runs `work` off the window's thread and returns once it has ended. Meanwhile `owner` (the
// form the work was started from) is disabled, the input of every window of this thread is
// dropped, and the other messages are handled. After `delay` the progress window (titled
// `title`, modal to `owner`) shows the work's progress; it closes, and the owner takes input
// again, before `shown` gets the work's messages. A quit message that came meanwhile (the
// session's end) is posted again once the work has ended.
void RunInBackground(
    HWND owner, const std::string& title, quorvane::Reporter& shown, const BackgroundWork& work,
    std::chrono::milliseconds delay = std::chrono::milliseconds(form::ProgressDelayMilliseconds));

}  // namespace quorvane::win
