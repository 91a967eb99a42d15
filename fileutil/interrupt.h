#pragma once

// Stopping long work from outside.
//
// A signal handler (Ctrl-C, SIGTERM, SIGHUP) or a window's session-end message asks the running
// operation to stop with RequestInterrupt. The operation looks at the request at its safe
// points: while nothing it did is visible yet it undoes its work and raises EInterrupted; once
// its change is committed it finishes. The front end that asked decides how the process ends;
// when it may end before any destructor runs, the front end removes the live temporary files
// first (tempfile.h).

#include <csignal>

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

#ifndef _WIN32
// The signals that ask the running work to stop: those that end a process by default and that a
// user, a session or a script sends to end it. Every front end handles each of them.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// Makes a write past the file-size limit, or into a pipe nobody reads, fail with EFBIG or EPIPE,
// which the work reports, instead of ending the process with its temporary file left behind.
void IgnoreSignalsOfFailedWrites() noexcept;
#endif

}  // namespace quorvane
