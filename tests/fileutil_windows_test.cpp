// The file utilities' Windows code itself: the temporary folder's candidates, the system's
// temporary names, the system's error texts, sharing and attributes, the rules of the ANSI
// code page for names beyond ASCII, and a copy that takes its target's place with what the
// target had (an archive renamed through one included). The helpers here use the wide calls, so
// that they see the files as they really are named.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archives.h"
#include "fileio.h"
#include "fileutil.h"
#include "raised.h"

namespace quorvane {
namespace {

// --- Helpers over the wide calls --------------------------------------------------------

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                  0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                          nullptr, nullptr);
    return text;
}

// The system's message for a code with the trailing control characters, spaces and full stops
// taken off, fetched and trimmed here independently of the code under test.
std::string RawMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n != 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
    if (buffer != nullptr) ::LocalFree(buffer);
    return Utf8(text);
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

void WriteWide(const std::string& path, const std::string& bytes) {
    HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << " " << ::GetLastError();
    DWORD written = 0;
    BOOL ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(h);
    ASSERT_TRUE(ok && written == bytes.size()) << path;
}

std::optional<std::string> ReadWide(const std::string& path) {
    HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    ::CloseHandle(h);
    return bytes;
}

bool IsFolder(const std::string& path) {
    DWORD a = ::GetFileAttributesW(Wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(Wide(path).c_str()); }

// The names in a folder as the system holds them, sorted.
std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((Wide(dir) + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(Utf8(name));
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

// Sets an environment variable (in the process block the system reads) for the scope's life.
class ScopedEnv {
  public:
    ScopedEnv(const wchar_t* name, const std::optional<std::string>& value) : name_(name) {
        wchar_t buffer[32768];
        DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
        if (n > 0 && n < 32768) old_ = std::wstring(buffer, n);
        ::SetEnvironmentVariableW(name, value ? Wide(*value).c_str() : nullptr);
    }
    ~ScopedEnv() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// The system's temporary path is TMP, else TEMP: both point at `dir` for the scope's life.
class ScopedTempPath {
  public:
    explicit ScopedTempPath(const std::string& dir) : tmp_(L"TMP", dir), temp_(L"TEMP", dir) {}

  private:
    ScopedEnv tmp_;
    ScopedEnv temp_;
};

// Holds a file open with the given access and sharing for the scope's life.
class HeldOpen {
  public:
    HeldOpen(const std::string& path, DWORD access, DWORD share)
        : handle_(::CreateFileW(Wide(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldOpen() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

// True under Wine, which differs from Windows in a few places that the tests name.
bool UnderWine() {
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

using test::Raised;

class WindowsFileUtilTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
        ASSERT_GT(n, 0u);
        std::random_device seed;
        dir_ = Utf8(std::wstring(temp, n)) + "quorvane-windows-" + std::to_string(seed()) +
               std::to_string(seed());
        ASSERT_TRUE(::CreateDirectoryW(Wide(dir_).c_str(), nullptr)) << dir_;
    }
    void TearDown() override { Remove(dir_); }
    static void Remove(const std::string& path) {
        std::wstring wide = Wide(path);
        DWORD a = ::GetFileAttributesW(wide.c_str());
        if (a == INVALID_FILE_ATTRIBUTES) return;
        ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (a & FILE_ATTRIBUTE_DIRECTORY) {
            for (const auto& name : Listing(path)) Remove(path + "\\" + name);
            ::RemoveDirectoryW(wide.c_str());
        } else {
            ::DeleteFileW(wide.c_str());
        }
    }
    std::string Path(const std::string& name) const { return dir_ + "\\" + name; }

    std::string dir_;
};

// The code page these tests run under, when the run names one (the Wine runs do).
TEST(CodePage, IsTheOneTheRunAskedFor) {
    const char* expected = std::getenv("QUORVANE_EXPECT_ACP");
    if (expected == nullptr) GTEST_SKIP() << "this run names no code page";
    EXPECT_EQ(::GetACP(), static_cast<UINT>(std::atoi(expected)));
}

// --- The system's texts -------------------------------------------------------------------

TEST(WindowsSystemErrorText, IsTheSystemsMessageTrimmed) {
    struct {
        DWORD code;
    } cases[] = {{ERROR_FILE_NOT_FOUND},         {ERROR_PATH_NOT_FOUND}, {ERROR_ACCESS_DENIED},
                 {ERROR_SHARING_VIOLATION},      {ERROR_FILE_EXISTS},    {ERROR_DISK_FULL},
                 {ERROR_NO_UNICODE_TRANSLATION}, {ERROR_BAD_EXE_FORMAT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string raw = RawMessage(c.code);
        ASSERT_FALSE(raw.empty());
        EXPECT_NE(raw, Trimmed(raw));  // the system's text ends in a full stop and a line break
        EXPECT_EQ(SystemErrorText(c.code), Trimmed(raw));
    }
    // Insert markers stay as they stand.
    EXPECT_NE(SystemErrorText(ERROR_BAD_EXE_FORMAT).find("%1"), std::string::npos);
    // A code without a message gives an empty text.
    ASSERT_EQ(RawMessage(0x2000FFFF), "");
    EXPECT_EQ(SystemErrorText(0x2000FFFF), "");
}

TEST_F(WindowsFileUtilTest, OpenCreateAndDeleteFailuresCarryTheSystemsTexts) {
    WriteWide(Path("held.bin"), "held");
    WriteWide(Path("readonly.bin"), "read only");
    ASSERT_TRUE(::SetFileAttributesW(Wide(Path("readonly.bin")).c_str(), FILE_ATTRIBUTE_READONLY));
    auto opening = [](const std::string& path, DWORD error) {
        return "EFOpenError Cannot open file \"" + path + "\". " + Trimmed(RawMessage(error));
    };
    auto creating = [](const std::string& path, DWORD error) {
        return "EFCreateError Cannot create file \"" + path + "\". " + Trimmed(RawMessage(error));
    };
    struct {
        const char* what;
        DWORD heldAccess;  // how another opener holds held.bin meanwhile (0: not at all)
        DWORD heldShare;
        std::function<void()> action;
        std::string raised;
        bool underWine = true;  // false: Wine behaves otherwise, the case holds on Windows
    } cases[] = {
        {"reading a missing file", 0, 0, [&] { ReadFileToString(Path("missing.bin")); },
         opening(Path("missing.bin"), ERROR_FILE_NOT_FOUND)},
        {"writing in a missing folder", 0, 0,
         [&] { WriteStringToFile(Path("no-folder\\x.bin"), "x"); },
         creating(Path("no-folder\\x.bin"), ERROR_PATH_NOT_FOUND)},
        // Reading denies other writers, so it cannot share a file with one.
        {"reading while another writes", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
         [&] { ReadFileToString(Path("held.bin")); },
         opening(Path("held.bin"), ERROR_SHARING_VIOLATION)},
        {"reading while another reads", GENERIC_READ, FILE_SHARE_READ,
         [&] { EXPECT_EQ(ReadFileToString(Path("held.bin")), "held"); }, "nothing"},
        // Writing shares the file with no other opener.
        {"writing while another reads", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
         [&] { WriteStringToFile(Path("held.bin"), "x"); },
         creating(Path("held.bin"), ERROR_SHARING_VIOLATION)},
        {"deleting a read-only file", 0, 0, [&] { DeleteFileIfExists(Path("readonly.bin")); },
         "EInOutError File access denied: \"" + Path("readonly.bin") + "\""},
        {"deleting a file another holds open", GENERIC_READ, FILE_SHARE_READ,
         [&] { DeleteFileIfExists(Path("held.bin")); },
         "EInOutError I/O error 32: \"" + Path("held.bin") + "\""},
        // An update lets others read but not write, and waits for no one.
        {"updating while another writes", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
         [&] { OpenFileForUpdate(Path("held.bin")); },
         "EFileInUse Cannot open file \"" + Path("held.bin") +
             "\". Another process is changing it"},
        // The game holds its archive open for reading and lets nobody write meanwhile.
        {"updating while a program reads and denies writers", GENERIC_READ, FILE_SHARE_READ,
         [&] { OpenFileForUpdate(Path("held.bin")); },
         "EFileInUse Cannot open file \"" + Path("held.bin") +
             "\". It is in use by another program"},
        {"updating while another reads and lets others write", GENERIC_READ,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
         [&] { OpenFileForUpdate(Path("held.bin")); }, "nothing"},
        // Wine running as root opens a read-only file for writing as POSIX lets root.
        {"updating a read-only file", 0, 0, [&] { OpenFileForUpdate(Path("readonly.bin")); },
         opening(Path("readonly.bin"), ERROR_ACCESS_DENIED), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (UnderWine() && !c.underWine) continue;
        std::optional<HeldOpen> held;
        if (c.heldAccess != 0) {
            held.emplace(Path("held.bin"), c.heldAccess, c.heldShare);
            ASSERT_TRUE(held->ok());
        }
        EXPECT_EQ(Raised(c.action), c.raised);
        held.reset();
        EXPECT_EQ(ReadWide(Path("held.bin")), "held");
        EXPECT_EQ(ReadWide(Path("readonly.bin")), "read only");
        EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"held.bin", "readonly.bin"}));
    }
}

// --- The temporary folder -----------------------------------------------------------------

TEST(WindowsDir, IsTheSystemsWindowsDirectory) {
    wchar_t buffer[MAX_PATH + 1];
    UINT n = ::GetWindowsDirectoryW(buffer, MAX_PATH + 1);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(GetWindowsDir(), Utf8(std::wstring(buffer, n)));
    EXPECT_TRUE(IsFolder(GetWindowsDir()));
}

TEST_F(WindowsFileUtilTest, TempDirFallsBackToTheWindowsDirectorysTemp) {
    WriteWide(Path("file"), "a regular file stands where a folder would have to be");
    const std::string windowsTemp = GetWindowsDir() + "\\TEMP";
    struct {
        const char* what;
        std::string setting;
    } cases[] = {
        {"below a regular file", Path("file\\tmp")},
        {"a regular file", Path("file")},
        {"a name the system refuses", Path("bad<name>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempPath temp(c.setting);
        // The system really offers the unusable path first.
        char buffer[MAX_PATH + 1];
        DWORD n = ::GetTempPathA(MAX_PATH + 1, buffer);
        ASSERT_EQ(std::string(buffer, n), c.setting + "\\");
        EXPECT_EQ(GetTempDir(), windowsTemp);
        std::string made = MakeTempFileName();
        EXPECT_EQ(DirectoryOf(made), windowsTemp);
        EXPECT_EQ(FileNameOf(made).substr(0, 1), "V");
        EXPECT_EQ(ReadWide(made), "");
        DeleteFileIfExists(made);
        EXPECT_FALSE(ReadWide(made).has_value());
        EXPECT_EQ(Listing(dir_), std::vector<std::string>{"file"});
    }
}

TEST_F(WindowsFileUtilTest, TempFileNamesHaveThePrefixAndTheSystemsExtension) {
    ScopedTempPath temp(dir_);
    ASSERT_EQ(GetTempDir(), dir_ + "\\");
    std::string first = MakeTempFileName();
    std::string second = MakeTempFileName();
    EXPECT_NE(first, second);
    for (const auto& path : {first, second}) {
        SCOPED_TRACE(path);
        std::string name = FileNameOf(path);
        EXPECT_EQ(DirectoryOf(path), dir_);
        ASSERT_GE(name.size(), 6u);
        EXPECT_EQ(name[0], 'V');
        EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, name.c_str() + name.size() - 4,
                                 4, ".tmp", 4),
                  CSTR_EQUAL);
        EXPECT_EQ(ReadWide(path), "");  // created, empty
    }
    std::vector<std::string> names = {FileNameOf(first), FileNameOf(second)};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Listing(dir_), names);
}

TEST_F(WindowsFileUtilTest, ATooLongTemporaryPathIsNotCutShort) {
    // Longer than the 260-character buffer: the answer is asked again in full or, where the
    // system refuses such a path, the next candidate is taken; never a path cut short.
    std::string tooLong = dir_ + "\\" + std::string(300, 'x');
    ScopedTempPath temp(tooLong);
    std::string dir = GetTempDir();
    EXPECT_TRUE(dir == tooLong + "\\" || dir == GetWindowsDir() + "\\TEMP") << dir;
    EXPECT_TRUE(IsFolder(dir));
    EXPECT_EQ(Listing(dir_).size(), dir == tooLong + "\\" ? 1u : 0u);
}

TEST_F(WindowsFileUtilTest, CopyFileModeCopiesAttributesButNotReadOnly) {
    WriteWide(Path("model"), "m");
    WriteWide(Path("copy"), "c");
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;
    struct {
        const char* what;
        DWORD model;
        DWORD before;
        DWORD after;
    } cases[] = {
        {"hidden", FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_HIDDEN},
        {"hidden and system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_NORMAL,
         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {"plain clears hidden", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_HIDDEN, 0},
        {"read-only is not copied", FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_NORMAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(::SetFileAttributesW(Wide(Path("model")).c_str(), c.model));
        ASSERT_TRUE(::SetFileAttributesW(Wide(Path("copy")).c_str(), c.before));
        CopyFileMode(Path("model"), Path("copy"));
        EXPECT_EQ(Attributes(Path("copy")) & kept, c.after);
        ::SetFileAttributesW(Wide(Path("model")).c_str(), FILE_ATTRIBUTE_NORMAL);
        ::SetFileAttributesW(Wide(Path("copy")).c_str(), FILE_ATTRIBUTE_NORMAL);
        // The copy can still be replaced and removed.
        DeleteFileIfExists(Path("copy"));
        WriteWide(Path("copy"), "c");
    }
    EXPECT_EQ(Raised([&] { CopyFileMode(Path("missing"), Path("copy")); }),
              "EInOutError File not found: \"" + Path("missing") + "\"");
}

// --- Names beyond ASCII and the ANSI code page ---------------------------------------------

// Names that the code page in force holds exactly, and names it lacks, each with the "decoy"
// that the system's nearest match would name instead (empty when the near match is no valid
// name at all).
struct CodePageNames {
    std::vector<std::string> held;
    struct Lacked {
        std::string name;
        std::string decoy;
    };
    std::vector<Lacked> lacked;
};

std::optional<CodePageNames> NamesFor(UINT codePage) {
    switch (codePage) {
        case 936:
            return CodePageNames{{"游戏.bin", "当地局域网内的游戏 (%s).MPQ", "é.bin"},
                                 {{"À.bin", "à.bin"},  // best fit: À becomes à
                                  {"Ā.bin", "ā.bin"},  // and Ā becomes ā
                                  {"ß.bin", ""},       // no near match: "?"
                                  {"\xff.bin", ""}}};  // not UTF-8 at all
        case 1252:
            return CodePageNames{{"é.bin", "Straße Ä.bin"},
                                 {{"ā.bin", "a.bin"},       // best fit: ā becomes a
                                  {"Ａ.bin", "A.bin"},      // the full-width A becomes A
                                  {"游戏.bin", ""},         // no near match: "??"
                                  {"\xff.bin", "ÿ.bin"}}};  // these bytes would read as ÿ
        default:
            return std::nullopt;
    }
}

TEST_F(WindowsFileUtilTest, NamesTheCodePageHoldsWorkAsTyped) {
    auto names = NamesFor(::GetACP());
    if (!names) GTEST_SKIP() << "no names known for code page " << ::GetACP();
    for (const auto& name : names->held) {
        SCOPED_TRACE(name);
        const std::string path = Path(name);
        const std::string copy = Path("copy " + name);
        WriteStringToFile(path, "bytes of " + name);
        // The file bears exactly that name, not the UTF-8 bytes read as ANSI characters.
        EXPECT_EQ(Listing(dir_), std::vector<std::string>{name});
        EXPECT_EQ(ReadWide(path), "bytes of " + name);
        EXPECT_TRUE(FileExists(path));
        EXPECT_EQ(ReadFileToString(path), "bytes of " + name);
        EXPECT_EQ(ReadBytesAt(*OpenFileForReading(path), 0, 5), "bytes");
        {
            auto file = OpenFileForUpdate(path);
            file->WriteAt(0, "BYTES", 5);
            file->Flush();
        }
        EXPECT_EQ(ReadWide(path), "BYTES of " + name);
        {
            ReplacementFile copy(path);
            const std::string bytes = "copy of " + name;
            copy.File().WriteAt(0, bytes.data(), bytes.size());
            copy.KeepMetadataOf(path);
            copy.Commit();
        }
        EXPECT_EQ(ReadWide(path), "copy of " + name);
        EXPECT_EQ(Listing(dir_), std::vector<std::string>{name});
        EXPECT_EQ(FileNameOf(ResolveLinks(path)), name);
        EXPECT_EQ(FromSystemPath(ToSystemPath(path)), path);
        EXPECT_EQ(Raised([&] { ReadFileToString(Path("missing " + name)); }),
                  "EFOpenError Cannot open file \"" + Path("missing " + name) + "\". " +
                      Trimmed(RawMessage(ERROR_FILE_NOT_FOUND)));
        DeleteFileIfExists(path);
        EXPECT_TRUE(Listing(dir_).empty());
    }
}

TEST_F(WindowsFileUtilTest, ATemporaryFolderTheCodePageHoldsIsUsedAsItIs) {
    auto names = NamesFor(::GetACP());
    if (!names) GTEST_SKIP() << "no names known for code page " << ::GetACP();
    for (const auto& name : names->held) {
        SCOPED_TRACE(name);
        const std::string folder = Path(name);
        ScopedTempPath temp(folder);
        EXPECT_EQ(GetTempDir(), folder + "\\");
        EXPECT_TRUE(IsFolder(folder));  // created
        std::string made = MakeTempFileName();
        EXPECT_EQ(DirectoryOf(made), folder);
        EXPECT_EQ(ReadWide(made), "");
        Remove(folder);
    }
}

TEST_F(WindowsFileUtilTest, NamesTheCodePageLacksAreRefusedAndNoOtherFileIsTouched) {
    auto names = NamesFor(::GetACP());
    if (!names) GTEST_SKIP() << "no names known for code page " << ::GetACP();
    const std::string reason = Trimmed(RawMessage(ERROR_NO_UNICODE_TRANSLATION));
    WriteWide(Path("plain.bin"), "plain");
    for (const auto& lacked : names->lacked) {
        SCOPED_TRACE(lacked.name);
        if (!lacked.decoy.empty()) WriteWide(Path(lacked.decoy), "decoy");
        const std::vector<std::string> before = Listing(dir_);
        const std::string path = Path(lacked.name);
        // The message shows the name as typed (an invalid byte as the replacement character).
        const std::string shown = Utf8(Wide(path));
        const std::string opening = "EFOpenError Cannot open file \"" + shown + "\". " + reason;
        const std::string creating =
            "EFCreateError Cannot create file \"" + shown + "\". " + reason;
        const std::string refused = "Exception " + reason;
        const std::string plain = Path("plain.bin");
        struct {
            const char* what;
            std::function<void()> action;
            std::string raised;
        } cases[] = {
            {"ReadFileToString", [&] { ReadFileToString(path); }, opening},
            {"WriteStringToFile", [&] { WriteStringToFile(path, "x"); }, creating},
            {"OpenFileForReading", [&] { OpenFileForReading(path); }, opening},
            {"OpenFileForUpdate", [&] { OpenFileForUpdate(path); }, opening},
            {"FileExists", [&] { FileExists(path); }, refused},
            {"DirectoryExists", [&] { DirectoryExists(path); }, refused},
            {"DeleteFileIfExists", [&] { DeleteFileIfExists(path); }, refused},
            {"ReplacementFile for it", [&] { ReplacementFile copy(path); },
             "EFCreateError Cannot create file \"" + Utf8(Wide(DirectoryOf(path))) + "\\." +
                 Utf8(Wide(FileNameOf(path))) + ".quorvane-"},
            {"CopyFileMode", [&] { CopyFileMode(plain, path); }, refused},
            {"ResolveLinks", [&] { ResolveLinks(path); }, refused},
            {"ToSystemPath", [&] { ToSystemPath(path); }, refused},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // A replacement's name is made afresh each time: only its beginning is known.
            const std::string raised = Raised(c.action);
            if (c.raised.ends_with(".quorvane-"))
                EXPECT_TRUE(raised.starts_with(c.raised) && raised.ends_with(reason)) << raised;
            else
                EXPECT_EQ(raised, c.raised);
            EXPECT_EQ(Listing(dir_), before);
            EXPECT_EQ(ReadWide(plain), "plain");
            if (!lacked.decoy.empty()) {
                EXPECT_EQ(ReadWide(Path(lacked.decoy)), "decoy");
            }
        }
    }
}

TEST_F(WindowsFileUtilTest, ATemporaryFolderTheCodePageLacksIsPassedOver) {
    auto names = NamesFor(::GetACP());
    if (!names) GTEST_SKIP() << "no names known for code page " << ::GetACP();
    const std::string windowsTemp = GetWindowsDir() + "\\TEMP";
    for (const auto& lacked : names->lacked) {
        if (lacked.name[0] == '\xff') continue;  // an environment variable holds characters
        SCOPED_TRACE(lacked.name);
        // The system's ANSI answer would be the near match: a folder nobody asked for.
        ScopedTempPath temp(Path(lacked.name));
        EXPECT_EQ(GetTempDir(), windowsTemp);
        EXPECT_TRUE(Listing(dir_).empty());
    }
}

// A copy that a stopped run left beside its target is removed, in either form of its name; the
// one a live ReplacementFile holds, and files of another pattern or target, stay.
TEST_F(WindowsFileUtilTest, StaleReplacementsAreRemovedAndLiveOnesKept) {
    const std::string target = Path("War3Patch.MPQ");
    WriteWide(target, "the archive");
    const std::vector<std::string> stale = {Path(".War3Patch.MPQ.quorvane-0123456789abcdef"),
                                            Path(ReplacementName("War3Patch.MPQ", 5, false))};
    const std::vector<std::string> others = {
        ".War3Patch.MPQ.quorvane-0123456789abcde", ".War3Patch.MPQ.quorvane-0123456789abcdefa",
        ".Other.MPQ.quorvane-0123456789abcdef", ReplacementName("Other.MPQ", 5, false)};
    for (const std::string& path : stale) WriteWide(path, "half a copy");
    for (const std::string& other : others) WriteWide(Path(other), "not a copy");
    ReplacementFile live(target);
    RemoveStaleReplacements(target);
    std::vector<std::string> expected = others;
    expected.push_back("War3Patch.MPQ");
    expected.push_back(FileNameOf(live.OpenPath()));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(dir_), expected);
}

// --- A copy in the place of its target ----------------------------------------------------

// The owner and the access control list of the file at `path` as GetSecurityInfo reports them,
// in the system's text form; empty when they cannot be read.
std::string Security(const std::string& path) {
    HANDLE h = ::CreateFileW(Wide(path).c_str(), READ_CONTROL,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD error =
        ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, nullptr, nullptr, &sd);
    ::CloseHandle(h);
    if (error != ERROR_SUCCESS) return {};
    wchar_t* text = nullptr;
    std::string result;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
            nullptr)) {
        result = Utf8(text);
        ::LocalFree(text);
    }
    ::LocalFree(sd);
    return result;
}

// Gives the file at `path` an access control list that lets only its owner and the system in:
// not what a new file in the folder gets (where everyone may read).
void KeepOthersOut(const std::string& path) {
    const std::string security = Security(path);
    ASSERT_EQ(security.rfind("O:", 0), 0u) << security;
    const std::string owner = security.substr(2, security.find("D:") - 2);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        Wide("D:P(A;;FA;;;" + owner + ")(A;;FA;;;SY)").c_str(), SDDL_REVISION_1, &sd, nullptr));
    const BOOL set = ::SetFileSecurityW(Wide(path).c_str(), DACL_SECURITY_INFORMATION, sd);
    ::LocalFree(sd);
    ASSERT_TRUE(set) << ::GetLastError();
}

const DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A copy takes its target's owner, access control list and attributes before it takes its
// place; one that cannot take it (another program holds the target open) reports it, and the
// target and its folder stay as they were.
TEST_F(WindowsFileUtilTest, ACopyKeepsItsTargetsSecurityAndAttributesOrLeavesItAsItWas) {
    const std::string target = Path("War3Patch.MPQ");
    WriteWide(target, "the archive");
    const std::string fresh = Security(target);
    KeepOthersOut(target);
    ASSERT_TRUE(::SetFileAttributesW(Wide(target).c_str(),
                                     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    const std::string security = Security(target);
    const DWORD attributes = Attributes(target) & kKeptAttributes;
    ASSERT_NE(security, fresh);  // what the test shows kept is not what a new file gets
    {
        // Held by an update, as the archive is, until the copy replaced it.
        auto held = OpenFileForUpdate(target);
        ReplacementFile copy(target);
        copy.File().WriteAt(0, "the copy", 8);
        copy.KeepMetadataOf(target);
        copy.Commit(std::move(held));
    }
    EXPECT_EQ(ReadWide(target), "the copy");
    EXPECT_EQ(Security(target), security);
    EXPECT_EQ(Attributes(target) & kKeptAttributes, attributes);
    EXPECT_EQ(Listing(dir_), std::vector<std::string>{"War3Patch.MPQ"});
    {
        // The system replaces no file that another program holds without letting it go.
        const HeldOpen game(target, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(game.ok());
        ReplacementFile copy(target);
        copy.File().WriteAt(0, "another copy", 12);
        copy.KeepMetadataOf(target);
        const std::string raised = Raised([&] { copy.Commit(); });
        EXPECT_TRUE(raised.starts_with("EInOutError ") && raised.ends_with("\"" + target + "\""))
            << raised;
    }
    EXPECT_EQ(ReadWide(target), "the copy");
    EXPECT_EQ(Listing(dir_), std::vector<std::string>{"War3Patch.MPQ"});
}

// A weak-signed archive renamed three times, the third time through a compacted copy, keeps its
// owner, its access control list and its attributes, and its signature verifies.
TEST_F(WindowsFileUtilTest, AnArchiveRenamedThroughACopyKeepsItsSecurityAndAttributes) {
    const std::string entry = "UI\\framedef\\globalstrings.fdf";
    const std::string archive = Path("War3Patch.MPQ");
    test::ArchiveSpec spec;
    spec.weakSignature = true;
    spec.entries = {{entry, test::SampleData(20000, 1)}, {"other", test::SampleData(5000, 2)}};
    ASSERT_TRUE(test::BuildArchive(archive, spec));
    KeepOthersOut(archive);
    ASSERT_TRUE(::SetFileAttributesW(Wide(archive).c_str(),
                                     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    const std::string security = Security(archive);
    const DWORD attributes = Attributes(archive) & kKeptAttributes;
    std::vector<UpdateWay> ways;
    for (int i = 1; i <= 3; ++i) {
        // About what a rename of a real archive adds, so that the third one compacts it.
        const std::string data = test::SampleData(20000, 10 + i);
        WriteWide(Path("source.bin"), data);
        ways.push_back(test::ReplaceEntry(archive, entry, Path("source.bin")));
        EXPECT_EQ(test::ReadEntries(archive, {entry})[entry].data, data);
    }
    EXPECT_EQ(ways, (std::vector<UpdateWay>{UpdateWay::InPlace, UpdateWay::InPlace,
                                            UpdateWay::CompactedCopy}));
    EXPECT_EQ(test::VerifyArchive(archive), 2u);  // ERROR_WEAK_SIGNATURE_OK
    EXPECT_EQ(Security(archive), security);
    EXPECT_EQ(Attributes(archive) & kKeptAttributes, attributes);
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"War3Patch.MPQ", "source.bin"}));
    std::cout << "[ kept ] " << security << ", attributes " << attributes << "\n";
}

}  // namespace
}  // namespace quorvane
