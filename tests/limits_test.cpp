// Limits that keep what a file claims from deciding what the tool takes, and what it writes
// within what it reads: memory stays bounded whatever the tables claim, and a rename never
// writes an archive that the next read would refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archives.h"
#include "cli.h"
#include "exception.h"
#include "fileio.h"
#include "heap.h"
#include "clirun.h"
#include "recorder.h"
#include "rename.h"
#include "snapshot.h"
#include "reader.h"
#include "update.h"

namespace quorvane {
namespace {

using test::ArchiveSpec;
using test::TempDir;
namespace fs = std::filesystem;

const std::string kEntry = "UI\\framedef\\globalstrings.fdf";

// The bound on the peak memory of a run, in KiB: 64 MB, as the user's documents count them
// (64,000,000 bytes). The sanitizer's shadow memory is its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakLimit = 1L << 20;
#else
constexpr long kPeakLimit = 64'000'000 / 1024;
#endif

// Runs the command line on `args` in a child process; gives its exit status and its peak
// memory in KiB, or -1 as the status when it did not end normally.
struct ChildRun {
    int status = -1;
    long peak = 0;
    std::string out, err;
};
ChildRun RunInChild(std::vector<std::string> args) {
    int pipes[2];
    if (::pipe(pipes) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipes[0]);
        PrepareHeapForBursts();  // as the program's main does
        std::vector<const char*> argv{"quorvane-cli"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        std::ostringstream out, err;
        const int status = RunCli(static_cast<int>(argv.size()), argv.data(), out, err, false);
        const std::string text = out.str() + '\0' + err.str();
        if (::write(pipes[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ::_exit(99);
        ::_exit(status);
    }
    ::close(pipes[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipes[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(pipes[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    ChildRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak = usage.ru_maxrss;
    const std::size_t split = text.find('\0');
    run.out = text.substr(0, split);
    if (split != std::string::npos) run.err = text.substr(split + 1);
    return run;
}

// Runs the program itself on `args`, in a process that may map no more than `addressSpace`
// bytes, so that its memory runs out at some point of its work (or, with too little, before it
// starts: the status is then 127). Its output goes through files in `dir`.
ChildRun RunProgramWithin(const std::vector<std::string>& args, std::uint64_t addressSpace,
                          const std::string& dir) {
    const std::string out = dir + "/out", err = dir + "/err";
    std::fflush(nullptr);  // or the child's streams would write what this process has yet to
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit limit{addressSpace, addressSpace};
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr) ||
            ::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(99);
        std::vector<char*> argv{const_cast<char*>(QUORVANE_CLI_PROGRAM)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = test::ReadFile(out);
    run.err = test::ReadFile(err);
    return run;
}

void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

ArchiveSnapshot Parse(const std::string& path) {
    auto file = OpenFileForReading(path);
    return ParseArchive(*file);
}

// What tells whether a file changed since: the same file, size and times of its last change of
// data and of anything about it. Every write moves them, and the time of the last change of
// anything no program can set back.
struct FileStamp {
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    explicit FileStamp(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        inode = st.st_ino;
        size = st.st_size;
        modified = st.st_mtim;
        changed = st.st_ctim;
    }
    bool operator==(const FileStamp& o) const {
        return inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

// Writes `bytes` at the start of a sparse file of `size` bytes.
void WriteSparse(const std::string& path, const std::string& bytes, std::uint64_t size) {
    test::WriteFile(path, bytes);
    fs::resize_file(path, size);
}

class Limits : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(tmp_);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    // A small archive holding the definitions entry with the name "old", built with `spec`.
    std::string Build(ArchiveSpec spec, const std::string& text) {
        spec.entries.push_back({kEntry, text});
        EXPECT_TRUE(test::BuildArchive(path_, spec));
        return test::ReadFile(path_);
    }

    // The archive of the largest tables that are read, once built from this spec and given its
    // block table by GrowBlockTable. (attributes) would outgrow them, and go.
    static ArchiveSpec LargestTables() {
        ArchiveSpec spec;
        spec.attributes = false;
        spec.hashTableSize = mpq::MaxTableEntries - 2;  // StormLib adds its own entries
        return spec;
    }
    // Grows the archive's block table to the limit with blocks that hold nothing, at the end.
    std::string GrowBlockTable() {
        std::string bytes = test::ReadFile(path_);
        const ArchiveSnapshot s = Parse(path_);
        EXPECT_EQ(s.header.hashTableSize, mpq::MaxTableEntries);
        std::vector<mpq::BlockEntry> blocks = s.blockTable;
        blocks.resize(mpq::MaxTableEntries, mpq::BlockEntry{});
        const auto at = [&](std::size_t field) { return s.headerOffset + field; };
        Put32(bytes, at(20), static_cast<std::uint32_t>(bytes.size() - s.headerOffset));
        Put32(bytes, at(28), mpq::MaxTableEntries);
        bytes += mpq::EncodeBlockTable(blocks);
        Put32(bytes, at(8), static_cast<std::uint32_t>(bytes.size() - s.headerOffset));
        test::WriteFile(path_, bytes);
        return bytes;
    }

    TempDir dir_;
    std::string tmp_ = dir_ / "tmp";
    std::string path_ = dir_ / "War3Patch.MPQ";
};

// A few bytes of header over a large sparse file, claiming tables or an entry of gigabytes:
// `show` and `set` refuse it at once, within 64 MB, and leave it as it was.
TEST_F(Limits, WhatAHeaderClaimsTakesNoMemory) {
    constexpr std::uint64_t kFileSize = 800'000'000;
    std::string header(512, '\0');
    const char id[4] = {'M', 'P', 'Q', 0x1A};
    header.replace(0, 4, id, 4);
    Put32(header, 4, 32);
    Put32(header, 8, static_cast<std::uint32_t>(kFileSize));
    Put32(header, 12, 3u << 16);  // version 1, 4 KiB sectors
    Put32(header, 16, 32);        // the hash table right after the header
    Put32(header, 20, 64);
    // A definitions entry that claims `size` bytes in sectors of 512, in a real archive over the
    // same sparse file: at 4 GiB its sector table alone would take 32 MiB, twice. StormLib reads
    // no entry of 2 GiB or more (and so the rename finds none); one just below would take
    // 16 MiB twice, which a refusal before reading takes nothing of.
    ArchiveSpec small;
    small.sectorSize = 512;
    small.attributes = false;
    const std::string archive = Build(small, test::DefinitionsText("old"));
    const ArchiveSnapshot s = Parse(path_);
    auto claiming = [&](std::uint32_t size) {
        std::vector<mpq::BlockEntry> blocks = s.blockTable;
        mpq::BlockEntry& definitions = blocks[s.hashTable[s.SlotsOf(kEntry)[0]].blockIndex];
        definitions.fileSize = size;
        definitions.compressedSize =
            static_cast<std::uint32_t>(kFileSize - s.DataStart(definitions));
        std::string bytes = archive;
        const std::string table = mpq::EncodeBlockTable(blocks);
        return bytes.replace(s.blockTableStart, table.size(), table);
    };
    // StormLib refuses to open either ("Error opening archive"); the rename's own read refuses
    // each before it reads anything of the entry.
    const char* const kNoEntry = "War3Patch.MPQ文件内容错误。";
    constexpr long kRefusalLimit = kPeakLimit / 4;

    struct Case {
        const char* what;
        std::uint32_t hashEntries, blockEntries;
        std::string bytes;
        const char* setRefusal = nullptr;  // the outcome of `set`, when it is no error
        long peakLimit = kPeakLimit;
    } cases[] = {
        {"hash and block tables of 2^28 entries", 1u << 28, 1u << 28, header},
        {"a hash table of 2^28 entries", 1u << 28, 16, header},
        {"a block table of 2^28 entries", 16, 1u << 28, header},
        {"a block table just beyond the limit", 16, mpq::MaxTableEntries + 1, header},
        {"an entry of 4 GiB in 512-byte sectors", 0, 0, claiming(0xFFFFFFF0u), kNoEntry},
        {"an entry of 2 GiB in 512-byte sectors", 0, 0, claiming(0x7FFFFFF0u), nullptr,
         kRefusalLimit},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.hashEntries != 0) {
            Put32(c.bytes, 24, c.hashEntries);
            Put32(c.bytes, 28, c.blockEntries);
        }
        WriteSparse(path_, c.bytes, kFileSize);
        for (const char* command : {"show", "set"}) {
            SCOPED_TRACE(command);
            const ChildRun run = RunInChild({command, path_});
            if (command == std::string("set") && c.setRefusal != nullptr) {
                EXPECT_EQ(run.status, 1) << run.err;
                EXPECT_EQ(run.err, test::CliArchiveError(c.setRefusal, path_));
            } else {
                EXPECT_EQ(run.status, 2) << run.err;
                EXPECT_TRUE(run.err.starts_with("quorvane-cli: Error opening")) << run.err;
            }
            EXPECT_LT(run.peak, c.peakLimit);
            std::cout << c.what << ", " << command << ": peak " << run.peak << " KiB\n";
        }
        EXPECT_EQ(fs::file_size(path_), kFileSize);
        auto file = OpenFileForReading(path_);
        EXPECT_TRUE(ReadBytesAt(*file, 0, c.bytes.size()) == c.bytes);
    }
}

// The largest tables that are read, in an archive that holds them: it is shown and renamed,
// within 64 MB.
TEST_F(Limits, TheLargestTablesReadAreShownAndRenamedWithinTheBound) {
    ArchiveSpec spec = LargestTables();
    spec.entries = test::OtherEntries();
    Build(spec, test::DefinitionsText("old"));
    GrowBlockTable();
    // What this process took for building is given back, so that the children start small.
    ::malloc_trim(0);

    const ChildRun shown = RunInChild({"show", path_});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "old\n");
    const ChildRun renamed = RunInChild({"set", path_, "新的名字"});
    EXPECT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_EQ(RunInChild({"show", path_}).out, "新的名字\n");
    for (const ChildRun* run : {&shown, &renamed}) EXPECT_LT(run->peak, kPeakLimit);
    std::cout << "largest tables: show " << shown.peak << " KiB, set " << renamed.peak << " KiB\n";
    test::Contents now = test::ReadEntries(path_, test::NamesOf(spec));
    for (const test::Entry& e : spec.entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(now[e.name].data, e.data);
    }
}

// A definitions entry of exactly MaxDefinitionsSize bytes, its GAMENAME line holding `value`.
std::string LargestDefinitions(const std::string& value) {
    std::string text = test::DefinitionsText(value, false);
    return text + "//" + std::string(MaxDefinitionsSize - text.size() - 4, 'x') + "\r\n";
}

// Language copies cost a rename no more memory than one does: each is read, rewritten and
// written out before the next, copies that share a block are read once, and the update holds
// one copy's text at a time. One copy of 4 MiB; as many copies of 4 MiB as a rename handles,
// each its own block, beside the largest tables; and 300 slots of other locales leading to one
// block of 4 MiB, more than a rename handles: each is shown and renamed, or refused before
// anything is written, within 64 MB, and no temporary file stays.
TEST_F(Limits, LanguageCopiesStayWithinTheBound) {
    std::vector<std::uint16_t> shared;
    for (std::uint16_t i = 1; i <= 300; ++i) shared.push_back(0x400 + i);
    struct Case {
        const char* what;
        std::size_t copies;                  // each its own block, the first neutral
        std::vector<std::uint16_t> sharing;  // more locales on the neutral copy's block
        bool renamed;
        bool largestTables = false;
    } cases[] = {
        {"one copy of 4 MiB", 1, {}, true},
        {"as many copies of 4 MiB as a rename handles, beside the largest tables",
         MaxDefinitionsCopies,
         {},
         true,
         true},
        {"300 locales on one block of 4 MiB", 1, shared, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // What the children measure includes what this process holds: it builds in a scope of
        // its own, keeps the archive's bytes only where they are to be compared (a small one),
        // and gives back what it took, so that the children start small.
        std::string before;
        {
            const std::string text = LargestDefinitions("old");
            ArchiveSpec spec = c.largestTables ? LargestTables() : ArchiveSpec{};
            if (!c.largestTables) spec.hashTableSize = 512;
            spec.entries = test::OtherEntries();
            for (std::size_t i = 1; i < c.copies; ++i)
                spec.entries.push_back(
                    {kEntry, text, 0x200, 2, static_cast<std::uint16_t>(0x800 + i)});
            Build(spec, text);
            if (c.largestTables) GrowBlockTable();
            std::string bytes = test::AddSharedLocaleSlots(path_, kEntry, c.sharing);
            if (!c.renamed) before = std::move(bytes);
        }
        ::malloc_trim(0);

        const ChildRun shown = RunInChild({"show", path_});
        const ChildRun renamed = RunInChild({"set", path_, "new"});
        if (c.renamed) {
            EXPECT_EQ(shown.status, 0) << shown.err;
            EXPECT_EQ(shown.out, "old\n");
            EXPECT_EQ(renamed.status, 0) << renamed.err;
            EXPECT_EQ(RunInChild({"show", path_}).out, "new\n");
        } else {
            for (const ChildRun* run : {&shown, &renamed}) {
                EXPECT_EQ(run->status, 2);
                EXPECT_EQ(run->err,
                          test::CliArchiveError(
                              "Error opening file: UI\\framedef\\globalstrings.fdf: the entry is "
                              "held in more than 16 languages, more than a rename handles.",
                              path_));
            }
            EXPECT_TRUE(test::ReadFile(path_) == before);
        }
        EXPECT_TRUE(fs::is_empty(tmp_));
        for (const ChildRun* run : {&shown, &renamed}) EXPECT_LT(run->peak, kPeakLimit);
        std::cout << c.what << ": show " << shown.peak << " KiB, set " << renamed.peak << " KiB\n";
        ArchiveSpec others;
        others.entries = test::OtherEntries();
        test::Contents now = test::ReadEntries(path_, test::NamesOf(others));
        for (const test::Entry& e : others.entries) {
            SCOPED_TRACE(e.name);
            EXPECT_EQ(now[e.name].data, e.data);
        }
    }
}

// Memory that runs out, wherever it does (this layer's buffers and decoders, StormLib's tables
// as it opens the archive, its copy or the result it reads back), is told as such: the run ends
// with "Out of memory: the archive is as it was." and the archive is as it was, nothing left
// beside it; with enough memory it is renamed. Each run of the program is given a little more
// address space than the one before, so that memory runs out at one point of the work after
// another.
TEST_F(Limits, ALackOfMemoryIsToldAsSuchAndChangesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer maps more address space than a limit on it would leave";
#endif
    constexpr std::uint64_t kStep = 1u << 20, kMost = 200u << 20;
    const std::string outputs = dir_ / "outputs";
    fs::create_directory(outputs);
    struct Case {
        const char* what;
        bool largestTables;
        std::vector<std::uint16_t> locales;  // of the definitions entry's copies
    } cases[] = {
        {"one copy of 4 MiB, renamed in place", false, {0}},
        {"the largest tables, two copies renamed through StormLib", true, {0, 0x804}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string before;
        {
            const std::string text = LargestDefinitions("old");
            ArchiveSpec spec = c.largestTables ? LargestTables() : ArchiveSpec{};
            spec.entries = test::OtherEntries();
            for (std::size_t i = 1; i < c.locales.size(); ++i)
                spec.entries.push_back({kEntry, text, 0x200, 2, c.locales[i]});
            before = Build(spec, text);
            if (c.largestTables) before = GrowBlockTable();
        }
        ::malloc_trim(0);
        const FileStamp stamp(path_);
        for (const char* command : {"show", "set"}) {
            SCOPED_TRACE(command);
            int outOfMemory = 0;
            bool done = false;
            for (std::uint64_t room = kStep; room <= kMost && !done; room += kStep) {
                SCOPED_TRACE(room);
                const bool set = command == std::string("set");
                const ChildRun run =
                    RunProgramWithin(set ? std::vector<std::string>{command, path_, "new"}
                                         : std::vector<std::string>{command, path_},
                                     room, outputs);
                done = run.status == 0;
                if (run.status == 127) {
                    EXPECT_EQ(outOfMemory, 0) << "the program could not start once it had";
                    EXPECT_TRUE(run.err.find("error while loading shared libraries") !=
                                std::string::npos)
                        << run.err;
                } else if (!done) {
                    ++outOfMemory;
                    EXPECT_EQ(run.status, 2);
                    ASSERT_EQ(run.err, test::CliArchiveError(
                                           "Out of memory: the archive is as it was.", path_));
                    // Untouched (its bytes are compared too once the runs of `show` are over).
                    ASSERT_TRUE(FileStamp(path_) == stamp) << "the archive changed";
                }
                EXPECT_TRUE(fs::is_empty(tmp_));
                EXPECT_TRUE(test::StrayFiles(path_).empty());
            }
            EXPECT_TRUE(done) << "not done within " << kMost << " bytes";
            EXPECT_GT(outOfMemory, 0);
            if (command == std::string("show")) {
                EXPECT_TRUE(test::ReadFile(path_) == before) << "the archive changed";
            }
            std::cout << c.what << ", " << command << ": out of memory in " << outOfMemory
                      << " runs\n";
        }
        EXPECT_EQ(RunInChild({"show", path_}).out, "new\n");
    }
}

// The definitions entry is read up to 4 MiB, and a rename writes none larger: a name that would
// make it larger is refused before anything is written, and the archive stays readable.
TEST_F(Limits, ARenameNeverWritesADefinitionsEntryTheNextReadRefuses) {
    const std::string text = LargestDefinitions("old");
    ASSERT_EQ(text.size(), 4'194'304u);
    const std::string before = Build({}, text);

    const ChildRun longer = RunInChild({"set", path_, "older"});
    EXPECT_EQ(longer.status, 1);
    EXPECT_EQ(longer.err, "quorvane-cli: 游戏名称过长，改名后的文件内容将超过4MB。\n");
    EXPECT_TRUE(test::ReadFile(path_) == before);
    EXPECT_TRUE(fs::is_empty(tmp_));
    EXPECT_EQ(RunInChild({"show", path_}).out, "old\n");

    // A name of the same length keeps the entry at exactly the limit, which reads again.
    const ChildRun same = RunInChild({"set", path_, "new"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(RunInChild({"show", path_}).out, "new\n");
    EXPECT_EQ(RunInChild({"set", path_, "old"}).status, 0);
}

// The read-back runs the caller's own read of the result; when that refuses, the change is
// undone and the archive is byte for byte as it was.
TEST_F(Limits, TheReadBackRunsTheCallersOwnCheck) {
    const std::string before = Build({}, test::DefinitionsText("old"));
    const std::string source = dir_ / "source.txt";
    test::WriteFile(source, test::DefinitionsText("new"));
    int checked = 0;
    UpdateOptions options;
    options.checkResult = [&checked](const ArchiveHandle& result) {
        ++checked;
        EXPECT_TRUE(ArchiveFileExists(result, kEntry));
        throw Exception("refused by the caller");
    };
    try {
        test::ReplaceEntry(path_, kEntry, source, options);
        ADD_FAILURE() << "the update stood";
    } catch (const EMpqCloseUpdatedArchive& e) {
        EXPECT_EQ(e.Message(), "Error verifying archive: refused by the caller");
    }
    EXPECT_EQ(checked, 1);
    EXPECT_TRUE(test::ReadFile(path_) == before);
}

}  // namespace
}  // namespace quorvane
