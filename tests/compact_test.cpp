// The streaming update against StormLib's own remove + add + compact, on every kind of archive
// the update meets: the result must read, entry by entry, exactly as the library's does.
#include <StormLib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "archives.h"
#include "compact.h"
#include "signing.h"
#include "storm.h"
#include "update.h"

namespace quorvane {
namespace {

using test::ArchiveSpec;
using test::Entry;
using test::TempDir;

const char* const kName = "UI\\framedef\\globalstrings.fdf";

struct Kind {
    Kind(const char* l, ArchiveSpec s) : label(l), spec(std::move(s)) {}
    const char* label;
    ArchiveSpec spec;
    std::string prefix;      // bytes put before the archive
    int removedEntries = 0;  // entries removed (without compaction) before the update
    bool streams = true;     // the streaming pass takes it (else the library's way)
};

// A user-data header ("MPQ\x1B") that puts the archive 512 bytes further on.
std::string UserDataPrefix() {
    std::string u(512, 'U');
    const std::uint32_t fields[] = {0x1B51504D, 0x100, 512, 16};
    std::memcpy(u.data(), fields, sizeof fields);
    return u;
}

ArchiveSpec Spec(std::vector<Entry> others, std::uint32_t sectorSize = 4096) {
    ArchiveSpec spec;
    spec.sectorSize = sectorSize;
    spec.hashTableSize = 64;
    // The replaced entry comes first, so that every other entry moves.
    spec.entries.push_back({kName, test::DefinitionsText("old name")});
    for (Entry& e : others) spec.entries.push_back(std::move(e));
    return spec;
}

std::vector<Entry> WithoutKeyAdjusted() {
    std::vector<Entry> entries = test::OtherEntries();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const Entry& e) { return e.flags & MPQ_FILE_FIX_KEY; }),
                  entries.end());
    return entries;
}

std::vector<Kind> Kinds() {
    std::vector<Kind> kinds;
    kinds.emplace_back("listfile and attributes", Spec(test::OtherEntries()));
    {
        Kind k{"no listfile, key-adjusted entry", Spec(test::OtherEntries())};
        k.spec.listfile = false;
        k.streams = false;  // the key of a moving entry needs its name
        kinds.push_back(k);
    }
    {
        Kind k{"no listfile", Spec(WithoutKeyAdjusted())};
        k.spec.listfile = false;
        kinds.push_back(k);
    }
    {
        Kind k{"no attributes", Spec(test::OtherEntries())};
        k.spec.attributes = false;
        kinds.push_back(k);
    }
    {
        Kind k{"neither listfile nor attributes", Spec(WithoutKeyAdjusted())};
        k.spec.listfile = k.spec.attributes = false;
        kinds.push_back(k);
    }
    {
        Kind k{"weak signature", Spec(test::OtherEntries())};
        k.spec.weakSignature = true;
        kinds.push_back(k);
    }
    {
        Kind k{"header at offset 512, signed", Spec(test::OtherEntries())};
        k.spec.weakSignature = true;
        k.prefix = test::SampleData(512, 9);
        kinds.push_back(k);
    }
    {
        Kind k{"behind a user-data header", Spec(test::OtherEntries())};
        k.prefix = UserDataPrefix();
        kinds.push_back(k);
    }
    {
        Kind k{"full hash table", Spec(test::OtherEntries())};
        k.spec.hashTableSize = 16;
        // 10 entries and the two internal ones; four more fill the table.
        for (int i = 0; i < 4; ++i)
            k.spec.entries.push_back({"fill" + std::to_string(i), test::SampleData(300, 20 + i)});
        kinds.push_back(k);
    }
    {
        Kind k{"thousands of removed entries", Spec(test::OtherEntries())};
        k.spec.hashTableSize = 4096;
        for (int i = 0; i < 2500; ++i)
            k.spec.entries.push_back(
                {"gone\\" + std::to_string(i), test::SampleData(64 + i % 200, 100 + i, true)});
        k.removedEntries = 2500;
        kinds.push_back(k);
    }
    for (std::uint32_t shift : {5u, 7u, 15u})
        kinds.emplace_back(shift == 5   ? "sector shift 5"
                           : shift == 7 ? "sector shift 7"
                                        : "sector shift 15",
                           Spec(test::OtherEntries(), 512u << shift));
    return kinds;
}

std::vector<std::string> NamesOf(const ArchiveSpec& spec) {
    std::vector<std::string> names;
    for (const Entry& e : spec.entries) names.push_back(e.name);
    return names;
}

void RemoveEntries(const std::string& path, const ArchiveSpec& spec, int count) {
    HANDLE mpq = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &mpq));
    int removed = 0;
    for (auto it = spec.entries.rbegin(); it != spec.entries.rend() && removed < count; ++it) {
        if (it->name.rfind("gone\\", 0) != 0) continue;
        ASSERT_TRUE(SFileRemoveFile(mpq, it->name.c_str(), 0)) << it->name;
        ++removed;
    }
    ASSERT_TRUE(SFileCloseArchive(mpq));
}

// StormLib's own remove + add + compact, in place.
void LibraryReplace(const std::string& path, const std::string& source) {
    EnsureSigningProvider();
    HANDLE mpq = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &mpq));
    ASSERT_TRUE(SFileRemoveFile(mpq, kName, 0));
    ASSERT_TRUE(SFileAddFileEx(mpq, source.c_str(), kName,
                               MPQ_FILE_COMPRESS | MPQ_FILE_REPLACEEXISTING, MPQ_COMPRESSION_ZLIB,
                               MPQ_COMPRESSION_ZLIB));
    if (!SFileCompactArchive(mpq, nullptr, false)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_FILE_NAMES));
        std::filesystem::remove(path + ".tmp");
    }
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

std::set<std::string> ListfileLines(const std::string& text) {
    std::set<std::string> lines;
    std::string current;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!current.empty()) lines.insert(current);
            current.clear();
        } else {
            current += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    if (!current.empty()) lines.insert(current);
    return lines;
}

void ExpectSameAsLibrary(const std::string& result, const std::string& reference, const Kind& kind,
                         const std::string& original) {
    std::vector<std::string> names = NamesOf(kind.spec);
    for (const char* internal : {"(listfile)", "(attributes)", "(signature)"})
        names.push_back(internal);
    auto got = test::ReadEntries(result, names);
    auto want = test::ReadEntries(reference, names);
    ASSERT_FALSE(want.empty());
    std::set<std::string> gotNames, wantNames;
    for (const auto& [name, contents] : got) gotNames.insert(name);
    for (const auto& [name, contents] : want) wantNames.insert(name);
    EXPECT_EQ(gotNames, wantNames);
    for (const auto& [name, contents] : want) {
        SCOPED_TRACE(name);
        if (got.count(name) == 0) continue;
        // The (attributes) hold times and the (signature) the digest: they differ by nature
        // and are checked below for what they promise. A listfile may be written in another
        // order or case; it must name the same entries.
        if (name == "(attributes)" || name == "(signature)") {
            EXPECT_EQ(got[name].flags, contents.flags);
        } else if (name == "(listfile)") {
            EXPECT_EQ(ListfileLines(got[name].data), ListfileLines(contents.data));
            EXPECT_EQ(got[name].flags, contents.flags);
        } else {
            EXPECT_EQ(got[name].data.size(), contents.data.size());
            EXPECT_TRUE(got[name].data == contents.data);
            EXPECT_EQ(got[name].flags, contents.flags);
        }
    }
    std::uint32_t replaced = ExpectChecksumsHold(result, names);
    if (kind.spec.attributes) {
        EXPECT_EQ(replaced & (VERIFY_FILE_HAS_CHECKSUM | VERIFY_FILE_HAS_MD5),
                  static_cast<std::uint32_t>(VERIFY_FILE_HAS_CHECKSUM | VERIFY_FILE_HAS_MD5));
    }
    EXPECT_EQ(test::VerifyArchive(result), kind.spec.weakSignature ? 2u : 0u);
    const std::string bytes = test::ReadFile(result);
    EXPECT_EQ(bytes.substr(0, kind.prefix.size()), original.substr(0, kind.prefix.size()));
}

class StreamingUpdate : public ::testing::Test {
  protected:
    // Builds the kind's archive at `path` and returns its bytes.
    std::string Build(const Kind& kind, const std::string& path) {
        EXPECT_TRUE(test::BuildArchive(path, kind.spec));
        if (kind.removedEntries > 0) RemoveEntries(path, kind.spec, kind.removedEntries);
        if (!kind.prefix.empty()) test::WriteFile(path, kind.prefix + test::ReadFile(path));
        return test::ReadFile(path);
    }
    TempDir dir_;
    const std::string newText_ = test::DefinitionsText("新的名字 (%s)");
};

TEST_F(StreamingUpdate, ReadsAsTheLibrarysOwnResultOnEveryKind) {
    const std::string source = dir_ / "source.txt";
    test::WriteFile(source, newText_);
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.label);
        const std::string path = dir_ / "War3Patch.MPQ";
        const std::string original = Build(kind, path);
        const std::string reference = dir_ / "reference.mpq";
        test::WriteFile(reference, original);
        LibraryReplace(reference, source);

        // The streaming pass on its own.
        const std::string streamed = dir_ / "streamed.mpq";
        test::WriteFile(streamed, "");
        const std::string refusal = WriteCompactedArchive(path, streamed, {kName, newText_, true});
        EXPECT_EQ(refusal.empty(), kind.streams) << refusal;
        if (refusal.empty()) ExpectSameAsLibrary(streamed, reference, kind, original);

        // The update as the rename runs it, whichever way it takes.
        UpdateHandle h = MpqOpenArchiveForUpdate(path, 5, OpenArchive(path).HashTableSize());
        MpqDeleteFile(h, kName);
        MpqAddFileToArchive(h, source, kName, 0x80000201);
        MpqCompactArchive(h);
        MpqCloseUpdatedArchive(h, 0);
        ExpectSameAsLibrary(path, reference, kind, original);
        if (kind.streams) {
            EXPECT_LE(std::filesystem::file_size(path), original.size() + newText_.size());
        }
    }
}

TEST_F(StreamingUpdate, ReportsProgressUpToTheWholeSize) {
    Kind kind("large entries", Spec({}));
    // Enough stored bytes for several pieces of progress.
    for (int i = 0; i < 3; ++i)
        kind.spec.entries.push_back(
            {"big" + std::to_string(i), test::SampleData(6u << 20, 40 + i), 0, 0});
    kind.spec.weakSignature = true;  // the hashed way, through this process
    const std::string path = dir_ / "War3Patch.MPQ";
    Build(kind, path);
    const std::string streamed = dir_ / "streamed.mpq";
    test::WriteFile(streamed, "");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    EXPECT_EQ(WriteCompactedArchive(path, streamed, {kName, newText_, true},
                                    [&calls](std::uint64_t done, std::uint64_t total) {
                                        calls.emplace_back(done, total);
                                    }),
              "");
    ASSERT_GE(calls.size(), 4u);
    const std::uint64_t size = std::filesystem::file_size(streamed);
    EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, size));
    EXPECT_EQ(calls.back(), std::make_pair(size, size));
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GE(calls[i].first, calls[i - 1].first);
        EXPECT_EQ(calls[i].second, size);
    }
    EXPECT_EQ(test::VerifyArchive(streamed), 2u);
    EXPECT_EQ(test::ReadEntries(streamed, {"big1"})["big1"].data, kind.spec.entries[2].data);
}

}  // namespace
}  // namespace quorvane
