/*
 * Recording passes a call on first and logs it after, so a call that throws leaves no entry. Fault
 * injection counts a call first, so the failing one throws before the file is touched.
 */
#include "faultfile.h"

#include "fileutil.h"

namespace quorvane::test {

void RecordingFile::WriteAt(std::uint64_t offset, const void* data, std::size_t count) {
    PassThroughFile::WriteAt(offset, data, count);
    // Copies the bytes, since the caller may reuse its buffer.
    log_.push_back({FileOp::Write, offset, std::string(static_cast<const char*>(data), count)});
}

void RecordingFile::Flush() {
    PassThroughFile::Flush();
    log_.push_back({FileOp::Flush, 0, {}});
}

void RecordingFile::Truncate(std::uint64_t size) {
    PassThroughFile::Truncate(size);
    log_.push_back({FileOp::Truncate, size, {}});
}

void FaultyFile::Count() {
    // The counter moves on even when this throws: with failAt_ 2, calls 0 and 1 pass, 2 throws and
    // 3 passes.
    if (seen_++ == failAt_) ThrowInOutError(static_cast<unsigned>(error_), Path());
}

void FaultyFile::WriteAt(std::uint64_t offset, const void* data, std::size_t count) {
    Count();
    PassThroughFile::WriteAt(offset, data, count);
}

void FaultyFile::Flush() {
    Count();
    PassThroughFile::Flush();
}

void FaultyFile::Truncate(std::uint64_t size) {
    Count();
    PassThroughFile::Truncate(size);
}

void ApplyOps(const std::string& path, const std::vector<FileOp>& ops) {
    std::unique_ptr<RandomAccessFile> file = OpenFileForUpdate(path);
    for (const FileOp& op : ops) {
        if (op.kind == FileOp::Write) file->WriteAt(op.offset, op.bytes.data(), op.bytes.size());
        if (op.kind == FileOp::Truncate) file->Truncate(op.offset);
    }
}

}  // namespace quorvane::test
