// The command line: its streams, exit statuses and texts, on real archives.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include <fcntl.h>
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

    const std::string missing = dir / "missing";
    // Each diagnostic carries the program's name; a message about the archive names it after
    // the message, and so does a failure whose message names no file.
    const std::string p = "quorvane-cli: ";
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
        {{"set", missing}, 1, "", p + "找不到War3Patch.MPQ文件。（" + missing + "）\n"},
        {{"set", archive, ""}, 1, "", p + "游戏名称不能为空。\n"},
        {{"set", archive, "a\"b"}, 1, "", p + "游戏名称不能包含双引号或换行符。\n"},
        // Refused input, as the other names are: only the command line can pass such bytes.
        {{"set", archive, "\xB5\xB1"}, 1, "", p + "游戏名称不是有效的UTF-8文字。\n"},
        {{"set", archive, std::string(497, 'n')}, 1, "", p + "游戏名称不能超过496个字符。\n"},
        {{"set", archive, ",x"}, 1, "", p + "游戏名称不能以逗号开头。\n"},
        // The same limit for both commands, and the same words.
        {{"set", longPath, "x"},
         2,
         "",
         p + "Error opening archive: the path is too long.（" + longPath + "）\n"},
        {{"show", longPath},
         2,
         "",
         p + "Error opening archive: the path is too long.（" + longPath + "）\n"},
        {{"show", std::string(4096, 'p')},
         2,
         "",
         p + "Error opening archive: the path is too long.（" + std::string(4096, 'p') + "）\n"},
        {{"set", noLine, "x"}, 1, "", p + "War3Patch.MPQ文件内容错误。（" + noLine + "）\n"},
        {{"show", noLine}, 1, "", p + "War3Patch.MPQ文件内容错误。（" + noLine + "）\n"},
        {{"show", missing}, 1, "", p + "找不到War3Patch.MPQ文件。（" + missing + "）\n"},
        {{"set", text, "x"}, 2, "", p + "Error opening archive.（" + text + "）\n"},
        {{"show", text}, 2, "", p + "Error opening archive.（" + text + "）\n"},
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

// The columns a line takes on a terminal: two for each wide (East Asian) character.
std::size_t Columns(const std::string& line) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < line.size();) {
        const auto lead = static_cast<unsigned char>(line[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length && i + k < line.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                          (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                          (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                          (c >= 0xFFE0 && c <= 0xFFE6) || c == 0x201C || c == 0x201D;
        columns += wide ? 2 : 1;
        i += length;
    }
    return columns;
}

// The help says in Chinese and then in English what the command line takes, within 80 columns.
TEST(Cli, HelpIsChineseThenEnglishWithinEightyColumns) {
    const CliRun help = Cli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    const std::size_t chinese = help.out.find("用法：");
    const std::size_t english = help.out.find("Usage:");
    EXPECT_EQ(chinese, 0u);
    EXPECT_NE(english, std::string::npos);
    EXPECT_GT(english, chinese);
    for (const char* part :
         {"quorvane-cli set 档案 [名称]", "quorvane-cli set ARCHIVE [NAME]",
          "当地局域网内的游戏 (%s)", "quorvane-cli --version", "退出码", "Exit status", "\"--\""}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(Columns(line), 80u) << line;
}

// GNU's conventions: options anywhere until "--", which ends them; --help and --version win
// wherever they stand; a long option may be shortened; a wrong call names what is wrong, in
// Chinese and in English, and where the help is, with status 2.
TEST(Cli, FollowsGnuConventions) {
    TempDir dir;
    const std::string dashed = dir / "-x";
    test::ArchiveSpec spec;
    spec.entries = {{kEntry, test::DefinitionsText("old value")}};
    ASSERT_TRUE(test::BuildArchive(dashed, spec));
    const std::string version = std::string("quorvane-cli ") + QUORVANE_PROJECT_VERSION + "\n";
    const std::string help = Cli({"--help"}).out;
    const std::string p = "quorvane-cli: ";
    const std::string tryHelp =
        "请执行“quorvane-cli --help”查看用法。\nTry 'quorvane-cli --help' for more information.\n";
    // Relative paths from inside the folder, as a user types them.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, help, ""},
        {{"-h"}, 0, help, ""},
        {{"help"}, 0, help, ""},
        {{"show", "--help"}, 0, help, ""},
        {{"set", "War3Patch.MPQ", "--help"}, 0, help, ""},
        {{"--he"}, 0, help, ""},
        {{"--version"}, 0, version, ""},
        {{"--v"}, 0, version, ""},
        {{"--version", "a"}, 0, version, ""},
        {{"show", "--version"}, 0, version, ""},
        // "--" ends the options: what follows is an operand, even when it begins with "-".
        {{"show", "--", "-x"}, 0, "old value\n", ""},
        {{"--", "show", "-x"}, 0, "old value\n", ""},
        {{"set", "--", "-x", "-新的-"}, 0, "操作成功，建立游戏即可看到效果。\n", ""},
        {{"show", "--", "-x"}, 0, "-新的-\n", ""},
        {{"show", "--", "--help"}, 1, "", p + "找不到War3Patch.MPQ文件。（--help）\n"},
        {{"show", "-"}, 1, "", p + "找不到War3Patch.MPQ文件。（-）\n"},
        {{"show", "-x"},
         2,
         "",
         p + "无效的选项 -- “x”\n" + p + "invalid option -- 'x'\n" + tryHelp},
        {{"show", "--frobnicate"},
         2,
         "",
         p + "无法识别的选项“--frobnicate”\n" + p + "unrecognized option '--frobnicate'\n" +
             tryHelp},
        {{"--help=all"},
         2,
         "",
         p + "选项“--help”不接受参数\n" + p + "option '--help' doesn't allow an argument\n" +
             tryHelp},
        {{"--"}, 2, "", p + "缺少命令\n" + p + "missing command\n" + tryHelp},
        {{}, 2, "", p + "缺少命令\n" + p + "missing command\n" + tryHelp},
        {{"rename", "a"},
         2,
         "",
         p + "未知的命令“rename”\n" + p + "unknown command 'rename'\n" + tryHelp},
        {{"set"},
         2,
         "",
         p + "“set”之后缺少档案的路径\n" + p + "missing ARCHIVE operand after 'set'\n" + tryHelp},
        {{"show"},
         2,
         "",
         p + "“show”之后缺少档案的路径\n" + p + "missing ARCHIVE operand after 'show'\n" + tryHelp},
        {{"show", "a", "b"}, 2, "", p + "多余的参数“b”\n" + p + "extra operand 'b'\n" + tryHelp},
        {{"set", "a", "b", "c"},
         2,
         "",
         p + "多余的参数“c”\n" + p + "extra operand 'c'\n" + tryHelp},
        // The path is told as it was given.
        {{"show", "War3Patch.MPQ"}, 1, "", p + "找不到War3Patch.MPQ文件。（War3Patch.MPQ）\n"},
    };
    for (const Case& c : cases) {
        std::string call;
        for (const std::string& a : c.args) call += " " + a;
        SCOPED_TRACE(call);
        const CliRun r = Cli(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    fs::current_path(previous);
}

// Where standard output goes to: a full disk, or a pipe whose reader has gone.
enum class Sink { FullDisk, ClosedPipe };

// Runs the command line in a child process with its standard output on `sink`, as the program
// runs (the process's own streams, SIGPIPE ignored): its exit status and standard error.
CliRun WithOutputOn(Sink sink, const std::vector<std::string>& args) {
    TempDir dir;
    const std::string errFile = dir / "err.txt";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        InstallInterruptHandlers();
        int target = -1;
        if (sink == Sink::FullDisk) {
            target = ::open("/dev/full", O_WRONLY);
        } else {
            int ends[2];
            if (::pipe(ends) != 0) ::_exit(98);
            ::close(ends[0]);  // nobody will read
            target = ends[1];
        }
        const int errTarget = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (target < 0 || errTarget < 0 || ::dup2(target, STDOUT_FILENO) < 0 ||
            ::dup2(errTarget, STDERR_FILENO) < 0)
            ::_exit(98);
        std::vector<const char*> argv{"quorvane-cli"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        ::_exit(RunCli(static_cast<int>(argv.size()), argv.data(), std::cout, std::cerr));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", test::ReadFile(errFile)};
}

// A write of the output that fails is an error (status 2) and says so, whichever command wrote:
// a result that was not written is no success. `set` then tells that the rename was made.
TEST(Cli, AFailedWriteOfTheOutputIsAnError) {
    TempDir dir;
    const std::string archive = dir / "War3Patch.MPQ";
    test::ArchiveSpec spec;
    spec.entries = {{kEntry, test::DefinitionsText("old value")}};
    ASSERT_TRUE(test::BuildArchive(archive, spec));
    const std::string p = "quorvane-cli: ";
    const std::string unwritten =
        p + "无法写入标准输出。\n" + p + "write error on standard output: ";
    const std::string renamed = p + "改名已完成，但无法写出其消息。\n" + p +
                                "the rename was made, but its message could not be written: ";
    const std::string full = std::strerror(ENOSPC) + std::string(".\n");
    const std::string broken = std::strerror(EPIPE) + std::string(".\n");
    struct Case {
        Sink sink;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string name;  // what the archive holds afterwards
    } cases[] = {
        {Sink::FullDisk, {"show", archive}, 2, unwritten + full, "old value"},
        {Sink::ClosedPipe, {"show", archive}, 2, unwritten + broken, "old value"},
        {Sink::FullDisk, {"--help"}, 2, unwritten + full, "old value"},
        {Sink::ClosedPipe, {"--help"}, 2, unwritten + broken, "old value"},
        {Sink::FullDisk, {"--version"}, 2, unwritten + full, "old value"},
        {Sink::ClosedPipe, {"--version"}, 2, unwritten + broken, "old value"},
        {Sink::FullDisk, {"set", archive, "一"}, 2, renamed + full, "一"},
        {Sink::ClosedPipe, {"set", archive, "二"}, 2, renamed + broken, "二"},
        // Nothing goes to standard output for a refusal: its status stays.
        {Sink::FullDisk, {"set", archive, ""}, 1, p + "游戏名称不能为空。\n", "二"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.sink == Sink::FullDisk ? " to a full disk" : " to a pipe"));
        const CliRun r = WithOutputOn(c.sink, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(Cli({"show", archive}).out, c.name + "\n");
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

// A signed archive keeps its signature valid at every moment, so its new bytes go past its end
// and only a compacted copy gives back the space the old ones leave. Where no copy can replace
// it (a second hard link, which a copy would split; a disk without room for a copy), it grows
// with each rename, and the command line says so beside the success, which stays a success.
TEST(Cli, NotesASignedArchiveThatCannotBeCompacted) {
    enum class Hindrance { HardLink, SmallDisk, None };
    std::string skipped;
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
            if (::geteuid() != 0 ||
                ::mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()) != 0) {
                skipped =
                    "no tmpfs could be mounted here (that needs root): the small disk's "
                    "case did not run";
                continue;
            }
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
            EXPECT_EQ(
                r.err.rfind("quorvane-cli: 注意：War3Patch.MPQ带有签名，其中未使用的空间已达", 0),
                0u)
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
    if (!skipped.empty()) GTEST_SKIP() << skipped;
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
