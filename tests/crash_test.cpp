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
#include <iostream>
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

    // What the states a copy's commit can leave at a cut read like at the archive's name.
    struct CutOutcomes {
        int original = 0, replaced = 0;
        int missing = 0;  // no file of the archive's name
        int unknown = 0;  // a file whose bytes no flush made durable
        int neither = 0;  // a file that reads neither as before nor as replaced
        int Bad() const { return missing + unknown + neither; }
        void Add(const CutOutcomes& o) {
            original += o.original, replaced += o.replaced, missing += o.missing;
            unknown += o.unknown, neither += o.neither;
        }
        std::string Text() const {
            return std::to_string(original + replaced + Bad()) +
                   " states: " + std::to_string(original) + " as before, " +
                   std::to_string(replaced) + " replaced, " + std::to_string(missing) +
                   " without the archive, " + std::to_string(unknown) + " of unflushed bytes, " +
                   std::to_string(neither) + " damaged";
        }
    };

    // Every state that `steps` leave in the archive's folder at a kill or a power cut
    // (FolderCutStates), the archive holding `start` before them, judged at its name.
    CutOutcomes JudgeCuts(const std::string& start, const std::vector<test::FolderStep>& steps,
                          const test::Contents& before, const std::string& data) {
        CutOutcomes o;
        const std::string name = FileNameOf(path_);
        for (const test::FolderState& state : test::FolderCutStates({{name, start}}, steps)) {
            const auto at = state.find(name);
            if (at == state.end()) {
                ++o.missing;
            } else if (!at->second) {
                ++o.unknown;
            } else {
                test::WriteFile(scratch_, *at->second);
                const ArchiveState read = StateOf(scratch_, before, data);
                ++(read == ArchiveState::Original   ? o.original
                   : read == ArchiveState::Replaced ? o.replaced
                                                    : o.neither);
            }
        }
        return o;
    }

    // Renames the signed archive at path_ with ever longer names until a rename compacts it
    // through a copy, recording that rename's folder changes into `steps`; returns the archive's
    // bytes before it, and in `data` and `before` what it replaced and what the archive held.
    std::string RenameUntilCompacted(std::vector<test::FolderStep>& steps, std::string& data,
                                     test::Contents& before) {
        for (int i = 1; i <= 60; ++i) {
            const std::string start = test::ReadFile(path_);
            before = test::ReadAllEntries(path_, names_);
            data = test::DefinitionsText(std::string(i, 'n'));
            steps.clear();
            const test::FolderRecorder recorder(steps);
            if (Replace(data) == UpdateWay::CompactedCopy) return start;
        }
        ADD_FAILURE() << "no rename compacted the archive";
        return {};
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

// --- The commit of a copy: what the folder holds at a cut ------------------------------------

// Whether `steps` put a file in the archive's place by one rename, after a flush of that file,
// and (on POSIX, where a program can) flush the folder after it.
::testing::AssertionResult CommitsByOneFlushedRename(const std::vector<test::FolderStep>& steps,
                                                     const std::string& archive) {
    std::size_t renames = 0, flushedBefore = 0, folderFlushedAfter = 0;
    for (const test::FolderStep& step : steps) {
        if (step.op.kind == FolderOp::Rename && FileNameOf(step.op.to) == FileNameOf(archive))
            ++renames;
        if (step.op.kind == FolderOp::FlushFile && renames == 0) ++flushedBefore;
        if (step.op.kind == FolderOp::FlushFolder && renames == 1) ++folderFlushedAfter;
    }
    if (renames != 1) return ::testing::AssertionFailure() << renames << " renames onto it";
    if (flushedBefore == 0) return ::testing::AssertionFailure() << "no flush before the rename";
#ifndef _WIN32
    if (folderFlushedAfter == 0)
        return ::testing::AssertionFailure() << "no folder flush after the rename";
#endif
    return ::testing::AssertionSuccess();
}

// A kill or a power cut at any moment of a copy's commit leaves the archive's name holding the
// archive as it was or as replaced: through StormLib (an empty entry is its to write) and
// compacted (a signed archive whose unused space outgrew its bound). Prints the count of states.
TEST_F(Crash, EveryCutInTheCommitOfACopyLeavesTheArchiveAsBeforeOrReplaced) {
    CutOutcomes all;
    for (const ArchiveKind& kind : Kinds()) {
        SCOPED_TRACE(kind.label);
        test::Contents before;
        std::string start = Begin(kind, before);
        std::vector<test::FolderStep> steps;
        {
            const test::FolderRecorder recorder(steps);
            ASSERT_EQ(Replace(""), UpdateWay::LibraryCopy);
        }
        EXPECT_TRUE(CommitsByOneFlushedRename(steps, path_));
        CutOutcomes cuts = JudgeCuts(start, steps, before, "");
        EXPECT_EQ(cuts.Bad(), 0) << "StormLib's way: " << cuts.Text();
        EXPECT_GT(cuts.original, 0);
        EXPECT_GT(cuts.replaced, 0);
        all.Add(cuts);
        if (!kind.spec.weakSignature) continue;
        test::BuildKind(kind, path_);
        std::string data;
        start = RenameUntilCompacted(steps, data, before);
        EXPECT_TRUE(CommitsByOneFlushedRename(steps, path_));
        cuts = JudgeCuts(start, steps, before, data);
        EXPECT_EQ(cuts.Bad(), 0) << "compacted: " << cuts.Text();
        EXPECT_GT(cuts.replaced, 0);
        all.Add(cuts);
    }
    std::cout << "[ commit replay ] " << all.Text() << "\n";
}

// The copy's commit that this one replaced left it to the system's ReplaceFile, which Wine
// carries out in four steps with no flush of the folder between them: it makes "rfXXXX.tmp",
// renames the archive to it, removes it, and renames the copy to the archive. The replay finds
// the archive missing after the second step, as the cut that found it did. Prints the count.
TEST_F(Crash, TheReplayFindsTheArchiveMissingInACommitOfFourSteps) {
    CutOutcomes all;
    for (const ArchiveKind& kind : Kinds()) {
        SCOPED_TRACE(kind.label);
        test::Contents before;
        const std::string start = Begin(kind, before);
        std::vector<test::FolderStep> recorded;
        {
            const test::FolderRecorder recorder(recorded);
            ASSERT_EQ(Replace(""), UpdateWay::LibraryCopy);
        }
        // The copy's bytes as its last flush before the rename made them durable.
        std::string copy;
        for (const test::FolderStep& step : recorded) {
            if (step.op.kind == FolderOp::Rename) break;
            if (step.op.kind == FolderOp::FlushFile) copy = step.bytes;
        }
        ASSERT_FALSE(copy.empty());
        const std::string staging = dir_ / ".War3Patch.MPQ.quorvane-0123456789abcdef";
        const std::string temporary = dir_ / "rf1A2B.tmp";
        const std::vector<test::FolderStep> steps = {
            {{FolderOp::Create, staging, {}, staging}, {}},
            {{FolderOp::FlushFile, staging, {}, {}}, copy},
            {{FolderOp::Create, temporary, {}, temporary}, {}},
            {{FolderOp::Rename, {}, path_, temporary}, {}},
            {{FolderOp::Delete, {}, {}, temporary}, {}},
            {{FolderOp::Rename, staging, staging, path_}, {}},
        };
        const CutOutcomes cuts = JudgeCuts(start, steps, before, "");
        EXPECT_GT(cuts.missing, 0) << cuts.Text();
        EXPECT_EQ(cuts.unknown + cuts.neither, 0) << cuts.Text();
        all.Add(cuts);
    }
    std::cout << "[ commit replay, four steps ] " << all.Text() << "\n";
}

// Each change of the folder that a copy's commit makes, failed with an I/O error and with a full
// disk: the update reports it (naming the archive, not a descriptor), and the archive is as it
// was, or, when only the flush after the rename failed, replaced. A later update succeeds and
// leaves nothing beside the archive.
TEST_F(Crash, EveryFailingChangeOfTheFolderEndsInAnErrorAndTheArchiveAsBeforeOrReplaced) {
    for (const ArchiveKind& kind : Kinds()) {
        SCOPED_TRACE(kind.label);
        test::Contents before;
        const std::string original = Begin(kind, before);
        std::vector<test::FolderStep> recorded;
        {
            const test::FolderRecorder recorder(recorded);
            Replace("");
        }
        for (unsigned long error : {kIoError, kDiskFull}) {
            for (std::size_t k = 0; k < recorded.size(); ++k) {
                SCOPED_TRACE((error == kIoError ? "I/O error at change " : "disk full at change ") +
                             std::to_string(k));
                test::WriteFile(path_, original);
                std::vector<test::FolderStep> log;
                std::string message = "nothing";
                try {
                    const test::FolderRecorder recorder(log, static_cast<int>(k), error);
                    Replace("");
                } catch (const Exception& e) {
                    message = e.Message();
                }
                const bool afterRename = std::any_of(log.begin(), log.end(), [](const auto& s) {
                    return s.op.kind == FolderOp::Rename;
                });
                EXPECT_EQ(StateOf(path_, before, ""),
                          afterRename ? ArchiveState::Replaced : ArchiveState::Original)
                    << message;
                if (afterRename) {
                    EXPECT_TRUE(message.starts_with("Cannot flush folder")) << message;
                } else {
                    EXPECT_TRUE(
                        message.starts_with("Cannot create file") ||
                        message.starts_with(error == kIoError ? "I/O error 1117" : "Disk full"))
                        << message;
                }
                EXPECT_NE(message.find(FileNameOf(path_)), std::string::npos) << message;
                EXPECT_EQ(message.find("/proc/"), std::string::npos) << message;
                Replace("");
                EXPECT_EQ(StateOf(path_, before, ""), ArchiveState::Replaced);
                EXPECT_TRUE(test::StrayFiles(path_).empty());
            }
        }
    }
}

// A name as long as the folder takes, and a copy made for it: its staging name fits (a shorter
// form where the readable one would not), through StormLib's way (two locales) and through the
// compaction of a signed archive, renamed until it comes; a stale copy of that form goes.
TEST_F(Crash, AnArchiveWithALongNameTakesEveryWayThroughACopy) {
#ifdef _WIN32
    // The longest path the ANSI calls take is the bound: a name that brings it to 255 bytes.
    const std::string dir = ResolveLinks(dir_.path());
    const std::string name = std::string(255 - dir.size() - 1 - 4, 'n') + ".MPQ";
#else
    // 235 bytes: 77 Chinese characters and ".MPQ".
    std::string name;
    for (int i = 0; i < 77; ++i) name += "游";
    name += ".MPQ";
#endif
    const std::string archive = dir_ / name;
    // A copy a stopped run left: the short form, the readable one being too long to exist.
    const std::vector<std::string> stale = {ReplacementName(name, 0x0123456789abcdefull, false)};
    for (bool signedArchive : {false, true}) {
        SCOPED_TRACE(signedArchive ? "compacted" : "StormLib's way");
        test::ArchiveSpec spec;
        spec.weakSignature = signedArchive;
        spec.entries = {{kEntry, test::DefinitionsText("old name")}, {"other", "other entry"}};
        if (!signedArchive)
            spec.entries.push_back({kEntry, test::DefinitionsText("旧名字"), 0x200, 2, 0x804});
        ASSERT_TRUE(test::BuildArchive(archive, spec));
        for (const std::string& s : stale) test::WriteFile(dir_ / s, "stale");
        UpdateWay way = UpdateWay::None;
        std::string data;
        for (int i = 1;
             i <= 60 && way != (signedArchive ? UpdateWay::CompactedCopy : UpdateWay::LibraryCopy);
             ++i) {
            data = test::DefinitionsText(std::string(i, 'n'));
            test::WriteFile(source_, data);
            way = test::ReplaceEntry(archive, kEntry, source_);
            EXPECT_EQ(test::ReadEntries(archive, {kEntry})[kEntry].data, data);
        }
        EXPECT_EQ(way, signedArchive ? UpdateWay::CompactedCopy : UpdateWay::LibraryCopy);
        EXPECT_EQ(test::ReadEntries(archive, {"other"})["other"].data, "other entry");
        if (signedArchive) {
            EXPECT_EQ(test::VerifyArchive(archive), 2u);
        }
        EXPECT_TRUE(test::StrayFiles(archive).empty());
        for (const std::string& s : stale) EXPECT_FALSE(fs::exists(test::FsPath(dir_ / s))) << s;
    }
}

}  // namespace
}  // namespace quorvane
