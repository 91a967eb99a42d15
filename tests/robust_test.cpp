// Archives from the wild and hostile input, through the whole rename: each ends renamed, with
// every other entry as it was, or refused with the archive byte for byte unchanged. Faults are
// real: a full file system, a read-only folder, a symbolic link, a process killed mid-update.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archives.h"
#include "faultfile.h"
#include "recorder.h"
#include "errordisplay.h"
#include "exception.h"
#include "snapshot.h"
#include "fileio.h"
#include "rename.h"
#include "reader.h"
#include "update.h"

namespace quorvane {
namespace {

using test::ArchiveSpec;
using test::Entry;
using test::Recorder;
using test::TempDir;
namespace fs = std::filesystem;

const std::string kEntry = "UI\\framedef\\globalstrings.fdf";
const std::string kNewName = "新的游戏 (%s)";
// StormLib's flags and compressions, as the test archives use them.
constexpr std::uint32_t kCompress = 0x200, kImplode = 0x100, kEncrypted = 0x10000,
                        kFixKey = 0x20000;
constexpr std::uint32_t kZlib = 0x02, kPkware = 0x08, kLzma = 0x12;

// How one run of the operation ended: its messages, or the error display's text.
struct Ending {
    std::vector<Outcome> outcomes;
    std::string error;
};

Ending Apply(const std::string& path, const std::string& name = kNewName) {
    Ending e;
    Recorder r;
    try {
        ApplyGameName(path, name, r);
    } catch (const Exception& x) {
        e.error = ErrorDisplayText(x.Message());
    }
    e.outcomes = r.outcomes;
    return e;
}

bool StagingLeft(const std::string& path) { return !test::StrayFiles(path).empty(); }

// Kills the child at `moment`, unless it has ended by then, and waits for its end: a kill after
// the child ended finds nobody, so the wait ends with the child.
void KillAt(pid_t pid, std::chrono::steady_clock::time_point moment) {
    int status = 0;
    while (std::chrono::steady_clock::now() < moment) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

ArchiveSnapshot Parse(const std::string& path) {
    auto file = OpenFileForReading(path);
    return ParseArchive(*file);
}

void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
std::uint32_t Get32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

class Robust : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(tmp_);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        path_ = dir_ / "War3Patch.MPQ";
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    // Builds the archive from spec plus a definitions entry; returns its bytes.
    std::string Build(ArchiveSpec spec, const Entry& definitions) {
        spec.entries.push_back(definitions);
        spec_ = spec;
        EXPECT_TRUE(test::BuildArchive(path_, spec));
        return test::ReadFile(path_);
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const Entry& e : spec_.entries) names.push_back(e.name);
        return names;
    }

    // The definitions entry reads back as `renamed`, every other entry as it was in `before` and
    // as it was built, and the bytes in front of the header as they were. Each archive is read
    // once.
    void ExpectRenamed(const std::string& before, const std::string& front = "",
                       const std::string& renamed = " " + test::DefinitionsText(kNewName, false)) {
        test::WriteFile(dir_ / "before.mpq", before);
        const test::Contents after = test::ReadAllEntries(path_, Names());
        EXPECT_TRUE(test::OnlyEntryChanged(test::ReadAllEntries(dir_ / "before.mpq", Names()),
                                           after, kEntry, renamed));
        for (const Entry& e : spec_.entries) {
            if (e.name == kEntry) continue;
            SCOPED_TRACE(e.name);
            const auto entry = after.find(e.name);
            ASSERT_NE(entry, after.end());
            EXPECT_EQ(entry->second.data, e.data);
        }
        EXPECT_TRUE(test::ReadFile(path_).substr(0, front.size()) == front);
        fs::remove(dir_ / "before.mpq");
    }

    TempDir dir_;
    std::string tmp_ = dir_ / "tmp";
    std::string path_;
    ArchiveSpec spec_;
};

Entry Definitions(std::uint32_t flags = kCompress, std::uint32_t compression = kZlib,
                  bool byteOrderMark = true) {
    return {kEntry, test::DefinitionsText("当地局域网内的游戏 (%s)", byteOrderMark), flags,
            compression};
}

// Every kind of archive (bytes in front, signatures, sector sizes, full hash tables, thousands of
// deleted slots), its definitions entry compressed with zlib behind a byte-order mark. Each other
// way the entry may be stored is read where the archive begins: at the file's start and behind
// each kind of bytes in front, from which an entry's place is counted (an encrypted entry's key,
// a key-adjusted one's above all, comes from it); the entry without a byte-order mark once. Each
// ends renamed with the message of success, every other entry as it was, the bytes in front
// kept, a signature valid, and nothing left in the temporary folder or beside the archive.
TEST_F(Robust, LayoutsFromTheWildAreRenamedWithEveryOtherEntryKept) {
    struct Row {
        std::string what;
        test::ArchiveKind kind;
        bool byteOrderMark;
    };
    std::vector<Row> rows;
    for (const test::ArchiveKind& kind : test::ArchiveKinds(Definitions()))
        rows.push_back({"zlib-compressed entry", kind, true});
    const struct {
        const char* what;
        Entry definitions;
    } stored[] = {
        {"PKWARE-compressed entry", Definitions(kCompress, kPkware)},
        {"imploded entry", Definitions(kImplode, 0)},
        {"encrypted entry", Definitions(kCompress | kEncrypted)},
        {"key-adjusted entry", Definitions(kCompress | kEncrypted | kFixKey)},
    };
    for (const auto& d : stored) {
        const std::vector<test::ArchiveKind> kinds = test::ArchiveKinds(d.definitions);
        for (std::size_t i = 0; i < kinds.size(); ++i)
            if (i == 0 || !kinds[i].prefix.empty()) rows.push_back({d.what, kinds[i], true});
    }
    rows.push_back({"entry without a byte-order mark",
                    test::ArchiveKinds(Definitions(kCompress, kZlib, false))[0], false});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what + ", " + row.kind.label);
        const std::string before = test::BuildKind(row.kind, path_);
        spec_ = row.kind.spec;
        spec_.entries = test::KeptEntries(row.kind);

        Recorder r;
        try {
            ApplyGameName(path_, kNewName, r);
        } catch (const Exception& e) {
            FAIL() << e.Message();
        }
        ASSERT_EQ(r.outcomes, std::vector<Outcome>{Outcome::Success});
        EXPECT_EQ(r.texts[0], "操作成功，建立游戏即可看到效果。");
        ExpectRenamed(before, row.kind.prefix,
                      (row.byteOrderMark ? " " : "") + test::DefinitionsText(kNewName, false));
        if (row.kind.spec.weakSignature) {
            EXPECT_EQ(test::VerifyArchive(path_), 2u);  // ERROR_WEAK_SIGNATURE_OK
        }
        EXPECT_FALSE(StagingLeft(path_));
        EXPECT_TRUE(fs::is_empty(tmp_));
    }
}

// The kind "removed as smpq removes them" is made by StormLib's removal and compaction in place
// of smpq, which flushes the archive after each removal and takes seconds for thousands: smpq
// leaves the same bytes (here for 150 removals between entries that stay, so that they move).
TEST_F(Robust, SmpqLeavesTheBytesOfTheKindRemovedAsItRemoves) {
    ArchiveSpec spec;
    spec.entries = test::OtherEntries();
    spec.hashTableSize = 256 - 2;
    std::vector<std::string> removed;
    for (int i = 0; i < 200; ++i) {
        spec.entries.push_back({"pad\\" + std::to_string(i), "pad " + std::to_string(i)});
        if (i % 4 != 0) removed.push_back(spec.entries.back().name);
    }
    const std::string built = Build(spec, Definitions());
    const std::string ours = dir_ / "ours.mpq";
    test::WriteFile(ours, built);
    test::RemoveAsSmpq(ours, removed);
    std::string command = "smpq -d -q '" + path_ + "'";
    for (const std::string& name : removed) command += " '" + name + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string bySmpq = test::ReadFile(path_);
    EXPECT_LT(bySmpq.size(), built.size());
    EXPECT_TRUE(test::ReadFile(ours) == bySmpq);
}

TEST_F(Robust, DamagedProtectedAndForeignArchivesAreRefusedAndKept) {
    ArchiveSpec base;
    base.entries = test::OtherEntries();
    const std::string good = Build(base, Definitions());
    const std::uint32_t blockCount = Get32(good, 28);

    struct Case {
        const char* what;
        std::string bytes;
        bool readable;  // the current name can still be shown
    };
    std::vector<Case> cases;
    auto mutate = [&](const char* what, std::size_t at, std::uint32_t value, bool readable) {
        std::string b = good;
        Put32(b, at, value);
        cases.push_back({what, b, readable});
    };
    mutate("block count far above the real one", 28, blockCount + 100000, false);
    mutate("sector shift beyond 32 bits", 12, 23u << 16, false);
    mutate("sector shift far beyond 32 bits", 12, 0xFFFFu << 16, false);
    for (std::size_t cut :
         {std::size_t{16}, std::size_t{31}, good.size() / 2, good.size() - 100, good.size() - 1})
        cases.push_back({"truncated", good.substr(0, cut), false});

    auto buildOther = [&](ArchiveSpec spec, const Entry& definitions) {
        Build(spec, definitions);
        return test::ReadFile(path_);
    };
    cases.push_back(
        {"LZMA-compressed definitions", buildOther(base, Definitions(kCompress, kLzma)), false});
    {
        // StormLib writes the signature entry again as it finds it, and aborts on an assertion
        // when it is not stored as plain bytes.
        ArchiveSpec signedBase = base;
        signedBase.weakSignature = true;
        Build(signedBase, Definitions());
        test::ChangeTables(
            path_, [](std::vector<mpq::HashEntry>& h, std::vector<mpq::BlockEntry>& b) {
                b[h[test::SlotOf(h, mpq::SignatureName)].blockIndex].flags |= mpq::FlagSingleUnit;
            });
        cases.push_back({"a signature entry stored as a single unit", test::ReadFile(path_), true});
    }
    for (std::uint32_t version : {3u, 4u}) {
        ArchiveSpec v = base;
        v.formatVersion = version;
        cases.push_back({version == 3 ? "format version 3" : "format version 4",
                         buildOther(v, Definitions()), true});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteFile(path_, c.bytes);
        Ending e = Apply(path_);
        EXPECT_NE(e.error, "");
        EXPECT_TRUE(e.outcomes.empty());
        EXPECT_TRUE(test::ReadFile(path_) == c.bytes);
        EXPECT_FALSE(StagingLeft(path_));
        EXPECT_TRUE(fs::is_empty(tmp_));

        Recorder r;
        std::optional<std::string> shown;
        try {
            shown = ReadGameName(path_, r);
        } catch (const Exception&) {
        }
        EXPECT_EQ(shown.has_value(), c.readable);
        EXPECT_TRUE(test::ReadFile(path_) == c.bytes);
    }
}

// A FIFO or a device is no archive: it is refused at once, as a folder is, and nothing waits on
// it. (Run in a child with an alarm, so that a wait fails the test instead of hanging it.)
TEST_F(Robust, AFifoOrADeviceIsNoArchive) {
    const std::string fifo = dir_ / "fifo.mpq";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        EXPECT_EXIT(
            {
                ::alarm(20);
                Ending e = Apply(path);
                Recorder r;
                const bool shown = ReadGameName(path, r).has_value();
                ::_exit(e.error.empty() &&
                                e.outcomes == std::vector<Outcome>{Outcome::ArchiveNotFound} &&
                                !shown &&
                                r.outcomes == std::vector<Outcome>{Outcome::ArchiveNotFound}
                            ? 0
                            : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A byte flipped anywhere in the definitions entry's compressed sectors never ends in success
// with other text: the sectors must decode cleanly to their size, and match their checksums and
// the (attributes) where the archive keeps them. When the rename refuses, the archive is as it
// was.
TEST_F(Robust, FlippedBytesInTheDefinitionsEntryNeverPassForGood) {
    const std::string text = test::DefinitionsText("当地局域网内的游戏 (%s)") + "// " +
                             test::SampleData(12000, 21, true) + "\r\n";
    const std::string renamed = " " + test::DefinitionsText(kNewName, false) + "// " +
                                test::SampleData(12000, 21, true) + "\r\n";
    constexpr std::uint32_t kBzip2 = 0x10, kSectorCrc = 0x04000000;
    struct Kind {
        const char* what;
        Entry definitions;
        bool attributes;
    } kinds[] = {
        {"zlib, with attributes", {kEntry, text, kCompress, kZlib}, true},
        {"zlib, without attributes", {kEntry, text, kCompress, kZlib}, false},
        {"zlib with sector checksums", {kEntry, text, kCompress | kSectorCrc, kZlib}, false},
        {"bzip2, without attributes", {kEntry, text, kCompress, kBzip2}, false},
        {"PKWARE, with attributes", {kEntry, text, kCompress, kPkware}, true},
        {"encrypted zlib, with attributes", {kEntry, text, kCompress | kEncrypted, kZlib}, true},
    };
    std::mt19937 random(500);
    std::map<std::string, int> outcomes;
    const int flips = 500;
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        const Kind& kind = kinds[k];
        SCOPED_TRACE(kind.what);
        ArchiveSpec spec;
        spec.entries = {{"other.txt", test::SampleData(3000, 22, true)}};
        spec.attributes = kind.attributes;
        const std::string original = Build(spec, kind.definitions);
        // Unflipped, it is renamed.
        const Ending plain = Apply(path_);
        ASSERT_EQ(plain.outcomes, std::vector<Outcome>{Outcome::Success}) << plain.error;
        ASSERT_EQ(test::ReadEntries(path_, {kEntry})[kEntry].data, renamed);
        test::WriteFile(path_, original);
        const ArchiveSnapshot snapshot = Parse(path_);
        const std::vector<std::uint32_t> slots = snapshot.SlotsOf(kEntry);
        ASSERT_EQ(slots.size(), 1u);
        const mpq::BlockEntry& block = snapshot.blockTable[snapshot.hashTable[slots[0]].blockIndex];
        const std::uint64_t sectors =
            (block.fileSize + snapshot.SectorSize() - 1) / snapshot.SectorSize();
        ASSERT_GE(sectors, 3u);
        const std::uint64_t table = 4 * (sectors + 1) + ((block.flags & kSectorCrc) ? 4 : 0);
        const std::uint64_t start = snapshot.DataStart(block) + table;
        const std::uint64_t length = block.compressedSize - table;
        const int here =
            flips / static_cast<int>(std::size(kinds)) + (k < flips % std::size(kinds) ? 1 : 0);
        for (int i = 0; i < here; ++i) {
            std::string flipped = original;
            const std::uint64_t at = start + random() % length;
            flipped[at] = static_cast<char>(flipped[at] ^ (1 + random() % 255));
            test::WriteFile(path_, flipped);
            Ending e = Apply(path_);
            if (e.outcomes == std::vector<Outcome>{Outcome::Success}) {
                ++outcomes["renamed"];
                ASSERT_EQ(test::ReadEntries(path_, {kEntry})[kEntry].data, renamed)
                    << "a flip at " << at << " passed for good";
            } else {
                ++outcomes[e.error.empty() ? "refused: contents" : "refused: " + e.error];
                ASSERT_TRUE(test::ReadFile(path_) == flipped);
            }
        }
    }
    for (const auto& [outcome, count] : outcomes) std::cout << count << " × " << outcome << "\n";
}

// What a few hundred bytes claim takes no memory: a definitions entry that claims two thousand
// million bytes is refused before anything is decompressed.
TEST_F(Robust, ClaimedSizesTakeNoMemory) {
    ArchiveSpec spec;
    spec.listfile = false;
    spec.attributes = false;
    spec.hashTableSize = 4;
    Build(spec, {kEntry, test::DefinitionsText("x"), kCompress | 0x01000000, 0x10});
    ArchiveSnapshot snapshot = Parse(path_);
    std::vector<mpq::BlockEntry> blocks = snapshot.blockTable;
    blocks[snapshot.hashTable[snapshot.SlotsOf(kEntry)[0]].blockIndex].fileSize = 2000000000;
    std::string bytes = test::ReadFile(path_);
    const std::string table = mpq::EncodeBlockTable(blocks);
    bytes.replace(snapshot.blockTableStart, table.size(), table);
    test::WriteFile(path_, bytes);
    ASSERT_LT(bytes.size(), 1024u);
    EXPECT_EXIT(
        {
            // Refused either way: as contents too large, or as an entry too large to read.
            bool read = false;
            try {
                Recorder shown;
                read = ReadGameName(path_, shown).has_value();
            } catch (const Exception&) {
            }
            Ending e = Apply(path_);
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
#if defined(__SANITIZE_ADDRESS__)
            const long limit = 1L << 30;  // the sanitizer's own shadow memory
#else
            const long limit = 64L << 10;  // KiB
#endif
            const bool refused = e.outcomes == std::vector<Outcome>{Outcome::BadContents} ||
                                 (e.outcomes.empty() && !e.error.empty());
            ::_exit(!read && refused && usage.ru_maxrss < limit ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(test::ReadFile(path_) == bytes);
}

// A large file that holds no archive is refused after one search that reads it in order, no
// further than StormLib would look.
TEST_F(Robust, ALargeFileThatIsNoArchiveIsRefusedAfterOneShortSearch) {
    class CountingFile : public RandomAccessFile {
      public:
        explicit CountingFile(std::unique_ptr<RandomAccessFile> inner) : inner_(std::move(inner)) {}
        const std::string& Path() const override { return inner_->Path(); }
        std::uint64_t Size() override { return inner_->Size(); }
        void ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
            if (offset < end_) backwards = true;
            end_ = offset + count;
            read += count;
            inner_->ReadAt(offset, buffer, count);
        }
        void WriteAt(std::uint64_t, const void*, std::size_t) override { std::abort(); }
        void Flush() override {}
        void Truncate(std::uint64_t) override { std::abort(); }
        FileIdentity Identity() override { return inner_->Identity(); }
        std::uint64_t read = 0;
        bool backwards = false;

      private:
        std::unique_ptr<RandomAccessFile> inner_;
        std::uint64_t end_ = 0;
    };
    const std::string large = dir_ / "large.bin";
    {
        std::ofstream out(large, std::ios::binary);
        out << "not an archive";
    }
    fs::resize_file(large, 1ull << 30);  // sparse: a gigabyte of nothing
    CountingFile counting(OpenFileForReading(large));
    const ArchiveSnapshot snapshot = ParseArchive(counting);
    EXPECT_FALSE(snapshot.found);
    EXPECT_FALSE(counting.backwards);
    EXPECT_LE(counting.read, (128u << 20) + (1u << 20));
    EXPECT_EQ(Apply(large).error, "Error opening archive.");
}

// Inputs that crashed StormLib, found by the fuzz targets and kept in the corpus: each is
// refused or renamed, never a crash, and when refused it is left as it was.
TEST_F(Robust, FuzzFindingsEndCleanly) {
    const std::string folder = std::string(QUORVANE_SOURCE_DIR) + "/fuzz/corpus/archives";
    int seen = 0;
    for (const auto& file : fs::directory_iterator(folder)) {
        if (file.path().filename().string().rfind("crash-", 0) != 0) continue;
        SCOPED_TRACE(file.path().string());
        ++seen;
        const std::string bytes = test::ReadFile(file.path());
        test::WriteFile(path_, bytes);
        Ending e = Apply(path_);
        if (e.outcomes != std::vector<Outcome>{Outcome::Success}) {
            EXPECT_TRUE(test::ReadFile(path_) == bytes);
        }
        EXPECT_FALSE(StagingLeft(path_));
    }
    EXPECT_GT(seen, 0);
}

// Bytes past the archive's end are not the archive's: a rename never writes over them or cuts
// them, and an update that fails at any of its calls, or whose read-back refuses the result,
// leaves the file byte for byte as it was.
TEST_F(Robust, BytesPastTheArchivesEndAreNeverWrittenOverOrCut) {
    const std::string trailing = test::SampleData(4000, 77);
    const std::string source = dir_ / "source.txt";
    test::WriteFile(source, " " + test::DefinitionsText(kNewName, false));
    for (bool signature : {false, true}) {
        SCOPED_TRACE(signature ? "weak signature" : "unsigned");
        ArchiveSpec spec;
        spec.entries = test::OtherEntries();
        spec.weakSignature = signature;
        const std::string archive = Build(spec, Definitions());
        const std::string before = archive + trailing;
        auto trailingKept = [&] {
            const std::string now = test::ReadFile(path_);
            return now.size() >= before.size() && now.substr(archive.size(), 4000) == trailing;
        };

        std::vector<test::FileOp> log;
        test::WriteFile(path_, before);
        UpdateOptions recording;
        recording.wrapFile = [&log](std::unique_ptr<RandomAccessFile> file) {
            return std::make_unique<test::RecordingFile>(std::move(file), log);
        };
        test::ReplaceEntry(path_, kEntry, source, recording);
        EXPECT_TRUE(trailingKept());
        for (int k = -1; k < static_cast<int>(log.size()); ++k) {
            SCOPED_TRACE(k < 0 ? "the read-back refuses" : "call " + std::to_string(k) + " fails");
            test::WriteFile(path_, before);
            UpdateOptions options;
            if (k < 0)
                options.checkResult = [](const ArchiveHandle&) { throw Exception("refused"); };
            else
                options.wrapFile = [k](std::unique_ptr<RandomAccessFile> file) {
                    return std::make_unique<test::FaultyFile>(std::move(file), k, EIO);
                };
            bool failed = false;
            try {
                test::ReplaceEntry(path_, kEntry, source, options);
            } catch (const Exception&) {
                failed = true;
            }
            if (failed) {
                EXPECT_TRUE(test::ReadFile(path_) == before);
            } else {
                EXPECT_TRUE(trailingKept());
            }
        }

        // The first rename places its bytes behind them; the archive then reaches over them, and
        // later renames go on as in any archive.
        test::WriteFile(path_, before);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("rename " + std::to_string(i + 1));
            Ending e = Apply(path_);
            ASSERT_EQ(e.outcomes, std::vector<Outcome>{Outcome::Success}) << e.error;
            if (i == 0) {
                EXPECT_TRUE(trailingKept());
            }
        }
        ExpectRenamed(before);
        if (signature) {
            EXPECT_EQ(test::VerifyArchive(path_), 2u);  // ERROR_WEAK_SIGNATURE_OK
        }
    }
}

// A header of the other format that StormLib reads ("MPK\x1A") in front of the archive, where
// StormLib stops its search: of a size it does not expect, it aborts the process on an assertion;
// of the size it expects, it reads another archive than the one behind. `show` and `set` refuse
// both and leave the file as it was (in a child, so that an abort fails the test).
TEST_F(Robust, AHeaderOfTheOtherFormatInFrontIsRefused) {
    const std::string archive = Build({}, Definitions());
    for (std::uint32_t headerSize : {32u, 44u}) {
        SCOPED_TRACE(headerSize);
        std::string front(512, '\0');
        const char id[4] = {'M', 'P', 'K', 0x1A};
        front.replace(0, 4, id, 4);
        Put32(front, 4, 2000);
        Put32(front, 8, static_cast<std::uint32_t>(front.size() + archive.size()));
        Put32(front, 12, headerSize);
        const std::string bytes = front + archive;
        test::WriteFile(path_, bytes);
        EXPECT_EXIT(
            {
                const char* const expected =
                    "Error opening archive: it begins with a header of another archive format.";
                Ending e = Apply(path_);
                std::string shown;
                try {
                    Recorder r;
                    ReadGameName(path_, r);
                } catch (const Exception& x) {
                    shown = ErrorDisplayText(x.Message());
                }
                ::_exit(e.error == expected && e.outcomes.empty() && shown == expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_TRUE(test::ReadFile(path_) == bytes);
    }
}

TEST_F(Robust, UpdateChecksRefuseWhatReadingAllows) {
    ArchiveSpec spec;
    spec.entries = {{"Scripts\\main.j", "x"}};
    const std::string good = Build(spec, Definitions());
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
    } cases[] = {
        {"header size", 4, 0x5A415053},
        {"archive size beyond the file", 8, static_cast<std::uint32_t>(good.size() + 1)},
        {"hash table size not a power of two", 24, Get32(good, 24) - 1},
        {"format version 2", 12, (Get32(good, 12) & 0xFFFF0000u) | 1},
    };
    EXPECT_NO_THROW(CheckForUpdate(Parse(path_)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string b = good;
        Put32(b, c.at, c.value);
        test::WriteFile(path_, b);
        EXPECT_NO_THROW(CheckForReading(Parse(path_)));
        EXPECT_THROW(CheckForUpdate(Parse(path_)), ECheckArchiveForUpdate);
    }
}

// A refusal of the read checks is the update's refusal with the same reason, under the update's
// beginning; an archive with no header at all is one too.
TEST_F(Robust, UpdateRefusalsKeepTheReadChecksReasons) {
    ArchiveSpec spec;
    spec.entries = {{"Scripts\\main.j", "x"}};
    const std::string good = Build(spec, Definitions());
    struct Case {
        const char* what;
        std::string bytes;
        const char* reading;  // the read check's message
        const char* update;   // the update check's
    };
    std::string shifted = good, tooMany = good;
    Put32(shifted, 12, 23u << 16);
    Put32(tooMany, 28, Get32(good, 28) + 100000);
    const Case cases[] = {
        {"sector shift beyond 32 bits", shifted,
         "Error opening archive: the sector size in its header is too large",
         "Error opening archive for update: the sector size in its header is too large"},
        {"block count far above the real one", tooMany,
         "Error opening archive: its block table is larger than the file",
         "Error opening archive for update: its block table is larger than the file"},
        {"no header", good.substr(0, 16), "Error opening archive",
         "Error opening archive for update: no archive header was found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteFile(path_, c.bytes);
        const ArchiveSnapshot snapshot = Parse(path_);
        try {
            CheckForReading(snapshot);
            ADD_FAILURE() << "read check passed";
        } catch (const ESFileOpenArchive& e) {
            EXPECT_EQ(e.Message(), c.reading);
        }
        try {
            CheckForUpdate(snapshot);
            ADD_FAILURE() << "update check passed";
        } catch (const ECheckArchiveForUpdate& e) {
            EXPECT_EQ(e.Message(), c.update);
            EXPECT_EQ("Error opening archive for update: " + e.Reason(), c.update);
        }
    }
    // The entry's refusal keeps its name and reason apart from its message.
    const ECheckArchiveFile entry("(listfile)", "the entry's compressed data is damaged");
    EXPECT_EQ(entry.Message(),
              "Error opening file: (listfile): the entry's compressed data is damaged");
    EXPECT_EQ(entry.Name(), "(listfile)");
    EXPECT_EQ(entry.Reason(), "the entry's compressed data is damaged");
    EXPECT_EQ(
        EMpqOpenArchiveForUpdate::Because(entry.Name() + ": " + entry.Reason()).Message(),
        "Error opening archive for update: (listfile): the entry's compressed data is damaged");
}

// The update on a file system that fills up: a small tmpfs of our own where mounting is allowed,
// else a file-size limit on a child process, which makes writes fail the same way. A disk with
// room for the new bytes is enough, however large the archive.
TEST_F(Robust, ASmallDiskIsEnoughAndAFullOneLeavesTheArchiveAsItWas) {
    ArchiveSpec spec;
    spec.entries = test::OtherEntries();
    spec.entries.push_back({"big.bin", test::SampleData(600000, 11), 0, 0});
    // Definitions large enough that their new bytes cannot hide in the file's last page.
    const std::string comment = "// " + test::SampleData(200000, 12, true) + "\r\n";
    const std::string before =
        Build(spec, {kEntry, test::DefinitionsText("当地局域网内的游戏 (%s)") + comment});
    test::WriteFile(dir_ / "before.mpq", before);
    const test::Contents was = test::ReadAllEntries(dir_ / "before.mpq", Names());
    const std::string renamed = " " + test::DefinitionsText(kNewName, false) + comment;

    const std::string mountPoint = dir_ / "small";
    fs::create_directory(mountPoint);
    const std::string options = "size=" + std::to_string(before.size() + before.size() / 2);
    const bool mounted =
        ::geteuid() == 0 && ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (mounted) {
        const std::string archive = mountPoint + "/War3Patch.MPQ";
        test::WriteFile(archive, before);
        // Filled up to the last few bytes.
        const std::string filler = mountPoint + "/filler";
        test::WriteFile(filler, std::string(fs::space(mountPoint).available, 'f'));
        Ending e = Apply(archive);
        EXPECT_TRUE(e.error.starts_with("Disk full: \"" + archive + "\"")) << e.error;
        EXPECT_TRUE(e.outcomes.empty());
        EXPECT_TRUE(test::ReadFile(archive) == before);
        EXPECT_FALSE(StagingLeft(archive));
        // With room for the new bytes, though not for a second archive, it is renamed.
        fs::remove(filler);
        e = Apply(archive);
        EXPECT_EQ(e.error, "");
        EXPECT_EQ(test::StateOf(archive, Names(), was, kEntry, renamed),
                  test::ArchiveState::Replaced);
        ASSERT_EQ(::umount(mountPoint.c_str()), 0);
    }
    // The stand-in, run always: a write that would make the file larger fails with EFBIG.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{before.size(), before.size()};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Recorder r;
        try {
            ApplyGameName(path_, kNewName, r);
        } catch (const Exception& e) {
            ::_exit(std::string(e.what()).starts_with("Disk full") ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(test::ReadFile(path_) == before);
    EXPECT_FALSE(StagingLeft(path_));

    Ending e = Apply(path_);
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(test::StateOf(path_, Names(), was, kEntry, renamed), test::ArchiveState::Replaced);
    if (!mounted) GTEST_SKIP() << "no tmpfs could be mounted here; only the file-size limit ran";
}

TEST_F(Robust, AWritableArchiveInAReadOnlyFolderIsRenamed) {
    const std::string before = Build({}, Definitions());
    ::chmod(path_.c_str(), 0666);
    ::chmod(tmp_.c_str(), 0777);
    ::chmod(dir_.path().c_str(), 0555);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Root writes anywhere: drop to an ordinary user first.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        Ending e = Apply(path_);
        ::_exit(e.error.empty() && e.outcomes == std::vector<Outcome>{Outcome::Success} ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod(dir_.path().c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ExpectRenamed(before);
    EXPECT_FALSE(StagingLeft(path_));
}

TEST_F(Robust, SymbolicLinkIsFollowedAndKept) {
    const std::string before = Build({}, Definitions());
    const std::string real = dir_ / "real.mpq";
    fs::rename(path_, real);
    fs::create_symlink("real.mpq", path_);
    Ending e = Apply(path_);
    ASSERT_EQ(e.error, "");
    ASSERT_EQ(e.outcomes, std::vector<Outcome>{Outcome::Success});
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(fs::read_symlink(path_), "real.mpq");
    ExpectRenamed(before);
    EXPECT_FALSE(StagingLeft(path_));
    EXPECT_FALSE(StagingLeft(real));
}

// Ends its process by SIGKILL at the first flush after a write past `end`, the archive's end: an
// update killed once its new bytes are on the disk, before the header's write makes the change.
class KilledAfterItsNewBytes : public test::PassThroughFile {
  public:
    KilledAfterItsNewBytes(std::unique_ptr<RandomAccessFile> inner, std::uint64_t end)
        : PassThroughFile(std::move(inner)), end_(end) {}
    void WriteAt(std::uint64_t offset, const void* data, std::size_t count) override {
        PassThroughFile::WriteAt(offset, data, count);
        if (offset + count > end_) wrotePastEnd_ = true;
    }
    void Flush() override {
        PassThroughFile::Flush();
        if (wrotePastEnd_) ::raise(SIGKILL);
    }

  private:
    std::uint64_t end_;
    bool wrotePastEnd_ = false;
};

// SIGKILL at moments spread from the start to past the end of an undisturbed update: each leaves
// the archive whole or fully renamed, and both ends are reached. One more kill comes once the
// new bytes are on the disk, before the change: it leaves them past the archive's end, and the
// next run, on what it left, renames the archive and clears it. Over many entries of mixed sizes
// and compressions, and over a signed archive of 24 MB, whose update reads all of it, so that the
// kills fall all over its work.
TEST_F(Robust, KilledAtMomentsSpreadOverTheUpdate) {
    const struct {
        const char* what;
        ArchiveSpec spec;
        int moments;  // kills, the last few past the end of an undisturbed run
    } rows[] = {
        {"300 entries of mixed sizes and compressions",
         [] {
             ArchiveSpec spec;
             spec.hashTableSize = 1024;
             for (int i = 0; i < 300; ++i)
                 spec.entries.push_back({"data\\" + std::to_string(i) + ".bin",
                                         test::SampleData(40000 + i * 97, i, i % 2 == 0),
                                         i % 5 == 0 ? 0u : kCompress, i % 5 == 0 ? 0u : kZlib});
             return spec;
         }(),
         12},
        {"a signed archive of 24 MB",
         [] {
             ArchiveSpec spec;
             spec.hashTableSize = 256;
             for (int i = 0; i < 12; ++i)  // stored, so that building it is quick
                 spec.entries.push_back({"data\\" + std::to_string(i) + ".bin",
                                         test::SampleData(2 << 20, 100 + i), 0, 0});
             spec.weakSignature = true;
             return spec;
         }(),
         22},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string before = Build(row.spec, Definitions());
        const std::string renamed = " " + test::DefinitionsText(kNewName, false);
        auto run = [&] {
            pid_t pid = ::fork();
            if (pid == 0) {
                Ending e = Apply(path_);
                ::_exit(e.outcomes == std::vector<Outcome>{Outcome::Success} ? 0 : 1);
            }
            return pid;
        };
        auto start = std::chrono::steady_clock::now();
        int status = 0;
        ::waitpid(run(), &status, 0);
        const auto full = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        test::StateCount states;
        test::WriteFile(dir_ / "before.mpq", before);
        const test::Contents was = test::ReadAllEntries(dir_ / "before.mpq", Names());
        for (int k = 0; k < row.moments; ++k) {
            SCOPED_TRACE(k);
            test::WriteFile(path_, before);
            const pid_t pid = run();
            // The last few kills wait up to two and a half undisturbed runs, so that a run slowed
            // by other work on the machine still ends before them.
            const int spread = row.moments - 4;
            KillAt(pid, std::chrono::steady_clock::now() +
                            (k < spread ? full * k / spread : full * (2 + k - spread) / 2));
            states.Add(test::StateOf(path_, Names(), was, kEntry, renamed));
        }
        EXPECT_GT(states.original, 0);
        EXPECT_GT(states.replaced, 0);

        // Killed once its new bytes are on the disk: the archive reads as it was, with them past
        // its end. The next run clears what the kill left (a killed run cannot remove its own
        // temporary file; that one lies in the temporary folder, not beside the archive).
        SCOPED_TRACE("killed once its new bytes are on the disk");
        test::WriteFile(path_, before);
        const pid_t pid = ::fork();
        if (pid == 0) {
            SetFileOpenHook(
                [&](std::unique_ptr<RandomAccessFile> file) -> std::unique_ptr<RandomAccessFile> {
                    if (file->Path() != path_) return file;
                    return std::make_unique<KilledAfterItsNewBytes>(std::move(file), before.size());
                });
            Apply(path_);
            ::_exit(0);
        }
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_GT(fs::file_size(path_), before.size());
        EXPECT_EQ(test::StateOf(path_, Names(), was, kEntry, renamed),
                  test::ArchiveState::Original);
        const auto temporary = std::distance(fs::directory_iterator(tmp_), {});
        Ending e = Apply(path_);
        ASSERT_EQ(e.outcomes, std::vector<Outcome>{Outcome::Success}) << e.error;
        EXPECT_FALSE(StagingLeft(path_));
        ExpectRenamed(before);
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp_), {}), temporary);
    }
}

}  // namespace
}  // namespace quorvane
