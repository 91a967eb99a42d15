// The update against StormLib's own remove + add + compact, on every kind of archive the update
// meets: whichever way it takes, the result must read, entry by entry, exactly as the library's
// does. And the compaction of a signed archive, and what the update does when no compacted copy
// can take the archive's place.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <StormLib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "archives.h"
#include "bignumber.h"
#include "faultfile.h"
#include "fileutil.h"
#include "reader.h"
#include "update.h"

namespace quorvane {
namespace {

using test::ArchiveSpec;
using test::Entry;
using test::TempDir;

const char* const kName = "UI\\framedef\\globalstrings.fdf";

using test::ArchiveKind;

// StormLib's own remove + add + compact, in place.
void LibraryReplace(const std::string& path, const std::string& source) {
    EnsureBigNumberProvider();
    HANDLE mpq = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &mpq));
    ASSERT_TRUE(SFileRemoveFile(mpq, kName, 0));
    ASSERT_TRUE(SFileAddFileEx(mpq, source.c_str(), kName,
                               MPQ_FILE_COMPRESS | MPQ_FILE_REPLACEEXISTING, MPQ_COMPRESSION_ZLIB,
                               MPQ_COMPRESSION_ZLIB));
    // Without names for every entry, or for a map, StormLib cannot compact; the entries read the
    // same either way.
    if (!SFileCompactArchive(mpq, nullptr, false)) std::filesystem::remove(path + ".tmp");
    ASSERT_TRUE(SFileCloseArchive(mpq));
}

// Every entry the archive can check against its (attributes) checks out; returns the result
// flags of the replaced entry.
std::uint32_t ExpectChecksumsHold(const std::string& path, const std::vector<std::string>& names) {
    HANDLE mpq = nullptr;
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, MPQ_OPEN_READ_ONLY, &mpq));
    if (mpq == nullptr) return 0;
    std::uint32_t replaced = 0;
    for (const std::string& name : names) {
        if (!SFileHasFile(mpq, name.c_str())) continue;
        DWORD result = SFileVerifyFile(mpq, name.c_str(), SFILE_VERIFY_ALL);
        EXPECT_EQ(result & VERIFY_FILE_ERROR_MASK, 0u) << name << " " << std::hex << result;
        if (name == kName) replaced = result;
    }
    SFileCloseArchive(mpq);
    return replaced;
}

void ExpectSameAsLibrary(const std::string& result, const std::string& reference,
                         const ArchiveKind& kind, const std::string& original) {
    std::vector<std::string> names = test::NamesOf(kind.spec);
    for (const char* internal : {"(listfile)", "(attributes)", "(signature)"})
        names.push_back(internal);
    auto got = test::ReadEntries(result, names);
    auto want = test::ReadEntries(reference, names);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(test::SameEntries(want, got));
    std::uint32_t replaced = ExpectChecksumsHold(result, names);
    if (kind.spec.attributes) {
        EXPECT_EQ(replaced & (VERIFY_FILE_HAS_CHECKSUM | VERIFY_FILE_HAS_MD5),
                  static_cast<std::uint32_t>(VERIFY_FILE_HAS_CHECKSUM | VERIFY_FILE_HAS_MD5));
    }
    EXPECT_EQ(test::VerifyArchive(result), kind.spec.weakSignature ? 2u : 0u);
    const std::string bytes = test::ReadFile(result);
    EXPECT_EQ(bytes.substr(0, kind.prefix.size()), original.substr(0, kind.prefix.size()));
}

class Equivalence : public ::testing::Test {
  protected:
    TempDir dir_;
    const std::string newText_ = test::DefinitionsText("新的名字 (%s)");
};

TEST_F(Equivalence, ReadsAsTheLibrarysOwnResultOnEveryKind) {
    const std::string source = dir_ / "source.txt";
    test::WriteFile(source, newText_);
    for (const ArchiveKind& kind : test::ArchiveKinds({kName, test::DefinitionsText("old name")})) {
        SCOPED_TRACE(kind.label);
        const std::string path = dir_ / "War3Patch.MPQ";
        const std::string original = test::BuildKind(kind, path);
        const std::string reference = dir_ / "reference.mpq";
        test::WriteFile(reference, original);
        LibraryReplace(reference, source);

        const UpdateWay way = test::ReplaceEntry(path, kName, source);
        EXPECT_EQ(way, UpdateWay::InPlace);
        ExpectSameAsLibrary(path, reference, kind, original);
        // In place, a first replacement adds about what it writes.
        EXPECT_LE(std::filesystem::file_size(path),
                  original.size() + newText_.size() + (32u << 10));
    }
}

TEST_F(Equivalence, SignedArchiveReportsProgressUpToTheWholeSize) {
    ArchiveKind kind = test::ArchiveKinds({kName, test::DefinitionsText("old name")})[0];
    // Enough bytes under the signature for several pieces of progress.
    for (int i = 0; i < 3; ++i)
        kind.spec.entries.push_back(
            {"big" + std::to_string(i), test::SampleData(6u << 20, 40 + i), 0, 0});
    kind.spec.weakSignature = true;
    const std::string path = dir_ / "War3Patch.MPQ";
    test::BuildKind(kind, path);
    const std::string source = dir_ / "source.txt";
    test::WriteFile(source, newText_);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    UpdateOptions options;
    options.progress = [&calls](std::uint64_t done, std::uint64_t total) {
        calls.emplace_back(done, total);
    };
    test::ReplaceEntry(path, kName, source, options);
    ASSERT_GE(calls.size(), 4u);
    const std::uint64_t size = std::filesystem::file_size(path);
    EXPECT_EQ(calls.back(), std::make_pair(size, size));
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GE(calls[i].first, calls[i - 1].first);
        EXPECT_EQ(calls[i].second, size);
    }
    EXPECT_EQ(test::VerifyArchive(path), 2u);
    EXPECT_EQ(test::ReadEntries(path, {"big1"})["big1"].data, test::SampleData(6u << 20, 41));
}

// Archives of shapes the in-place writer does not make, each for its own reason, go through
// StormLib on a copy, and read as StormLib's own replacement does.
TEST_F(Equivalence, ShapesOfInternalEntriesGoThroughStormLibForTheirReasons) {
    const std::string path = dir_ / "War3Patch.MPQ", reference = dir_ / "reference.mpq";
    const std::string source = dir_ / "source.txt";
    test::WriteFile(source, newText_);
    using Hash = std::vector<mpq::HashEntry>;
    using Blocks = std::vector<mpq::BlockEntry>;
    struct Case {
        const char* what;
        WayReason reason;
        bool weakSignature = false;
        bool plainAttributes = false;
        std::uint32_t attributesFlags = 0;
        test::TableChange change;
    } cases[] = {
        {"the (attributes) also held in a language", WayReason::InternalEntryRepeated, false, false,
         0,
         [](Hash& h, Blocks&) {
             const std::uint32_t a = test::SlotOf(h, mpq::AttributesName);
             std::uint32_t free = a;
             while (h[free].blockIndex != mpq::HashEntryFree) free = (free + 1) % h.size();
             h[free] = h[a];
             h[free].locale = 0x409;
         }},
        {"the (attributes) and the (signature) on one block", WayReason::InternalEntrySharesBlock,
         true, true, 0,
         [](Hash& h, Blocks&) {
             h[test::SlotOf(h, mpq::SignatureName)].blockIndex =
                 h[test::SlotOf(h, mpq::AttributesName)].blockIndex;
         }},
        {"a (signature) of 64 bytes", WayReason::SignatureNotWeak, true, false, 0,
         [](Hash& h, Blocks& b) {
             mpq::BlockEntry& signature = b[h[test::SlotOf(h, mpq::SignatureName)].blockIndex];
             signature.compressedSize = signature.fileSize = 64;
         }},
        {"an imploded (attributes)", WayReason::AttributesStoredOtherwise, false, false,
         MPQ_FILE_EXISTS | MPQ_FILE_IMPLODE, [](Hash&, Blocks&) {}},
        {"an empty (attributes)", WayReason::AttributesEmpty, false, false, 0,
         [](Hash& h, Blocks& b) {
             mpq::BlockEntry& attributes = b[h[test::SlotOf(h, mpq::AttributesName)].blockIndex];
             attributes.compressedSize = attributes.fileSize = 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ArchiveSpec spec;
        spec.entries.push_back({kName, test::DefinitionsText("old name")});
        for (const Entry& e : test::OtherEntries()) spec.entries.push_back(e);
        spec.weakSignature = c.weakSignature;
        spec.plainAttributes = c.plainAttributes;
        spec.attributesFlags = c.attributesFlags;
        ASSERT_TRUE(test::BuildArchive(path, spec));
        test::ChangeTables(path, c.change);
        test::WriteFile(reference, test::ReadFile(path));
        LibraryReplace(reference, source);

        WayTaken taken;
        UpdateOptions options;
        options.wayTaken = &taken;
        test::ReplaceEntry(path, kName, source, options);
        EXPECT_EQ(taken, (WayTaken{UpdateWay::LibraryCopy, c.reason}));
        std::vector<std::string> names = test::NamesOf(spec);
        for (const char* internal : {mpq::ListfileName, mpq::AttributesName, mpq::SignatureName})
            names.push_back(internal);
        EXPECT_TRUE(
            test::SameEntries(test::ReadEntries(reference, names), test::ReadEntries(path, names)));
        EXPECT_EQ(test::VerifyArchive(path), test::VerifyArchive(reference));
        EXPECT_TRUE(test::StrayFiles(path).empty());
    }
}

// The system's code of a full disk.
#ifdef _WIN32
constexpr unsigned long kDiskFull = ERROR_DISK_FULL;
#else
constexpr unsigned long kDiskFull = ENOSPC;
#endif

// A compacted copy's file on a disk that fails: full from the first write on, or writing every
// piece with one of its bytes changed.
class FailingDisk : public test::PassThroughFile {
  public:
    enum class Fault { Full, WritesWrong };
    FailingDisk(RandomAccessFile& file, Fault fault) : PassThroughFile(file), fault_(fault) {}
    void WriteAt(std::uint64_t offset, const void* data, std::size_t count) override {
        if (fault_ == Fault::Full) ThrowInOutError(kDiskFull, Path());
        std::string bytes(static_cast<const char*>(data), count);
        if (!bytes.empty()) bytes[bytes.size() / 2] ^= 0x20;
        PassThroughFile::WriteAt(offset, bytes.data(), bytes.size());
    }

  private:
    Fault fault_;
};

// A signed archive whose unused space has outgrown its bound stays in place when no compacted
// copy can take its place, and the update tells why and how much space is left unused; each
// reason has words of its own for the note that tells the user.
TEST_F(Equivalence, ASignedArchiveThatNoCopyCanCompactStaysInPlaceAndTellsWhy) {
    const std::string path = dir_ / "War3Patch.MPQ", source = dir_ / "source.txt";
    struct Case {
        const char* what;
        WayReason reason;
        std::vector<Entry> more;  // entries besides the standard ones
        test::TableChange change;
        std::optional<FailingDisk::Fault> fault;  // of the copy's disk
    } cases[] = {
        {"entries that share stored bytes",
         WayReason::EntriesShareBytes,
         {},
         [](std::vector<mpq::HashEntry>& h, std::vector<mpq::BlockEntry>& b) {
             b[h[test::SlotOf(h, "Empty.txt")].blockIndex] =
                 b[h[test::SlotOf(h, "Stored.bin")].blockIndex];
         },
         {}},
        {"a key-adjusted entry with sector checksums",
         WayReason::KeyedEntryNotEncrypted,
         {{"Checked.txt", test::SampleData(9000, 30, true),
           MPQ_FILE_COMPRESS | MPQ_FILE_ENCRYPTED | MPQ_FILE_FIX_KEY | MPQ_FILE_SECTOR_CRC}},
         {},
         {}},
        {"a disk that fills up under the copy",
         WayReason::CopyNotWritten,
         {},
         {},
         FailingDisk::Fault::Full},
        {"a disk that writes the copy wrong",
         WayReason::CopyReadsWrong,
         {},
         {},
         FailingDisk::Fault::WritesWrong},
    };
    std::set<std::string> texts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ArchiveSpec spec;
        // First, so that every entry behind its old bytes moves in a compacted copy.
        spec.entries.push_back({kName, test::DefinitionsText("old name")});
        for (const Entry& e : test::OtherEntries()) spec.entries.push_back(e);
        for (const Entry& e : c.more) spec.entries.push_back(e);
        spec.weakSignature = true;
        ASSERT_TRUE(test::BuildArchive(path, spec));
        if (c.change) test::ChangeTables(path, c.change);
        std::vector<std::string> names = test::NamesOf(spec);
        const test::Contents before = test::ReadAllEntries(path, names);

        std::unique_ptr<FailingDisk> disk;
        std::uint64_t unused = 0;
        WayTaken taken{UpdateWay::InPlace, WayReason::Replacement};
        UpdateOptions options;
        options.wayTaken = &taken;
        options.uncompactedSpace = &unused;
        options.wrapCopy = [&](RandomAccessFile& file) -> RandomAccessFile& {
            if (!c.fault) return file;
            disk = std::make_unique<FailingDisk>(file, *c.fault);
            return *disk;
        };
        std::string data;
        for (int i = 0; i < 60 && taken.reason == WayReason::Replacement; ++i) {
            data = test::DefinitionsText("名字" + std::to_string(i));
            test::WriteFile(source, data);
            test::ReplaceEntry(path, kName, source, options);
        }
        EXPECT_EQ(taken, (WayTaken{UpdateWay::InPlace, c.reason}));
        EXPECT_GT(unused, 0u);
        EXPECT_TRUE(test::OnlyEntryChanged(before, test::ReadAllEntries(path, names), kName, data));
        EXPECT_EQ(test::VerifyArchive(path), 2u);
        EXPECT_TRUE(test::StrayFiles(path).empty());
        texts.insert(UncompactedBecause(c.reason));
    }
    // A copy that was not written and one that read back wrong are told apart.
    EXPECT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts.count(""), 0u);
}

}  // namespace
}  // namespace quorvane
