// The file utilities on Windows, over the system's ANSI calls.
//
// Paths arrive as UTF-8 and go to the system in the ANSI code page. A path with a character that
// the code page lacks is refused: the system's near match ("a" for "ā", "?" for "游") would name
// another file, or none. Everything the system hands back is converted to UTF-8 at once, and
// paths are taken apart only in UTF-8, where a backslash is never part of another character (in
// a double-byte code page it can be the second byte of one).
#ifdef _WIN32

#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fileutil.h"
#include "fileutil_internal.h"

namespace quorvane {

namespace {

// Path buffers handed to the system hold this many characters; a longer answer is asked again
// with a buffer of the size the system reports.
constexpr DWORD kPathBuffer = MAX_PATH;

// --- Text forms ------------------------------------------------------------------------------

// Decodes `text` from code page `codePage`. With MB_ERR_INVALID_CHARS an invalid sequence fails
// (GetLastError is ERROR_NO_UNICODE_TRANSLATION); without, it becomes U+FFFD.
bool Decode(UINT codePage, DWORD flags, const std::string& text, std::wstring& wide) {
    wide.clear();
    if (text.empty()) return true;
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    int size = static_cast<int>(text.size());
    int n = ::MultiByteToWideChar(codePage, flags, text.data(), size, nullptr, 0);
    if (n <= 0) return false;
    wide.resize(static_cast<std::size_t>(n));
    return ::MultiByteToWideChar(codePage, flags, text.data(), size, wide.data(), n) == n;
}

std::string WideToUtf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    int size = static_cast<int>(wide.size());
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string text(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), n, nullptr, nullptr);
    return text;
}

// Encodes `wide` in the ANSI code page, or fails with ERROR_NO_UNICODE_TRANSLATION when a
// character has no exact form there.
bool EncodeAnsi(const std::wstring& wide, std::string& ansi) {
    ansi.clear();
    if (wide.empty()) return true;
    int size = static_cast<int>(wide.size());
    BOOL usedDefault = FALSE;
    // Some code pages (UTF-8 among them) take neither the flag nor the question.
    DWORD flags = WC_NO_BEST_FIT_CHARS;
    BOOL* askDefault = &usedDefault;
    int n =
        ::WideCharToMultiByte(CP_ACP, flags, wide.data(), size, nullptr, 0, nullptr, askDefault);
    if (n <= 0 &&
        (::GetLastError() == ERROR_INVALID_FLAGS || ::GetLastError() == ERROR_INVALID_PARAMETER)) {
        flags = 0;
        askDefault = nullptr;
        n = ::WideCharToMultiByte(CP_ACP, flags, wide.data(), size, nullptr, 0, nullptr, nullptr);
    }
    if (n <= 0) return false;
    ansi.resize(static_cast<std::size_t>(n));
    if (::WideCharToMultiByte(CP_ACP, flags, wide.data(), size, ansi.data(), n, nullptr,
                              askDefault) != n)
        return false;
    // The encoded name must decode to the very same characters; anything else names another file.
    std::wstring back;
    if (usedDefault || !Decode(CP_ACP, MB_ERR_INVALID_CHARS, ansi, back) || back != wide) {
        ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    return true;
}

std::string AnsiToUtf8(const std::string& ansi) {
    std::wstring wide;
    Decode(CP_ACP, 0, ansi, wide);
    return WideToUtf8(wide);
}

// --- Whole files -----------------------------------------------------------------------------

// Opens with CreateFileA; raises EFOpenError (or, with `create`, EFCreateError) naming the path.
Handle OpenFile(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                bool create) {
    std::string ansi;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (ToAnsi(path, ansi))
        handle = ::CreateFileA(ansi.c_str(), access, share, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        if (create) throw EFCreateError(QuotedReason("Cannot create file ", path, error));
        throw EFOpenError(QuotedReason("Cannot open file ", path, error));
    }
    return Handle(handle);
}

// --- Folders ---------------------------------------------------------------------------------

// The answer of a call that fills a path buffer of `size` characters and returns the length it
// wrote, or the size it needs when the buffer is too small; 0 on failure.
template <typename Char, typename Call>
bool AskForPath(Call call, std::basic_string<Char>& path) {
    std::vector<Char> buffer(kPathBuffer);
    for (;;) {
        DWORD n = call(static_cast<DWORD>(buffer.size()), buffer.data());
        if (n == 0) return false;
        if (n < buffer.size()) {
            path.assign(buffer.data(), n);
            return true;
        }
        buffer.resize(static_cast<std::size_t>(n) + 1);
    }
}

// The ANSI answer of a path call as UTF-8, checked against the wide answer of its twin: the
// system fills the ANSI buffer with near matches for characters the code page lacks ("a" for
// "ā"), and such a path names another folder. False with GetLastError set when there is no
// answer or it is not exact.
template <typename AnsiCall, typename WideCall>
bool AskForExactPath(AnsiCall ansiCall, WideCall wideCall, std::string& utf8) {
    std::string ansi;
    std::wstring wide;
    if (!AskForPath<char>(ansiCall, ansi) || !AskForPath<wchar_t>(wideCall, wide)) return false;
    std::wstring decoded;
    if (!Decode(CP_ACP, MB_ERR_INVALID_CHARS, ansi, decoded) || decoded != wide) {
        ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    utf8 = WideToUtf8(decoded);
    return true;
}

// A candidate folder is accepted when it exists or can be created; `lastError` keeps the reason
// of the last creation that failed.
bool AcceptDirectory(const std::string& dir, DWORD& lastError) {
    std::string ansi;
    if (!ToAnsi(dir, ansi)) {
        lastError = ::GetLastError();
        return false;
    }
    DWORD attributes = ::GetFileAttributesA(ansi.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return true;
    if (::CreateDirectoryA(ansi.c_str(), nullptr)) return true;
    lastError = ::GetLastError();
    attributes = ::GetFileAttributesA(ansi.c_str());  // made by someone else meanwhile
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::wstring Utf8ToWide(const std::string& text) {
    std::wstring wide;
    Decode(CP_UTF8, 0, text, wide);
    return wide;
}

bool ToAnsi(const std::string& path, std::string& ansi) {
    std::wstring wide;
    if (!Decode(CP_UTF8, MB_ERR_INVALID_CHARS, path, wide)) {
        ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    return EncodeAnsi(wide, ansi);
}

std::string AnsiOrThrow(const std::string& path) {
    std::string ansi;
    if (!ToAnsi(path, ansi)) throw Exception(SystemErrorText(::GetLastError()));
    return ansi;
}

int InOutErrorCode(unsigned long systemCode) {
    switch (systemCode) {
        case ERROR_HANDLE_EOF:
            return 100;
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL:
            return 101;
        default:
            return static_cast<int>(systemCode);
    }
}

unsigned long LastErrorCode() { return ::GetLastError(); }

std::string SystemErrorText(unsigned long code) {
    // The wide form, so that a message in a language beyond the ANSI code page arrives whole.
    wchar_t* buffer = nullptr;
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (n != 0 && buffer != nullptr) text.assign(buffer, n);
    if (buffer != nullptr) ::LocalFree(buffer);
    if (text.size() > 255) {
        std::size_t keep = 255;
        if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;  // half a character
        text.resize(keep);
    }
    return TrimSystemText(WideToUtf8(text));
}

std::string ToSystemPath(const std::string& path) { return AnsiOrThrow(path); }

std::string FromSystemPath(const std::string& systemPath) { return AnsiToUtf8(systemPath); }

std::string AbsolutePath(const std::string& path) {
    // Pure text work on the current folder: the wide call, so that even a path the ANSI code page
    // cannot hold shows as it was typed in the message that refuses it.
    std::wstring wide = Utf8ToWide(path.empty() ? std::string(".") : path);
    DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    return WideToUtf8(full);
}

bool FileExists(const std::string& path) {
    DWORD attributes = ::GetFileAttributesA(AnsiOrThrow(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

bool DirectoryExists(const std::string& path) {
    DWORD attributes = ::GetFileAttributesA(AnsiOrThrow(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

ByteString ReadFileToString(const std::string& path) {
    Handle file = OpenFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, false);
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(file.get(), &size)) ThrowInOutError(::GetLastError(), path);
    if (static_cast<std::uint64_t>(size.QuadPart) > std::numeric_limits<std::size_t>::max() / 2)
        ThrowInOutError(ERROR_NOT_ENOUGH_MEMORY, path);
    ByteString bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    ReadExactlyAt(file.get(), 0, bytes.data(), bytes.size(), path);
    return bytes;
}

void WriteStringToFile(const std::string& path, const ByteString& bytes) {
    Handle file = OpenFile(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, true);
    WriteAllAt(file.get(), 0, bytes.data(), bytes.size(), path);
    if (!file.Close()) ThrowInOutError(::GetLastError(), path);
}

std::string GetWindowsDir() {
    std::string dir;
    if (!AskForExactPath(
            [](DWORD size, char* buffer) { return ::GetWindowsDirectoryA(buffer, size); },
            [](DWORD size, wchar_t* buffer) { return ::GetWindowsDirectoryW(buffer, size); },
            dir) ||
        dir.empty())
        throw Exception(SystemErrorText(::GetLastError()));
    return dir;
}

std::string GetTempDir() {
    DWORD lastError = ERROR_PATH_NOT_FOUND;
    std::string first;
    if (!AskForExactPath([](DWORD size, char* buffer) { return ::GetTempPathA(size, buffer); },
                         [](DWORD size, wchar_t* buffer) { return ::GetTempPathW(size, buffer); },
                         first))
        lastError = ::GetLastError();
    if (!first.empty() && AcceptDirectory(first, lastError)) return first;

    std::string second = GetWindowsDir();
    if (!IsSeparator(second.back())) second += '\\';
    second += "TEMP";
    if (AcceptDirectory(second, lastError)) return second;

    std::string third = DriveOf(second) + "\\TEMP";
    if (AcceptDirectory(third, lastError)) return third;
    std::string fourth = DriveOf(third) + "\\TMP";
    if (AcceptDirectory(fourth, lastError)) return fourth;
    throw Exception(SystemErrorText(lastError));
}

std::string MakeTempFileName() {
    std::string dir = AnsiOrThrow(GetTempDir());
    char buffer[kPathBuffer + 1] = {};
    // Unique number 0: the system picks the number and creates the file, empty.
    if (::GetTempFileNameA(dir.c_str(), "V", 0, buffer) == 0)
        throw Exception(SystemErrorText(::GetLastError()));
    return AnsiToUtf8(buffer);
}

void DeleteFileIfExists(const std::string& path) {
    if (!FileExists(path)) return;
    if (!::DeleteFileA(AnsiOrThrow(path).c_str())) ThrowInOutError(::GetLastError(), path);
}

std::string ResolveLinks(const std::string& path) {
    std::string ansi = AnsiOrThrow(path);
    Handle file(::CreateFileA(ansi.c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return AbsolutePath(path);
    DWORD n = ::GetFinalPathNameByHandleW(file.get(), nullptr, 0, VOLUME_NAME_DOS);
    if (n == 0) return AbsolutePath(path);
    std::wstring full(n, L'\0');
    n = ::GetFinalPathNameByHandleW(file.get(), full.data(), n, VOLUME_NAME_DOS);
    if (n == 0 || n >= full.size()) return AbsolutePath(path);
    full.resize(n);
    // The answer has the form \\?\C:\... or \\?\UNC\server\share\...
    if (full.rfind(L"\\\\?\\UNC\\", 0) == 0)
        full = L"\\\\" + full.substr(8);
    else if (full.rfind(L"\\\\?\\", 0) == 0)
        full = full.substr(4);
    return WideToUtf8(full);
}

void CopyFileMode(const std::string& model, const std::string& path) {
    const DWORD copied = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    std::string modelAnsi = AnsiOrThrow(model);
    std::string pathAnsi = AnsiOrThrow(path);
    DWORD from = ::GetFileAttributesA(modelAnsi.c_str());
    if (from == INVALID_FILE_ATTRIBUTES) ThrowInOutError(::GetLastError(), model);
    DWORD to = ::GetFileAttributesA(pathAnsi.c_str());
    if (to == INVALID_FILE_ATTRIBUTES) ThrowInOutError(::GetLastError(), path);
    DWORD result = (to & ~copied & ~FILE_ATTRIBUTE_NORMAL) | (from & copied);
    if (result == 0) result = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileAttributesA(pathAnsi.c_str(), result)) ThrowInOutError(::GetLastError(), path);
}

}  // namespace quorvane

#endif  // _WIN32
