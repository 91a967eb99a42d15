#pragma once

// A seam under the update's file operations, as fault-injection test environments have one:
// the update opens the archive through UpdateOptions::wrapFile (and writes a compacted copy
// through UpdateOptions::wrapCopy), and these wrappers record what it writes, flushes and cuts,
// or make one of those calls fail as a disk would. The changes that a copy's commit makes to
// the folder (its creation, link, rename, removal, and the flushes that make them durable) are
// recorded or failed through the folder seam (SetFolderOpHook), and replayed as a kill or a
// power cut leaves them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fileio.h"

namespace quorvane::test {

// One call that changes a file.
struct FileOp {
    enum Kind { Write, Flush, Truncate } kind = Write;
    std::uint64_t offset = 0;  // Write: where; Truncate: the new size
    std::string bytes;         // Write: what
};

// Passes every call through to `inner`, owned or borrowed; the wrappers below change what they
// need.
class PassThroughFile : public RandomAccessFile {
  public:
    explicit PassThroughFile(std::unique_ptr<RandomAccessFile> inner)
        : owned_(std::move(inner)), inner_(*owned_) {}
    explicit PassThroughFile(RandomAccessFile& inner) : inner_(inner) {}
    const std::string& Path() const override { return inner_.Path(); }
    std::string OpenPath() const override { return inner_.OpenPath(); }
    std::uint64_t Size() override { return inner_.Size(); }
    void ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
        inner_.ReadAt(offset, buffer, count);
    }
    void WriteAt(std::uint64_t offset, const void* data, std::size_t count) override {
        inner_.WriteAt(offset, data, count);
    }
    void Flush() override { inner_.Flush(); }
    void Truncate(std::uint64_t size) override { inner_.Truncate(size); }
    FileIdentity Identity() override { return inner_.Identity(); }

  private:
    std::unique_ptr<RandomAccessFile> owned_;
    RandomAccessFile& inner_;
};

// Records the calls that change the file, in order.
class RecordingFile : public PassThroughFile {
  public:
    RecordingFile(std::unique_ptr<RandomAccessFile> inner, std::vector<FileOp>& log)
        : PassThroughFile(std::move(inner)), log_(log) {}
    RecordingFile(RandomAccessFile& inner, std::vector<FileOp>& log)
        : PassThroughFile(inner), log_(log) {}
    void WriteAt(std::uint64_t offset, const void* data, std::size_t count) override;
    void Flush() override;
    void Truncate(std::uint64_t size) override;

  private:
    std::vector<FileOp>& log_;
};

// Makes the `failAt`-th call that changes the file (counted from 0, writes, flushes and cuts
// alike) fail with the system's error code `error` (EIO or ENOSPC; on Windows ERROR_IO_DEVICE or
// ERROR_DISK_FULL) and change nothing; the calls after it pass again.
class FaultyFile : public PassThroughFile {
  public:
    FaultyFile(std::unique_ptr<RandomAccessFile> inner, int failAt, int error)
        : PassThroughFile(std::move(inner)), failAt_(failAt), error_(error) {}
    void WriteAt(std::uint64_t offset, const void* data, std::size_t count) override;
    void Flush() override;
    void Truncate(std::uint64_t size) override;

  private:
    void Count();
    int failAt_, error_, seen_ = 0;
};

// Applies the operations to the file at `path`, in order (flushes do nothing here).
void ApplyOps(const std::string& path, const std::vector<FileOp>& ops);

// One change that a ReplacementFile made to its folder (fileio.h's FolderOp), with the bytes its
// file held when a FlushFile was asked: what that flush made durable.
struct FolderStep {
    FolderOp op;
    std::string bytes;
};

// For its life, the seam over the folder changes (SetFolderOpHook): records each change into
// `log`, and makes the `failAt`-th (counted from 0; -1: none) fail with the system's error code
// `error` instead, which is then not recorded.
class FolderRecorder {
  public:
    explicit FolderRecorder(std::vector<FolderStep>& log, int failAt = -1, unsigned long error = 0);
    ~FolderRecorder();
    FolderRecorder(const FolderRecorder&) = delete;
    FolderRecorder& operator=(const FolderRecorder&) = delete;

  private:
    unsigned long Seen(const FolderOp& op);
    std::vector<FolderStep>& log_;
    int failAt_, seen_ = 0;
    unsigned long error_;
    std::map<std::string, std::string> readBy_;  // a file (FolderOp::file) and a path to it now
};

// What the names of one folder lead to after a kill or a power cut: by name (without its
// folder), the bytes that the disk is known to hold for its file, or nullopt where no flush
// made them durable (the file may hold anything then).
using FolderState = std::map<std::string, std::optional<std::string>>;

// Every state that `steps`, made in a folder whose names `start` lead to files whose bytes are
// on the disk, can leave when the process is killed before any step, or the power fails there:
// a file then keeps what its last flush made durable, and the folder every change up to its
// last flush and then, in order (as journaling file systems keep them), any number of the
// changes since. Each state appears once.
std::vector<FolderState> FolderCutStates(const std::map<std::string, std::string>& start,
                                         const std::vector<FolderStep>& steps);

}  // namespace quorvane::test
