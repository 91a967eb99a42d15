#pragma once

// Temporary files that must not outlive the process.
//
// A TemporaryFile is removed when it is destroyed. While it lives, RemoveLiveTemporaryFiles can
// remove it from a signal handler or a session-end message, when the process may be stopped
// before any destructor runs.

#include <string>

namespace quorvane {

// A new, empty file made by MakeTempFileName (its errors included), removed when destroyed;
// the removal's failure is ignored there (Remove is the checked removal).
class TemporaryFile {
  public:
    TemporaryFile();
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }

    // Removes the file now; raises DeleteFileIfExists's EInOutError.
    void Remove();

  private:
    std::string path_;
    int slot_ = -1;  // its place in the list that RemoveLiveTemporaryFiles reads
};

// Removes every TemporaryFile alive in the process now, ignoring failures. Async-signal-safe
// on POSIX (it only unlinks names prepared in advance); on Windows it is safe to call from a
// window procedure.
void RemoveLiveTemporaryFiles() noexcept;

}  // namespace quorvane
