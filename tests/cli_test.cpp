// The command line: its streams, exit statuses and texts, on real archives.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archives.h"
#include "cli.h"
#include "clirun.h"

namespace quorvane {
namespace {

using test::Cli;
using test::CliRun;
using test::TempDir;
namespace fs = std::filesystem;

const std::string kEntry = "UI\\framedef\\globalstrings.fdf";

TEST(Cli, SetShowAndTheirStatuses) {
    TempDir dir;
    const std::string archive = dir / "War3Patch.MPQ";
    test::ArchiveSpec spec;
    spec.entries = {{kEntry, test::DefinitionsText("old value")}, {"other", "x"}};
    ASSERT_TRUE(test::BuildArchive(archive, spec));
    const std::string text = dir / "plain.txt";
    test::WriteFile(text, std::string(2000, 't'));
    // An archive whose path is 1,024 bytes long: too long for the archive library.
    std::string deep = dir.path();
    while (deep.size() < 900) {
        deep += "/" + std::string(std::min<std::size_t>(100, 900 - deep.size()), 'd');
        fs::create_directory(deep);
    }
    const std::string longPath = deep + "/" + std::string(1024 - deep.size() - 1, 'a');
    fs::copy_file(archive, longPath);
    const std::string noLine = dir / "noline.mpq";
    spec.entries = {{kEntry, "StringList {\r\n}\r\n"}};
    ASSERT_TRUE(test::BuildArchive(noLine, spec));

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"show", archive}, 0, "old value\n", ""},
        {{"set", archive, "新的 (%s)"}, 0, "操作成功，建立游戏即可看到效果。\n", ""},
        {{"show", archive}, 0, "新的 (%s)\n", ""},
        // Without a name the window's default is written.
        {{"set", archive}, 0, "操作成功，建立游戏即可看到效果。\n", ""},
        {{"show", archive}, 0, "当地局域网内的游戏 (%s)\n", ""},
        {{"set", dir / "missing"}, 1, "", "找不到War3Patch.MPQ文件。\n"},
        {{"set", archive, ""}, 1, "", "游戏名称不能为空。\n"},
        {{"set", archive, "a\"b"}, 1, "", "游戏名称不能包含双引号或换行符。\n"},
        // Refused input, as the other names are: only the command line can pass such bytes.
        {{"set", archive, "\xB5\xB1"}, 1, "", "游戏名称不是有效的UTF-8文字。\n"},
        {{"set", archive, std::string(497, 'n')}, 1, "", "游戏名称不能超过496个字符。\n"},
        {{"set", archive, ",x"}, 1, "", "游戏名称不能以逗号开头。\n"},
        // The same limit for both commands, and the same words.
        {{"set", longPath, "x"}, 2, "", "Error opening archive: the path is too long.\n"},
        {{"show", longPath}, 2, "", "Error opening archive: the path is too long.\n"},
        {{"show", std::string(4096, 'p')}, 2, "", "Error opening archive: the path is too long.\n"},
        {{"set", noLine, "x"}, 1, "", "War3Patch.MPQ文件内容错误。\n"},
        {{"show", noLine}, 1, "", "War3Patch.MPQ文件内容错误。\n"},
        {{"show", dir / "missing"}, 1, "", "找不到War3Patch.MPQ文件。\n"},
        {{"set", text, "x"}, 2, "", "Error opening archive.\n"},
        {{"show", text}, 2, "", "Error opening archive.\n"},
        // Arguments reach the operation unchanged: leading and trailing spaces stay.
        {{"set", archive, "  spaced  "}, 0, "操作成功，建立游戏即可看到效果。\n", ""},
        {{"show", archive}, 0, "  spaced  \n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1].substr(0, 60) +
                     (c.args.size() > 2 ? " " + c.args[2].substr(0, 60) : ""));
        CliRun r = Cli(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Cli, HelpVersionAndWrongCalls) {
    CliRun help = Cli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("quorvane-cli set ARCHIVE [NAME]"), std::string::npos);
    EXPECT_NE(help.out.find("当地局域网内的游戏 (%s)"), std::string::npos);
    EXPECT_NE(help.out.find("quorvane-cli --version"), std::string::npos);
    // The version is the project's, as the build was told it.
    CliRun version = Cli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("quorvane-cli ") + QUORVANE_PROJECT_VERSION + "\n");
    EXPECT_TRUE(version.err.empty());
    for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                  {"set"},
                                                                  {"show"},
                                                                  {"show", "a", "b"},
                                                                  {"set", "a", "b", "c"},
                                                                  {"rename", "a"},
                                                                  {"--version", "a"}}) {
        CliRun r = Cli(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    }
}

// An archive made by the smpq tool, as players' archives are made by other tools: the rename
// gives the expected entry and every other entry stays identical.
TEST(Cli, RenamesAnArchiveMadeBySmpq) {
    if (std::system("command -v smpq >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "smpq is not installed";
    TempDir dir;
    const std::string src = dir / "src";
    fs::create_directories(src + "/UI/framedef");
    fs::create_directories(src + "/Units");
    const std::string definitions = test::DefinitionsText("当地局域网内的游戏 (%s)");
    test::WriteFile(src + "/UI/framedef/globalstrings.fdf", definitions);
    test::WriteFile(src + "/Units/data.slk", test::SampleData(80000, 11, true));
    test::WriteFile(src + "/music.bin", test::SampleData(30000, 12));
    const std::string archive = dir / "War3Patch.MPQ";
    const std::string command = "cd '" + src + "' && smpq -q -c -M 1 '" + archive +
                                "' UI/framedef/globalstrings.fdf Units/data.slk music.bin";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<std::string> names = {kEntry, "Units\\data.slk", "music.bin"};
    auto before = test::ReadEntries(archive, names);
    ASSERT_EQ(before.count(kEntry), 1u) << "smpq stored the names differently";

    CliRun r = Cli({"set", archive, "局域网 (%s)"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto after = test::ReadEntries(archive, names);
    EXPECT_EQ(after[kEntry].data, " " + test::DefinitionsText("局域网 (%s)", false));
    for (const std::string& n : {std::string("Units\\data.slk"), std::string("music.bin")}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(after[n], before[n]);
    }
    // smpq itself still reads every entry.
    const std::string out = dir / "out";
    fs::create_directory(out);
    EXPECT_EQ(std::system(("cd '" + out + "' && smpq -q -x '" + archive + "'").c_str()), 0);
}

// Ctrl-C, SIGTERM and SIGHUP while `set` works: the command finishes or undoes the update, takes
// its temporary file away and ends with 128 and the signal's number.
TEST(Cli, SignalsDuringSetEndItCleanlyWithTheirStatus) {
    TempDir dir;
    const std::string archive = dir / "War3Patch.MPQ";
    const std::string tmp = dir / "tmp";
    fs::create_directory(tmp);
    const test::StoppableArchive made = test::BuildStoppableArchive(archive, kEntry);
    ASSERT_FALSE(made.original.empty());

    struct {
        int signal;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    test::StateCount states;
    for (const auto& c : cases) {
        for (int delay : {0, 20, 60, 150, 300}) {
            SCOPED_TRACE(std::to_string(c.signal) + " after " + std::to_string(delay) + " ms");
            test::WriteFile(archive, made.original);
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::setenv("TMPDIR", tmp.c_str(), 1);
                InstallInterruptHandlers();
                ::close(ready[0]);
                ::close(ready[1]);  // tells the parent the handlers are in place
                const char* argv[] = {"quorvane-cli", "set", archive.c_str(), "新名字"};
                std::ostringstream out, err;
                ::_exit(RunCli(4, argv, out, err));
            }
            ::close(ready[1]);
            char byte;
            ASSERT_EQ(::read(ready[0], &byte, 1), 0);
            ::close(ready[0]);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            ::kill(pid, c.signal);
            int status = 0;
            ::waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            const int code = WEXITSTATUS(status);
            // A signal after the run has ended finds nobody.
            if (code == 0) continue;
            EXPECT_EQ(code, c.status);
            EXPECT_TRUE(fs::is_empty(tmp));
            states.Add(made.StateOf(archive, kEntry));
            EXPECT_TRUE(test::StrayFiles(archive).empty());
        }
    }
    EXPECT_GT(states.original, 0);
}

// A signed archive keeps its signature valid at every moment, so its new bytes go past its end
// and only a compacted copy gives back the space the old ones leave. Where no copy can replace
// it (a second hard link, which a copy would split; a disk without room for a copy), it grows
// with each rename, and the command line says so beside the success, which stays a success.
TEST(Cli, NotesASignedArchiveThatCannotBeCompacted) {
    enum class Hindrance { HardLink, SmallDisk, None };
    for (const Hindrance hindrance : {Hindrance::HardLink, Hindrance::SmallDisk, Hindrance::None}) {
        SCOPED_TRACE(static_cast<int>(hindrance));
        TempDir dir;
        std::string archive = dir / "War3Patch.MPQ";
        test::ArchiveSpec spec;
        spec.weakSignature = true;
        spec.entries = test::OtherEntries();
        spec.entries.push_back({"big.bin", test::SampleData(600000, 8), 0, 0});
        // About as large as the real entry, so that each rename adds tens of kilobytes.
        spec.entries.push_back(
            {kEntry, test::DefinitionsText("old value") + test::SampleData(70000, 7, true)});
        ASSERT_TRUE(test::BuildArchive(archive, spec));
        const std::uintmax_t size = fs::file_size(archive);
        if (hindrance == Hindrance::HardLink) fs::create_hard_link(archive, dir / "second name");
        // A file system with room for the renames' new bytes, never for a second archive.
        const std::string small = dir / "small";
        struct Unmount {
            void operator()(const std::string* point) const { ::umount(point->c_str()); }
        };
        std::unique_ptr<const std::string, Unmount> mounted;
        if (hindrance == Hindrance::SmallDisk) {
            fs::create_directory(small);
            const std::string options = "size=" + std::to_string(size + (600u << 10));
            if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()))
                continue;  // needs root
            mounted.reset(&small);
            fs::copy_file(archive, small + "/War3Patch.MPQ");
            archive = small + "/War3Patch.MPQ";
        }
        int noted = 0;
        std::uintmax_t first = 0;  // what the first rename adds
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            const std::string name = "名字 " + std::to_string(i);
            const CliRun r = Cli({"set", archive, name});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "操作成功，建立游戏即可看到效果。\n");
            EXPECT_EQ(test::VerifyArchive(archive), 2u);  // ERROR_WEAK_SIGNATURE_OK
            EXPECT_EQ(Cli({"show", archive}).out, name + "\n");
            if (i == 0) first = fs::file_size(archive) - size;
            if (r.err.empty()) {
                EXPECT_EQ(noted, 0) << "the space, once past its bound, only grows";
                continue;
            }
            ++noted;
            EXPECT_EQ(r.err.rfind("注意：War3Patch.MPQ带有签名，其中未使用的空间已达", 0), 0u)
                << r.err;
            // The note names what stood in the way.
            const char* why =
                hindrance == Hindrance::HardLink ? "文件有其他硬链接" : "磁盘空间须足够";
            EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
            EXPECT_EQ(r.err.back(), '\n');
        }
        // Unused space beyond twice one rename's bytes and 16 KiB is its bound.
        const std::uintmax_t bound = size + 3 * first + (16u << 10);
        if (hindrance == Hindrance::None) {
            EXPECT_EQ(noted, 0);
            EXPECT_LE(fs::file_size(archive), bound);
        } else {
            EXPECT_GE(noted, 3);
            EXPECT_GT(fs::file_size(archive), bound);
            EXPECT_TRUE(test::StrayFiles(archive).empty());
        }
    }
}

TEST(Cli, ProgressShowsOnlyOnATerminalAndOnlyForLongWork) {
    struct {
        bool terminal;
        std::chrono::milliseconds delay;
        bool shown;
    } cases[] = {{true, std::chrono::milliseconds(0), true},
                 {false, std::chrono::milliseconds(0), false},
                 {true, std::chrono::milliseconds(60000), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.terminal);
        std::ostringstream out, err;
        {
            ConsoleReporter r(out, err, c.terminal, c.delay);
            r.ShowProgress(50, 200);
            EXPECT_EQ(err.str().find("25%") != std::string::npos, c.shown);
            r.ShowMessage(Outcome::Success, "done");
        }
        EXPECT_EQ(out.str(), "done\n");
        // The progress line is wiped before the message and nothing else reaches the stream.
        if (c.shown)
            EXPECT_EQ(err.str(), "\r25% \r     \r");
        else
            EXPECT_EQ(err.str(), "");
    }
}

}  // namespace
}  // namespace quorvane
