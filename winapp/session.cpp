#include "session.h"

#include <atomic>

#include "interrupt.h"
#include "tempfile.h"

namespace quorvane::win::session {

namespace {

std::atomic<bool> ending{false};
std::atomic<HANDLE> running{nullptr};

}  // namespace

void Query() {
    RequestInterrupt(kReason);
    ending.store(true);
}

void End(bool ended) {
    if (!ended) {
        // Called off: the work goes on unless it has met the request already.
        Reset();
        return;
    }
    RequestInterrupt(kReason);
    // The work stops at its next safe point and removes what it made itself; what is left
    // after the wait is removed here.
    if (const HANDLE work = running.load()) WaitForSingleObject(work, kEndWaitMilliseconds);
    RemoveLiveTemporaryFiles();
    ending.store(true);
    // Every message loop ends, those of open boxes included; the work that runs meanwhile
    // stops at its next safe point and unwinds to the main loop's end.
    PostQuitMessage(0);
}

RunningWork::RunningWork(HANDLE finished) { running.store(finished); }

RunningWork::~RunningWork() { running.store(nullptr); }

std::optional<LRESULT> Answer(UINT message, WPARAM w) {
    switch (message) {
        case WM_QUERYENDSESSION:
            Query();
            return TRUE;
        case WM_ENDSESSION:
            End(w != FALSE);
            return 0;
        default:
            return std::nullopt;
    }
}

bool Ending() { return ending.load(); }

void Reset() {
    ending.store(false);
    ClearInterrupt();
}

}  // namespace quorvane::win::session
