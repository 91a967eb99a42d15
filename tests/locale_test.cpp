// The definitions entry held in several languages: a rename reaches every language copy in one
// update, `show` tells what readers of each language get, and a copy without the line to
// rename refuses the whole rename.
#include <StormLib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "archives.h"
#include "cli.h"
#include "clirun.h"
#include "entrydata.h"
#include "exception.h"
#include "faultfile.h"
#include "fileio.h"
#include "fileutil.h"
#include "recorder.h"
#include "rename.h"
#include "snapshot.h"

namespace quorvane {
namespace {

using test::ArchiveSpec;
using test::Cli;
using test::CliRun;
using test::Entry;
using test::Recorder;
using test::TempDir;

const std::string kEntry = "UI\\framedef\\globalstrings.fdf";
constexpr std::uint16_t kNeutral = 0, kChinese = 0x804, kEnglish = 0x409;

// The entry as a reader asking for `locale` gets it, read by StormLib alone; "(none)" when that
// reader finds no entry.
std::string ReadAs(const std::string& path, const std::string& name, std::uint16_t locale) {
    HANDLE mpq = nullptr;
    if (!SFileOpenArchive(ToSystemPath(path).c_str(), 0, MPQ_OPEN_READ_ONLY, &mpq))
        return "(no archive)";
    const LCID previous = SFileGetLocale();
    SFileSetLocale(locale);
    HANDLE file = nullptr;
    const bool found = SFileOpenFileEx(mpq, name.c_str(), SFILE_OPEN_FROM_MPQ, &file);
    SFileSetLocale(previous);
    std::string data = "(none)";
    if (found) {
        data.resize(SFileGetFileSize(file, nullptr));
        DWORD read = 0;
        if (!data.empty() &&
            (!SFileReadFile(file, data.data(), static_cast<DWORD>(data.size()), &read, nullptr) ||
             read != data.size()))
            data = "(unreadable)";
        SFileCloseFile(file);
    }
    SFileCloseArchive(mpq);
    return data;
}

std::string Renamed(const std::string& name) { return " " + test::DefinitionsText(name, false); }

// Counts the bytes read through it.
class CountingFile : public test::PassThroughFile {
  public:
    CountingFile(std::unique_ptr<RandomAccessFile> inner, std::uint64_t& read)
        : PassThroughFile(std::move(inner)), read_(read) {}
    void ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
        read_ += count;
        PassThroughFile::ReadAt(offset, buffer, count);
    }

  private:
    std::uint64_t& read_;
};

// Points the tool's temporary folder at `dir` while it lives (TMPDIR; on Windows TMP, which the
// system's temporary path follows), so that the tests see the temporary files of a rename.
class ScopedTempFolder {
  public:
#ifdef _WIN32
    static constexpr const char* kVariable = "TMP";
#else
    static constexpr const char* kVariable = "TMPDIR";
#endif
    explicit ScopedTempFolder(const std::string& dir) {
        if (const char* old = std::getenv(kVariable)) old_ = old;
        Set(dir.c_str());
    }
    ~ScopedTempFolder() { Set(old_ ? old_->c_str() : nullptr); }
    ScopedTempFolder(const ScopedTempFolder&) = delete;
    ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

  private:
    static void Set(const char* value) {
#ifdef _WIN32
        ::SetEnvironmentVariableA(kVariable, value);
        ::_putenv_s(kVariable, value ? value : "");
#else
        if (value)
            ::setenv(kVariable, value, 1);
        else
            ::unsetenv(kVariable);
#endif
    }
    std::optional<std::string> old_;
};

class Locales : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directory(tmp_); }

    // Builds the archive with the standard other entries, an entry of its own in two languages,
    // and the definitions entry in each of `copies` (locale, text).
    void Build(const std::vector<std::pair<std::uint16_t, std::string>>& copies,
               bool signature = false) {
        spec_ = {};
        spec_.entries = test::OtherEntries();
        spec_.entries.push_back({"Other.txt", "neutral other"});
        spec_.entries.push_back({"Other.txt", "中文的 other", 0x200, 2, kChinese});
        for (const auto& [locale, text] : copies)
            spec_.entries.push_back({kEntry, text, 0x200, 2, locale});
        spec_.weakSignature = signature;
        ASSERT_TRUE(test::BuildArchive(path_, spec_));
        before_ = test::ReadAllEntries(path_, test::NamesOf(spec_));
        bytes_ = test::ReadFile(path_);
    }

    // Readers of every language get `expected` (a locale without a copy of its own gets the
    // neutral one), and every other entry, in each language, is as it was.
    void ExpectEveryReaderGets(const std::map<std::uint16_t, std::string>& expected) {
        for (const auto& [locale, text] : expected) {
            SCOPED_TRACE(locale);
            EXPECT_EQ(ReadAs(path_, kEntry, locale), text);
        }
        const auto neutral = expected.find(kNeutral);
        EXPECT_TRUE(
            test::OnlyEntryChanged(before_, test::ReadAllEntries(path_, test::NamesOf(spec_)),
                                   kEntry, neutral == expected.end() ? "" : neutral->second));
        EXPECT_EQ(ReadAs(path_, "Other.txt", kChinese), "中文的 other");
        EXPECT_EQ(ReadAs(path_, "Other.txt", kNeutral), "neutral other");
    }

    // Renames to "新的", and refuses with `error`: nothing is written and nothing is left; `show`
    // refuses as `set` does.
    void ExpectRefused(const std::string& error) {
        Recorder r;
        try {
            ApplyGameName(path_, "新的", r);
            ADD_FAILURE() << "renamed";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), error);
        }
        EXPECT_TRUE(r.outcomes.empty());
        EXPECT_TRUE(test::ReadFile(path_) == bytes_) << "the archive changed";
        EXPECT_TRUE(std::filesystem::is_empty(tmp_));
        EXPECT_TRUE(test::StrayFiles(path_).empty());
        const CliRun shown = Cli({"show", path_});
        EXPECT_EQ(shown.status, 2);
        EXPECT_EQ(shown.err, test::CliArchiveError(error + ".", path_));
    }

    TempDir dir_;
    std::string tmp_ = dir_ / "tmp";
    ScopedTempFolder scopedTmp_{tmp_};
    std::string path_ = dir_ / "War3Patch.MPQ";
    ArchiveSpec spec_;
    test::Contents before_;
    std::string bytes_;
};

TEST_F(Locales, ARenameReachesEveryLanguageCopy) {
    const std::string old = test::DefinitionsText("old"), chinese = test::DefinitionsText("旧的");
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint16_t, std::string>> copies;
        bool signature;
        std::map<std::uint16_t, std::string> after;  // what readers of each language get
    } cases[] = {
        {"neutral and Chinese",
         {{kNeutral, old}, {kChinese, chinese}},
         false,
         {{kNeutral, Renamed("新的")}, {kChinese, Renamed("新的")}, {kEnglish, Renamed("新的")}}},
        {"Chinese only",
         {{kChinese, chinese}},
         false,
         {{kChinese, Renamed("新的")}, {kNeutral, "(none)"}}},
        {"three languages, signed",
         {{kChinese, chinese}, {kNeutral, old}, {kEnglish, test::DefinitionsText("english")}},
         true,
         {{kNeutral, Renamed("新的")}, {kChinese, Renamed("新的")}, {kEnglish, Renamed("新的")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build(c.copies, c.signature);
        Recorder r;
        ASSERT_NO_THROW(ApplyGameName(path_, "新的", r));
        ASSERT_EQ(r.outcomes, std::vector<Outcome>{Outcome::Success});
        ExpectEveryReaderGets(c.after);
        if (c.signature) {
            EXPECT_EQ(test::VerifyArchive(path_), 2u);  // ERROR_WEAK_SIGNATURE_OK
        }
        EXPECT_TRUE(test::StrayFiles(path_).empty());
        EXPECT_EQ(Cli({"show", path_}).out, "新的\n");
    }
}

// A copy without a GAMENAME line would leave its readers without the new name: nothing is
// renamed then, and the archive stays byte for byte as it was.
TEST_F(Locales, ACopyWithoutTheLineRefusesTheWholeRename) {
    const std::string noLine = "\xEF\xBB\xBFStringList {\r\n}\r\n";
    for (const auto& copies : {std::vector<std::pair<std::uint16_t, std::string>>{
                                   {kNeutral, test::DefinitionsText("old")}, {kChinese, noLine}},
                               {{kNeutral, noLine}, {kChinese, test::DefinitionsText("old")}}}) {
        Build(copies);
        Recorder r;
        ApplyGameName(path_, "新的", r);
        EXPECT_EQ(r.outcomes, std::vector<Outcome>{Outcome::BadContents});
        EXPECT_TRUE(test::ReadFile(path_) == bytes_) << "the archive changed";
        const CliRun shown = Cli({"show", path_});
        EXPECT_EQ(shown.status, 1);
        EXPECT_EQ(shown.err, test::CliArchiveError("War3Patch.MPQ文件内容错误。", path_));
    }
}

TEST_F(Locales, ShowTellsEachDistinctNameWithItsLocales) {
    Build({{kEnglish, test::DefinitionsText("english")},
           {kNeutral, test::DefinitionsText("old")},
           {kChinese, test::DefinitionsText("旧的")},
           {0x404, test::DefinitionsText("old")}});
    const CliRun shown = Cli({"show", path_});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, "0x0000, 0x0404\told\n0x0409\tenglish\n0x0804\t旧的\n");
    EXPECT_EQ(shown.err, "");
    Recorder r;
    EXPECT_EQ(ReadGameNames(path_, r),
              (std::vector<LocaleGameName>{
                  {0, "old"}, {0x404, "old"}, {0x409, "english"}, {0x804, "旧的"}}));
    EXPECT_TRUE(r.outcomes.empty());
}

// Copies that share one block (slots of several locales that lead to it) are one text: it is
// read once, rewritten once and held in one temporary file, and every locale gets it renamed.
TEST_F(Locales, CopiesThatShareABlockAreReadAndWrittenOnce) {
    Build({{kNeutral, test::DefinitionsText("old")}, {kChinese, test::DefinitionsText("旧的")}});
    bytes_ = test::AddSharedLocaleSlots(path_, kEntry, {kEnglish, 0x407, 0x40C});
    before_ = test::ReadAllEntries(path_, test::NamesOf(spec_));
    EXPECT_EQ(Cli({"show", path_}).out, "0x0000, 0x0407, 0x0409, 0x040c\told\n0x0804\t旧的\n");

    // The bytes this layer reads of the archive to show it: as many as without the shared slots.
    auto bytesRead = [&](const std::string& path) {
        std::uint64_t read = 0;
        SetFileOpenHook([&read](std::unique_ptr<RandomAccessFile> file) {
            return std::make_unique<CountingFile>(std::move(file), read);
        });
        const CliRun shown = Cli({"show", path});
        SetFileOpenHook({});
        EXPECT_EQ(shown.status, 0) << shown.err;
        return read;
    };
    const std::string unshared = dir_ / "unshared.mpq";
    test::WriteFile(unshared, bytes_);
    test::ChangeHashTable(
        unshared, [](std::vector<mpq::HashEntry>& table, const ArchiveSnapshot& s) {
            for (std::uint32_t slot : s.SlotsOf(kEntry))
                if (table[slot].locale != kNeutral && table[slot].locale != kChinese)
                    table[slot].blockIndex = mpq::HashEntryDeleted;
        });
    EXPECT_EQ(bytesRead(path_), bytesRead(unshared));

    // While the update writes, one temporary file per text.
    struct Counting : Recorder {
        std::string tmp;
        std::size_t most = 0;
        void ShowProgress(std::uint64_t, std::uint64_t) override {
            std::size_t n = 0;
            for (const auto& e : std::filesystem::directory_iterator(tmp)) n += e.is_regular_file();
            most = std::max(most, n);
        }
    } r;
    r.tmp = tmp_;
    ApplyGameName(path_, "新的", r);
    ASSERT_EQ(r.outcomes, std::vector<Outcome>{Outcome::Success});
    EXPECT_EQ(r.most, 2u);
    ExpectEveryReaderGets({{kNeutral, Renamed("新的")},
                           {kChinese, Renamed("新的")},
                           {kEnglish, Renamed("新的")},
                           {0x407, Renamed("新的")},
                           {0x40C, Renamed("新的")},
                           {0x404, Renamed("新的")}});
    EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// A rename handles up to MaxDefinitionsCopies locales; an archive holding the entry in more
// (the format allows 65,535) is refused before anything of it is read, by `show` as well.
TEST_F(Locales, MoreCopiesThanARenameHandlesAreRefused) {
    std::vector<std::uint16_t> locales;
    for (std::uint16_t i = 1; i < MaxDefinitionsCopies; ++i) locales.push_back(0x400 + i);
    Build({{kNeutral, test::DefinitionsText("old")}});
    test::AddSharedLocaleSlots(path_, kEntry, locales);
    Recorder r;
    ApplyGameName(path_, "新的", r);
    EXPECT_EQ(r.outcomes, std::vector<Outcome>{Outcome::Success});
    EXPECT_EQ(ReadAs(path_, kEntry, 0x400 + MaxDefinitionsCopies - 1), Renamed("新的"));

    Build({{kNeutral, test::DefinitionsText("old")}});
    locales.push_back(0x400 + MaxDefinitionsCopies);
    bytes_ = test::AddSharedLocaleSlots(path_, kEntry, locales);
    ExpectRefused(
        "Error opening file: UI\\framedef\\globalstrings.fdf: the entry is held in more than 16 "
        "languages, more than a rename handles");
}

// Two hash slots that hold the entry in one locale, each with its own block: readers get one of
// them (StormLib, as the game, takes the last neutral one and the first of another locale), and
// no rename through StormLib's add could keep the other. `show` and `set` refuse such an archive
// alike, in either order of the slots, and nothing is written.
TEST_F(Locales, ACopyHeldTwiceInOneLanguageIsRefused) {
    const std::string a = test::DefinitionsText("甲"), b = test::DefinitionsText("乙");
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint16_t, std::string>> copies;
        std::uint16_t from, to;
        std::uint16_t readersOf;  // a locale whose readers get `got`
        std::string got;
    } cases[] = {
        {"neutral twice, the first one built first",
         {{kNeutral, a}, {kChinese, b}},
         kChinese,
         kNeutral,
         kNeutral,
         b},
        {"neutral twice, the other one built first",
         {{kChinese, b}, {kNeutral, a}},
         kChinese,
         kNeutral,
         kNeutral,
         a},
        {"Chinese twice",
         {{kNeutral, a}, {kChinese, b}, {kEnglish, a}},
         kEnglish,
         kChinese,
         kChinese,
         b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build(c.copies);
        bytes_ = test::ChangeSlotLocale(path_, kEntry, c.from, c.to);
        EXPECT_EQ(ReadAs(path_, kEntry, c.readersOf), c.got);
        ExpectRefused(
            "Error opening file: UI\\framedef\\globalstrings.fdf: the entry is held twice in one "
            "language, and a rename would lose one of the two");
    }
}

// A copy for another platform, which no reader asks for, stays as it is beside the copies that
// are renamed. One that holds a locale readers get too cannot be kept apart from theirs by
// StormLib's add, which finds a copy by its locale alone: such an archive is refused.
TEST_F(Locales, CopiesForAnotherPlatformStayOrAreRefused) {
    const std::string english = test::DefinitionsText("english");
    Build({{kNeutral, test::DefinitionsText("old")},
           {kChinese, test::DefinitionsText("旧的")},
           {kEnglish, english}});
    test::ChangeSlotLocale(path_, kEntry, kEnglish, kEnglish, 1);
    auto platformCopy = [&] {
        auto file = OpenFileForReading(path_);
        const ArchiveSnapshot s = ParseArchive(*file);
        for (std::uint32_t slot : s.SlotsOf(kEntry))
            if (s.hashTable[slot].platform == 1)
                return DecodeEntry(ReadStoredEntry(*file, s, s.BlockOf(slot), kEntry), kEntry);
        return std::string("(none)");
    };
    ASSERT_EQ(platformCopy(), english);
    Recorder r;
    ApplyGameName(path_, "新的", r);
    ASSERT_EQ(r.outcomes, std::vector<Outcome>{Outcome::Success});
    EXPECT_EQ(platformCopy(), english);
    // The English readers get the neutral copy: theirs is for another platform.
    ExpectEveryReaderGets(
        {{kNeutral, Renamed("新的")}, {kChinese, Renamed("新的")}, {kEnglish, Renamed("新的")}});

    Build({{kNeutral, test::DefinitionsText("old")}, {kChinese, test::DefinitionsText("旧的")}});
    bytes_ = test::ChangeSlotLocale(path_, kEntry, kChinese, kNeutral, 1);
    ExpectRefused(
        "Error opening file: UI\\framedef\\globalstrings.fdf: the entry is held for another "
        "platform in a language that is renamed, and a rename would write over that copy");
}

}  // namespace
}  // namespace quorvane
