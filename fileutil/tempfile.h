#pragma once

// Files that must not outlive the process: the temporary files, and the copies that are to
// replace an archive.
//
// Each such file is in one list from the moment it is made to the moment it is removed (or,
// for a copy, put in the archive's place). RemoveLiveTemporaryFiles removes every file in the
// list, from a signal handler or a session-end message, when the process may be stopped before
// any destructor runs. So that no forced end finds one outside the list, its making and its
// listing happen in one step that no stop cuts, and a file that is being removed stays listed
// until it is gone. The list holds any number of files.

#include <functional>
#include <string>

#include "exception.h"

namespace quorvane {

// A place in the list, for a file that its owner makes and removes itself (TemporaryFile, the
// copy that replaces an archive). The file is listed from Make to Unlist, which the destructor
// does; destroying the listing leaves the file where it is.
class TemporaryListing {
  public:
    TemporaryListing() noexcept = default;
    ~TemporaryListing();
    TemporaryListing(const TemporaryListing&) = delete;
    TemporaryListing& operator=(const TemporaryListing&) = delete;

    // Calls `make`, which tries to make a file at `path` and returns whether it did, and lists
    // the file it made, with nothing in between: on POSIX the signals from outside wait on this
    // thread until it is listed, and a RemoveLiveTemporaryFiles on another thread waits for the
    // step to end. The system's error code that a `make` that failed left is kept for the
    // caller. Raises EInterrupted, without calling `make`, when a stop is asked for: a file
    // made then could be missed by the RemoveLiveTemporaryFiles that follows the request.
    // Raises what `make` raises. Not while the listing holds a file.
    bool Make(const std::string& path, const std::function<bool()>& make);

    // Takes the file off the list: it is removed, or it is in its target's place and no longer
    // temporary. A RemoveLiveTemporaryFiles that is removing it meanwhile ends first.
    void Unlist() noexcept;

    bool Listed() const noexcept;

    struct Node;

  private:
    friend class TemporaryFile;
    // Make for a file whose name `make` chooses and returns (empty when it made none).
    bool MakeNamed(const std::function<std::string()>& make);
    void Claim();

    Node* node_ = nullptr;
};

// A new, empty file made by MakeTempFileName (its errors included), listed from its making, and
// removed when destroyed; the removal's failure is ignored there (Remove is the checked removal).
// Making one raises EInterrupted when a stop is asked for (TemporaryListing::Make).
class TemporaryFile {
  public:
    TemporaryFile();
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }

    // Removes the file now; raises DeleteFileIfExists's EInOutError, the file then still listed
    // (the destructor tries again).
    void Remove();

  private:
    std::string path_;
    TemporaryListing listing_;
};

// Removes every listed file of the process now, ignoring failures; a file whose making is under
// way on another thread is waited for (up to a few seconds). Async-signal-safe on POSIX (it only
// unlinks names prepared in advance); on Windows it is safe to call from a window procedure or a
// console handler, and a copy removed while it is open goes when its last handle is closed (the
// process's end closes them).
void RemoveLiveTemporaryFiles() noexcept;

// The work that a temporary file served is done, but the file cannot be removed:
// "Cannot remove temporary file "<absolute path>": "<absolute target>" was renamed, but the
// temporary file is left. <the failure's text>"
class ETemporaryFileLeft : public Exception {
  public:
    ETemporaryFileLeft(const std::string& path, const std::string& target, const Exception& cause);
};

// A test seam over the listed files' steps: when a hook is set, it is called with the file's
// path at each step below, so that a test can slow a step, or stop the process in it. The
// product sets none. Set it while no other thread makes or removes listed files; an empty hook
// removes it.
enum class TemporaryFileStep {
    Made,      // the file is made and not yet listed (within Make's step that no stop cuts)
    Removing,  // TemporaryFile::Remove is about to remove the file, which is listed
};
using TemporaryFileHook = std::function<void(TemporaryFileStep, const std::string& path)>;
void SetTemporaryFileHook(TemporaryFileHook hook);

}  // namespace quorvane
