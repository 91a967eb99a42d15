// The archive layer: reading entries, and the all-or-nothing update, on real archives.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "archives.h"
#include "storm.h"
#include "update.h"

namespace quorvane {
namespace {

using test::ArchiveSpec;
using test::Entry;
using test::TempDir;

namespace fs = std::filesystem;

std::vector<std::string> FolderListing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ArchiveRead, ExtractsWholeEntriesInAnyChunkSize) {
    TempDir dir;
    const std::string path = dir / "a.mpq";
    ArchiveSpec spec;
    spec.entries = {{"ten", test::SampleData(10000, 1)},
                    {"exact", test::SampleData(8192, 2)},
                    {"empty", ""},
                    {"one", "x"}};
    ASSERT_TRUE(test::BuildArchive(path, spec));
    ArchiveHandle archive = OpenArchive(path);
    EXPECT_EQ(archive.SectorSize(), 4096u);
    // StormLib rounds the requested count up to a power of two with room for its own entries.
    EXPECT_EQ(archive.HashTableSize(), 128u);
    for (std::uint32_t chunk : {0u, 1u, 100u, 4096u, 8192u, 10000u, 65536u}) {
        SCOPED_TRACE(chunk);
        for (const Entry& e : spec.entries) {
            SCOPED_TRACE(e.name);
            EXPECT_EQ(ExtractArchiveFileToStream(archive, e.name, chunk), e.data);
        }
    }
    const std::string out = dir / "out";
    ExtractArchiveFileToFile(archive, "ten", out, 0);
    EXPECT_EQ(test::ReadFile(out), spec.entries[0].data);
    ExtractArchiveFileToFile(archive, "empty", out, 0);
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 0u);
}

TEST(ArchiveRead, ChunkFollowsTheSectorSizeWithinABound) {
    TempDir dir;
    struct {
        std::uint32_t sectorSize;
        std::uint32_t chunk;
    } cases[] = {
        {512u << 3, 4096}, {512u << 5, 16384}, {512u << 7, 65536}, {512u << 15, MaxExtractChunk}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sectorSize);
        const std::string path = dir / ("s" + std::to_string(c.sectorSize));
        ArchiveSpec spec;
        spec.sectorSize = c.sectorSize;
        spec.entries = {{"big", test::SampleData(300000, 3, true)}};
        ASSERT_TRUE(test::BuildArchive(path, spec));
        ArchiveHandle archive = OpenArchive(path);
        EXPECT_EQ(ExtractChunkSize(archive, 0), c.chunk);
        EXPECT_EQ(ExtractChunkSize(archive, 777), 777u);
        EXPECT_EQ(ExtractArchiveFileToStream(archive, "big", 0), spec.entries[0].data);
    }
}

TEST(ArchiveRead, FailuresRaiseTheirMessages) {
    TempDir dir;
    const std::string path = dir / "a.mpq";
    ArchiveSpec spec;
    spec.entries = {{"present", "data"}};
    ASSERT_TRUE(test::BuildArchive(path, spec));
    ArchiveHandle archive = OpenArchive(path);
    const std::string missing = "UI\\framedef\\globalstrings.fdf";

    EXPECT_TRUE(ArchiveFileExists(archive, "present"));
    EXPECT_FALSE(ArchiveFileExists(archive, missing));
    try {
        OpenArchiveFile(archive, missing);
        FAIL() << "no exception";
    } catch (const ESFileOpenFileEx& e) {
        EXPECT_EQ(e.Message(), "Error opening file: UI\\framedef\\globalstrings.fdf");
    }
    // The destination is created, or cut to length 0, before the entry is looked for.
    const std::string out = dir / "out";
    test::WriteFile(out, "old contents");
    EXPECT_THROW(ExtractArchiveFileToFile(archive, missing, out, 0), ESFileOpenFileEx);
    EXPECT_EQ(fs::file_size(out), 0u);
    EXPECT_THROW(ExtractArchiveFileToFile(archive, "present", dir / "no/such/dir/out", 0),
                 EFCreateError);

    const std::string notArchive = dir / "text.txt";
    test::WriteFile(notArchive, std::string(5000, 'x'));
    for (const std::string& p :
         {notArchive, dir / "missing.mpq", dir.path(), std::string(1100, 'a')}) {
        SCOPED_TRACE(p.substr(0, 60));
        try {
            OpenArchive(p);
            FAIL() << "no exception";
        } catch (const ESFileOpenArchive& e) {
            EXPECT_EQ(e.Message(), "Error opening archive");
        }
    }
}

// The update layer on its own: the five calls, and what is left when one of them fails.
class ArchiveUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_ / "War3Patch.MPQ";
        spec_.entries = test::OtherEntries();
        spec_.entries.push_back({"replace.me", "old"});
        ASSERT_TRUE(test::BuildArchive(path_, spec_));
        source_ = dir_ / "source.txt";
        test::WriteFile(source_, "new contents");
        original_ = test::ReadFile(path_);
    }

    static std::uint32_t HashTableSize(const std::string& path) {
        return OpenArchive(path).HashTableSize();
    }

    void Replace(const std::string& path) {
        UpdateHandle h = MpqOpenArchiveForUpdate(path, 5, HashTableSize(path));
        MpqDeleteFile(h, "replace.me");
        MpqAddFileToArchive(h, source_, "replace.me", 0x80000201);
        MpqCompactArchive(h);
        MpqCloseUpdatedArchive(h, 0);
    }

    void ExpectReplaced(const std::string& path) {
        auto entries = test::ReadEntries(path);
        ASSERT_EQ(entries.count("replace.me"), 1u);
        EXPECT_EQ(entries["replace.me"].data, "new contents");
        for (const Entry& e : test::OtherEntries()) {
            SCOPED_TRACE(e.name);
            ASSERT_EQ(entries.count(e.name), 1u);
            EXPECT_EQ(entries[e.name].data, e.data);
        }
    }

    std::vector<std::string> FolderWithout(const std::string& name) {
        auto names = FolderListing(dir_.path());
        names.erase(std::remove(names.begin(), names.end(), name), names.end());
        return names;
    }

    TempDir dir_;
    std::string path_, source_, original_;
    ArchiveSpec spec_;
};

TEST_F(ArchiveUpdate, ReplacesTheEntryAndLeavesNoStagingFiles) {
    ::chmod(path_.c_str(), 0640);
    auto before = FolderListing(dir_.path());
    Replace(path_);
    ExpectReplaced(path_);
    EXPECT_EQ(FolderListing(dir_.path()), before);
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ArchiveUpdate, AbandonedUpdatesLeaveTheArchiveAsItWas) {
    auto before = FolderListing(dir_.path());
    {
        UpdateHandle h = MpqOpenArchiveForUpdate(path_, 5, HashTableSize(path_));
        MpqDeleteFile(h, "replace.me");
    }
    {
        UpdateHandle h = MpqOpenArchiveForUpdate(path_, 5, HashTableSize(path_));
        MpqDeleteFile(h, "replace.me");
        MpqAddFileToArchive(h, source_, "replace.me", 0x80000201);
        MpqCompactArchive(h);
    }
    {
        UpdateHandle h = MpqOpenArchiveForUpdate(path_, 5, HashTableSize(path_));
        EXPECT_THROW(MpqDeleteFile(h, "not there"), EMpqDeleteFile);
        EXPECT_THROW(MpqAddFileToArchive(h, dir_ / "no such source", "x", 0x80000201), Exception);
    }
    EXPECT_EQ(test::ReadFile(path_), original_);
    EXPECT_EQ(FolderListing(dir_.path()), before);
}

TEST_F(ArchiveUpdate, ClearsStagingLeftByAKilledRun) {
    test::WriteFile(path_ + StagingSuffix, "half a copy");
    test::WriteFile(path_ + StagingSuffix + std::string(".tmp"), "half a compaction");
    Replace(path_);
    ExpectReplaced(path_);
    EXPECT_FALSE(fs::exists(path_ + StagingSuffix));
    EXPECT_FALSE(fs::exists(path_ + StagingSuffix + std::string(".tmp")));
}

TEST_F(ArchiveUpdate, FollowsASymbolicLinkAndKeepsIt) {
    const std::string link = dir_ / "link.mpq";
    fs::create_symlink(path_, link);
    Replace(link);
    EXPECT_TRUE(fs::is_symlink(link));
    ExpectReplaced(path_);
}

TEST_F(ArchiveUpdate, ReadOnlyFolderIsAnErrorAndChangesNothing) {
    // The folder may not be written by the user who runs the update. A test run as root drops to
    // an ordinary user in a child process, since root writes anywhere.
    ::chmod(dir_.path().c_str(), 0555);
    ::chmod(path_.c_str(), 0666);
    ::chmod(source_.c_str(), 0644);
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
            try {
                Replace(path_);
            } catch (const Exception& e) {
                ::_exit(e.Message().empty() ? 4 : 0);
            }
            ::_exit(5);
        },
        ::testing::ExitedWithCode(0), "");
    ::chmod(dir_.path().c_str(), 0755);
    EXPECT_EQ(test::ReadFile(path_), original_);
    EXPECT_EQ(FolderListing(dir_.path()),
              (std::vector<std::string>{"War3Patch.MPQ", "source.txt"}));
}

TEST_F(ArchiveUpdate, RefusesWhatTheLibraryCannotChangeSafely) {
    // A path whose compaction name would not fit the library's buffers.
    std::string deep = dir_.path();
    while (deep.size() < 1000) {
        deep += "/" + std::string(100, 'd');
        fs::create_directory(deep);
    }
    deep += "/" + std::string(std::max<int>(1, 1015 - static_cast<int>(deep.size())), 'a');
    fs::copy_file(path_, deep);
    EXPECT_THROW(MpqOpenArchiveForUpdate(deep, 5, 64), EMpqOpenArchiveForUpdate);
    EXPECT_EQ(test::ReadFile(deep), original_);

    // Only version 1 archives are changed.
    for (std::uint32_t version : {2u, 3u, 4u}) {
        SCOPED_TRACE(version);
        const std::string v = dir_ / ("v" + std::to_string(version) + ".mpq");
        ArchiveSpec spec = spec_;
        spec.formatVersion = version;
        spec.entries = {{"replace.me", "old"}};
        ASSERT_TRUE(test::BuildArchive(v, spec));
        const std::string bytes = test::ReadFile(v);
        EXPECT_THROW(MpqOpenArchiveForUpdate(v, 5, 64), EMpqOpenArchiveForUpdate);
        EXPECT_EQ(test::ReadFile(v), bytes);
        EXPECT_FALSE(fs::exists(v + StagingSuffix));
    }

    EXPECT_THROW(MpqOpenArchiveForUpdate(path_, 8, 64), EMpqOpenArchiveForUpdate);
    EXPECT_THROW(MpqOpenArchiveForUpdate(dir_ / "missing", 5, 64), EMpqOpenArchiveForUpdate);
}

TEST_F(ArchiveUpdate, KeepsTheRenameWhenNamesAreUnknown) {
    ArchiveSpec spec = spec_;
    spec.listfile = false;
    ASSERT_TRUE(test::BuildArchive(path_, spec));
    Replace(path_);
    std::vector<std::string> names;
    for (const Entry& e : test::OtherEntries()) names.push_back(e.name);
    names.push_back("replace.me");
    auto entries = test::ReadEntries(path_, names);
    EXPECT_EQ(entries["replace.me"].data, "new contents");
    for (const Entry& e : test::OtherEntries()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(entries[e.name].data, e.data);
    }
}

TEST_F(ArchiveUpdate, WeakSignatureStillVerifies) {
    ArchiveSpec spec = spec_;
    spec.weakSignature = true;
    ASSERT_TRUE(test::BuildArchive(path_, spec));
    ASSERT_EQ(test::VerifyArchive(path_), 2u);  // ERROR_WEAK_SIGNATURE_OK
    Replace(path_);
    ExpectReplaced(path_);
    EXPECT_EQ(test::VerifyArchive(path_), 2u);
}

}  // namespace
}  // namespace quorvane
