// The archive layer: reading entries, and the all-or-nothing update, on real archives.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "archives.h"
#include "faultfile.h"
#include "snapshot.h"
#include "reader.h"
#include "update.h"

namespace quorvane {

// Found by the test framework's printer through the type's namespace.
void PrintTo(const WayTaken& taken, std::ostream* os) {
    *os << "way " << static_cast<int>(taken.way) << ", reason " << static_cast<int>(taken.reason);
}

namespace {

using test::ArchiveSpec;
using test::Entry;
using test::TempDir;

namespace fs = std::filesystem;

constexpr WayTaken kInPlace{UpdateWay::InPlace, WayReason::Replacement};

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

// A reader of this layer alone finds and reads what StormLib finds and reads: every entry in every
// chunk size, the copy of each locale and the neutral one for a locale the archive lacks, and no
// entry where StormLib finds none.
TEST(ArchiveRead, ThisLayerAloneReadsWhatTheLibraryReads) {
    TempDir dir;
    const std::string path = dir / "a.mpq";
    ArchiveSpec spec;
    spec.entries = {{"ten", test::SampleData(10000, 1)},
                    {"empty", ""},
                    {"encrypted", test::SampleData(9000, 2), 0x00010200},
                    {"copies", "neutral"},
                    {"copies", "german", 0x00000200, 0x02, 0x407}};
    ASSERT_TRUE(test::BuildArchive(path, spec));
    ArchiveHandle library = OpenArchive(path);
    ArchiveHandle own = OpenArchive(path, EntryReader::ThisLayer);
    EXPECT_EQ(own.get(), nullptr);
    EXPECT_EQ(own.SectorSize(), library.SectorSize());
    EXPECT_EQ(own.HashTableSize(), library.HashTableSize());
    for (const char* name : {"ten", "empty", "encrypted", "copies"}) {
        for (std::uint16_t locale : {0, 0x407, 0x409}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(locale));
            for (std::uint32_t chunk : {0u, 1u, 4096u}) {
                EXPECT_EQ(ExtractArchiveFileToStream(own, name, chunk, locale),
                          ExtractArchiveFileToStream(library, name, chunk, locale));
            }
        }
    }
    EXPECT_EQ(ExtractArchiveFileToStream(own, "copies", 0, 0x407), "german");
    EXPECT_EQ(ExtractArchiveFileToStream(own, "copies", 0, 0x409), "neutral");
    EXPECT_FALSE(ArchiveFileExists(own, "missing"));
    EXPECT_THROW(OpenArchiveFile(own, "missing"), ESFileOpenFileEx);
    own.Close();
    EXPECT_FALSE(ArchiveFileExists(own, "ten"));
    EXPECT_THROW(OpenArchiveFile(own, "ten"), ESFileOpenFileEx);
}

// What a reader asking for `locale` finds of `name`: its block and its bytes, or nothing.
struct Found {
    std::optional<std::uint32_t> block;
    std::optional<std::string> bytes;
    bool operator==(const Found&) const = default;
};
void PrintTo(const Found& f, std::ostream* os) {
    *os << (f.block ? "block " + std::to_string(*f.block) : std::string("no block")) << ", "
        << (f.bytes ? "\"" + f.bytes->substr(0, 20) + "\"" : std::string("no entry"));
}
Found FindAs(const ArchiveHandle& archive, const std::string& name, std::uint16_t locale) {
    Found f;
    f.block = ArchiveFileBlock(archive, name, locale);
    if (ArchiveFileExists(archive, name, locale))
        f.bytes = ExtractArchiveFileToStream(archive, name, 0, locale);
    return f;
}

// This layer's lookup finds, for every name and locale, the copy StormLib finds, however the
// hash table holds the name: StormLib (as the game) takes the first copy in the locale asked for,
// else the last neutral one, of platform 0 only; it passes over slots whose block index lies
// beyond its tables, and finds nothing where the slot it takes leads to a block it does not read.
TEST(ArchiveRead, ThisLayersLookupFindsWhatTheLibraryFinds) {
    TempDir dir;
    const std::string path = dir / "a.mpq";
    constexpr std::uint16_t kChinese = 0x804, kEnglish = 0x409;
    using Tables = std::function<void(std::vector<mpq::HashEntry>&, std::vector<mpq::BlockEntry>&,
                                      const ArchiveSnapshot&)>;
    // The slot of "copies" in `locale` (platform 0).
    auto slotOf = [](const ArchiveSnapshot& s, std::uint16_t locale) {
        for (std::uint32_t slot : s.SlotsOf("copies"))
            if (s.hashTable[slot].locale == locale && s.hashTable[slot].platform == 0) return slot;
        ADD_FAILURE() << "no copy in " << locale;
        return 0u;
    };
    auto relocale = [&](std::uint16_t from, std::uint16_t to, std::uint8_t platform = 0) {
        return [=](std::vector<mpq::HashEntry>& hash, std::vector<mpq::BlockEntry>&,
                   const ArchiveSnapshot& s) {
            hash[slotOf(s, from)].locale = to;
            hash[slotOf(s, from)].platform = platform;
        };
    };
    auto both = [](Tables a, Tables b) {
        return [=](std::vector<mpq::HashEntry>& h, std::vector<mpq::BlockEntry>& b2,
                   const ArchiveSnapshot& s) {
            a(h, b2, s);
            b(h, b2, s);
        };
    };
    auto leadTo = [&](std::uint16_t locale, std::function<std::uint32_t(std::uint32_t)> index) {
        return [=](std::vector<mpq::HashEntry>& hash, std::vector<mpq::BlockEntry>&,
                   const ArchiveSnapshot& s) {
            mpq::HashEntry& e = hash[slotOf(s, locale)];
            e.blockIndex = index(e.blockIndex);
        };
    };
    auto changeBlock = [&](std::uint16_t locale, std::function<void(mpq::BlockEntry&)> change) {
        return [=](std::vector<mpq::HashEntry>&, std::vector<mpq::BlockEntry>& blocks,
                   const ArchiveSnapshot& s) {
            change(blocks[s.hashTable[slotOf(s, locale)].blockIndex]);
        };
    };
    struct Case {
        const char* what;
        bool neutralFirst;  // the neutral copy is added (and so placed) before the others
        Tables change;
        std::map<std::uint16_t, std::string> readers;  // what readers of a locale get ("": none)
    } cases[] = {
        {"as StormLib writes it",
         true,
         nullptr,
         {{0, "neutral"}, {kChinese, "chinese"}, {kEnglish, "english"}, {0x407, "neutral"}}},
        {"the Chinese slot made neutral, after the neutral one",
         true,
         relocale(kChinese, 0),
         {{0, "chinese"}, {kChinese, "chinese"}, {kEnglish, "english"}, {0x407, "chinese"}}},
        {"the Chinese slot made neutral, before the neutral one",
         false,
         relocale(kChinese, 0),
         {{0, "neutral"}, {kChinese, "neutral"}, {kEnglish, "english"}, {0x407, "neutral"}}},
        {"two Chinese slots",
         true,
         relocale(kEnglish, kChinese),
         {{0, "neutral"}, {kChinese, "chinese"}, {kEnglish, "neutral"}}},
        {"two Chinese slots, the other one first",
         false,
         relocale(kEnglish, kChinese),
         {{0, "neutral"}, {kChinese, "chinese"}, {kEnglish, "neutral"}}},
        {"a neutral copy for platform 1",
         true,
         relocale(kChinese, 0, 1),
         {{0, "neutral"}, {kChinese, "neutral"}, {kEnglish, "english"}}},
        {"a Chinese copy for platform 1",
         true,
         relocale(kChinese, kChinese, 1),
         {{0, "neutral"}, {kChinese, "neutral"}}},
        {"a slot beyond both tables is passed over",
         true,
         both(relocale(kChinese, 0), leadTo(0, [](std::uint32_t) { return 5000u; })),
         {{0, "chinese"}, {kEnglish, "english"}}},
        {"the last neutral slot leads past the block table",
         true,
         both(relocale(kChinese, 0), leadTo(kChinese, [](std::uint32_t) { return 40u; })),
         {{0, ""}, {kEnglish, "english"}, {0x407, ""}}},
        {"block indexes are taken in 28 bits",
         true,
         leadTo(kChinese, [](std::uint32_t i) { return i | 0x30000000u; }),
         {{0, "neutral"}, {kChinese, "chinese"}}},
        {"the last neutral slot leads to a removed block",
         true,
         both(relocale(kChinese, 0),
              changeBlock(kChinese, [](mpq::BlockEntry& b) { b.flags &= ~mpq::FlagExists; })),
         {{0, ""}, {kEnglish, "english"}}},
        {"a copy of 2 GiB or more",
         true,
         changeBlock(kChinese, [](mpq::BlockEntry& b) { b.fileSize |= 0x80000000u; }),
         {{0, "neutral"}, {kChinese, ""}}},
        {"a copy that begins past the file's end",
         true,
         changeBlock(kChinese, [](mpq::BlockEntry& b) { b.filePos = 0x7FFFFFF0u; }),
         {{0, "neutral"}, {kChinese, ""}}},
        {"a deleted neutral slot",
         true,
         leadTo(0, [](std::uint32_t) { return mpq::HashEntryDeleted; }),
         {{0, ""}, {kChinese, "chinese"}, {kEnglish, "english"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveSpec spec;
        spec.hashTableSize = 64;
        const Entry neutral{"copies", "neutral"};
        const std::vector<Entry> others = {{"copies", "chinese", 0x200, 2, kChinese},
                                           {"copies", "english", 0x200, 2, kEnglish}};
        if (c.neutralFirst) spec.entries.push_back(neutral);
        spec.entries.insert(spec.entries.end(), others.begin(), others.end());
        if (!c.neutralFirst) spec.entries.push_back(neutral);
        spec.entries.push_back({"other", "other"});
        ASSERT_TRUE(test::BuildArchive(path, spec));
        if (c.change) test::ChangeTables(path, c.change);
        ArchiveHandle library = OpenArchive(path);
        ArchiveHandle own = OpenArchive(path, EntryReader::ThisLayer);
        for (const char* name : {"copies", "other", "missing"}) {
            for (std::uint16_t locale : {0, 0x804, 0x409, 0x407, 0x404}) {
                SCOPED_TRACE(std::string(name) + " " + std::to_string(locale));
                const Found found = FindAs(library, name, locale);
                EXPECT_EQ(FindAs(own, name, locale), found);
                const auto expected = c.readers.find(locale);
                if (name == std::string("copies") && expected != c.readers.end()) {
                    EXPECT_EQ(found.bytes.value_or(""), expected->second);
                }
            }
        }
    }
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
    struct {
        std::string path;
        std::string message;
    } cases[] = {
        {notArchive, "Error opening archive"},
        {std::string(1100, 'a'), "Error opening archive: the path is too long"},
        {dir / "missing.mpq",
         "Cannot open file \"" + dir / "missing.mpq" + "\". No such file or directory"},
        {dir.path(), "Cannot open file \"" + dir.path() + "\". Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 60));
        try {
            OpenArchive(c.path);
            FAIL() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

// The update layer on its own: the five calls, what they leave when they fail, and the archive
// as the same file afterwards.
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

    // Replaces the entry with the source's contents; returns the way taken and why.
    WayTaken Replace(const std::string& path, UpdateOptions options = {},
                     std::uint32_t hashTableSize = 0) {
        WayTaken taken;
        options.wayTaken = &taken;
        test::ReplaceEntry(path, "replace.me", source_, std::move(options), hashTableSize);
        return taken;
    }

    void ExpectReplaced(const std::string& path) {
        auto entries = test::ReadEntries(path);
        ASSERT_EQ(entries.count("replace.me"), 1u);
        EXPECT_EQ(entries["replace.me"].data, test::ReadFile(source_));
        for (const Entry& e : test::OtherEntries()) {
            SCOPED_TRACE(e.name);
            ASSERT_EQ(entries.count(e.name), 1u);
            EXPECT_EQ(entries[e.name].data, e.data);
        }
    }

    TempDir dir_;
    std::string path_, source_, original_;
    ArchiveSpec spec_;
};

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
}

TEST_F(ArchiveUpdate, ChangesTheSameFileAndKeepsItsOwnerModeAttributesAndLinks) {
    ::chmod(path_.c_str(), 0640);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    }
    const bool attributes = ::setxattr(path_.c_str(), "user.quorvane", "kept", 4, 0) == 0;
    // An access control list: a named user's entry, as setfacl writes it.
    const unsigned char acl[] = {2,    0,    0,    0,    1,    0,    6,    0,    0xFF, 0xFF, 0xFF,
                                 0xFF, 2,    0,    4,    0,    0x39, 0x30, 0,    0,    4,    0,
                                 4,    0,    0xFF, 0xFF, 0xFF, 0xFF, 16,   0,    4,    0,    0xFF,
                                 0xFF, 0xFF, 0xFF, 32,   0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF};
    const bool hasAcl =
        ::setxattr(path_.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;
    const std::string link = dir_ / "hard link.mpq";
    fs::create_hard_link(path_, link);
    const struct stat before = StatOf(path_);
    auto listing = FolderListing(dir_.path());

    EXPECT_EQ(Replace(path_), kInPlace);
    ExpectReplaced(path_);
    ExpectReplaced(link);
    const struct stat after = StatOf(path_);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(FolderListing(dir_.path()), listing);
    if (attributes) {
        char value[8] = {};
        EXPECT_EQ(::getxattr(path_.c_str(), "user.quorvane", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
    if (hasAcl) {
        unsigned char value[64] = {};
        EXPECT_EQ(::getxattr(path_.c_str(), "system.posix_acl_access", value, sizeof value),
                  static_cast<ssize_t>(sizeof acl));
        EXPECT_EQ(std::memcmp(value, acl, sizeof acl), 0);
    }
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

// Lets every write through, but as the first header written (the one that makes the new block
// table the archive's) goes out, takes from that table the block of another entry, as a torn or
// misdirected write could.
class EntryLosingFile : public test::PassThroughFile {
  public:
    EntryLosingFile(std::unique_ptr<RandomAccessFile> inner, std::uint32_t block)
        : PassThroughFile(std::move(inner)), block_(block) {}
    void WriteAt(std::uint64_t offset, const void* data, std::size_t count) override {
        if (count == mpq::HeaderSizeV1 && offset == 0 && !done_) {
            done_ = true;
            const mpq::Header h =
                mpq::DecodeHeader(std::string(static_cast<const char*>(data), count));
            std::vector<mpq::BlockEntry> table(h.blockTableSize);
            ReadAt(h.blockTablePos, table.data(), mpq::TableBytes(table.size()));
            mpq::DecodeInPlace(table);
            table.at(block_).flags &= ~mpq::FlagExists;
            const std::string stored = mpq::EncodeBlockTable(table);
            PassThroughFile::WriteAt(h.blockTablePos, stored.data(), stored.size());
        }
        PassThroughFile::WriteAt(offset, data, count);
    }

  private:
    std::uint32_t block_;
    bool done_ = false;
};

// StormLib, reading the result by itself, must find as many entries as the archive had: an
// entry lost on the way is caught, though nothing read back names it, and the update undone.
TEST_F(ArchiveUpdate, AResultWithAnEntryFewerIsUndone) {
    std::unique_ptr<RandomAccessFile> file = OpenFileForReading(path_);
    const ArchiveSnapshot s = ParseArchive(*file);
    file.reset();
    const std::uint32_t lost = s.hashTable[s.SlotsOf("Stored.bin").at(0)].blockIndex;
    UpdateOptions options;
    options.wrapFile = [lost](std::unique_ptr<RandomAccessFile> inner) {
        return std::make_unique<EntryLosingFile>(std::move(inner), lost);
    };
    try {
        Replace(path_, options);
        ADD_FAILURE() << "the update let a result with an entry fewer stand";
    } catch (const EMpqCloseUpdatedArchive& e) {
        EXPECT_EQ(e.Message(), "Error verifying archive: entries were lost");
    }
    EXPECT_TRUE(test::ReadFile(path_) == original_);
}

// Makes the hash slot of `name` lead to the block of `target`, as two names of a protected
// archive may share one block; returns the archive's bytes then.
std::string ShareBlock(const std::string& path, const std::string& name,
                       const std::string& target) {
    ArchiveSnapshot s;
    {
        std::unique_ptr<RandomAccessFile> file = OpenFileForReading(path);
        s = ParseArchive(*file);
    }
    std::vector<mpq::HashEntry> table = s.hashTable;
    table.at(s.SlotsOf(name).at(0)).blockIndex = table.at(s.SlotsOf(target).at(0)).blockIndex;
    std::string bytes = test::ReadFile(path);
    bytes.replace(s.hashTableStart, mpq::TableBytes(table.size()), mpq::EncodeHashTable(table));
    test::WriteFile(path, bytes);
    return bytes;
}

// An entry of another name that leads to the replaced entry's block holds the same bytes; a
// rename in place would give it the new ones, StormLib's way would free them. Such an archive
// is refused and left as it was.
TEST_F(ArchiveUpdate, AnEntrySharingItsBlockWithAnotherNameIsNotReplaced) {
    const std::string bytes = ShareBlock(path_, "Stored.bin", "replace.me");
    EXPECT_EQ(
        ExtractArchiveFileToStream(OpenArchive(path_, EntryReader::ThisLayer), "Stored.bin", 0, 0),
        "old");
    try {
        Replace(path_);
        ADD_FAILURE() << "the shared block was replaced";
    } catch (const EMpqDeleteFile& e) {
        EXPECT_EQ(e.Message(),
                  "Error deleting file: replace.me: an entry of another name shares its stored "
                  "bytes");
    }
    EXPECT_TRUE(test::ReadFile(path_) == bytes);
}

TEST_F(ArchiveUpdate, FilesNamedLikeACopyOfTheArchiveAreNotTouched) {
    // Names a staging copy once had, and ones like the copies that take the archive's place.
    test::WriteFile(path_ + ".quorvane-stage", "the user's own file");
    fs::create_directory(dir_ / ".War3Patch.MPQ.quorvane-stage");
    test::WriteFile(path_ + ".tmp", "another file of the user's");
    const auto listing = FolderListing(dir_.path());
    EXPECT_EQ(Replace(path_), kInPlace);
    ExpectReplaced(path_);
    EXPECT_EQ(FolderListing(dir_.path()), listing);
    EXPECT_EQ(test::ReadFile(path_ + ".quorvane-stage"), "the user's own file");
    EXPECT_EQ(test::ReadFile(path_ + ".tmp"), "another file of the user's");
}

TEST_F(ArchiveUpdate, FollowsASymbolicLinkAndKeepsIt) {
    const std::string link = dir_ / "link.mpq";
    fs::create_symlink(path_, link);
    Replace(link);
    EXPECT_TRUE(fs::is_symlink(link));
    ExpectReplaced(path_);
}

TEST_F(ArchiveUpdate, AWritableArchiveInAReadOnlyFolderIsChanged) {
    // The folder may not be written by the user who runs the update. A test run as root drops to
    // an ordinary user in a child process, since root writes anywhere.
    ::chmod(dir_.path().c_str(), 0555);
    ::chmod(path_.c_str(), 0666);
    ::chmod(source_.c_str(), 0644);
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
            try {
                ::_exit(Replace(path_) == kInPlace ? 0 : 4);
            } catch (const Exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                ::_exit(5);
            }
        },
        ::testing::ExitedWithCode(0), "");
    ::chmod(dir_.path().c_str(), 0755);
    ExpectReplaced(path_);
    EXPECT_EQ(FolderListing(dir_.path()),
              (std::vector<std::string>{"War3Patch.MPQ", "source.txt"}));
}

TEST_F(ArchiveUpdate, ASecondUpdateOrAProgramHoldingTheArchiveIsRefusedAndTouchesNothing) {
    // Each waits a moment for the archive (the program waits longer; Stops.* shows that wait).
    UpdateOptions briefly;
    briefly.lockWait = std::chrono::milliseconds(50);
    {
        // Read before: a reader waits for the update that holds the archive.
        const std::uint32_t hashTableSize = HashTableSize(path_);
        UpdateHandle first = MpqOpenArchiveForUpdate(path_, 5, hashTableSize);
        MpqDeleteFile(first, "replace.me");
        try {
            MpqOpenArchiveForUpdate(path_, 5, hashTableSize, briefly);
            FAIL() << "no exception";
        } catch (const EMpqOpenArchiveForUpdate& e) {
            EXPECT_EQ(e.Message(),
                      "Error opening archive for update: another update of it is running");
        }
        MpqAddFileToArchive(first, source_, "replace.me", 0x80000201);
        MpqCompactArchive(first);
        MpqCloseUpdatedArchive(first, 0);
    }
    ExpectReplaced(path_);
    const std::string replaced = test::ReadFile(path_);
    // Another program that reads it and lets nobody write meanwhile.
    const int fd = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    try {
        Replace(path_, briefly);
        FAIL() << "no exception";
    } catch (const EMpqOpenArchiveForUpdate& e) {
        EXPECT_EQ(e.Message(),
                  "Error opening archive for update: the archive is in use by another program");
    }
    ::close(fd);
    EXPECT_EQ(test::ReadFile(path_), replaced);
}

TEST_F(ArchiveUpdate, RefusesWhatCannotBeChangedSafely) {
    // A path the library would cut.
    std::string deep = dir_.path();
    while (deep.size() < 900) {
        deep += "/" + std::string(std::min<std::size_t>(100, 900 - deep.size()), 'd');
        fs::create_directory(deep);
    }
    const std::string fits = deep + "/" + std::string(1023 - deep.size() - 1, 'a');
    const std::string cut = deep + "/" + std::string(1024 - deep.size() - 1, 'b');
    fs::copy_file(path_, fits);
    fs::copy_file(path_, cut);
    EXPECT_EQ(Replace(fits, {}, 64), kInPlace);
    try {
        MpqOpenArchiveForUpdate(cut, 5, 64);
        FAIL() << "no exception";
    } catch (const EMpqOpenArchiveForUpdate& e) {
        EXPECT_EQ(e.Message(), "Error opening archive for update: the path is too long");
    }
    EXPECT_EQ(test::ReadFile(cut), original_);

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
        EXPECT_TRUE(test::StrayFiles(v).empty());
    }

    EXPECT_THROW(MpqOpenArchiveForUpdate(path_, 8, 64), EMpqOpenArchiveForUpdate);
    EXPECT_THROW(MpqOpenArchiveForUpdate(dir_ / "missing", 5, 64), EFOpenError);
    EXPECT_THROW(MpqOpenArchiveForUpdate(dir_.path(), 5, 64), EFOpenError);
}

// What the in-place update leaves to a copy, each for its own reason, which the update tells: the
// copy replaces the archive with every other entry intact, keeps its owner and mode, and leaves
// nothing beside it.
TEST_F(ArchiveUpdate, WhatCannotBeChangedInPlaceGoesThroughACopy) {
    auto prepend = [this](const std::string& front) {
        test::WriteFile(path_, front + test::ReadFile(path_));
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        WayReason reason;
        std::uint32_t hashTableSize = 0;  // asked for; 0: the archive's own
    } cases[] = {
        {"a strong signature after the archive",
         [&] { test::WriteFile(path_, test::ReadFile(path_) + "NGIS" + test::SampleData(256, 5)); },
         WayReason::StrongSignature},
        {"the entry held in two languages",
         [&] {
             ArchiveSpec spec = spec_;
             spec.entries.push_back({"replace.me", "old, in English", 0x200, 0x02, 0x409});
             ASSERT_TRUE(test::BuildArchive(path_, spec));
         },
         WayReason::EntryInSeveralLocales},
        {"an (attributes) entry of another version",
         [&] {
             ArchiveSpec spec = spec_;
             spec.plainAttributes = true;
             ASSERT_TRUE(test::BuildArchive(path_, spec));
             std::string bytes = test::ReadFile(path_);
             const std::size_t at = bytes.find(std::string("\x64\0\0\0\x07\0\0\0", 8));
             ASSERT_NE(at, std::string::npos);
             bytes[at] = 99;
             test::WriteFile(path_, bytes);
         },
         WayReason::AttributesLayout},
        {"a header across two disk sectors",
         [&] {
             // A user-data header that puts the archive's header at 496.
             std::string front(496, 'u');
             const std::uint32_t fields[] = {0x1B51504D, 16, 496, 16};
             std::memcpy(front.data(), fields, sizeof fields);
             prepend(front);
         },
         WayReason::HeaderAcrossSectors},
        {"a larger hash table asked for", [] {}, WayReason::LargerHashTable, 256},
        {"an empty new entry", [&] { test::WriteFile(source_, ""); }, WayReason::EmptyEntry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(test::BuildArchive(path_, spec_));
        test::WriteFile(source_, "new contents");
        c.make();
        ::chmod(path_.c_str(), 0640);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
        }
        const struct stat before = StatOf(path_);
        const auto listing = FolderListing(dir_.path());
        EXPECT_EQ(Replace(path_, {}, c.hashTableSize),
                  (WayTaken{UpdateWay::LibraryCopy, c.reason}));
        ExpectReplaced(path_);
        const struct stat after = StatOf(path_);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(FolderListing(dir_.path()), listing);
        if (c.hashTableSize != 0) {
            EXPECT_EQ(HashTableSize(path_), c.hashTableSize);
        }
    }
}

TEST_F(ArchiveUpdate, AnArchiveWithTwoLinksIsNotSplitByACopy) {
    test::WriteFile(path_, original_ + "NGIS" + test::SampleData(256, 5));
    const std::string bytes = test::ReadFile(path_);
    fs::create_hard_link(path_, dir_ / "second name.mpq");
    try {
        Replace(path_);
        FAIL() << "no exception";
    } catch (const EMpqOpenArchiveForUpdate& e) {
        EXPECT_EQ(e.Message(),
                  "Error opening archive for update: the archive has more than one hard link, "
                  "which a copy would split");
    }
    EXPECT_EQ(test::ReadFile(path_), bytes);
    EXPECT_TRUE(test::StrayFiles(path_).empty());
}

TEST_F(ArchiveUpdate, ASignedArchiveIsWrittenCompactedOnceItsUnusedSpaceWouldOutgrow) {
    ArchiveSpec spec = spec_;
    spec.weakSignature = true;
    ASSERT_TRUE(test::BuildArchive(path_, spec));
    const std::uint64_t size = fs::file_size(path_);
    std::vector<WayTaken> ways;
    std::uint64_t first = 0, largest = 0;
    while (ways.size() < 60 && (ways.empty() || ways.back() == kInPlace)) {
        test::WriteFile(source_, "contents " + std::to_string(ways.size()));
        ways.push_back(Replace(path_));
        ASSERT_EQ(test::VerifyArchive(path_), 2u);
        ASSERT_EQ(test::ReadEntries(path_)["replace.me"].data, test::ReadFile(source_));
        if (ways.size() == 1) first = fs::file_size(path_) - size;
        largest = std::max<std::uint64_t>(largest, fs::file_size(path_) - size);
    }
    // Its new bytes go past its end, until that space would outgrow the bound: then it is
    // written compacted once, and is as large as it started but for the entry's new bytes.
    ASSERT_EQ(ways.back(), (WayTaken{UpdateWay::CompactedCopy, WayReason::SpaceOutgrown}));
    EXPECT_GE(ways.size(), 3u);
    EXPECT_LE(largest, 2 * first + (64u << 10));
    EXPECT_LE(fs::file_size(path_), size + 16);
    EXPECT_TRUE(test::StrayFiles(path_).empty());
}

// A signed archive whose unused space has outgrown its bound stays in place when no compacted
// copy may or can replace it, and the update tells why; only where a copy could keep the archive
// does it also tell the space left unused, which grows with every rename.
TEST_F(ArchiveUpdate, ASignedArchiveThatCannotBeCompactedStaysInPlaceAndTellsWhy) {
    ArchiveSpec signedSpec = spec_;
    signedSpec.weakSignature = true;
    // First, so that every entry behind its old bytes moves in a compacted copy.
    signedSpec.entries.insert(signedSpec.entries.begin(), signedSpec.entries.back());
    signedSpec.entries.pop_back();
    ArchiveSpec hidden = signedSpec;
    hidden.plainListfile = true;
    const std::string secondName = dir_ / "second name.mpq";
    // Replaces the entry until the way or its reason changes from a plain replacement in place.
    auto replaceUntilOutgrown = [this](bool compact, UpdateOptions options) {
        WayTaken taken;
        options.wayTaken = &taken;
        const std::uint32_t hashTableSize = HashTableSize(path_);
        for (int i = 0; i < 60 && (i == 0 || taken == kInPlace); ++i) {
            test::WriteFile(source_, "contents " + std::to_string(i));
            UpdateHandle h = MpqOpenArchiveForUpdate(path_, 5, hashTableSize, options);
            MpqDeleteFile(h, "replace.me");
            MpqAddFileToArchive(h, source_, "replace.me", 0x80000201);
            if (compact) MpqCompactArchive(h);
            MpqCloseUpdatedArchive(h, 0);
        }
        return taken;
    };
    struct Case {
        const char* what;
        ArchiveSpec spec;
        std::function<void()> make;
        bool compact;
        WayReason reason;
        bool toldUnused;
    } cases[] = {
        {"no compaction asked", signedSpec, [] {}, false, WayReason::CompactNotAsked, true},
        {"a second hard link", signedSpec, [&] { fs::create_hard_link(path_, secondName); }, true,
         WayReason::CopyWouldSplitLinks, true},
        // Appended once the space has outgrown its bound: only the replacement that finds them
        // has them past its end (its new bytes take them inside the archive).
        {"bytes past the archive's end", signedSpec,
         [&] {
             ASSERT_EQ(replaceUntilOutgrown(false, {}).reason, WayReason::CompactNotAsked);
             test::WriteFile(path_, test::ReadFile(path_) + "other bytes");
         },
         true, WayReason::BytesPastEnd, false},
        {"an entry whose key depends on its place, its name unknown", hidden,
         [&] { ASSERT_TRUE(test::HideFromListfile(path_, "Keyed.txt")); }, true,
         WayReason::KeyedEntryUnnamed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(secondName);
        ASSERT_TRUE(test::BuildArchive(path_, c.spec));
        c.make();
        std::uint64_t unused = 0;
        UpdateOptions options;
        options.uncompactedSpace = &unused;
        EXPECT_EQ(replaceUntilOutgrown(c.compact, options),
                  (WayTaken{UpdateWay::InPlace, c.reason}));
        EXPECT_EQ(unused > 0, c.toldUnused);
        EXPECT_EQ(test::VerifyArchive(path_), 2u);
        EXPECT_EQ(test::ReadEntries(path_, {"Keyed.txt"})["replace.me"].data,
                  test::ReadFile(source_));
        EXPECT_TRUE(test::StrayFiles(path_).empty());
    }
}

// Calls that ask for more than one neutral entry's replacement go through StormLib on a copy.
TEST_F(ArchiveUpdate, OtherCallsGoThroughACopy) {
    ArchiveSpec twoLanguages = spec_;
    twoLanguages.entries.push_back({"replace.me", "old, in English", 0x200, 0x02, 0x409});
    struct Case {
        const char* what;
        ArchiveSpec spec;
        bool remove;          // the entry removed before it is added
        std::uint32_t flags;  // of the add
        std::uint16_t locale;
        const char* neutral;  // what the neutral copy holds afterwards
    } cases[] = {
        {"an add that replaces without a removal", spec_, false, 0x80000201, 0, "new contents"},
        {"an entry added uncompressed", spec_, true, 0x80000001, 0, "new contents"},
        {"the entry's copy in another language", twoLanguages, true, 0x80000201, 0x409, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(test::BuildArchive(path_, c.spec));
        WayTaken taken;
        UpdateOptions options;
        options.wayTaken = &taken;
        UpdateHandle h = MpqOpenArchiveForUpdate(path_, 5, HashTableSize(path_), options);
        if (c.remove) MpqDeleteFile(h, "replace.me", c.locale);
        MpqAddFileToArchive(h, source_, "replace.me", c.flags, c.locale);
        MpqCompactArchive(h);
        MpqCloseUpdatedArchive(h, 0);
        EXPECT_EQ(taken, (WayTaken{UpdateWay::LibraryCopy, WayReason::NotAReplacement}));
        ArchiveHandle archive = OpenArchive(path_);
        EXPECT_EQ(ExtractArchiveFileToStream(archive, "replace.me", 0, c.locale), "new contents");
        EXPECT_EQ(ExtractArchiveFileToStream(archive, "replace.me", 0), c.neutral);
        for (const Entry& e : test::OtherEntries()) {
            SCOPED_TRACE(e.name);
            EXPECT_EQ(ExtractArchiveFileToStream(archive, e.name, 0), e.data);
        }
        EXPECT_TRUE(test::StrayFiles(path_).empty());
    }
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
    // Signed behind a map header: the digest runs from the file's first byte. (The game reads no
    // single-unit entries in a map.)
    std::string map(512, '\0');
    std::memcpy(map.data(), "HM3W", 4);
    spec = spec_;
    std::erase_if(spec.entries, [](const Entry& e) { return e.name == "Single.txt"; });
    ASSERT_TRUE(test::BuildArchive(path_, spec));
    test::WriteFile(path_, map + test::ReadFile(path_));
    ASSERT_TRUE(test::SignArchive(path_));
    ASSERT_EQ(test::VerifyArchive(path_), 2u);
    const test::Contents before = test::ReadAllEntries(path_, test::NamesOf(spec));
    Replace(path_);
    EXPECT_TRUE(test::OnlyEntryChanged(before, test::ReadAllEntries(path_, test::NamesOf(spec)),
                                       "replace.me", "new contents"));
    EXPECT_EQ(test::VerifyArchive(path_), 2u);
    EXPECT_EQ(test::ReadFile(path_).substr(0, 512), map);
}

}  // namespace
}  // namespace quorvane
