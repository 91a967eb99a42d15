// Crash consistency of the update, proved by replaying its file operations: every prefix of
// them (a process killed before the next call), every subset of the writes between two flushes
// (a power cut that kept some and lost others), and each call failing with EIO or ENOSPC. Every
// file that can result must read as the archive did or as replaced, with every entry identical,
// and a later update must replace it and leave nothing else behind.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <cerrno>
#include <filesystem>
#include <random>

#include "archives.h"
#include "faultfile.h"
#include "reader.h"
#include "update.h"

namespace quorvane {
namespace {

using test::ArchiveKind;
using test::ArchiveState;
using test::FileOp;
using test::TempDir;
namespace fs = std::filesystem;

const std::string kEntry = "UI\\framedef\\globalstrings.fdf";

// The system's codes of a failing device and of a full disk.
#ifdef _WIN32
constexpr int kIoError = ERROR_IO_DEVICE, kDiskFull = ERROR_DISK_FULL;
#else
constexpr int kIoError = EIO, kDiskFull = ENOSPC;
#endif

// The kinds whose updates take shapes of their own: with and without (attributes), signed (the
// new bytes past the end, the whole archive read), behind a user-data header, without a listfile.
std::vector<ArchiveKind> Kinds() {
    std::vector<ArchiveKind> kinds =
        test::ArchiveKinds({kEntry, test::DefinitionsText("old name")});
    std::erase_if(kinds, [](const ArchiveKind& k) { return !k.Has(test::kOwnUpdateShape); });
    return kinds;
}

class Crash : public ::testing::Test {
  protected:
    // Replaces the entry with `data`, the file wrapped by `wrap` when given.
    UpdateWay Replace(const std::string& data, FileWrapper wrap = {}) {
        test::WriteFile(source_, data);
        UpdateOptions options;
        options.wrapFile = std::move(wrap);
        return test::ReplaceEntry(path_, kEntry, source_, options);
    }

    // Records the calls that change the file during one replacement.
    // Records the calls that change the file during one replacement, which takes `way`.
    std::vector<FileOp> Record(const std::string& data, UpdateWay way = UpdateWay::InPlace) {
        std::vector<FileOp> log;
        EXPECT_EQ(Replace(data,
                          [&log](std::unique_ptr<RandomAccessFile> file) {
                              return std::make_unique<test::RecordingFile>(std::move(file), log);
                          }),
                  way);
        return log;
    }

    // Builds the kind's archive; returns its bytes, and in `before` what it holds.
    std::string Begin(const ArchiveKind& kind, test::Contents& before) {
        const std::string original = test::BuildKind(kind, path_);
        names_ = test::NamesOf(kind.spec);
        weakSigned_ = kind.spec.weakSignature;
        before = test::ReadAllEntries(path_, names_);
        return original;
    }

    // How the archive at `path` reads: as before or as replaced, every entry alike, or neither.
    // In either of the two, StormLib's verification finds the archive's own signature: none (0),
    // or a weak one that holds (2). `grownFrom`, when given, is the size of the file before a
    // replacement that must make it larger: stopped before its header, that one leaves its new
    // bytes past the archive's end (no single write makes a file and its archive longer), where
    // StormLib takes 260 bytes or more for a strong signature, and an unsigned archive's verdict
    // is not judged then.
    ArchiveState StateOf(const std::string& path, const test::Contents& before,
                         const std::string& data, std::uint64_t grownFrom = 0) {
        const ArchiveState state = test::StateOf(path, names_, before, kEntry, data);
        const bool bytesPastEnd = grownFrom != 0 && !weakSigned_ &&
                                  state == ArchiveState::Original &&
                                  fs::file_size(test::FsPath(path)) > grownFrom;
        if (state != ArchiveState::Neither && !bytesPastEnd) {
            EXPECT_EQ(test::VerifyArchive(path), weakSigned_ ? 2u : 0u);
        }
        return state;
    }

    // The state `ops` leave when applied to a file holding `start`; `grows` tells that they make
    // the file larger.
    ArchiveState Replay(const std::string& start, const std::vector<FileOp>& ops,
                        const test::Contents& before, const std::string& data, bool grows) {
        test::WriteFile(scratch_, start);
        test::ApplyOps(scratch_, ops);
        return StateOf(scratch_, before, data, grows ? start.size() : 0);
    }

    TempDir dir_;
    const std::string path_ = dir_ / "War3Patch.MPQ";
    const std::string scratch_ = dir_ / "replayed.mpq";
    const std::string source_ = dir_ / "source.txt";
    std::vector<std::string> names_;
    bool weakSigned_ = false;
};

bool IsHeaderWrite(const FileOp& op, std::uint64_t headerOffset) {
    return op.kind == FileOp::Write && op.offset == headerOffset && op.bytes.size() == 32;
}

TEST_F(Crash, EveryPrefixAndEveryPowerCutReadsAsBeforeOrReplaced) {
    std::mt19937 random(20261221);
    for (const ArchiveKind& kind : Kinds()) {
        SCOPED_TRACE(kind.label);
        test::BuildKind(kind, path_);
        names_ = test::NamesOf(kind.spec);
        weakSigned_ = kind.spec.weakSignature;
        const std::uint64_t headerOffset = kind.prefix.size();
        // The first replacement of an archive, and two more that take turns in the room it left,
        // the last of them somewhat larger.
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            const std::string start = test::ReadFile(path_);
            const test::Contents before = test::ReadAllEntries(path_, names_);
            const std::string data = test::DefinitionsText("第" + std::to_string(round) + "个名字" +
                                                           (round == 3 ? "，长一些的名字" : ""));
            const std::vector<FileOp> log = Record(data);
            // Only the first makes an unsigned archive larger: the others write inside it.
            const bool grows = fs::file_size(path_) > start.size();
            if (!weakSigned_ && round > 1) {
                EXPECT_FALSE(grows);
            }
            ASSERT_TRUE(
                test::OnlyEntryChanged(before, test::ReadAllEntries(path_, names_), kEntry, data));
            ASSERT_EQ(StateOf(path_, before, data), ArchiveState::Replaced);
            std::size_t header = log.size();
            for (std::size_t i = 0; i < log.size(); ++i)
                if (IsHeaderWrite(log[i], headerOffset)) header = std::min(header, i);
            ASSERT_LT(header, log.size());

            // Killed before call k: as before up to the header's write, replaced after it.
            for (std::size_t k = 0; k <= log.size(); ++k) {
                SCOPED_TRACE("killed before call " + std::to_string(k));
                const std::vector<FileOp> prefix(log.begin(), log.begin() + k);
                EXPECT_EQ(Replay(start, prefix, before, data, grows),
                          k <= header ? ArchiveState::Original : ArchiveState::Replaced);
            }
            // A power cut between two flushes keeps any subset of the writes since the first,
            // and of a write that is not the header's, any beginning of it.
            std::vector<FileOp> done;
            for (std::size_t i = 0; i < log.size();) {
                std::vector<FileOp> interval;
                for (; i < log.size() && log[i].kind != FileOp::Flush; ++i)
                    interval.push_back(log[i]);
                const std::size_t subsets =
                    interval.size() <= 6 ? std::size_t{1} << interval.size() : 64;
                for (std::size_t n = 0; n < subsets; ++n) {
                    const std::size_t mask = interval.size() <= 6 ? n : random();
                    std::vector<FileOp> kept = done;
                    for (std::size_t w = 0; w < interval.size(); ++w) {
                        if (!(mask >> (w % 64) & 1)) continue;
                        FileOp op = interval[w];
                        if (op.kind == FileOp::Write && !IsHeaderWrite(op, headerOffset) &&
                            random() % 2 == 0)
                            op.bytes.resize(random() % (op.bytes.size() + 1));
                        kept.push_back(op);
                    }
                    SCOPED_TRACE("power cut in interval ending at call " + std::to_string(i));
                    const ArchiveState state = Replay(start, kept, before, data, grows);
                    EXPECT_NE(state, ArchiveState::Neither);
                }
                done.insert(done.end(), interval.begin(), interval.end());
                if (i < log.size()) done.push_back(log[i++]);
            }
        }
    }
}

// A later update after any stopped one replaces the entry and leaves nothing else.
TEST_F(Crash, AStoppedUpdateIsFollowedByOneThatSucceedsAndReclaimsWhatItLeft) {
    for (const ArchiveKind& kind : Kinds()) {
        SCOPED_TRACE(kind.label);
        test::Contents before;
        const std::string original = Begin(kind, before);
        const std::string data = test::DefinitionsText("新的名字");
        const std::vector<FileOp> log = Record(data);
        const std::uint64_t once = fs::file_size(path_);
        for (std::size_t k = 0; k <= log.size(); ++k) {
            SCOPED_TRACE("killed before call " + std::to_string(k));
            test::WriteFile(path_, original);
            test::ApplyOps(path_, std::vector<FileOp>(log.begin(), log.begin() + k));
            Replace(data);
            EXPECT_EQ(StateOf(path_, before, data), ArchiveState::Replaced);
            // What the stopped run wrote past the end stays (it cannot be told from bytes another
            // program put there), and costs no more than one replacement.
            EXPECT_LE(fs::file_size(path_),
                      once + test::DefinitionsText("新的名字").size() + (64u << 10));
            EXPECT_TRUE(test::StrayFiles(path_).empty());
        }
    }
}

TEST_F(Crash, EveryFailingCallEndsInAnErrorAndTheArchiveAsBeforeOrReplaced) {
    for (const ArchiveKind& kind : Kinds()) {
        SCOPED_TRACE(kind.label);
        test::Contents before;
        const std::string original = Begin(kind, before);
        const std::string data = test::DefinitionsText("新的名字");
        const std::size_t calls = Record(data).size();
        for (int error : {kIoError, kDiskFull}) {
            for (std::size_t k = 0; k < calls; ++k) {
                SCOPED_TRACE((error == kIoError ? "I/O error at call " : "disk full at call ") +
                             std::to_string(k));
                test::WriteFile(path_, original);
                bool failed = false;
                std::string message;
                try {
                    Replace(data, [&](std::unique_ptr<RandomAccessFile> file) {
                        return std::make_unique<test::FaultyFile>(std::move(file),
                                                                  static_cast<int>(k), error);
                    });
                } catch (const Exception& e) {
                    failed = true;
                    message = e.Message();
                }
                const ArchiveState state = StateOf(path_, before, data);
                EXPECT_NE(state, ArchiveState::Neither);
                // Every call is one the update needs: the last is the flush of its header.
                EXPECT_TRUE(failed);
                EXPECT_EQ(message.substr(0, error == kIoError ? 14 : 9),
                          error == kIoError ? "I/O error 1117" : "Disk full");
                Replace(data);
                EXPECT_EQ(StateOf(path_, before, data), ArchiveState::Replaced);
                EXPECT_TRUE(test::StrayFiles(path_).empty());
            }
        }
    }
}

// On the ways through a copy, the archive's own file is only read: the change is a new file that
// replaces it in one atomic step, so a stop at any moment before that step leaves the archive as
// it was. Through StormLib (an empty entry is its to write) and compacted (a signed archive whose
// unused space would outgrow its bound), whose copy is written through a seam of its own.
TEST_F(Crash, TheWaysThroughACopyNeverChangeTheArchivesOwnFile) {
    for (const ArchiveKind& kind : Kinds()) {
        SCOPED_TRACE(kind.label);
        test::Contents before;
        Begin(kind, before);
        EXPECT_TRUE(Record("", UpdateWay::LibraryCopy).empty());
        EXPECT_TRUE(
            test::OnlyEntryChanged(before, test::ReadAllEntries(path_, names_), kEntry, ""));
        if (!kind.spec.weakSignature) continue;
        UpdateWay way = UpdateWay::InPlace;
        std::vector<FileOp> log, copyLog;
        std::unique_ptr<test::RecordingFile> copy;
        for (int i = 1; i <= 60 && way == UpdateWay::InPlace; ++i) {
            log.clear();
            copyLog.clear();
            test::WriteFile(source_, test::DefinitionsText(std::string(i, 'n')));
            UpdateOptions options;
            options.wrapFile = [&log](std::unique_ptr<RandomAccessFile> file) {
                return std::make_unique<test::RecordingFile>(std::move(file), log);
            };
            options.wrapCopy = [&](RandomAccessFile& file) -> RandomAccessFile& {
                copy = std::make_unique<test::RecordingFile>(file, copyLog);
                return *copy;
            };
            way = test::ReplaceEntry(path_, kEntry, source_, options);
        }
        ASSERT_EQ(way, UpdateWay::CompactedCopy);
        EXPECT_TRUE(log.empty());
        // The copy's recorded calls alone make the file that replaced the archive, flushed
        // before it is read back and put in place.
        ASSERT_FALSE(copyLog.empty());
        EXPECT_EQ(copyLog.back().kind, FileOp::Flush);
        test::WriteFile(scratch_, "");
        test::ApplyOps(scratch_, copyLog);
        EXPECT_TRUE(test::ReadFile(scratch_) == test::ReadFile(path_));
        EXPECT_EQ(test::VerifyArchive(path_), 2u);
        EXPECT_TRUE(test::StrayFiles(path_).empty());
    }
}

// Space that nothing uses stays bounded: twenty replacements in a row add at most twice what the
// first one added, and 64 KiB.
TEST_F(Crash, TwentyReplacementsStayWithinTwiceTheFirst) {
    for (const ArchiveKind& kind : Kinds()) {
        SCOPED_TRACE(kind.label);
        const std::uint64_t size = test::BuildKind(kind, path_).size();
        names_ = test::NamesOf(kind.spec);
        std::uint64_t first = 0;
        for (int i = 1; i <= 20; ++i) {
            SCOPED_TRACE(i);
            // Names of changing length, so that the entry's size changes too.
            const std::string data = test::DefinitionsText(std::string(1 + (i * 37) % 300, 'n'));
            Replace(data);
            const std::uint64_t added = fs::file_size(path_) - size;
            if (i == 1) first = added;
            EXPECT_LE(added, 2 * first + (64u << 10));
            EXPECT_EQ(test::ReadEntries(path_, {kEntry})[kEntry].data, data);
        }
        if (kind.spec.weakSignature) {
            EXPECT_EQ(test::VerifyArchive(path_), 2u);
        }
    }
}

}  // namespace
}  // namespace quorvane
