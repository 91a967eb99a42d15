#include "faultfile.h"

#include <fstream>
#include <iterator>
#include <set>

#include "archives.h"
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

FolderRecorder::FolderRecorder(std::vector<FolderStep>& log, int failAt, unsigned long error)
    : log_(log), failAt_(failAt), error_(error) {
    SetFolderOpHook([this](const FolderOp& op) { return Seen(op); });
}

FolderRecorder::~FolderRecorder() { SetFolderOpHook({}); }

unsigned long FolderRecorder::Seen(const FolderOp& op) {
    if (seen_++ == failAt_) return error_;
    FolderStep step{op, {}};
    switch (op.kind) {
        case FolderOp::Create:
            readBy_[op.file] = op.file;
            break;
        case FolderOp::FlushFile: {
            // Read where the file can be read now: its OpenPath, or where a rename took it.
            std::ifstream in(FsPath(readBy_.count(op.file) ? readBy_[op.file] : op.file),
                             std::ios::binary);
            EXPECT_TRUE(in) << op.file;
            step.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            break;
        }
        case FolderOp::Rename:
            for (auto& [file, path] : readBy_)
                if (path == op.from) path = op.to;
            break;
        default:
            break;
    }
    log_.push_back(std::move(step));
    return 0;
}

namespace {

// A folder as the disk holds it: its names, and what each file's last flush made durable.
struct DiskFolder {
    std::map<std::string, std::size_t> names;  // name, and the file it leads to
    std::vector<std::optional<std::string>> durable;
    std::map<std::string, std::size_t> files;  // FolderOp::file, and the file it is

    // Applies the change of names `op` makes (a flush of a file's bytes is not one).
    void ApplyNames(const FolderOp& op) {
        switch (op.kind) {
            case FolderOp::Create:
                if (!op.to.empty()) names[FileNameOf(op.to)] = files.at(op.file);
                break;
            case FolderOp::Link:
                names[FileNameOf(op.to)] = files.at(op.file);
                break;
            case FolderOp::Rename: {
                const auto from = names.find(FileNameOf(op.from));
                if (from == names.end()) break;  // the system would have refused it
                const std::size_t file = from->second;
                names.erase(from);
                names[FileNameOf(op.to)] = file;
                break;
            }
            case FolderOp::Delete:
                names.erase(FileNameOf(op.to));
                break;
            default:
                break;
        }
    }

    FolderState State() const {
        FolderState state;
        for (const auto& [name, file] : names) state[name] = durable[file];
        return state;
    }
};

}  // namespace

std::vector<FolderState> FolderCutStates(const std::map<std::string, std::string>& start,
                                         const std::vector<FolderStep>& steps) {
    // The files every step knows, and what each holds durably after each step.
    DiskFolder initial;
    for (const auto& [name, bytes] : start) {
        initial.names[name] = initial.durable.size();
        initial.durable.push_back(bytes);
    }
    std::vector<std::vector<std::optional<std::string>>> durableAfter{initial.durable};
    for (const FolderStep& step : steps) {
        std::vector<std::optional<std::string>> durable = durableAfter.back();
        if (step.op.kind == FolderOp::Create) {
            initial.files[step.op.file] = durable.size();
            durable.push_back(std::nullopt);
        }
        if (step.op.kind == FolderOp::FlushFile)
            durable[initial.files.at(step.op.file)] = step.bytes;
        durableAfter.push_back(std::move(durable));
    }
    std::set<FolderState> seen;
    std::vector<FolderState> states;
    for (std::size_t k = 0; k <= steps.size(); ++k) {
        // Stopped before step k: the folder's changes reached the disk up to its last flush
        // before k, and then up to any step j before k.
        std::size_t flushed = 0;
        for (std::size_t i = 0; i < k; ++i)
            if (steps[i].op.kind == FolderOp::FlushFolder) flushed = i + 1;
        for (std::size_t j = flushed; j <= k; ++j) {
            DiskFolder folder = initial;
            folder.durable = durableAfter[k];
            for (std::size_t i = 0; i < j; ++i) folder.ApplyNames(steps[i].op);
            FolderState state = folder.State();
            if (seen.insert(state).second) states.push_back(std::move(state));
        }
    }
    return states;
}

}  // namespace quorvane::test
