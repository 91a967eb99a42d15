#pragma once

// A seam under the update's file operations, as fault-injection test environments have one:
// the update opens the archive through UpdateOptions::wrapFile (and writes a compacted copy
// through UpdateOptions::wrapCopy), and these wrappers record what it writes, flushes and cuts,
// or make one of those calls fail as a disk would.

#include <cstdint>
#include <memory>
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

}  // namespace quorvane::test
