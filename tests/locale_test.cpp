// The definitions entry held in several languages: a rename reaches every language copy in one
// update, `show` tells what readers of each language get, and a copy without the line to
// rename refuses the whole rename.
#include <StormLib.h>
#include <gtest/gtest.h>

#include "archives.h"
#include "cli.h"
#include "clirun.h"
#include "fileutil.h"
#include "recorder.h"
#include "rename.h"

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

class Locales : public ::testing::Test {
  protected:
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

    TempDir dir_;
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
        EXPECT_EQ(shown.err, "quorvane-cli: War3Patch.MPQ文件内容错误。（" + path_ + "）\n");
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

}  // namespace
}  // namespace quorvane
