// The rename operation end to end, on real archives: what the user is shown, what the archive
// holds afterwards, and that a refusal or a failure leaves it as it was.
#include <gtest/gtest.h>

#include <map>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

#include "archives.h"
#include "recorder.h"
#include "errordisplay.h"
#include "exception.h"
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

// The tests add the definitions under this name, and ExpectRenamed skips it when it checks that
// the other entries are untouched.
const std::string kEntry = "UI\\framedef\\globalstrings.fdf";

// Points the temporary folder at a folder of the test's own, so that a left-over temporary
// file is seen.
class ScopedTempFolder {
  public:
    // Copies the old value before setting the new one, because the pointer from getenv may no
    // longer hold the old text after setenv. `had_` keeps a variable that was unset apart from one
    // that was set to an empty string.
    explicit ScopedTempFolder(const std::string& dir) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old, had_ = true;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTempFolder() {
        // A variable that was unset has to be removed again; setting it to the empty `old_` would
        // leave it defined.
        if (had_)
            ::setenv("TMPDIR", old_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

  private:
    std::string old_;
    bool had_ = false;
};

// The folder must exist, since is_empty throws on a missing path; SetUp creates `tmp_` before a
// test body asks.
bool FolderEmpty(const std::string& dir) { return fs::is_empty(dir); }

// Repeats a whole string, where the std::string constructor can only repeat one byte. "名" takes
// three bytes in UTF-8, so 496 times makes 1488 bytes but 496 characters.
std::string Repeat(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

class Rename : public ::testing::Test {
  protected:
    // `scopedTmp_` has pointed TMPDIR at `tmp_` since the fixture was constructed, but the folder
    // itself exists only from here on.
    void SetUp() override {
        fs::create_directory(tmp_);
        path_ = dir_ / "War3Patch.MPQ";
    }

    // Adds the definitions entry last and remembers the spec and the archive's bytes for later
    // comparison. A failed ASSERT_TRUE leaves only this helper, not the test that called it, and
    // `original_` then keeps its earlier value.
    void Build(ArchiveSpec spec, const std::string& definitions) {
        spec.entries.push_back({kEntry, definitions});
        spec_ = spec;
        ASSERT_TRUE(test::BuildArchive(path_, spec));
        original_ = test::ReadFile(path_);
    }

    // Reading by the names of the spec, not by the archive's listfile, lets a comparison reach
    // entries that the listfile leaves out.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const Entry& e : spec_.entries) names.push_back(e.name);
        return names;
    }

    // The definitions entry holds `expected`; every other entry is as it was built. Each archive
    // is read once.
    void ExpectRenamed(const std::string& expected) {
        const test::Contents after = test::ReadAllEntries(path_, Names());
        EXPECT_TRUE(test::OnlyEntryChanged(test::ReadAllEntries(dir_ / "original.mpq", Names()),
                                           after, kEntry, expected));
        for (const Entry& e : spec_.entries) {
            if (e.name == kEntry) continue;
            SCOPED_TRACE(e.name);
            const auto entry = after.find(e.name);
            ASSERT_NE(entry, after.end());
            EXPECT_EQ(entry->second.data, e.data);
        }
    }

    // Writes the bytes held in `original_`, so that member must be filled first, by Build or by
    // the test itself.
    void KeepOriginal() { test::WriteFile(dir_ / "original.mpq", original_); }

    // The order of these members matters: `tmp_` is made from `dir_`, and `scopedTmp_` from
    // `tmp_`. Destruction runs backwards, so TMPDIR is restored before `dir_` goes.
    TempDir dir_;
    std::string tmp_ = dir_ / "tmp";
    ScopedTempFolder scopedTmp_{tmp_};
    std::string path_;
    std::string original_;
    ArchiveSpec spec_;
};

// Entries the listfile does not name must survive too; a key-adjusted one among them keeps the
// archive from being compacted, and the rename is then kept uncompacted.
TEST_F(Rename, KeepsEntriesTheListfileDoesNotName) {
    for (const char* hidden : {"Stored.bin", "Keyed.txt"}) {
        SCOPED_TRACE(hidden);
        ArchiveSpec spec;
        spec.entries = test::OtherEntries();
        spec.plainListfile = true;
        spec.entries.push_back({kEntry, test::DefinitionsText("old")});
        spec_ = spec;
        ASSERT_TRUE(test::BuildArchive(path_, spec));
        ASSERT_TRUE(test::HideFromListfile(path_, hidden));
        original_ = test::ReadFile(path_);
        KeepOriginal();
        // Guards the test itself: if a read without given names still found the entry, it would
        // not be hidden and the rest would prove nothing.
        ASSERT_EQ(test::ReadEntries(path_).count(hidden), 0u) << "the listfile still names it";

        Recorder r;
        ASSERT_NO_THROW(ApplyGameName(path_, "new", r));
        ASSERT_EQ(r.outcomes, std::vector<Outcome>{Outcome::Success});
        ExpectRenamed(" " + test::DefinitionsText("new", false));
        EXPECT_TRUE(test::StrayFiles(path_).empty());
    }
}

TEST_F(Rename, RewritesOnlyTheGameNameLines) {
    // Two identical lines apart are both replaced, and every other character stays.
    std::string text = "\xEF\xBB\xBFhead" + test::GameNameLine("old") + "middle\r\n" +
                       test::GameNameLine("old") + "    GAMENAME\t\"old\",\r\n";
    Build({}, text);
    KeepOriginal();
    Recorder r;
    ApplyGameName(path_, " ", r);  // a name of one space is not empty
    ASSERT_EQ(r.outcomes, std::vector<Outcome>{Outcome::Success});
    // The last line has a tab after GAMENAME, so it does not match the form that is replaced and
    // keeps its old value.
    ExpectRenamed(" head" + test::GameNameLine(" ") + "middle\r\n" + test::GameNameLine(" ") +
                  "    GAMENAME\t\"old\",\r\n");
}

TEST_F(Rename, RefusesBadInputAndLeavesTheArchiveAsItWas) {
    const std::string good = test::DefinitionsText("old");
    struct Case {
        const char* what;
        std::string definitions;  // empty: no definitions entry at all
        std::string path;         // empty: the archive
        std::string name;
        Outcome outcome;
    } cases[] = {
        {"no file", good, dir_ / "missing.mpq", "x", Outcome::ArchiveNotFound},
        {"no file and an empty name", good, dir_ / "missing.mpq", "", Outcome::ArchiveNotFound},
        {"a folder", good, dir_.path(), "x", Outcome::ArchiveNotFound},
        {"an empty name", good, "", "", Outcome::EmptyName},
        {"a double quote", good, "", "a\"b", Outcome::BadName},
        {"a carriage return", good, "", "a\rb", Outcome::BadName},
        {"a line feed", good, "", "a\nb", Outcome::BadName},
        {"a name that is not UTF-8", good, "", "\xB5\xB1", Outcome::BadEncoding},
        {"a name of 497 characters", good, "", std::string(497, 'n'), Outcome::NameTooLong},
        {"a name of 497 Chinese characters", good, "", Repeat("名", 497), Outcome::NameTooLong},
        {"a name that begins with a comma", good, "", ",name", Outcome::LeadingComma},
        {"a quote checked before the length", good, "", std::string(600, 'n') + "\"",
         Outcome::BadName},
        {"no definitions entry", "", "", "x", Outcome::BadContents},
        {"no GAMENAME line", "\xEF\xBB\xBFStringList {\r\n}\r\n", "", "x", Outcome::BadContents},
        {"LF line ends", "\n    GAMENAME" + std::string(24, ' ') + "\"old\",\n", "", "x",
         Outcome::BadContents},
        {"a value of 497 characters", test::DefinitionsText(std::string(497, 'v')), "", "x",
         Outcome::BadContents},
        {"a value holding quote-comma", test::DefinitionsText("a\",b"), "", "x",
         Outcome::BadContents},
        {"not UTF-8", "\xB5\xB1" + test::GameNameLine("\xB5\xD8"), "", "x", Outcome::BadContents},
        {"an empty entry", std::string(), "", "x", Outcome::BadContents},
        {"a first line left without its closing mark, and a later one open after its quote",
         "StringList {\r\n    GAMENAME" + std::string(24, ' ') + "\"name 2\"Y\r\n    GAMENAME" +
             std::string(24, ' ') + "\"\r\n}\r\n",
         "", "x", Outcome::BadContents},
    };
    const std::map<Outcome, std::string> messages = {
        {Outcome::ArchiveNotFound, "找不到War3Patch.MPQ文件。"},
        {Outcome::EmptyName, "游戏名称不能为空。"},
        {Outcome::BadName, "游戏名称不能包含双引号或换行符。"},
        {Outcome::BadEncoding, "游戏名称不是有效的UTF-8文字。"},
        {Outcome::NameTooLong, "游戏名称不能超过496个字符。"},
        {Outcome::LeadingComma, "游戏名称不能以逗号开头。"},
        {Outcome::BadContents, "War3Patch.MPQ文件内容错误。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveSpec spec;
        spec.entries = {{"other.txt", "other"}};
        if (std::string(c.what) == "an empty entry") spec.entries.push_back({kEntry, ""});
        if (!c.definitions.empty()) spec.entries.push_back({kEntry, c.definitions});
        ASSERT_TRUE(test::BuildArchive(path_, spec));
        const std::string before = test::ReadFile(path_);

        Recorder r;
        ApplyGameName(c.path.empty() ? path_ : c.path, c.name, r);
        ASSERT_EQ(r.outcomes, std::vector<Outcome>{c.outcome});
        EXPECT_EQ(r.texts[0], messages.at(c.outcome));
        EXPECT_EQ(test::ReadFile(path_), before);
        EXPECT_TRUE(FolderEmpty(tmp_));
    }
}

// Whatever name the tool accepts, the next rename finds it again and replaces it.
TEST_F(Rename, EveryAcceptedNameCanBeRenamedAgain) {
    Build({}, test::DefinitionsText("old"));
    // The first three sit exactly at the limit of 496 characters. The third takes 1984 bytes in
    // UTF-8 and 992 units in UTF-16, so counting either of those would refuse it.
    const std::string names[] = {
        std::string(496, 'n'),
        Repeat("名", 496),
        Repeat("𝄞", 496),  // characters beyond the basic plane count once
        "a,b,,c,",
        "ends in a comma,",
        " begins with a space",
        "%s %d %%",
        "tab\tinside",
        "\\backslash\\",
        "x",
        DefaultGameName,
    };
    std::string previous = "old";
    // The archive is not rebuilt between names, so each rename has to find the line that the
    // previous name left behind.
    for (const std::string& name : names) {
        SCOPED_TRACE(name.substr(0, 40));
        Recorder r;
        ApplyGameName(path_, name, r);
        ASSERT_EQ(r.outcomes, std::vector<Outcome>{Outcome::Success});
        Recorder shown;
        EXPECT_EQ(ReadGameName(path_, shown), name);
        previous = name;
    }
    // The loop tests each name through the rename that follows it; this one does so for the last
    // in the list.
    Recorder r;
    ApplyGameName(path_, "last", r);
    EXPECT_EQ(r.outcomes, std::vector<Outcome>{Outcome::Success});
}

// Another program that replaces the definitions entry between the rename's read and its update
// is not undone: the seam makes that change as the update opens the archive, and the rename reads
// the archive again and renames what the other program wrote. A program that changes it every
// time is not outrun: after a few reads the rename is refused, with the archive as that program
// left it and nothing of the rename's in it.
TEST_F(Rename, AChangeMadeMeanwhileIsReadAgainNotUndone) {
    const std::string kept = "// a line of the other program's\r\n";
    struct Case {
        const char* what;
        int changes;  // how many of the update's opens another program changes the archive at
        bool renamed;
    } cases[] = {
        {"once", 1, true},
        {"at every update", 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build({}, test::DefinitionsText("old"));
        KeepOriginal();
        // The rename opens the archive to read it, then to update it, in turn.
        int opens = 0, changed = 0;
        std::string theirs;
        SetFileOpenHook([&](std::unique_ptr<RandomAccessFile> file) {
            if (file->Path() == path_ && ++opens % 2 == 0 && changed < c.changes) {
                theirs = test::DefinitionsText("theirs " + std::to_string(++changed)) + kept;
                EXPECT_TRUE(test::WriteEntryAsAnotherProgram(path_, kEntry, theirs));
            }
            return file;
        });
        Recorder r;
        try {
            ApplyGameName(path_, "新的", r);
            EXPECT_TRUE(c.renamed) << "renamed from what another program kept changing";
        } catch (const Exception& e) {
            EXPECT_FALSE(c.renamed) << e.Message();
            EXPECT_EQ(e.Message(),
                      "Error opening archive for update: another program changed it since it was "
                      "read");
        }
        SetFileOpenHook({});
        EXPECT_EQ(changed, c.renamed ? 1 : 3);  // each read of the archive overtaken, or one
        if (c.renamed) {
            EXPECT_EQ(r.outcomes, std::vector<Outcome>{Outcome::Success});
            ExpectRenamed(" " + test::DefinitionsText("新的", false) + kept);
        } else {
            EXPECT_TRUE(r.outcomes.empty());
            EXPECT_EQ(test::ReadEntries(path_, {kEntry})[kEntry].data, theirs);
        }
        EXPECT_TRUE(FolderEmpty(tmp_));
        EXPECT_TRUE(test::StrayFiles(path_).empty());
    }
}

TEST_F(Rename, FailuresRaiseAndChangeNothing) {
    // Not an archive: the error display adds the full stop.
    const std::string text = dir_ / "War3Patch.txt";
    test::WriteFile(text, std::string(4096, 'x'));
    Recorder r;
    try {
        ApplyGameName(text, "x", r);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(ErrorDisplayText(e.Message()), "Error opening archive.");
    }
    EXPECT_TRUE(r.outcomes.empty());
    EXPECT_EQ(test::ReadFile(text), std::string(4096, 'x'));

    Build({}, test::DefinitionsText("old"));
    // No usable temporary folder: TMPDIR below a file, the Windows folder's TEMP below it too,
    // and the root's own TEMP and TMP, which only root may make: so the run is an ordinary
    // user's (nobody's, when the test runs as root), in a child. The archive is one that user
    // may change.
    const std::string file = dir_ / "plain";
    test::WriteFile(file, "x");
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        ::setenv("TMPDIR", (file + "/sub").c_str(), 1);
        ::setenv("WINDIR", file.c_str(), 1);
        Recorder refused;
        try {
            ApplyGameName(path_, "x", refused);
            ::_exit(4);  // renamed without a temporary folder
        } catch (const Exception&) {
        }
        ::_exit(test::ReadFile(path_) == original_ && refused.outcomes.empty() ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(test::ReadFile(path_), original_);
}

}  // namespace
}  // namespace quorvane
