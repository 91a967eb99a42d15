#pragma once

// Stopping long work from outside.
//
// A signal handler (Ctrl-C, SIGTERM, SIGHUP) or a window's session-end message asks the running
// operation to stop with RequestInterrupt. The operation looks at the request at its safe
// points: while nothing it did is visible yet it undoes its work and raises EInterrupted; once
// its change is committed it finishes. The front end that asked decides how the process ends;
// when it may end before any destructor runs, the front end removes the live temporary files
// first (tempfile.h).

#include "exception.h"

namespace quorvane {

// The operation stopped at a safe point because it was asked to: "The operation was
// interrupted". Reason() is the value given to RequestInterrupt (a signal number on POSIX).
class EInterrupted : public Exception {
  public:
    explicit EInterrupted(int reason);
    int Reason() const { return reason_; }

  private:
    int reason_;
};

// Asks the running operation to stop. `reason` must not be 0; the first request is kept.
// Async-signal-safe.
void RequestInterrupt(int reason) noexcept;

// The reason of the pending request, 0 when there is none. Async-signal-safe.
int InterruptReason() noexcept;

// Forgets a pending request (a front end does this before it starts new work).
void ClearInterrupt() noexcept;

// Raises EInterrupted when a request is pending.
void ThrowIfInterrupted();

}  // namespace quorvane
