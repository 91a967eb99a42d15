// The file utilities: the behaviour that is the same on every system, then the POSIX stand-ins
// with their faults made real (folders that cannot be written, a full device, a changed root).
// The same file runs on Windows; tests/fileutil_windows_test.cpp holds the Windows-only ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include "fileio.h"
#include "fileutil.h"
#include "raised.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Join, the fixture and the expected messages build their paths with this character, so one table
// of cases can hold on both kinds of system.
const char kSep = '\\';
const unsigned long kFileNotFound = ERROR_FILE_NOT_FOUND;
const unsigned long kPathNotFound = ERROR_PATH_NOT_FOUND;
const unsigned long kIsFolder = ERROR_ACCESS_DENIED;  // a folder is not opened as a file
#else
const char kSep = '/';
const unsigned long kFileNotFound = ENOENT;
// POSIX gives ENOENT for a missing name and for a missing folder above it alike, so the two
// constants coincide here while Windows keeps them apart.
const unsigned long kPathNotFound = ENOENT;
// A plain POSIX open for reading succeeds on a folder, and the error comes with the first read.
// The tests want the refusal at the open, with this code, for reading, writing and updating.
const unsigned long kIsFolder = EISDIR;
#endif

// --- Helpers that do not go through the code under test ----------------------------------

std::string Join(const std::string& a, const std::string& b) { return a + kSep + b; }

// The ASSERT macros return from this helper alone. The test that called it is marked as failed but
// runs on.
void WriteRaw(const std::string& path, const std::string& bytes) {
    // Binary mode keeps Windows from turning LF into CR LF, which would spoil the byte-for-byte
    // comparisons.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out) << path;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::string ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // stand in a function that returns a string. A file that does not open fails the test and
    // reads as "".
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsFolder(const std::string& path) {
    // The error_code form turns a failed lookup, such as a path below a regular file, into false
    // instead of an exception.
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool IsFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The names in a folder, sorted.
std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // The directory iterator gives the names in no set order. Sorting lets the tests compare a
    // listing with a literal list or with an earlier listing.
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes that differ from one position to the next, so that a shifted or cut copy shows.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // Arithmetic on 32 bits that wraps on overflow: seed 1 starts from 2654435762. The same seed
    // gives the same bytes on every run, so a failure can be repeated.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator, whose modulus is a power
        // of two, repeat after a few steps.
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Sets an environment variable for the scope's life, then puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The old value is copied before Set runs, since changing the environment can invalidate
        // the pointer from getenv. A variable that was not set leaves old_ without a value, and
        // the destructor then removes it again instead of leaving it empty.
        if (const char* old = std::getenv(name)) old_ = old;
        Set(value);
    }
    ~ScopedEnv() { Set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void Set(const std::optional<std::string>& value) {
#ifdef _WIN32
        // The system's own calls read the process environment block, not the C library's copy.
        ::SetEnvironmentVariableA(name_.c_str(), value ? value->c_str() : nullptr);
        // An empty value makes this call remove the variable from the C library's copy, which is
        // how a missing value is passed on here.
        _putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
        // A variable set to "" and one that is not set stay different here. The WINDIR cases
        // depend on that difference.
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
#endif
    }
    std::string name_;
    std::optional<std::string> old_;
};

// Points the system's temporary path at `dir` for the scope's life.
class ScopedTempPath {
  public:
    // The setting is read from TMP before TEMP on Windows and from TMPDIR elsewhere, so the
    // Windows branch sets both of its names.
    explicit ScopedTempPath(const std::string& dir)
#ifdef _WIN32
        : tmp_("TMP", dir),
          temp_("TEMP", dir){}
#else
        : tmpdir_("TMPDIR", dir) {
    }
#endif

          private :
#ifdef _WIN32
        ScopedEnv tmp_;
    ScopedEnv temp_;
#else
    // The member does the work: its constructor sets the variable, its destructor restores it, and
    // as it cannot be copied neither can this class.
    ScopedEnv tmpdir_;
#endif
};

// Makes `path` the current folder for the scope's life.
class ScopedCurrentDir {
  public:
    // The old folder is remembered before the change. If the change throws, the destructor does
    // not run, and there is nothing to put back.
    explicit ScopedCurrentDir(const std::string& path) : old_(fs::current_path()) {
        fs::current_path(path);
    }
    ~ScopedCurrentDir() {
        // A destructor that throws would end the program, so a failure to go back is swallowed.
        // Locals of a test body are destroyed before TearDown, so the process has left the test's
        // folder by the time that folder is removed.
        std::error_code ec;
        fs::current_path(old_, ec);
    }
    ScopedCurrentDir(const ScopedCurrentDir&) = delete;
    ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

  private:
    fs::path old_;
};

// A fresh folder of its own for each test, removed afterwards.
class FileUtilTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Two random numbers make up the name, so test programs running side by side get different
        // folders. Should the name exist all the same, create_directory returns false and the test
        // stops instead of sharing the folder.
        std::random_device seed;
        fs::path base = fs::temp_directory_path() /
                        ("quorvane-fileutil-" + std::to_string(seed()) + std::to_string(seed()));
        ASSERT_TRUE(fs::create_directory(base));
        // The canonical form, as the system gives the current folder back.
        dir_ = fs::canonical(base).string();
        while (dir_.size() > 1 && dir_.back() == kSep) dir_.pop_back();
    }
    void TearDown() override {
        // One error_code serves the whole clean-up, so that nothing here throws. An entry gets its
        // rights back before the iterator steps into it, which opens a locked folder in time for
        // the walk.
        std::error_code ec;
        // Tests take write rights away on purpose; give them back so that all can go.
        for (auto it = fs::recursive_directory_iterator(dir_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        // The walk yields what lies below dir_ but not dir_ itself, so the folder's own rights are
        // restored separately.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return Join(dir_, name); }
    // Missing parents are made too, and a folder that exists already is accepted. The path comes
    // back so that calls can be nested in Join.
    std::string Folder(const std::string& name) const {
        fs::create_directories(Path(name));
        return Path(name);
    }

    // Absolute, free of links and without a separator at its end. The tests compare paths as plain
    // text, so Path(name) must come out exactly as the code under test spells it.
    std::string dir_;
};

using test::Raised;

// --- Texts ------------------------------------------------------------------------------

TEST(TrimSystemText, RemovesTrailingControlCharactersSpacesAndFullStops) {
    // The trimming has to work through a mixture in any order: from "Access is denied. \t. \r\n"
    // it takes LF, CR, space, full stop, tab, space and full stop before it stops at the "d".
    struct {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"File not found.\r\n", "File not found"},
        {"Access is denied. \t. \r\n", "Access is denied"},
        {"No such file or directory", "No such file or directory"},
        {"...", ""},
        {"", ""},
        {"a.b", "a.b"},  // only trailing ones go
        {". leading stays", ". leading stays"},
        {"%1 is not valid.\r\n", "%1 is not valid"},  // insert markers stay
        {std::string("x\x7f\x01", 3), "x"},
        {"拒绝访问。\r\n", "拒绝访问。"},  // a full-width full stop is not a full stop
    };
    // The rows of a table share the same assertions, so the trace adds the row's own text to a
    // failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TrimSystemText(c.text), c.trimmed);
    }
}

TEST(EInOutError, CarriesTheCodeAndThePlatformText) {
    // Codes with a text of their own stand beside neighbours without one, such as 5 beside 6 and
    // 101 beside 102. Those without fall back to "I/O error" and the number, 0 included.
    struct {
        int code;
        const char* text;
    } cases[] = {
        {2, "File not found"},
        {3, "Invalid filename"},
        {4, "Too many open files"},
        {5, "File access denied"},
        {100, "Read beyond end of file"},
        {101, "Disk full"},
        {106, "Invalid numeric input"},
        {0, "I/O error 0"},
        {1, "I/O error 1"},
        {6, "I/O error 6"},
        {32, "I/O error 32"},
        {102, "I/O error 102"},
        {1117, "I/O error 1117"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(InOutErrorText(c.code), c.text);
        EInOutError e(c.code);
        EXPECT_EQ(e.Message(), c.text);
        EXPECT_EQ(e.ErrorCode(), c.code);
        const Exception& base = e;  // every failure travels as the base class
        EXPECT_EQ(base.Message(), c.text);
    }
}

// The resulting codes are the ones EInOutError turns into texts: ENOENT becomes 2 and so reads
// "File not found", ENOSPC becomes 101 and reads "Disk full". System codes without a counterpart
// pass through unchanged, as EXDEV and EBUSY do.
TEST(InOutErrorCode, GivesTheCommonFailuresTheirPlatformTexts) {
    struct {
        unsigned long systemCode;
        int code;
    } cases[] = {
#ifdef _WIN32
        {ERROR_FILE_NOT_FOUND, 2},
        {ERROR_PATH_NOT_FOUND, 3},
        {ERROR_TOO_MANY_OPEN_FILES, 4},
        {ERROR_ACCESS_DENIED, 5},
        {ERROR_HANDLE_EOF, 100},
        {ERROR_DISK_FULL, 101},
        {ERROR_HANDLE_DISK_FULL, 101},
        {ERROR_SHARING_VIOLATION, 32},
        {ERROR_NO_UNICODE_TRANSLATION, 1113},
#else
        {ENOENT, 2},
        {ENOTDIR, 3},
        {ENAMETOOLONG, 3},
        {EMFILE, 4},
        {ENFILE, 4},
        {EACCES, 5},
        {EPERM, 5},
        {EROFS, 5},
        {EISDIR, 5},
        {ENOSPC, 101},
        {EDQUOT, 101},
        {EFBIG, 101},
        {EIO, 1117},  // its own number would read "File access
                      // denied"
        {EXDEV, EXDEV},
        {EBUSY, EBUSY},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.systemCode);
        EXPECT_EQ(InOutErrorCode(c.systemCode), c.code);
    }
}

#ifndef _WIN32
// The expected texts are the C library's English ones. For 99999 glibc would supply an "Unknown
// error" text, and the test wants an empty string in its place.
TEST(SystemErrorText, IsTheSystemsMessageForTheCode) {
    struct {
        unsigned long code;
        const char* text;
    } cases[] = {
        {ENOENT, "No such file or directory"}, {EACCES, "Permission denied"},
        {ENOSPC, "No space left on device"},   {EEXIST, "File exists"},
        {ENOTDIR, "Not a directory"},          {99999, ""},  // a code without a message
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(SystemErrorText(c.code), c.text);
    }
}
#endif

// No wording is fixed here, so the same check runs on Windows and POSIX, whatever language the
// system's messages are in.
TEST(SystemErrorText, NeverEndsInControlCharactersSpacesOrFullStops) {
    for (unsigned long code = 0; code < 200; ++code) {
        SCOPED_TRACE(code);
        std::string text = SystemErrorText(code);
        // Codes without a message are passed over, because back() on an empty string is undefined.
        if (text.empty()) continue;
        // Where char is signed, the last byte of a UTF-8 character is negative and would pass for
        // a control character: 0x82, the end of "。", would be -126 and so below 0x20.
        unsigned char last = static_cast<unsigned char>(text.back());
        EXPECT_FALSE(last < 0x20 || last == 0x7f || last == ' ' || last == '.') << text;
        EXPECT_LE(text.size(), 255u * 4);  // 255 characters of at most four bytes each
    }
}

// --- Paths ------------------------------------------------------------------------------

TEST(DirectoryOf, SplitsAPathIntoFolderAndName) {
    // The split is at the last separator. A bare name gets "." so that the result still names a
    // folder, a root keeps its separator, and doubled separators before the name are dropped:
    // "a//b" gives "a" and "b". A path that ends in a separator has an empty name.
    struct {
        const char* path;
        const char* directory;
        const char* name;
    } cases[] = {
        {"a/b/c.mpq", "a/b", "c.mpq"},
        {"c.mpq", ".", "c.mpq"},
        {"", ".", ""},
        {"/c.mpq", "/", "c.mpq"},
        {"/", "/", ""},
        {"a//b", "a", "b"},
        {"a/", "a", ""},
        {"./x", ".", "x"},
        {"游戏/War3Patch.MPQ", "游戏", "War3Patch.MPQ"},
#ifdef _WIN32
        {"C:\\Games\\War3Patch.MPQ", "C:\\Games", "War3Patch.MPQ"},
        {"C:\\War3Patch.MPQ", "C:\\", "War3Patch.MPQ"},  // the root, not the drive's current folder
        {"C:/x", "C:/", "x"},
        {"C:x", "C:", "x"},
        {"\\\\server\\share\\x", "\\\\server\\share", "x"},
        {"a\\b/c", "a\\b", "c"},
        {"\\x", "\\", "x"},
#else
        {"a\\b", ".", "a\\b"},  // a backslash is part of a name here
        {"//x", "/", "x"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DirectoryOf(c.path), c.directory);
        EXPECT_EQ(FileNameOf(c.path), c.name);
    }
}

// The drive comes without the separator that follows it and in the letter case given: "d:" stays
// "d:". Paths that name neither a drive nor a server give an empty string.
TEST(DriveOf, IsTheDriveOrTheServerAndShare) {
    struct {
        const char* path;
        const char* drive;
    } cases[] = {
#ifdef _WIN32
        {"C:\\Windows", "C:"},
        {"d:", "d:"},
        {"C:relative", "C:"},
        {"\\\\server\\share\\Windows", "\\\\server\\share"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"//server/share/x", "//server/share"},
        {"\\\\server", "\\\\server"},
        {"\\Windows", ""},
        {"Windows", ""},
        {"", ""},
#else
        {"/var/tmp", ""},  // no drive: the candidates at its root lie at the root
        {"C:/x", ""},
        {"//server/share", ""},
        {"", ""},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DriveOf(c.path), c.drive);
    }
}

TEST_F(FileUtilTest, AbsolutePathIsMadeAgainstTheCurrentFolder) {
    // dir_ is canonical, as is the current folder the system reports, so the results can be
    // compared as text.
    ScopedCurrentDir cwd(dir_);
    EXPECT_EQ(AbsolutePath("x.bin"), Path("x.bin"));
    EXPECT_EQ(AbsolutePath(Path("y.bin")), Path("y.bin"));
    EXPECT_EQ(AbsolutePath(std::string("sub") + kSep + "z"), Join(Path("sub"), "z"));
}

TEST_F(FileUtilTest, ToSystemPathKeepsEveryCharacterOrRefuses) {
    // An ASCII name has the same form in every code page.
    EXPECT_EQ(ToSystemPath(Path("plain.bin")), Path("plain.bin"));
    // The way to the system's form and back must give the same text, since messages show the path
    // the caller used.
    EXPECT_EQ(FromSystemPath(ToSystemPath(Path("plain.bin"))), Path("plain.bin"));
#ifndef _WIN32
    // POSIX names are bytes: UTF-8 goes through as it is.
    EXPECT_EQ(ToSystemPath("游戏/War3Patch.MPQ"), "游戏/War3Patch.MPQ");
#endif
}

// --- Whole files ------------------------------------------------------------------------

TEST_F(FileUtilTest, WrittenBytesReadBackExactly) {
    // The 256 values include NUL, CR, LF and 0x1A, which a C string or a Windows text-mode stream
    // would cut short or alter.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // The largest case has 1048576 + 3 = 1048579 bytes. The odd length leaves a short last piece
    // for code that copies in blocks of an even size.
    struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one NUL", std::string(1, '\0')},
        {"every byte value", all},
        {"CR LF text with a byte-order mark", "\xEF\xBB\xBFline\r\nnext\r\n"},
        {"more than a megabyte", Pattern((1 << 20) + 3, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The sizes 0, 1, 256, 15 and 1048579 all differ, so each row writes a file that did not
        // exist before.
        std::string path = Path(std::string("round-") + std::to_string(c.bytes.size()));
        WriteStringToFile(path, c.bytes);
        // The independent reader goes first: a fault shared by writing and reading could cancel
        // out in a pure round trip and go unseen.
        EXPECT_EQ(ReadRaw(path), c.bytes);
        EXPECT_EQ(ReadFileToString(path), c.bytes);
        EXPECT_EQ(fs::file_size(path), c.bytes.size());
    }
}

TEST_F(FileUtilTest, WritingCutsAnExistingFileToTheNewBytes) {
    struct {
        const char* what;
        std::string before;
        std::string bytes;
    } cases[] = {
        {"empty over content", "something long enough", ""},
        {"shorter over longer", Pattern(5000, 2), "short"},
        {"longer over shorter", "ab", Pattern(7000, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one path, and WriteRaw sets the old content afresh each time. Without the
        // cut, "short" over 5000 bytes would leave 4995 old bytes behind it.
        std::string path = Path("cut.bin");
        WriteRaw(path, c.before);
        WriteStringToFile(path, c.bytes);
        EXPECT_EQ(ReadRaw(path), c.bytes);
        EXPECT_EQ(fs::file_size(path), c.bytes.size());
    }
}

TEST_F(FileUtilTest, ReadingAnEmptyFileGivesNoBytes) {
    WriteRaw(Path("empty.bin"), "");
    EXPECT_EQ(ReadFileToString(Path("empty.bin")), "");
}

TEST_F(FileUtilTest, OpenAndCreateFailuresNameTheAbsolutePathAndTheSystemsReason) {
    // With dir_ as the current folder, the relative names in the table must appear in the messages
    // as absolute paths below dir_.
    ScopedCurrentDir cwd(dir_);
    std::string folder = Folder("folder");
    WriteRaw(Path("existing.bin"), "keep me");
    WriteRaw(Path("source.bin"), "source");
    std::string missingFolderFile = Join(Path("no-folder"), "x.bin");
    // Raised gives the exception's class name, a space and its message, or "nothing". The reason
    // comes from SystemErrorText, which is itself under test, so an empty text would match on both
    // sides. The ends_with check below rules that out.
    auto opening = [](const std::string& path, unsigned long error) {
        return "EFOpenError Cannot open file \"" + path + "\". " + SystemErrorText(error);
    };
    auto creating = [](const std::string& path, unsigned long error) {
        return "EFCreateError Cannot create file \"" + path + "\". " + SystemErrorText(error);
    };
    struct {
        const char* what;
        // The std::function type lets lambdas with different captures share one table. They run
        // later, in the loop, when the folder and the files are in place.
        std::function<void()> action;
        std::string raised;
    } cases[] = {
        {"reading a missing file named relatively", [] { ReadFileToString("missing.bin"); },
         opening(Path("missing.bin"), kFileNotFound)},
        {"reading a missing file named absolutely", [&] { ReadFileToString(Path("missing.bin")); },
         opening(Path("missing.bin"), kFileNotFound)},
        {"reading in a missing folder",
         [] { ReadFileToString(std::string("no-folder") + kSep + "x.bin"); },
         opening(missingFolderFile, kPathNotFound)},
        {"reading a folder", [&] { ReadFileToString(folder); }, opening(folder, kIsFolder)},
        {"writing in a missing folder",
         [] { WriteStringToFile(std::string("no-folder") + kSep + "x.bin", "x"); },
         creating(missingFolderFile, kPathNotFound)},
        {"writing over a folder", [&] { WriteStringToFile(folder, "x"); },
         creating(folder, kIsFolder)},
        {"reading a missing file at random", [] { OpenFileForReading("missing.bin"); },
         opening(Path("missing.bin"), kFileNotFound)},
        {"updating a missing file", [] { OpenFileForUpdate("missing.bin"); },
         opening(Path("missing.bin"), kFileNotFound)},
        {"updating a folder", [&] { OpenFileForUpdate(folder); }, opening(folder, kIsFolder)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Raised(c.action), c.raised);
        // The system's reason is there, and nothing was made or changed on the way.
        EXPECT_FALSE(c.raised.ends_with("\". "));
        EXPECT_EQ(Listing(dir_),
                  (std::vector<std::string>{"existing.bin", "folder", "source.bin"}));
        EXPECT_EQ(ReadRaw(Path("existing.bin")), "keep me");
        EXPECT_TRUE(Listing(folder).empty());
    }
}

TEST_F(FileUtilTest, FileAndFolderExistenceAreTold) {
    WriteRaw(Path("file.bin"), "x");
    Folder("folder");
    // The last row asks for a path below a regular file. The system answers that with an error
    // rather than with "not there", and the functions must still say false instead of raising.
    struct {
        std::string path;
        bool file;
        bool folder;
    } cases[] = {
        {Path("file.bin"), true, false},
        {Path("folder"), false, true},
        {Path("missing"), false, false},
        {Join(Path("file.bin"), "below"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileExists(c.path), c.file);
        EXPECT_EQ(DirectoryExists(c.path), c.folder);
    }
}

TEST_F(FileUtilTest, DeleteFileIfExistsRemovesOnlyAFile) {
    WriteRaw(Path("file.bin"), "x");
    Folder("folder");
    // IsFile and IsFolder judge the outcome here, so a fault in FileExists cannot hide one in the
    // deletion.
    DeleteFileIfExists(Path("file.bin"));
    EXPECT_FALSE(IsFile(Path("file.bin")));
    // Nothing there, or a folder there: nothing happens and nothing is raised.
    EXPECT_EQ(Raised([&] { DeleteFileIfExists(Path("file.bin")); }), "nothing");
    EXPECT_EQ(Raised([&] { DeleteFileIfExists(Path("missing")); }), "nothing");
    EXPECT_EQ(Raised([&] { DeleteFileIfExists(Path("folder")); }), "nothing");
    EXPECT_TRUE(IsFolder(Path("folder")));
}

// --- Temporary files --------------------------------------------------------------------

// True when `name` has the system's temporary-file form: "V", one to four hexadecimal digits and
// ".tmp" (in any letter case).
bool IsTempFileName(const std::string& name) {
    // The shortest form is "V1.tmp" with 6 characters, the longest "V1A2B.tmp" with 9. The length
    // check comes first because the subtractions of 4 below would wrap around on a shorter name.
    if (name.size() < 6 || name.size() > 9 || name[0] != 'V') return false;
    std::string ext = name.substr(name.size() - 4);
    // tolower is undefined for negative values other than EOF, so the character goes through
    // unsigned char first, as it does for isxdigit below.
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ext != ".tmp") return false;
    for (std::size_t i = 1; i < name.size() - 4; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

TEST_F(FileUtilTest, TempDirIsTheSystemsTemporaryPathWhenItIsUsable) {
    // A usable temporary path comes back with exactly one separator at its end, whether or not the
    // setting had one. The fallback folders tested further down come back without one, so code
    // that appends a name must cope with both.
    struct {
        const char* what;
        std::string setting;
        std::string expected;
    } cases[] = {
        {"an existing folder", dir_, dir_ + kSep},
        {"an existing folder with a separator", dir_ + kSep, dir_ + kSep},
        {"a missing folder is created", Path("made"), Path("made") + kSep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempPath temp(c.setting);
        EXPECT_EQ(GetTempDir(), c.expected);
        EXPECT_TRUE(IsFolder(c.expected));
    }
}

TEST_F(FileUtilTest, TwoTempFilesAreDistinctNewAndEmpty) {
    ScopedTempPath temp(dir_);
    std::string first = MakeTempFileName();
    std::string second = MakeTempFileName();
    // The first call leaves its file in the folder, so the second must find another name.
    EXPECT_NE(first, second);
    for (const auto& path : {first, second}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(DirectoryOf(path), dir_);
        EXPECT_TRUE(IsTempFileName(FileNameOf(path))) << FileNameOf(path);
        ASSERT_TRUE(IsFile(path));
        EXPECT_EQ(fs::file_size(path), 0u);
    }
    // Two files and no more: a call that tries several names must not leave the others behind.
    EXPECT_EQ(Listing(dir_).size(), 2u);
}

TEST_F(FileUtilTest, TempFileNamesDoNotRepeatOverManyCalls) {
    ScopedTempPath temp(dir_);
    std::vector<std::string> paths;
    for (int i = 0; i < 200; ++i) paths.push_back(MakeTempFileName());
    std::sort(paths.begin(), paths.end());
    // Sorting puts equal names side by side, so adjacent_find would meet a repeat. Four
    // hexadecimal digits give 65536 values, and 200 purely random picks would repeat in about a
    // quarter of the runs, so names that are not checked against the folder would show up here.
    EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end());
    EXPECT_EQ(Listing(dir_).size(), paths.size());
}

// --- Random access and replacement ------------------------------------------------------

TEST_F(FileUtilTest, RandomAccessReadsWritesCutsAndTellsChanges) {
    WriteRaw(Path("file.bin"), "0123456789");
    auto file = OpenFileForUpdate(Path("file.bin"));
    EXPECT_EQ(file->Path(), Path("file.bin"));
    EXPECT_EQ(file->Size(), 10u);
    EXPECT_EQ(ReadBytesAt(*file, 3, 4), "3456");
    // Taken before the writes, to be compared later with the identity of the same file when its
    // size and content have changed.
    const FileIdentity before = file->Identity();
    EXPECT_EQ(before.size, 10u);
    EXPECT_EQ(before.links, 1u);
    // Covers offsets 8 to 11 of a file of 10 bytes: "89" is overwritten and the size grows to 12.
    // The write at 20 then leaves offsets 12 to 19 as eight zeros and makes the size 21.
    file->WriteAt(8, "abcd", 4);  // across the end
    file->WriteAt(20, "z", 1);    // beyond it: zeros between
    file->Flush();
    EXPECT_EQ(file->Size(), 21u);
    EXPECT_EQ(ReadRaw(Path("file.bin")), std::string("01234567abcd") + std::string(8, '\0') + "z");
    // The range 19 to 23 reaches past the end at 21. The whole read fails, and the two bytes that
    // do exist are not handed back as a short result.
    EXPECT_EQ(Raised([&] { ReadBytesAt(*file, 19, 5); }),
              "EInOutError Read beyond end of file: \"" + Path("file.bin") + "\"");
    file->Truncate(4);
    EXPECT_EQ(ReadRaw(Path("file.bin")), "0123");
    const FileIdentity after = file->Identity();
    // The number and the device still match, so it is the other fields, such as the size going
    // from 10 to 4, that tell a changed file from the same file untouched.
    EXPECT_FALSE(after == before);
    EXPECT_EQ(after.number, before.number);
    EXPECT_EQ(after.device, before.device);
    // The updating object is closed before the file is opened again. The identity must then be the
    // same through another object and another kind of access, as nothing was written in between.
    file.reset();
    auto reader = OpenFileForReading(Path("file.bin"));
    EXPECT_EQ(ReadBytesAt(*reader, 0, 4), "0123");
    EXPECT_TRUE(reader->Identity() == after);
}

// (Each open that must be refused waits a moment only; Stops.* shows the program's own wait.)
TEST_F(FileUtilTest, OneProcessUpdatesAFileAtATime) {
    WriteRaw(Path("file.bin"), "contents");
    auto first = OpenFileForUpdate(Path("file.bin"));
    // The second open comes from the same process, so the exclusion has to belong to the open
    // file. POSIX record locks set with fcntl belong to the process and would let this one
    // through.
    EXPECT_EQ(
        Raised([&] { OpenFileForUpdate(Path("file.bin"), std::chrono::milliseconds(50)); }),
        "EFileInUse Cannot open file \"" + Path("file.bin") + "\". Another process is changing it");
    first.reset();
    // The returned object is dropped at the end of the statement, which lets the file go again.
    // This call uses the default wait.
    EXPECT_NO_THROW(OpenFileForUpdate(Path("file.bin")));
    EXPECT_EQ(ReadRaw(Path("file.bin")), "contents");
}

TEST_F(FileUtilTest, AReplacementTakesTheTargetsPlaceOrLeavesNothing) {
    const std::string target = Path("archive.bin");
    WriteRaw(target, "old contents");
    // A file named as copies are named is someone else's: it stays.
    WriteRaw(Path(".archive.bin.quorvane-0000000000000000"), "not ours");
    const std::vector<std::string> listing = Listing(dir_);
    {
        // Leaving the block without Commit destroys the copy: its file must vanish, and the target
        // must keep its old bytes.
        ReplacementFile abandoned(target);
        abandoned.File().WriteAt(0, "half", 4);
    }
    EXPECT_EQ(Listing(dir_), listing);
    EXPECT_EQ(ReadRaw(target), "old contents");
    {
        ReplacementFile copy(target);
        copy.File().WriteAt(0, "new contents, longer", 20);
        // The bytes are read by path while the copy is still open, as another library would read
        // them before the commit.
        EXPECT_EQ(ReadRaw(copy.OpenPath()), "new contents, longer");
        // Its errors name the file the user knows, not the path other libraries open it by.
        EXPECT_EQ(copy.File().Path(), target);
        EXPECT_NE(copy.OpenPath(), target);
        // The metadata is taken from the target's path before Commit puts the copy there.
        // Afterwards the old file could no longer be asked.
        copy.KeepMetadataOf(target);
        copy.Commit();
    }
    EXPECT_EQ(ReadRaw(target), "new contents, longer");
    // The listing equals the one before: the copy has taken the target's name, and no second file
    // remains.
    EXPECT_EQ(Listing(dir_), listing);
    EXPECT_EQ(ReadRaw(Path(".archive.bin.quorvane-0000000000000000")), "not ours");
}

// The name of a copy of `target` is ".<name>.quorvane-<16 digits>" where the folder takes a
// name that long, else ".quorvane-<the name's hash>.<16 digits>"; both are known as its own, and
// only those of its own target.
TEST_F(FileUtilTest, ReplacementNamesAreKnownAsTheirTargetsOwnAndOnlyThose) {
    // Sixteen lowercase digits, the value 0x0123456789abcdef written out with its leading zero.
    const std::string digits = "0123456789abcdef";
    // The refused rows differ from a good name in one respect each: 15 digits, 17 digits, capital
    // digits, no leading dot, a target in another letter case, another target's hash, or a last
    // character that is no hexadecimal digit. The last argument of ReplacementName chooses the
    // long form when true and the short one when false.
    struct {
        std::string name;
        std::string target;
        bool known;
    } cases[] = {
        {".War3Patch.MPQ.quorvane-" + digits, "War3Patch.MPQ", true},
        {ReplacementName("War3Patch.MPQ", 0x0123456789abcdefull, true), "War3Patch.MPQ", true},
        {ReplacementName("War3Patch.MPQ", 7, false), "War3Patch.MPQ", true},
        {ReplacementName("Other.MPQ", 7, false), "War3Patch.MPQ", false},
        {ReplacementName("War3Patch.MPQ", 7, true), "war3patch.mpq", false},
        {".War3Patch.MPQ.quorvane-" + digits.substr(1), "War3Patch.MPQ", false},
        {".War3Patch.MPQ.quorvane-" + digits + "0", "War3Patch.MPQ", false},
        {".War3Patch.MPQ.quorvane-0123456789ABCDEF", "War3Patch.MPQ", false},
        {"War3Patch.MPQ.quorvane-" + digits, "War3Patch.MPQ", false},
        {ReplacementName("War3Patch.MPQ", 7, false).substr(0, 42) + "g", "War3Patch.MPQ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsReplacementName(c.name, c.target), c.known);
    }
    EXPECT_EQ(ReplacementName("War3Patch.MPQ", 0x0123456789abcdefull, true),
              ".War3Patch.MPQ.quorvane-" + digits);
    // 10 characters for ".quorvane-", 16 for the hash, 1 for the dot and 16 for the digits make
    // 43, whatever the length of the target's name. Cutting at 42 in the table above therefore
    // removes just the last digit.
    EXPECT_EQ(ReplacementName("War3Patch.MPQ", 1, false).size(), 43u);
}

// A target whose name is as long as the folder takes (where the system's longest path is the
// bound, a path of 255 bytes): its copy takes the short name, replaces it, and a stale copy of
// that form goes while another target's stays.
TEST_F(FileUtilTest, ATargetWithALongNameIsReplacedAndItsStaleCopiesGo) {
#ifdef _WIN32
    // Folder, separator, name and ".MPQ" add up to 255: with a folder of 60 characters the name
    // gets 190 letters and the ending, and 60 + 1 + 194 = 255.
    const std::string name = std::string(255 - dir_.size() - 1 - 4, 'n') + ".MPQ";
#else
    // The name comes to 231 + 4 = 235 bytes and fits the usual limit of 255. The long form of a
    // copy's name adds 1 + 10 + 16 and reaches 262, so the short form has to be used.
    std::string name;
    for (int i = 0; i < 77; ++i) name += "游";  // 231 bytes
    name += ".MPQ";
#endif
    const std::string target = Path(name);
    WriteRaw(target, "old contents");
    const std::string stale = ReplacementName(name, 1, false);
    const std::string others = ReplacementName("other.MPQ", 1, false);
    WriteRaw(Path(stale), "half a copy");
    WriteRaw(Path(others), "another target's");
    RemoveStaleReplacements(target);
    // The other target's copy sorts first, since "." comes before "n" and before the first byte of
    // "游" in an unsigned byte comparison.
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{others, name}));
    {
        ReplacementFile copy(target);
        copy.File().WriteAt(0, "new contents", 12);
        copy.KeepMetadataOf(target);
        copy.Commit();
    }
    EXPECT_EQ(ReadRaw(target), "new contents");
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{others, name}));
}

TEST_F(FileUtilTest, ResolveLinksMakesAPlainPathAbsolute) {
    WriteRaw(Path("plain.bin"), "x");
    ScopedCurrentDir cwd(dir_);
    // The folder may itself lie behind a link (a temporary folder often does): compare files.
    std::string resolved = ResolveLinks("plain.bin");
    EXPECT_EQ(FileNameOf(resolved), "plain.bin");
    EXPECT_TRUE(fs::equivalent(resolved, Path("plain.bin")));
    // A file that does not exist is no error: its path is only made absolute.
    EXPECT_EQ(ResolveLinks("missing.bin"), Path("missing.bin"));
}

// --- POSIX: the stand-ins and their faults ---------------------------------------------

#ifndef _WIN32

TEST_F(FileUtilTest, ResolveLinksFollowsEveryLink) {
    std::string real = Join(Folder("real"), "archive.mpq");
    WriteRaw(real, "x");
    // The expected path must itself be free of links, because that is the form ResolveLinks is to
    // return.
    real = fs::canonical(real).string();
    ASSERT_EQ(::symlink(real.c_str(), Path("first").c_str()), 0);
    // A relative link counts from the folder that holds it. This test leaves the current folder
    // alone, so resolving "first" against the current folder would miss the file.
    ASSERT_EQ(::symlink("first", Path("second").c_str()), 0);  // relative, and a chain
    // Here the link is a folder in the middle of a path, so following links on the last name alone
    // would not be enough.
    ASSERT_EQ(::symlink(Path("real").c_str(), Path("linked-folder").c_str()), 0);
    struct {
        std::string path;
    } cases[] = {{Path("first")}, {Path("second")}, {Join(Path("linked-folder"), "archive.mpq")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ResolveLinks(c.path), real);
    }
}

TEST_F(FileUtilTest, CopyFileModeCopiesThePermissionBits) {
    WriteRaw(Path("model"), "m");
    WriteRaw(Path("copy"), "c");
    for (mode_t mode : {0600, 0644, 0640, 0755, 0444, 0700, 01755}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(Path("model").c_str(), mode), 0);
        // 0666 is not among the modes tried, so a call that does nothing fails in every round.
        ASSERT_EQ(::chmod(Path("copy").c_str(), 0666), 0);
        CopyFileMode(Path("model"), Path("copy"));
        struct stat st;
        ASSERT_EQ(::stat(Path("copy").c_str(), &st), 0);
        // The mask drops the file type but keeps the set-user, set-group and sticky bits, so 01755
        // is compared in full. A regular file with 0644 has st_mode 0100644.
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(ReadRaw(Path("copy")), "c");
    }
    ASSERT_EQ(::chmod(Path("copy").c_str(), 0640), 0);
    // The model cannot be read, so the copy must keep the 0640 it was just given and not end up
    // half changed.
    EXPECT_EQ(Raised([&] { CopyFileMode(Path("missing"), Path("copy")); }),
              "EInOutError File not found: \"" + Path("missing") + "\"");
    struct stat st;
    ASSERT_EQ(::stat(Path("copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileUtilTest, AFullDeviceIsDiskFullAndNamed) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // The device opens normally and refuses the bytes with ENOSPC, hence EInOutError and not
    // EFCreateError. So few bytes may wait in a buffer, in which case the failure shows only when
    // that is flushed or closed.
    EXPECT_EQ(Raised([] { WriteStringToFile("/dev/full", "bytes"); }),
              "EInOutError Disk full: \"/dev/full\"");
}

TEST_F(FileUtilTest, RandomAccessRefusesWhatIsNotARegularFileAtOnce) {
    // No process holds the other end, so an open that waits would hang the test rather than fail
    // it.
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(FileExists(Path("fifo")));
    // Opening a FIFO to read would wait for a writer forever.
    const std::string refused =
        "EFOpenError Cannot open file \"" + Path("fifo") + "\". " + SystemErrorText(EINVAL);
    EXPECT_EQ(Raised([&] { OpenFileForReading(Path("fifo")); }), refused);
    EXPECT_EQ(Raised([&] { OpenFileForUpdate(Path("fifo")); }), refused);
}

TEST_F(FileUtilTest, AProgramReadingAFileKeepsUpdatesOut) {
    WriteRaw(Path("file.bin"), "contents");
    const int reader = ::open(Path("file.bin").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    // A flock lock belongs to the open file, so this descriptor stands in for another program
    // although it is in the same process. The message differs from the one given when another
    // updater holds the file, so the two kinds of holder must be told apart.
    ASSERT_EQ(::flock(reader, LOCK_SH), 0);
    EXPECT_EQ(Raised([&] { OpenFileForUpdate(Path("file.bin"), std::chrono::milliseconds(50)); }),
              "EFileInUse Cannot open file \"" + Path("file.bin") +
                  "\". It is in use by another program");
    ::close(reader);
    EXPECT_NO_THROW(OpenFileForUpdate(Path("file.bin")));
}

TEST_F(FileUtilTest, AReplacementKeepsOwnerModeAndAttributes) {
    const std::string target = Path("archive.bin");
    WriteRaw(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // Only the superuser may give a file away. For other users the comparison of owner and group
    // still runs, with the test's own ids.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    // Some file systems take no user attributes. The call then fails, and the check of the
    // attribute is left out.
    const bool attributes = ::setxattr(target.c_str(), "user.kept", "yes", 3, 0) == 0;
    struct stat before;
    // Taken after chmod and chown, so that it records the state the replacement has to reproduce.
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    {
        ReplacementFile copy(target);
        copy.File().WriteAt(0, "new", 3);
        copy.KeepMetadataOf(target);
        copy.Commit();
    }
    struct stat after;
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(ReadRaw(target), "new");
    if (attributes) {
        char value[4] = {};
        EXPECT_EQ(::getxattr(target.c_str(), "user.kept", value, sizeof value), 3);
        EXPECT_EQ(std::string(value, 3), "yes");
    }
}

TEST_F(FileUtilTest, WindowsDirStandsInAsWindirElseVarTmp) {
    struct {
        const char* what;
        // No value means that WINDIR is not set, which gives /var/tmp. An empty WINDIR is a
        // different case and raises.
        std::optional<std::string> windir;
        std::string raised;
        std::string result;
    } cases[] = {
        {"set", dir_, "nothing", dir_},
        {"unset", std::nullopt, "nothing", "/var/tmp"},
        {"empty", std::string(), "Exception " + SystemErrorText(ENOENT), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv windir("WINDIR", c.windir);
        // Declared inside the loop so that it starts empty: when the call raises, the assignment
        // is not reached and "" is what the row expects.
        std::string result;
        EXPECT_EQ(Raised([&] { result = GetWindowsDir(); }), c.raised);
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(FileUtilTest, TempDirFallsBackToTheWindowsDirsTemp) {
    WriteRaw(Path("file"), "a regular file stands where a folder would have to be");
    std::string win = Folder("win");
    // In the first row the folder cannot be made because a parent is a regular file, in the second
    // because the name itself is taken. The second also ends WINDIR in a separator, which must not
    // appear twice in the result.
    struct {
        const char* what;
        std::optional<std::string> tmpdir;
        std::string windir;
    } cases[] = {
        {"TMPDIR below a regular file", Join(Path("file"), "tmp"), win},
        {"TMPDIR is a regular file", Path("file"), win + "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        ScopedEnv windir("WINDIR", c.windir);
        // Both rows use the same folder, so TEMP is removed first. Otherwise the second row would
        // find the one made by the first and prove nothing about its creation.
        fs::remove_all(Join(win, "TEMP"));
        EXPECT_EQ(GetTempDir(), Join(win, "TEMP"));
        EXPECT_TRUE(IsFolder(Join(win, "TEMP")));  // created on the way
        std::string temp = MakeTempFileName();
        EXPECT_EQ(DirectoryOf(temp), Join(win, "TEMP"));
        EXPECT_TRUE(IsFile(temp));
    }
}

// Runs `body` in a child process and returns what it reported: "<class> <message>" for a
// failure, else "ok <result>". With `root`, the child first makes that folder its root folder;
// nullopt when the system does not let it. With `unprivileged`, a child of the superuser becomes
// "nobody" first, so that permission bits hold for it.
std::optional<std::string> InChild(const std::function<std::string()>& body,
                                   const std::string& root = "", bool unprivileged = false) {
    // The report travels through this pipe. Changes to the environment, the root folder and the
    // user id happen in the child and end with it. Failed gtest assertions in `body` are not
    // counted in the parent either, so `body` has to report through its result or an exception.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string out;
        // chroot leaves the current folder where it was, so chdir must follow or relative paths
        // would still start outside the new root. Exit status 77 tells the parent that the system
        // refused, and the parent turns it into nullopt.
        if (!root.empty() && (::chroot(root.c_str()) != 0 || ::chdir("/") != 0)) ::_exit(77);
        // The groups go before the user, because after setuid the process no longer has the right
        // to change them. It also comes after chroot, which needs the superuser's rights.
        if (unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            out = "could not drop the superuser's rights";
        else {
            std::string result;
            // Raised answers "nothing" when no exception came. That word is replaced by "ok " and
            // the result, so that a result and a failure cannot be mixed up.
            out = Raised([&] { result = body(); });
            if (out == "nothing") out = "ok " + result;
        }
        const char* p = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            // A pipe may take fewer bytes than offered, so the loop goes on with the rest.
            ssize_t n = ::write(pipeFds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // The parent has closed its own writing end. As long as that stayed open, read would not
    // report the end of the data when the child exits.
    std::string out;
    char buffer[512];
    for (;;) {
        // Reading goes on to the end before waitpid is called. A child with more to say than the
        // pipe holds would otherwise block in write while the parent waited for it to exit.
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The refusal is looked for before the general check, which would report 77 as a failed child.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + out;
    return out;
}

// The last candidates lie at the root of the file system: the tests give a child process a root
// folder of its own, so that they are made real without touching the machine's root.
TEST_F(FileUtilTest, TempDirTriesTheRootsTempThenTmpThenRaisesTheLastError) {
    struct {
        const char* what;
        std::vector<std::string> files;    // regular files at the root, in a folder's way
        std::vector<std::string> folders;  // folders that exist already
        std::string reported;
        std::string madeFolder;
    } cases[] = {
        {"the root's TEMP is made", {}, {}, "ok /TEMP", "TEMP"},
        {"the root's TEMP exists", {}, {"TEMP"}, "ok /TEMP", "TEMP"},
        {"a file is in TEMP's way: TMP is made", {"TEMP"}, {}, "ok /TMP", "TMP"},
        {"a file is in TEMP's way, TMP exists", {"TEMP"}, {"TMP"}, "ok /TMP", "TMP"},
        {"nothing can be had", {"TEMP", "TMP"}, {}, "Exception " + SystemErrorText(EEXIST), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The pointer difference is the row's index, so the rows get root-0, root-1 and so on and
        // do not meet each other's files.
        std::string root = Folder(std::string("root-") + std::to_string(&c - cases));
        // "/file/tmp" and "/file/windows" cannot be made because "/file" is a regular file, which
        // forces the search on to the candidates at the root.
        WriteRaw(Join(root, "file"), "");  // the first two candidates lie below it
        for (const auto& f : c.files) WriteRaw(Join(root, f), "in the way");
        for (const auto& d : c.folders) fs::create_directory(Join(root, d));
        // In the last row both names at the root are taken by regular files. Making a folder there
        // fails with EEXIST, and that last error is the one to be raised, not the one from the
        // candidates below "/file".
        auto reported = InChild(
            [] {
                ::setenv("TMPDIR", "/file/tmp", 1);
                ::setenv("WINDIR", "/file/windows", 1);
                return GetTempDir();
            },
            root);
        if (!reported) GTEST_SKIP() << "this process may not change a child's root folder";
        EXPECT_EQ(*reported, c.reported);
        // What the child calls /TEMP is a folder below `root` for the parent, so the parent can
        // check it from outside.
        if (!c.madeFolder.empty()) {
            EXPECT_TRUE(IsFolder(Join(root, c.madeFolder)));
        }
        // A file that stood in the way must not have been removed or overwritten to make room.
        for (const auto& f : c.files) EXPECT_EQ(ReadRaw(Join(root, f)), "in the way");
    }
}

TEST_F(FileUtilTest, TempFileInTheLastFallbackAndItsFailure) {
    std::string root = Folder("root");
    WriteRaw(Join(root, "file"), "");
    auto make = [] {
        ::setenv("TMPDIR", "/file/tmp", 1);
        ::setenv("WINDIR", "/file/windows", 1);
        return MakeTempFileName();
    };
    auto reported = InChild(make, root);
    if (!reported) GTEST_SKIP() << "this process may not change a child's root folder";
    // rfind with position 0 tests the beginning only. "ok /TEMP/" is 9 characters long, so what
    // follows from offset 9 is the bare file name.
    ASSERT_EQ(reported->rfind("ok /TEMP/", 0), 0u) << *reported;
    std::string name = reported->substr(9);
    EXPECT_TRUE(IsTempFileName(name)) << name;
    EXPECT_TRUE(IsFile(Join(Join(root, "TEMP"), name)));

    // The first run made the folder TEMP. It has to go before a regular file can take its name and
    // block the last candidates.
    fs::remove_all(Join(root, "TEMP"));
    WriteRaw(Join(root, "TEMP"), "");
    WriteRaw(Join(root, "TMP"), "");
    // MakeTempFileName must pass on the error of the folder search as it is.
    EXPECT_EQ(InChild(make, root), "Exception " + SystemErrorText(EEXIST));
}

// Faults that permission bits make: the child runs without the superuser's rights.
TEST_F(FileUtilTest, PermissionFaultsRaiseTheirMessagesAndChangeNothing) {
    // The child may run as another user, so others need to read and enter this folder. A strict
    // umask would have shut them out, and the faults would then come from the wrong place.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::string locked = Folder("locked");
    WriteRaw(Join(locked, "file.bin"), "inside a locked folder");
    WriteRaw(Join(locked, "source.bin"), "the new archive");
    WriteRaw(Join(locked, "target.bin"), "the user's archive");
    WriteRaw(Path("unreadable.bin"), "secret");
    WriteRaw(Path("readonly.bin"), "read only");
    WriteRaw(Path("source.bin"), "source");
    // The folder is locked after its files are written. Mode 0555 still lets it be listed and its
    // files be opened, but no name can be added or removed.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(Path("unreadable.bin").c_str(), 0), 0);
    ASSERT_EQ(::chmod(Path("readonly.bin").c_str(), 0444), 0);
    ASSERT_EQ(::chmod(Path("source.bin").c_str(), 0644), 0);
    const std::string denied = SystemErrorText(EACCES);
    const bool root = ::geteuid() == 0;

    // Each body runs in a child of its own, so the setenv in the last row does not reach the other
    // rows or the parent.
    struct {
        const char* what;
        std::function<std::string()> body;
        std::string reported;
    } cases[] = {
        {"reading an unreadable file", [&] { return ReadFileToString(Path("unreadable.bin")); },
         "EFOpenError Cannot open file \"" + Path("unreadable.bin") + "\". " + denied},
        {"writing in a locked folder",
         [&] {
             WriteStringToFile(Join(locked, "new.bin"), "x");
             return std::string();
         },
         "EFCreateError Cannot create file \"" + Join(locked, "new.bin") + "\". " + denied},
        {"writing over a read-only file",
         [&] {
             WriteStringToFile(Path("readonly.bin"), "x");
             return std::string();
         },
         "EFCreateError Cannot create file \"" + Path("readonly.bin") + "\". " + denied},
        {"updating a read-only file",
         [&] {
             OpenFileForUpdate(Path("readonly.bin"));
             return std::string();
         },
         "EFOpenError Cannot open file \"" + Path("readonly.bin") + "\". " + denied},
        {"deleting in a locked folder",
         [&] {
             // Removing a file needs write access to its folder, not to the file, so the locked
             // folder alone causes this failure.
             DeleteFileIfExists(Join(locked, "file.bin"));
             return std::string();
         },
         "EInOutError File access denied: \"" + Join(locked, "file.bin") + "\""},
        {"a replacement in a locked folder",
         [&] {
             // The copy is made beside its target, so the locked folder refuses it before the
             // target is touched.
             ReplacementFile copy(Join(locked, "target.bin"));
             return std::string();
         },
         "EFCreateError Cannot create file \"" + Join(locked, ".target.bin.quorvane-")},
        {"a temporary file in a locked folder",
         [&] {
             ::setenv("TMPDIR", locked.c_str(), 1);
             // The folder exists and so counts as usable. The failure to make a file in it is
             // raised, and the WINDIR fallback is not tried.
             return MakeTempFileName();
         },
         "Exception " + denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A replacement's name is made afresh each time: only its beginning is known.
        const std::string reported = InChild(c.body, "", true).value_or("");
        // The random digits lie between the known beginning and the reason, so the two ends are
        // checked separately.
        if (c.reported.ends_with(".quorvane-")) {
            EXPECT_TRUE(reported.starts_with(c.reported) && reported.ends_with(denied)) << reported;
        } else {
            EXPECT_EQ(reported, c.reported);
        }
        // After each fault the parent looks for itself: no new file or half-made copy, and the old
        // contents in place.
        EXPECT_EQ(Listing(locked),
                  (std::vector<std::string>{"file.bin", "source.bin", "target.bin"}));
        EXPECT_EQ(ReadRaw(Join(locked, "file.bin")), "inside a locked folder");
        EXPECT_EQ(ReadRaw(Join(locked, "source.bin")), "the new archive");
        EXPECT_EQ(ReadRaw(Join(locked, "target.bin")), "the user's archive");
        EXPECT_EQ(ReadRaw(Path("readonly.bin")), "read only");
    }
    // Without the superuser the child would still own the files and could change their modes, so
    // this case would not fail.
    if (root) {
        // The superuser's file cannot have its mode set by anyone else.
        EXPECT_EQ(InChild(
                      [&] {
                          CopyFileMode(Path("source.bin"), Path("readonly.bin"));
                          return std::string();
                      },
                      "", true),
                  "EInOutError File access denied: \"" + Path("readonly.bin") + "\"");
        struct stat st;
        ASSERT_EQ(::stat(Path("readonly.bin").c_str(), &st), 0);
        // The copy keeps 0444 and has not taken the 0644 of the model.
        EXPECT_EQ(st.st_mode & 07777, 0444u);
    }
}

// Runs `body` in a child process (InChild) that has a mount namespace of its own, in which
// `prepare` has mounted what it needs; "no namespace" where the system does not let it (only the
// superuser may, as CI runs).
std::optional<std::string> InOwnMounts(const std::function<bool()>& prepare,
                                       const std::function<std::string()>& body) {
    return InChild([&] {
        // The order matters. A mount in a new namespace can still spread to the machine where
        // mounts are shared, so the whole tree is made private before `prepare` mounts anything.
        // The mounts vanish when the child exits.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !prepare())
            return std::string("no namespace");
        return body();
    });
}

// Without the kernel's /proc, no other library can be handed the very file that a random-access
// open opened: a path could be swapped meanwhile for another file or for a FIFO, which would
// block that library's open. Both opens are refused then, at once, and nothing is changed.
TEST_F(FileUtilTest, WithoutProcTheOpensForOtherLibrariesAreRefused) {
    const std::string file = Path("archive.bin");
    WriteRaw(file, "contents");
    const std::string refused =
        "EFOpenError Cannot open file \"" + file + "\". " + NoDescriptorPathsReason;
    // The second row has a /proc/self/fd that is an ordinary empty folder, so a check that the
    // folder merely exists would be fooled. The paths must prove to be the kernel's own.
    struct {
        const char* what;
        std::function<bool()> prepare;
    } cases[] = {
        {"an empty file system over /proc",
         [] { return ::mount("none", "/proc", "tmpfs", 0, "size=64k") == 0; }},
        {"one that shows a /proc/self/fd of its own",
         [] {
             return ::mount("none", "/proc", "tmpfs", 0, "size=64k") == 0 &&
                    ::mkdir("/proc/self", 0755) == 0 && ::mkdir("/proc/self/fd", 0755) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reading = InOwnMounts(c.prepare, [&] {
                                        return OpenFileForReading(file)->OpenPath();
                                    }).value_or("");
        // InChild puts "ok " before a body's result, so the refusal to make a namespace arrives in
        // this form.
        if (reading == "ok no namespace")
            GTEST_SKIP() << "this process may not mount file systems in a namespace of its own";
        EXPECT_EQ(reading, refused);
        EXPECT_EQ(InOwnMounts(c.prepare, [&] { return OpenFileForUpdate(file)->OpenPath(); }),
                  refused);
        EXPECT_EQ(ReadRaw(file), "contents");
    }
    // With it, the path leads to the very file.
    EXPECT_EQ(ReadRaw(OpenFileForReading(file)->OpenPath()), "contents");
}

// A copy's write that fills the disk, and so any error of the copy, names the file the user
// knows: its target, not the descriptor's path other libraries open it by.
TEST_F(FileUtilTest, AFullDiskUnderACopyNamesItsTarget) {
    const std::string small = Folder("small");
    const std::string target = Join(small, "archive.bin");
    const auto reported =
        InOwnMounts([&] { return ::mount("none", small.c_str(), "tmpfs", 0, "size=64k") == 0; },
                    [&] {
                        WriteRaw(target, "old");
                        ReplacementFile copy(target);
                        // 1048576 bytes against a file system of 65536, sixteen times what it
                        // holds, so the write must fail.
                        const std::string bytes(1 << 20, 'x');
                        copy.File().WriteAt(0, bytes.data(), bytes.size());
                        // Reached only if the write went through. The report would then be "ok "
                        // and would not match the expected error.
                        return std::string();
                    });
    if (reported == "ok no namespace")
        GTEST_SKIP() << "this process may not mount file systems in a namespace of its own";
    EXPECT_EQ(reported, "EInOutError Disk full: \"" + target + "\"");
}

#endif  // !_WIN32

}  // namespace
}  // namespace quorvane
