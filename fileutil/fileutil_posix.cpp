// The file utilities on POSIX systems: the stand-ins for the Windows calls that the rest of the
// system is written against.
#ifndef _WIN32

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.h"
#include "fileutil_internal.h"

namespace quorvane {

namespace {

// The code of the Windows system error for an I/O device fault. EIO's own number, 5, is the code
// of "File access denied", which would misname a failing disk.
constexpr int kIoDeviceError = 1117;

}  // namespace

int InOutErrorCode(unsigned long systemCode) {
    int err = static_cast<int>(systemCode);
    switch (err) {
        case ENOENT:
            return 2;
        case ENOTDIR:
        case ENAMETOOLONG:
        case EINVAL:
            return 3;
        case EMFILE:
        case ENFILE:
            return 4;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return 5;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return 101;
        case EIO:
            return kIoDeviceError;
        default:
            return err;
    }
}

namespace {

bool AcceptDirectory(const std::string& dir, int& lastError) {
    if (dir.empty()) {
        lastError = ENOENT;
        return false;
    }
    if (DirectoryExists(dir)) return true;
    if (::mkdir(dir.c_str(), 0777) == 0) return true;
    lastError = errno;
    return DirectoryExists(dir);  // made by someone else meanwhile
}

}  // namespace

unsigned long LastErrorCode() { return static_cast<unsigned long>(errno); }

std::string SystemErrorText(unsigned long code) {
    if (code == 0) return TrimSystemText(std::strerror(0));
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    auto result = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    const char* text;
    if constexpr (std::is_same_v<decltype(result), char*>)
        text = result;
    else
        text = result == 0 ? buffer : "";
    std::string s(text);
    if (s.rfind("Unknown error", 0) == 0) return "";  // a code without a message
    return TrimSystemText(s.substr(0, 255));
}

std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::vector<char> cwd(PATH_MAX);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return path;
    std::string base(cwd.data());
    if (path.empty()) return base;
    if (base.back() != '/') base += '/';
    return base + path;
}

bool FileExists(const std::string& path) {
    // Only a regular file counts: opening a FIFO or a device to read it could wait forever.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ByteString ReadFileToString(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw EFOpenError(QuotedReason("Cannot open file ", path, errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) ThrowInOutError(errno, path);
    // A folder opens for reading here but holds no bytes; Windows refuses to open it at all.
    if (S_ISDIR(st.st_mode)) throw EFOpenError(QuotedReason("Cannot open file ", path, EISDIR));
    ByteString bytes(static_cast<std::size_t>(st.st_size), '\0');
    ReadExactlyAt(fd.get(), 0, bytes.data(), bytes.size(), path);
    return bytes;
}

void WriteStringToFile(const std::string& path, const ByteString& bytes) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) throw EFCreateError(QuotedReason("Cannot create file ", path, errno));
    WriteAllAt(fd.get(), 0, bytes.data(), bytes.size(), path);
    if (!fd.Close()) ThrowInOutError(errno, path);
}

std::string GetWindowsDir() {
    const char* windir = std::getenv("WINDIR");
    std::string dir = windir != nullptr ? windir : "/var/tmp";
    if (dir.empty()) throw Exception(SystemErrorText(ENOENT));
    return dir;
}

std::string GetTempDir() {
    int lastError = 0;
    const char* tmpdir = std::getenv("TMPDIR");
    std::string first = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    if (first.back() != '/') first += '/';
    if (AcceptDirectory(first, lastError)) return first;

    std::string windows = GetWindowsDir();
    if (windows.back() != '/') windows += '/';
    std::string second = windows + "TEMP";
    if (AcceptDirectory(second, lastError)) return second;
    // The root of the drive; POSIX paths have no drive, so it is the root of the file system.
    std::string third = DriveOf(second) + "/TEMP";
    if (AcceptDirectory(third, lastError)) return third;
    std::string fourth = DriveOf(third) + "/TMP";
    if (AcceptDirectory(fourth, lastError)) return fourth;
    throw Exception(SystemErrorText(static_cast<unsigned>(lastError)));
}

std::string MakeTempFileName() {
    std::string dir = GetTempDir();
    if (dir.back() != '/') dir += '/';
    // Like the system's own naming: the prefix, up to four hexadecimal digits and ".tmp", tried
    // from a random start until a name is free; the file is created in the same step.
    std::random_device seed;
    unsigned start = seed() & 0xFFFF;
    for (unsigned i = 0; i < 0x10000; ++i) {
        unsigned unique = (start + i) & 0xFFFF;
        if (unique == 0) continue;
        char name[16];
        std::snprintf(name, sizeof name, "V%X.tmp", unique);
        std::string path = dir + name;
        if (Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)).valid())
            return path;
        if (errno != EEXIST) throw Exception(SystemErrorText(static_cast<unsigned>(errno)));
    }
    throw Exception(SystemErrorText(EEXIST));
}

std::string ToSystemPath(const std::string& path) { return path; }

std::string FromSystemPath(const std::string& systemPath) { return systemPath; }

void DeleteFileIfExists(const std::string& path) {
    if (!FileExists(path)) return;
    if (::unlink(path.c_str()) != 0) ThrowInOutError(errno, path);
}

std::string ResolveLinks(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return AbsolutePath(path);
    std::string result(resolved);
    std::free(resolved);
    return result;
}

void CopyFileMode(const std::string& model, const std::string& path) {
    struct stat st;
    if (::stat(model.c_str(), &st) != 0) ThrowInOutError(errno, model);
    if (::chmod(path.c_str(), st.st_mode & 07777) != 0) ThrowInOutError(errno, path);
}

}  // namespace quorvane

#endif  // !_WIN32
