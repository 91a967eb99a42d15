// Stops and races around an update, on real archives and in real processes: every signal that
// ends a process, a stop at each moment of a run that holds temporary files, a path swapped for
// a FIFO, readers and a second update meanwhile, a copy left between its link and its rename,
// and a folder flush, a look at an opened file or a temporary file's removal that fails.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

#include "archives.h"
#include "cli.h"
#include "errordisplay.h"
#include "faultfile.h"
#include "fileio.h"
#include "interrupt.h"
#include "raised.h"
#include "recorder.h"
#include "snapshot.h"
#include "reader.h"
#include "tempfile.h"

// Faults of a disk that reports EIO: the folder flush fails while failFolderFlush is set, the
// next fstat of this thread fails once failNextStatus is set, and the removal of every file in
// the folder failRemovalIn names fails with failRemovalError. The executable's own fsync, fstat
// and unlink take the place of the C library's for every call in this process.
namespace {
std::atomic<bool> failFolderFlush{false};
thread_local bool failNextStatus = false;
char failRemovalIn[4096] = {};
int failRemovalError = 0;
}  // namespace

extern "C" int unlink(const char* path) {
    const std::size_t n = std::strlen(failRemovalIn);
    if (n > 0 && std::strncmp(path, failRemovalIn, n) == 0 && path[n] == '/') {
        errno = failRemovalError;
        return -1;
    }
    static auto real = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_NEXT, "unlink"));
    return real(path);
}

extern "C" int fstat(int fd, struct stat* st) {
    if (std::exchange(failNextStatus, false)) {
        errno = EIO;
        return -1;
    }
    static auto real = reinterpret_cast<int (*)(int, struct stat*)>(::dlsym(RTLD_NEXT, "fstat"));
    return real(fd, st);
}

extern "C" int fsync(int fd) {
    struct stat st;
    if (failFolderFlush.load() && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

namespace quorvane {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kEntry = "UI\\framedef\\globalstrings.fdf";
const std::string kNewName = "新名字";
const std::string kRenamed = " " + test::DefinitionsText(kNewName, false);

// Waits up to `limit` for the child to end; kills it when it has not.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit, int& status) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

// A child process's end, as the shell shows it: its exit status, or 128 and the signal.
int ShellStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pipe by which a child tells its parent that it reached a point.
struct Signpost {
    int fds[2];
    Signpost() { EXPECT_EQ(::pipe(fds), 0); }
    ~Signpost() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void Reached() { (void)!::write(fds[1], "x", 1); }
    bool Await() {
        char byte;
        return ::read(fds[0], &byte, 1) == 1;
    }
};

// Passes every call through, and calls `hook` before the first read: once the update holds the
// archive, before it reads anything.
class HookedFile : public test::PassThroughFile {
  public:
    HookedFile(std::unique_ptr<RandomAccessFile> inner, std::function<void()> hook)
        : PassThroughFile(std::move(inner)), hook_(std::move(hook)) {}
    void ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
        if (hook_) std::exchange(hook_, nullptr)();
        PassThroughFile::ReadAt(offset, buffer, count);
    }

  private:
    std::function<void()> hook_;
};

// What every read of a file the program opens does first, once set (in a child, by the seam of
// its moment).
std::function<void()> beforeEachRead;

class SeamedFile : public test::PassThroughFile {
  public:
    using PassThroughFile::PassThroughFile;
    void ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
        if (beforeEachRead) beforeEachRead();
        PassThroughFile::ReadAt(offset, buffer, count);
    }
};

UpdateOptions Hooked(std::function<void()> hook) {
    UpdateOptions options;
    options.wrapFile = [hook](std::unique_ptr<RandomAccessFile> file) {
        return std::make_unique<HookedFile>(std::move(file), hook);
    };
    return options;
}

class Stops : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(tmp_);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        path_ = dir_ / "War3Patch.MPQ";
        source_ = dir_ / "renamed.txt";
        test::WriteFile(source_, kRenamed);
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    // Builds the archive; `large` makes one whose update takes long enough for a signal to
    // arrive in the middle (a signed one, which the update reads whole).
    void Build(bool large = false, bool strongSignature = false) {
        test::ArchiveSpec spec;
        spec.entries = {{kEntry, test::DefinitionsText("old value")}};
        if (large) {
            spec.hashTableSize = 256;
            spec.weakSignature = true;
            for (int i = 0; i < 20; ++i)
                spec.entries.push_back(
                    {"data" + std::to_string(i), test::SampleData(2 << 20, i), 0, 0});
        } else {
            spec.entries.push_back({"other", test::SampleData(30000, 1)});
        }
        for (const test::Entry& e : spec.entries) names_.push_back(e.name);
        ASSERT_TRUE(test::BuildArchive(path_, spec));
        if (strongSignature)
            test::WriteFile(path_, test::ReadFile(path_) + "NGIS" + test::SampleData(256, 5));
        original_ = test::ReadFile(path_);
        test::WriteFile(dir_ / "original.mpq", original_);
        before_ = test::ReadAllEntries(dir_ / "original.mpq", names_);
    }

    // Builds an archive of the definitions entry in `copies` languages, each its own block.
    void BuildLanguageCopies(int copies) {
        const std::uint16_t locales[] = {0, 0x804, 0x409, 0x407, 0x40c, 0x410, 0x411, 0x412};
        test::ArchiveSpec spec;
        for (int i = 0; i < copies; ++i)
            spec.entries.push_back({kEntry, test::DefinitionsText("old value " + std::to_string(i)),
                                    0x200, 0x02, locales[i]});
        spec.entries.push_back({"other", test::SampleData(30000, 1)});
        names_ = {kEntry, "other"};
        ASSERT_TRUE(test::BuildArchive(path_, spec));
        original_ = test::ReadFile(path_);
        test::WriteFile(dir_ / "original.mpq", original_);
        before_ = test::ReadAllEntries(dir_ / "original.mpq", names_);
    }

    test::ArchiveState State() { return test::StateOf(path_, names_, before_, kEntry, kRenamed); }

    // Starts `quorvane-cli set` on the archive in a child process with the command line's
    // signal handling; `prepare` runs in the child first. Its standard error goes to `err`.
    pid_t StartSet(const std::function<void()>& prepare = {}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            InstallInterruptHandlers();
            if (prepare) prepare();
            const char* argv[] = {"quorvane-cli", "set", path_.c_str(), kNewName.c_str()};
            std::ostringstream out, err;
            const int status = RunCli(4, argv, out, err);
            test::WriteFile(errFile_, err.str());
            ::_exit(status);
        }
        return pid;
    }

    // Waits until the running `set` has made its temporary file.
    void AwaitTemporaryFile() {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (fs::is_empty(tmp_) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    TempDir dir_;
    std::string tmp_ = dir_ / "tmp";
    std::string path_, source_;
    std::string errFile_ = dir_ / "err.txt";
    std::vector<std::string> names_;
    std::string original_;
    test::Contents before_;
};

// Each signal that ends a process by default, sent while `set` works, once its temporary file
// exists: the ones that ask to stop end it with 128 and their number, the archive renamed or as
// it was; SIGPIPE and SIGXFSZ stand for a write's failure, which is reported where it happens, so
// they end nothing. And SIGINT, whose handling every stop signal shares, at moments from right
// after the handlers are in place to past an undisturbed run's end, in quarters of that run:
// the command finishes or undoes the update (a run that ended first has renamed the archive).
// In every case the temporary file is gone, nothing is left beside the archive, and some stop
// came early enough to leave the archive as it was.
TEST_F(Stops, EverySignalThatEndsAProcessEndsSetCleanly) {
    Build(true);
    struct Case {
        int signal;
        int status;    // 0: the run goes on and renames
        int quarters;  // of an undisturbed run after the handlers are in place; -1: once the
                       // temporary file exists
    };
    std::vector<Case> cases = {{SIGINT, 130, -1},  {SIGTERM, 143, -1}, {SIGHUP, 129, -1},
                               {SIGQUIT, 131, -1}, {SIGUSR1, 138, -1}, {SIGUSR2, 140, -1},
                               {SIGALRM, 142, -1}, {SIGPIPE, 0, -1},   {SIGXFSZ, 0, -1}};
    for (int quarters : {0, 1, 2, 3, 6}) cases.push_back({SIGINT, 130, quarters});
    Clock::duration full{};
    {
        Signpost ready;
        const pid_t pid = StartSet([&] { ready.Reached(); });
        ASSERT_TRUE(ready.Await());
        const auto start = Clock::now();
        int status = 0;
        ASSERT_TRUE(EndsWithin(pid, std::chrono::seconds(30), status));
        full = Clock::now() - start;
        ASSERT_EQ(ShellStatus(status), 0) << test::ReadFile(errFile_);
    }
    test::StateCount states;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + ", " +
                     (c.quarters < 0 ? "once the temporary file exists"
                                     : std::to_string(c.quarters) + " quarters of a run"));
        test::WriteFile(path_, original_);
        Signpost ready;
        const pid_t pid = StartSet([&] { ready.Reached(); });
        if (c.quarters < 0) {
            AwaitTemporaryFile();
        } else {
            ASSERT_TRUE(ready.Await());
            std::this_thread::sleep_for(full * c.quarters / 4);
        }
        ::kill(pid, c.signal);
        int status = 0;
        ASSERT_TRUE(EndsWithin(pid, std::chrono::seconds(30), status));
        // Not killed by the signal: that would leave the temporary file.
        ASSERT_TRUE(WIFEXITED(status)) << "killed by " << strsignal(WTERMSIG(status));
        const int code = WEXITSTATUS(status);
        // A signal sent at a moment finds nobody once the run has ended.
        const bool endedFirst = c.quarters >= 0 && code == 0;
        if (!endedFirst) {
            EXPECT_EQ(code, c.status) << test::ReadFile(errFile_);
        }
        EXPECT_TRUE(fs::is_empty(tmp_));
        const test::ArchiveState state = State();
        if (c.status == 0 || endedFirst)
            EXPECT_EQ(state, test::ArchiveState::Replaced);
        else
            states.Add(state);
        EXPECT_TRUE(test::StrayFiles(path_).empty());
    }
    EXPECT_GT(states.original, 0);
}

// A stop at each moment of a run that holds temporary files: in the read phase, which makes one
// for each language copy, before a read or in a read that does not return; while one is made or
// removed; while the copy that replaces the archive gets its name. One signal ends the run at its
// next stop point, or half a second later wherever it is; a second one ends it at once. Every
// way, the temporary files and the copy are gone, and the archive is as it was or renamed.
TEST_F(Stops, AStopAtAnyMomentLeavesNoTemporaryFile) {
    using Step = TemporaryFileStep;
    struct Moment {
        const char* what;
        bool copyWay;  // a strongly signed archive, renamed through a copy; else 6 copies
        // In the child, after `made` listed files of which the path holds `part` (at `step`):
        // tells the parent, and makes the moment last.
        Step step;
        const char* part;
        int made;
        std::function<void(Signpost&)> then;
        bool twoSignals;
        bool stopsAtAStopPoint;  // the run says it was interrupted (else it is ended at once)
        test::ArchiveState state;
    };
    auto slowReads = [](std::chrono::milliseconds each, bool tell) {
        return [=](Signpost& post) {
            beforeEachRead = [=, &post] {
                if (tell) post.Reached();
                std::this_thread::sleep_for(each);
            };
            if (!tell) post.Reached();
        };
    };
    auto lasts = [](Signpost& post) {
        post.Reached();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    const auto original = test::ArchiveState::Original;
    const Moment moments[] = {
        {"the read phase, before its next read", false, Step::Made, "/V", 1,
         slowReads(std::chrono::milliseconds(200), false), false, true, original},
        {"the read phase, in a read that does not return in time", false, Step::Made, "/V", 1,
         slowReads(std::chrono::seconds(3), true), false, false, original},
        {"a temporary file's making", false, Step::Made, "/V", 2, lasts, true, false, original},
        {"a temporary file's removal", false, Step::Removing, "/V", 1, lasts, true, false,
         test::ArchiveState::Replaced},
        {"the copy getting its name", true, Step::Made, ".quorvane-", 1, lasts, true, false,
         original},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.what);
        if (m.copyWay)
            Build(false, true);
        else
            BuildLanguageCopies(6);
        fs::remove(errFile_);
        Signpost reached;
        const pid_t pid = StartSet([&] {
            SetFileOpenHook([](std::unique_ptr<RandomAccessFile> file) {
                return std::make_unique<SeamedFile>(std::move(file));
            });
            auto seen = std::make_shared<int>(0);
            SetTemporaryFileHook([&, seen](Step step, const std::string& path) {
                if (step == m.step && path.find(m.part) != std::string::npos && ++*seen == m.made)
                    m.then(reached);
            });
        });
        ASSERT_TRUE(reached.Await());
        ::kill(pid, SIGTERM);
        if (m.twoSignals) ::kill(pid, SIGINT);
        int status = 0;
        ASSERT_TRUE(EndsWithin(pid, std::chrono::seconds(30), status));
        ASSERT_TRUE(WIFEXITED(status)) << "killed by " << strsignal(WTERMSIG(status));
        // Of two signals that wait together, the lower number is taken first.
        const int exit = WEXITSTATUS(status);
        EXPECT_TRUE(exit == 128 + SIGTERM || (m.twoSignals && exit == 128 + SIGINT)) << exit;
        if (m.stopsAtAStopPoint)
            EXPECT_EQ(test::ReadFile(errFile_),
                      "quorvane-cli: 操作已中断。\nquorvane-cli: The operation was interrupted.\n");
        else
            EXPECT_FALSE(fs::exists(errFile_)) << test::ReadFile(errFile_);
        EXPECT_TRUE(fs::is_empty(tmp_));
        EXPECT_EQ(test::StrayFiles(path_), std::vector<std::string>{});
        EXPECT_EQ(State(), m.state);
    }
}

// A temporary file that cannot be removed after the rename (a folder that only grows, a disk
// that fails): `set` says that the archive was renamed and that the file is left, with exit
// status 2, and the archive is renamed.
TEST_F(Stops, ATemporaryFileLeftAfterTheRenameIsSaidSo) {
    Build();
    const struct {
        int error;
        const char* text;
    } cases[] = {{EPERM, "File access denied"}, {EIO, "I/O error 1117"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::WriteFile(path_, original_);
        const pid_t pid = StartSet([&] {
            std::strcpy(failRemovalIn, tmp_.c_str());
            failRemovalError = c.error;
        });
        int status = 0;
        ASSERT_TRUE(EndsWithin(pid, std::chrono::seconds(30), status));
        EXPECT_EQ(ShellStatus(status), 2);
        ASSERT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 1);
        const std::string left = fs::directory_iterator(tmp_)->path().string();
        EXPECT_EQ(test::ReadFile(errFile_),
                  "quorvane-cli: Cannot remove temporary file \"" + left + "\": \"" + path_ +
                      "\" was renamed, but the temporary file is left. " + c.text + ".\n");
        EXPECT_EQ(State(), test::ArchiveState::Replaced);
        fs::remove(left);
    }
}

// A file-size limit (`ulimit -f`) below what the update must write: the write fails, `set`
// says so and exits with 2, and leaves the archive and the temporary folder as they were.
TEST_F(Stops, AFileSizeLimitIsADiskFullError) {
    Build();
    const pid_t pid = StartSet([this] {
        const rlim_t size = original_.size();
        rlimit limit{size, size};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    int status = 0;
    ASSERT_TRUE(EndsWithin(pid, std::chrono::seconds(30), status));
    EXPECT_EQ(ShellStatus(status), 2);
    EXPECT_EQ(test::ReadFile(errFile_), "quorvane-cli: Disk full: \"" + path_ + "\"\n");
    EXPECT_TRUE(fs::is_empty(tmp_));
    EXPECT_TRUE(test::ReadFile(path_) == original_);
}

// The path is swapped for a FIFO after the tool opened the file: StormLib still reads the very
// file the tool holds, to read it and to read an update's result back, and nothing waits on the
// FIFO. (In a child with an alarm, so that a wait fails the test instead of hanging it.)
TEST_F(Stops, StormLibReadsTheFileHeldWhenItsPathBecomesAFifo) {
    Build();
    const std::string moved = dir_ / "moved.mpq";
    auto swap = [&] {
        fs::rename(path_, moved);
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    };
    EXPECT_EXIT(
        {
            ::alarm(20);
            std::unique_ptr<RandomAccessFile> file = OpenFileForReading(path_);
            auto snapshot = std::make_shared<const ArchiveSnapshot>(ParseArchive(*file));
            swap();
            ArchiveHandle archive = OpenArchiveForReadBack(*file, snapshot);
            const bool same = ExtractArchiveFileToStream(archive, kEntry, 0) ==
                              test::DefinitionsText("old value");
            ::_exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    fs::remove(path_);
    fs::rename(moved, path_);
    // The update's read-back, after its commit, when the path was swapped after its open.
    EXPECT_EXIT(
        {
            ::alarm(20);
            test::ReplaceEntry(path_, kEntry, source_, Hooked(swap));
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::is_fifo(path_));
    fs::remove(path_);
    fs::rename(moved, path_);
    EXPECT_EQ(State(), test::ArchiveState::Replaced);
}

// The first stop signal ends a run within a second, even one that waits where it cannot look at
// the request: here a read of the archive that does not return.
TEST_F(Stops, TheFirstSignalEndsARunThatCannotReachASafePoint) {
    Build();
    // Two signals, so that the status is the first signal's whichever it is (every stop signal
    // takes the same way; EverySignalThatEndsAProcessEndsSetCleanly has them all).
    for (const auto& [signal, expected] : {std::pair{SIGINT, 130}, {SIGTERM, 143}}) {
        SCOPED_TRACE(strsignal(signal));
        test::WriteFile(path_, original_);
        Signpost waiting;
        const pid_t pid = ::fork();
        if (pid == 0) {
            InstallInterruptHandlers();
            test::ReplaceEntry(path_, kEntry, source_, Hooked([&] {
                                   waiting.Reached();
                                   std::this_thread::sleep_for(std::chrono::seconds(60));
                               }));
            ::_exit(0);
        }
        ASSERT_TRUE(waiting.Await());
        const auto sent = Clock::now();
        ::kill(pid, signal);
        int status = 0;
        EXPECT_TRUE(EndsWithin(pid, std::chrono::seconds(5), status));
        std::cout << "ended " << std::chrono::duration<double>(Clock::now() - sent).count()
                  << " s after the signal\n";
        EXPECT_EQ(ShellStatus(status), expected);
        EXPECT_TRUE(test::ReadFile(path_) == original_);
    }
}

// A reader that comes while an update holds the archive waits for it and reads its result; an
// update waits for the readers; and when one update holds the archive longer than the other
// waits (the program's own wait), the other says that another update is running.
TEST_F(Stops, ReadersAndUpdatesWaitForEachOther) {
    Build();
    Signpost holding, release;
    // An update in a child that holds the archive for `hold`, or until told to let it go.
    auto holdUpdate = [&](std::chrono::milliseconds hold) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            test::ReplaceEntry(path_, kEntry, source_, Hooked([&] {
                                   holding.Reached();
                                   pollfd told{release.fds[0], POLLIN, 0};
                                   ::poll(&told, 1, static_cast<int>(hold.count()));
                               }));
            ::_exit(0);
        }
        EXPECT_TRUE(holding.Await());
        return pid;
    };
    pid_t update = holdUpdate(std::chrono::milliseconds(300));
    test::Recorder recorder;
    EXPECT_EQ(ReadGameName(path_, recorder), std::optional<std::string>(kNewName));
    int status = 0;
    ASSERT_TRUE(EndsWithin(update, std::chrono::seconds(30), status));
    EXPECT_EQ(ShellStatus(status), 0);

    // A reader in another thread holds the archive for 300 ms; the rename waits for it.
    test::WriteFile(path_, original_);
    std::atomic<bool> opened{false};
    std::thread reader([&] {
        ArchiveHandle archive = OpenArchive(path_);
        opened = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    while (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(test::Raised([&] { test::ReplaceEntry(path_, kEntry, source_); }), "nothing");
    reader.join();
    EXPECT_EQ(State(), test::ArchiveState::Replaced);

    // An update that outlasts the wait: the second rename, and a reader, are refused. The
    // first lets the archive go once they are.
    test::WriteFile(path_, original_);
    update = holdUpdate(std::chrono::seconds(30));
    EXPECT_EQ(test::Raised([&] { ApplyGameName(path_, "another", recorder); }),
              "Exception Error opening archive: another update of it is running");
    release.Reached();
    ASSERT_TRUE(EndsWithin(update, std::chrono::seconds(30), status));
    EXPECT_EQ(State(), test::ArchiveState::Replaced);
}

// Two renames at once, the first through a copy that replaces the archive while the second waits
// for it: the second renames the archive the first put in place, not the file it replaced.
TEST_F(Stops, AnUpdateThatWaitedRenamesTheArchiveThatTheOneBeforePutInPlace) {
    Build();
    const std::uint32_t hashTableSize = OpenArchive(path_).HashTableSize();
    Signpost holding;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A larger hash table: through a copy. The second goes in place.
        test::ReplaceEntry(path_, kEntry, source_, Hooked([&] {
                               holding.Reached();
                               std::this_thread::sleep_for(std::chrono::milliseconds(300));
                           }),
                           4 * hashTableSize);
        ::_exit(0);
    }
    ASSERT_TRUE(holding.Await());
    // The second update itself waits (its read, which would wait as well, came before).
    const std::string second = dir_ / "second.txt";
    test::WriteFile(second, " " + test::DefinitionsText("second", false));
    EXPECT_EQ(test::Raised([&] { test::ReplaceEntry(path_, kEntry, second, {}, hashTableSize); }),
              "nothing");
    int status = 0;
    ASSERT_TRUE(EndsWithin(pid, std::chrono::seconds(30), status));
    EXPECT_EQ(ShellStatus(status), 0);
    test::Recorder recorder;
    EXPECT_EQ(ReadGameName(path_, recorder), std::optional<std::string>("second"));
    EXPECT_TRUE(test::StrayFiles(path_).empty());
}

// `show` over and over while `set` renames over and over: every read succeeds with one of the
// names, and every rename succeeds or says that another update is running.
TEST_F(Stops, ShowDuringSetNeverFails) {
    Build();
    const int rounds = 40;
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int i = 0; i < rounds; ++i) {
            test::Recorder r;
            ApplyGameName(path_, i % 2 ? "odd" : "even", r);
            if (r.outcomes != std::vector<Outcome>{Outcome::Success}) ::_exit(1);
        }
        ::_exit(0);
    }
    int reads = 0, failures = 0, status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        test::Recorder r;
        std::optional<std::string> name;
        const std::string raised = test::Raised([&] { name = ReadGameName(path_, r); });
        ++reads;
        if (raised != "nothing" || !name ||
            (*name != "odd" && *name != "even" && *name != "old value")) {
            ++failures;
            ADD_FAILURE() << raised;
        }
    }
    std::cout << reads << " reads during " << rounds << " renames, " << failures << " failed\n";
    EXPECT_EQ(ShellStatus(status), 0);
    EXPECT_EQ(failures, 0);
}

// A copy that a run left beside the archive with its name, when it was killed between the link
// and the rename of its commit, or when a power cut kept only the link: the next update removes
// it, but not one that a live process holds, nor a file of another pattern.
TEST_F(Stops, ACopyLeftBetweenItsLinkAndItsRenameIsRemovedByTheNextUpdate) {
    Build();
    const std::string left = dir_ / ".War3Patch.MPQ.quorvane-0123456789abcdef";
    const std::string others[] = {dir_ / ".War3Patch.MPQ.quorvane-0123456789ABCDEF",
                                  dir_ / ".War3Patch.MPQ.quorvane-0123456789abcde",
                                  dir_ / ".Other.MPQ.quorvane-0123456789abcdef"};
    for (const std::string& other : others) test::WriteFile(other, "not a copy of the archive");

    // Killed between the link and the rename: the process held the copy until it died.
    Signpost linked;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ReplacementFile copy(path_);
        copy.File().WriteAt(0, original_.data(), original_.size());
        copy.File().Flush();
        if (::linkat(AT_FDCWD, copy.OpenPath().c_str(), AT_FDCWD, left.c_str(),
                     AT_SYMLINK_FOLLOW) != 0)
            ::_exit(1);
        linked.Reached();
        ::pause();
        ::_exit(0);
    }
    ASSERT_TRUE(linked.Await());
    // While its process lives the copy is its own.
    test::ReplaceEntry(path_, kEntry, source_);
    EXPECT_TRUE(fs::exists(left));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    test::WriteFile(path_, original_);
    test::ReplaceEntry(path_, kEntry, source_);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(State(), test::ArchiveState::Replaced);

    // A power cut kept the link: the name, and part of the copy, held by nobody.
    test::WriteFile(left, original_.substr(0, original_.size() / 2));
    test::WriteFile(path_, original_);
    test::ReplaceEntry(path_, kEntry, source_);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(State(), test::ArchiveState::Replaced);
    for (const std::string& other : others)
        EXPECT_EQ(test::ReadFile(other), "not a copy of the archive");
}

// The folder that names the new archive cannot be flushed after a copy replaced the archive:
// `set` says so, with exit status 2, and the archive is renamed (the rename took place).
TEST_F(Stops, AFailedFolderFlushIsAnError) {
    Build(false, true);  // a strong signature: the update goes through a copy
    failFolderFlush = true;
    const pid_t pid = StartSet();
    int status = 0;
    ASSERT_TRUE(EndsWithin(pid, std::chrono::seconds(30), status));
    failFolderFlush = false;
    EXPECT_EQ(ShellStatus(status), 2);
    EXPECT_EQ(test::ReadFile(errFile_), "quorvane-cli: Cannot flush folder \"" + dir_.path() +
                                            "\": \"" + path_ +
                                            "\" was replaced, but a power cut may undo the "
                                            "change. " +
                                            SystemErrorText(EIO) + ".\n");
    EXPECT_TRUE(fs::is_empty(tmp_));
    EXPECT_TRUE(test::StrayFiles(path_).empty());
    EXPECT_EQ(State(), test::ArchiveState::Replaced);
}

// The open's look at what it opened fails: the open fails with the system's text for that
// failure, not one made up from what the failed call left.
TEST_F(Stops, AFailedLookAtAnOpenedFileIsItsOpenError) {
    Build();
    for (const auto& open : {OpenFileForReading, OpenFileForUpdate}) {
        failNextStatus = true;
        EXPECT_EQ(test::Raised([&] { open(path_, DefaultLockWait); }),
                  "EFOpenError Cannot open file \"" + path_ + "\". " + SystemErrorText(EIO));
        failNextStatus = false;
    }
}

}  // namespace
}  // namespace quorvane
