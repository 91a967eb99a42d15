#pragma once

// The end of the session as the signal handler, the application object and the message boxes
// see it. It stands below the application object, so that the boxes, which show nothing once
// the session is ending, need not know the application. Every call is async-signal-safe.

namespace sessionend {

// A signal that ends the session arrived; the first one is kept until Clear.
void NoteSignal(int signal) noexcept;

// The signal noted since the last Clear, 0 when none.
int PendingSignal() noexcept;

// The application ended the session (after a signal, or at the session manager's request).
void NoteEnd() noexcept;

// True from a noted signal or end until Clear.
bool Ending() noexcept;

// Forgets the signal and the end, for the next run of the message loop.
void Clear() noexcept;

}  // namespace sessionend
