#include "tempfile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

#include "fileutil.h"
#include "interrupt.h"

namespace quorvane {

// One place in the list. Places are never freed, only taken again, so that a signal handler can
// walk the list at any moment; the list grows to the most files listed at once.
//
// A place is Free; Claimed by a listing that holds no file in it; Making while its owner makes
// the file and writes its name (RemoveLiveTemporaryFiles waits); Live with a file that
// RemoveLiveTemporaryFiles may remove by its name; or Removing while RemoveLiveTemporaryFiles
// removes it (its owner waits to take it off). Only the owner writes the name, and only while
// no one else may read it.
struct TemporaryListing::Node {
    enum State : int { Free, Claimed, Making, Live, Removing };
    std::atomic<int> state{Claimed};
    Node* next = nullptr;  // set before the place is in the list, never changed after
    char name[4096] = {};  // the file's path as the system's calls take it
};

namespace {

using Node = TemporaryListing::Node;

static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");
static_assert(std::atomic<Node*>::is_always_lock_free, "read from signal handlers");
std::atomic<Node*> listHead{nullptr};

// How long RemoveLiveTemporaryFiles waits for a file whose making is under way elsewhere, in
// pauses: long enough for any making that is not stuck, short enough for a session's end.
constexpr int kMakingWaits = 2000;

// A short pause, async-signal-safe.
void Pause() noexcept {
#ifdef _WIN32
    ::Sleep(1);
#else
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
#endif
}

void Unlink(const char* name) noexcept {
#ifdef _WIN32
    ::DeleteFileA(name);
#else
    ::unlink(name);
#endif
}

// The system's error code of the calling thread, kept over the listing's own work.
class KeptErrorCode {
  public:
#ifdef _WIN32
    KeptErrorCode() noexcept : code_(::GetLastError()) {}
    ~KeptErrorCode() { ::SetLastError(code_); }

  private:
    DWORD code_;
#else
    KeptErrorCode() noexcept : code_(errno) {}
    ~KeptErrorCode() { errno = code_; }

  private:
    int code_;
#endif
};

// While it lives, the signals that can come from outside wait on this thread (a fault's own
// signals cannot wait). Nothing on Windows, where no signal cuts a thread short.
class HeldSignals {
  public:
#ifdef _WIN32
    HeldSignals() noexcept = default;
#else
    HeldSignals() noexcept {
        sigset_t held;
        sigfillset(&held);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
            sigdelset(&held, fault);
        pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  private:
    sigset_t previous_;
#endif
};

TemporaryFileHook& Hook() {
    static TemporaryFileHook hook;
    return hook;
}

void CallHook(TemporaryFileStep step, const std::string& path) {
    if (Hook()) Hook()(step, path);
}

}  // namespace

void SetTemporaryFileHook(TemporaryFileHook hook) { Hook() = std::move(hook); }

TemporaryListing::~TemporaryListing() {
    if (node_ == nullptr) return;
    Unlist();
    node_->state.store(Node::Free);
}

void TemporaryListing::Claim() {
    for (Node* n = listHead.load(); n != nullptr; n = n->next) {
        int expected = Node::Free;
        if (n->state.compare_exchange_strong(expected, Node::Claimed)) {
            node_ = n;
            return;
        }
    }
    Node* n = new Node;  // Claimed
    n->next = listHead.load();
    while (!listHead.compare_exchange_weak(n->next, n)) {
    }
    node_ = n;
}

bool TemporaryListing::Make(const std::string& path, const std::function<bool()>& make) {
    return MakeNamed([&]() -> std::string { return make() ? path : std::string(); });
}

bool TemporaryListing::MakeNamed(const std::function<std::string()>& make) {
    if (node_ == nullptr) Claim();
    std::string made;
    // The code of a failed `make`, given back once the signals are let through.
    std::optional<KeptErrorCode> failure;
    {
        [[maybe_unused]] const HeldSignals held;
        // Making first, then the look at a request to stop: a RemoveLiveTemporaryFiles that
        // follows a request either finds this place Making and waits, or this step finds the
        // request and makes nothing.
        node_->state.store(Node::Making);
        if (const int reason = InterruptReason(); reason != 0) {
            node_->state.store(Node::Claimed);
            throw EInterrupted(reason);
        }
        try {
            made = make();
        } catch (...) {
            node_->state.store(Node::Claimed);
            throw;
        }
        if (made.empty()) {
            failure.emplace();
            node_->state.store(Node::Claimed);
        } else {
            // A name that the system has just made or taken converts back.
            const std::string system = ToSystemPath(made);
            if (system.size() >= sizeof node_->name) {
                // Beyond what any system call takes: the file cannot stay unlisted.
                Unlink(system.c_str());
                node_->state.store(Node::Claimed);
                throw Exception(SystemErrorText(LastErrorCode()));
            }
            std::memcpy(node_->name, system.c_str(), system.size() + 1);
            CallHook(TemporaryFileStep::Made, made);
            node_->state.store(Node::Live);
        }
    }
    return !made.empty();
}

void TemporaryListing::Unlist() noexcept {
    if (node_ == nullptr) return;
    for (;;) {
        int expected = Node::Live;
        if (node_->state.compare_exchange_strong(expected, Node::Claimed)) return;
        if (expected != Node::Removing) return;  // not listed
        Pause();
    }
}

bool TemporaryListing::Listed() const noexcept {
    if (node_ == nullptr) return false;
    const int state = node_->state.load();
    return state == Node::Live || state == Node::Removing;
}

TemporaryFile::TemporaryFile() {
    listing_.MakeNamed([this] { return path_ = MakeTempFileName(); });
}

TemporaryFile::~TemporaryFile() {
    try {
        Remove();
    } catch (...) {
    }
}

void TemporaryFile::Remove() {
    if (!listing_.Listed()) return;
    CallHook(TemporaryFileStep::Removing, path_);
    DeleteFileIfExists(path_);
    listing_.Unlist();
}

void RemoveLiveTemporaryFiles() noexcept {
    for (Node* n = listHead.load(); n != nullptr; n = n->next) {
        for (int waits = 0; n->state.load() == Node::Making && waits < kMakingWaits; ++waits)
            Pause();
        int expected = Node::Live;
        if (!n->state.compare_exchange_strong(expected, Node::Removing)) continue;
        Unlink(n->name);
        n->state.store(Node::Live);
    }
}

namespace {

std::string FailureText(const Exception& cause) {
    if (const auto* io = dynamic_cast<const EInOutError*>(&cause))
        return InOutErrorText(io->ErrorCode());
    return cause.Message();
}

}  // namespace

ETemporaryFileLeft::ETemporaryFileLeft(const std::string& path, const std::string& target,
                                       const Exception& cause)
    : Exception("Cannot remove temporary file \"" + AbsolutePath(path) + "\": \"" +
                AbsolutePath(target) + "\" was renamed, but the temporary file is left. " +
                FailureText(cause)) {}

}  // namespace quorvane
