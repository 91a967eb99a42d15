// The window's command line: `quorvane PATH` (and "open with", which gives the same) starts the
// window with that path in its path box and reads nothing else; --help and --version print
// their text and end, without a window and without a display.

#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QUrl>
#include <QTest>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "application.h"
#include "archives.h"
#include "gui_support.h"
#include "rename.h"
#include "startup.h"
#include "version.h"

// Checks the command line at three depths: the parser alone on lists of arguments, the start-up
// inside this process up to a finished rename, and the built program as a child process. The
// start-up test hands ReadCommandLine's result to StartUp and needs a TApplication that already
// exists, since it takes the current one. The last test goes through RunWindow, which spawns the
// program and collects its standard output and wait status; environ supplies the variables passed
// on to it.
extern char** environ;

namespace quorvane::test {
namespace {

TEST(CommandLine, ReadsOnePathOrAskForHelpOrTheVersion) {
    using Action = TCommandLine::Action;
    // The rows fix that the first argument decides: "--help" before a path gives Help, while a
    // path before "--version" gives Window with that path. "--" makes what follows a path, even
    // "--help", and an unknown word with a dash is a path too. In the file URL, %E6%B8%B8%E6%88%8F
    // must decode to 游戏 and %20 to a space.
    const struct {
        const char* what;
        QStringList arguments;
        Action action;
        // Compared in the Help and Version rows too, so a path given after --help must not be
        // kept.
        QString path;
    } cases[] = {
        {"nothing", {}, Action::Window, ""},
        {"a path", {"/games/War3Patch.MPQ"}, Action::Window, "/games/War3Patch.MPQ"},
        {"a relative path", {"War3Patch.MPQ"}, Action::Window, "War3Patch.MPQ"},
        {"a Chinese path with a space",
         {"/游戏 目录/War3Patch.MPQ"},
         Action::Window,
         "/游戏 目录/War3Patch.MPQ"},
        {"a file URL",
         {"file:///%E6%B8%B8%E6%88%8F%20a/War3Patch.MPQ"},
         Action::Window,
         "/游戏 a/War3Patch.MPQ"},
        {"more than one path: the first",
         {"/a/War3Patch.MPQ", "/b/War3Patch.MPQ"},
         Action::Window,
         "/a/War3Patch.MPQ"},
        {"a path after --", {"--", "--help"}, Action::Window, "--help"},
        {"a path that begins with a dash", {"-War3Patch.MPQ"}, Action::Window, "-War3Patch.MPQ"},
        {"--help", {"--help"}, Action::Help, ""},
        {"--version", {"--version"}, Action::Version, ""},
        {"--help with more", {"--help", "/a/War3Patch.MPQ"}, Action::Help, ""},
        {"a path, then --version",
         {"/a/War3Patch.MPQ", "--version"},
         Action::Window,
         "/a/War3Patch.MPQ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TCommandLine read = ReadCommandLine(c.arguments);
        EXPECT_EQ(read.action, c.action);
        EXPECT_EQ(read.path, c.path);
    }
}

// The start-up the program makes: the main form with the path in its path box, which OK then
// renames.
TEST(CommandLine, StartsTheWindowWithThePathInThePathBox) {
    TempDir dir;
    const std::string archive = dir / "我的游戏/War3Patch.MPQ";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir / "我的游戏")));
    WriteGameArchive(archive, "old name");
    TApplication* application = TApplication::Current();
    ASSERT_NE(application, nullptr);
    // The path goes in as a fully encoded file URL, so the Chinese folder name arrives as percent
    // escapes and the path box must show it decoded.
    TForm1* form = StartUp(
        *application,
        ReadCommandLine(
            {QUrl::fromLocalFile(QString::fromStdString(archive)).toString(QUrl::FullyEncoded)}));
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(application->MainForm(), form);
    EXPECT_EQ(form->Edit1->text(), QString::fromStdString(archive));
    // The test never fills the name box: the default that start-up puts there is the name the
    // archive must hold at the end.
    EXPECT_EQ(form->Edit2->text(), QString::fromUtf8(DefaultGameName));
    ShowAndActivate(form);
    const auto seen =
        DriveModals([&] { QTest::mouseClick(form->Button2, Qt::LeftButton); }, {PressOk()});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, QString::fromUtf8(OutcomeMessage(Outcome::Success)));
    EXPECT_EQ(GameNameIn(archive), DefaultGameName);
}

// What the program printed and how it ended; it is killed after 10 s.
struct Ran {
    std::string out;
    // The raw status from waitpid, to be read through WIFEXITED and the like; it stays -1 if
    // nothing was spawned.
    int status = -1;
    bool ended = false;
};

// Runs the program with exactly the given environment, adding nothing of this process's own. If
// the pipe or the spawn fails, the result has ended false and no output.
Ran RunWindow(const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment) {
    Ran ran;
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child, except for the copy that adddup2 puts
    // on its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) return ran;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {QUORVANE_WINDOW};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return ran;
    }
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        // The read end does not block: with no data yet this returns -1 and the loop goes on to
        // look at the child. Reading while waiting also keeps a full pipe from stalling the child.
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) ran.out.append(buffer, static_cast<std::size_t>(n));
        // WNOHANG gives 0 while the child runs. Once it gives the pid the child is reaped, and the
        // pid must not be killed or waited for again, which ended guards below.
        if (::waitpid(pid, &ran.status, WNOHANG) == pid) {
            ran.ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ran.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &ran.status, 0);
    }
    // The child may have written after the last read, or more than one buffer holds, so the rest
    // is drained once it is gone.
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        ran.out.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    return ran;
}

// The real program: each prints its text and ends at once with status 0, under the offscreen
// platform and where there is no display at all (a terminal without a desktop).
TEST(CommandLine, HelpAndVersionPrintTheirTextAndEnd) {
    std::vector<std::string> base;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // rfind with position 0 tests for a prefix. Dropping these three leaves the platform added
        // below as the sole one, and gives xcb no display to find.
        if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0 &&
            entry.rfind("WAYLAND_DISPLAY=", 0) != 0)
            base.push_back(entry);
    }
    const struct {
        const char* what;
        std::string platform;
    } platforms[] = {{"offscreen", "QT_QPA_PLATFORM=offscreen"},
                     {"no display", "QT_QPA_PLATFORM=xcb"}};
    for (const auto& p : platforms) {
        SCOPED_TRACE(p.what);
        std::vector<std::string> env = base;
        env.push_back(p.platform);
        const Ran version = RunWindow({"--version"}, env);
        EXPECT_TRUE(version.ended) << "no end: the window opened";
        // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a
        // child killed at the deadline fails here too.
        EXPECT_TRUE(WIFEXITED(version.status) && WEXITSTATUS(version.status) == 0);
        EXPECT_EQ(version.out, std::string("quorvane ") + Version + "\n");
        const Ran help = RunWindow({"--help"}, env);
        EXPECT_TRUE(help.ended) << "no end: the window opened";
        EXPECT_TRUE(WIFEXITED(help.status) && WEXITSTATUS(help.status) == 0);
        EXPECT_EQ(help.out.rfind("Usage: quorvane [PATH]\n", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    }
}

}  // namespace
}  // namespace quorvane::test
