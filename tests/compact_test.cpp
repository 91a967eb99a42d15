// The update against StormLib's own remove + add + compact, on every kind of archive the update
// meets: whichever way it takes, the result must read, entry by entry, exactly as the library's
// does.
#include <StormLib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "archives.h"
#include "bignumber.h"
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

}  // namespace
}  // namespace quorvane
