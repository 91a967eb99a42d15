#pragma once

// The signals that end a process, as every front end on POSIX handles them: those that ask the
// running work to stop (it then stops at a safe point, interrupt.h), and those of failed writes,
// which are made to fail the write instead of ending the process.

#include <csignal>

namespace quorvane {

#ifndef _WIN32
// The signals that ask the running work to stop: those that end a process by default and that a
// user, a session or a script sends to end it. Every front end handles each of them.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// Makes a write past the file-size limit, or into a pipe nobody reads, fail with EFBIG or EPIPE,
// which the work reports, instead of ending the process with its temporary file left behind.
void IgnoreSignalsOfFailedWrites() noexcept;

// Ends the process as `signal`'s default action does, so that whoever sent it sees it: its
// handler reset, the signal let through on this thread, and raised. A signal that does not end
// a process ends it with status 128 + signal.
[[noreturn]] void EndBySignal(int signal) noexcept;
#endif

}  // namespace quorvane
