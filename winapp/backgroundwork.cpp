#include "backgroundwork.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "handles.h"
#include "messageboxes.h"
#include "session.h"

namespace quorvane::win {

namespace {

// How often the window's thread looks at the work's progress when no message wakes it.
constexpr DWORD kProgressPollMilliseconds = 50;

// What the work reports, kept until it has ended: its progress for the progress window, read
// while it runs, and its other calls for the window's reporter, in the order they were made.
class KeptReports : public quorvane::Reporter {
  public:
    void ShowMessage(quorvane::Outcome outcome, const std::string& text) override {
        Keep([outcome, text](quorvane::Reporter& shown) { shown.ShowMessage(outcome, text); });
    }
    void ShowNote(const std::string& text) override {
        Keep([text](quorvane::Reporter& shown) { shown.ShowNote(text); });
    }
    void ShowProgress(std::uint64_t done, std::uint64_t total) override {
        if (total == 0) return;
        step_.store(static_cast<int>(std::min(done, total) * form::ProgressSteps / total));
    }

    // The progress bar's step for the progress reported last.
    int Step() const { return step_.load(); }

    void HandTo(quorvane::Reporter& shown) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& call : calls_) call(shown);
    }

  private:
    void Keep(std::function<void(quorvane::Reporter&)> call) {
        const std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }

    std::atomic<int> step_{0};
    std::mutex mutex_;
    std::vector<std::function<void(quorvane::Reporter&)>> calls_;
};

// The owner takes no input while this lives, unless it was disabled before.
class DisabledWindow {
  public:
    explicit DisabledWindow(HWND window)
        : window_(window), wasEnabled_(window != nullptr && IsWindowEnabled(window)) {
        if (wasEnabled_) EnableWindow(window_, FALSE);
    }
    ~DisabledWindow() { Restore(); }
    DisabledWindow(const DisabledWindow&) = delete;
    DisabledWindow& operator=(const DisabledWindow&) = delete;

    void Restore() {
        if (wasEnabled_ && IsWindow(window_)) EnableWindow(window_, TRUE);
        wasEnabled_ = false;
    }

  private:
    HWND window_;
    bool wasEnabled_;
};

// The message ranges of the user's input: keys, and the mouse over client areas and frames.
struct MessageRange {
    UINT first, last;
};
constexpr MessageRange kInput[] = {
    {WM_KEYFIRST, WM_KEYLAST},
    {WM_MOUSEFIRST, WM_MOUSELAST},
    {WM_NCMOUSEMOVE, WM_NCXBUTTONDBLCLK},
};
// And every other message, around them.
constexpr MessageRange kOther[] = {
    {0, WM_NCMOUSEMOVE - 1},
    {WM_NCXBUTTONDBLCLK + 1, WM_KEYFIRST - 1},
    {WM_KEYLAST + 1, WM_MOUSEFIRST - 1},
    {WM_MOUSELAST + 1, 0xFFFFFFFF},
};

// Handles what waits now, for at most about `budget`: the user's input is dropped, the rest
// dispatched (sent messages are handled inside PeekMessage). A quit message, which PeekMessage
// returns whatever range it is asked for, is kept in `quit` for later. The budget keeps a stream
// of messages (a timer due again before its handler is done, on a loaded machine) from holding
// the caller.
void HandleMessagesTakingNoInput(
    std::optional<int>& quit,
    std::chrono::milliseconds budget = std::chrono::milliseconds(kProgressPollMilliseconds)) {
    const auto until = std::chrono::steady_clock::now() + budget;
    MSG message;
    for (const MessageRange& range : kInput) {
        while (PeekMessageW(&message, nullptr, range.first, range.last, PM_REMOVE)) {
            if (message.message == WM_QUIT) quit = static_cast<int>(message.wParam);
        }
    }
    bool more = true;
    while (more && std::chrono::steady_clock::now() < until) {
        more = false;
        for (const MessageRange& range : kOther) {
            if (!PeekMessageW(&message, nullptr, range.first, range.last, PM_REMOVE)) continue;
            more = true;
            if (message.message == WM_QUIT) {
                quit = static_cast<int>(message.wParam);
                continue;
            }
            DispatchMessageW(&message);
        }
    }
}

// The work's thread, joined on every way out.
class WorkThread {
  public:
    WorkThread(const BackgroundWork& work, quorvane::Reporter& reports)
        : finished_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (!finished_) throw std::runtime_error("cannot make the work's event");
        thread_ = std::thread([this, &work, &reports] {
            try {
                work(reports);
            } catch (...) {
                failure_ = std::current_exception();
            }
            SetEvent(finished_.get());
        });
    }
    ~WorkThread() {
        if (thread_.joinable()) thread_.join();
    }
    WorkThread(const WorkThread&) = delete;
    WorkThread& operator=(const WorkThread&) = delete;

    HANDLE Finished() const { return finished_.get(); }
    // Once it has finished: what left the work, if anything.
    std::exception_ptr Join() {
        thread_.join();
        return failure_;
    }

  private:
    KernelHandle finished_;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace

void RunInBackground(HWND owner, const std::string& title, quorvane::Reporter& shown,
                     const BackgroundWork& work, std::chrono::milliseconds delay) {
    KeptReports reports;
    DisabledWindow disabled(owner);
    std::unique_ptr<TProgressWindow> progress;
    std::optional<int> quit;
    std::exception_ptr failure;
    {
        WorkThread thread(work, reports);
        // The session's end waits for the work to unwind before it lets the process go.
        const session::RunningWork running(thread.Finished());
        const auto start = std::chrono::steady_clock::now();
        HANDLE finished = thread.Finished();
        while (true) {
            DWORD wait = kProgressPollMilliseconds;
            if (!progress) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    start + delay - std::chrono::steady_clock::now());
                wait = static_cast<DWORD>(
                    std::clamp<long long>(left.count(), 0, kProgressPollMilliseconds));
            }
            // Also when messages wait that the last look left.
            if (MsgWaitForMultipleObjectsEx(1, &finished, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE) ==
                WAIT_OBJECT_0) {
                break;
            }
            HandleMessagesTakingNoInput(quit);
            if (!progress && std::chrono::steady_clock::now() - start >= delay) {
                progress = std::make_unique<TProgressWindow>(owner, title);
            }
            if (progress) progress->SetPosition(reports.Step());
        }
        failure = thread.Join();
    }
    // Input that came after the last look, while the work ended, is dropped too.
    HandleMessagesTakingNoInput(quit);
    // The owner comes back before the progress window goes, so that it becomes the active
    // window again.
    disabled.Restore();
    progress.reset();
    if (quit) PostQuitMessage(*quit);
    if (failure) std::rethrow_exception(failure);
    reports.HandTo(shown);
}

}  // namespace quorvane::win
