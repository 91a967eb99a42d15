#include "interrupt.h"

#include <atomic>

namespace quorvane {

namespace {

std::atomic<int> pendingReason{0};
static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");

}  // namespace

EInterrupted::EInterrupted(int reason)
    : Exception("操作已中断。\nThe operation was interrupted"), reason_(reason) {}

void RequestInterrupt(int reason) noexcept {
    if (reason == 0) return;
    int expected = 0;
    // The swap succeeds only from 0, so a SIGTERM after a pending SIGINT changes nothing.
    pendingReason.compare_exchange_strong(expected, reason);
}

int InterruptReason() noexcept { return pendingReason.load(); }

void ClearInterrupt() noexcept { pendingReason.store(0); }

void ThrowIfInterrupted() {
    if (int reason = InterruptReason(); reason != 0) throw EInterrupted(reason);
}

}  // namespace quorvane
