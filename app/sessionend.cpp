/*
 * Two lock-free atomics let a signal handler record why the session ends while other code polls
 * for it.
 */
#include "sessionend.h"

#include <atomic>

namespace sessionend {
namespace {

std::atomic<int> pendingSignal{0};
std::atomic<bool> ended{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

}  // namespace

void NoteSignal(int signal) noexcept {
    int expected = 0;
    // The exchange succeeds only from 0, so a later signal leaves the first one standing.
    pendingSignal.compare_exchange_strong(expected, signal);
}

int PendingSignal() noexcept { return pendingSignal.load(); }

void NoteEnd() noexcept { ended.store(true); }

bool Ending() noexcept { return ended.load() || pendingSignal.load() != 0; }

void Clear() noexcept {
    ended.store(false);
    pendingSignal.store(0);
}

}  // namespace sessionend
