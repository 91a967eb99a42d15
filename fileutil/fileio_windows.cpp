// Random-access files on Windows, over the system's ANSI calls (fileutil_windows.cpp tells how
// paths reach them).
#ifdef _WIN32

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "fileio.h"
#include "fileutil.h"
#include "fileutil_internal.h"
#include "tempfile.h"

namespace quorvane {

namespace {

// The most a single ReadFile or WriteFile is asked to move.
constexpr DWORD kMaxTransfer = 1u << 30;

OVERLAPPED Position(std::uint64_t offset) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

}  // namespace

void ReadExactlyAt(HANDLE file, std::uint64_t offset, void* buffer, std::size_t count,
                   const std::string& path) {
    auto* bytes = static_cast<char*>(buffer);
    while (count > 0) {
        DWORD ask = count > kMaxTransfer ? kMaxTransfer : static_cast<DWORD>(count);
        OVERLAPPED at = Position(offset);
        DWORD got = 0;
        // The end of the file, ERROR_HANDLE_EOF, reads as "Read beyond end of file" too.
        if (!::ReadFile(file, bytes, ask, &got, &at)) ThrowInOutError(::GetLastError(), path);
        if (got == 0) throw EInOutError(100, AbsolutePath(path));
        bytes += got;
        offset += got;
        count -= got;
    }
}

void WriteAllAt(HANDLE file, std::uint64_t offset, const void* data, std::size_t count,
                const std::string& path) {
    const auto* bytes = static_cast<const char*>(data);
    while (count > 0) {
        DWORD ask = count > kMaxTransfer ? kMaxTransfer : static_cast<DWORD>(count);
        OVERLAPPED at = Position(offset);
        DWORD written = 0;
        if (!::WriteFile(file, bytes, ask, &written, &at)) ThrowInOutError(::GetLastError(), path);
        if (written == 0) throw EInOutError(101, AbsolutePath(path));
        bytes += written;
        offset += written;
        count -= written;
    }
}

namespace {

class WindowsFile : public RandomAccessFile {
  public:
    WindowsFile(std::string path, Handle handle)
        : path_(std::move(path)), handle_(std::move(handle)) {}
    WindowsFile(const WindowsFile&) = delete;
    WindowsFile& operator=(const WindowsFile&) = delete;

    const std::string& Path() const override { return path_; }

    std::uint64_t Size() override {
        LARGE_INTEGER size;
        if (!::GetFileSizeEx(handle_.get(), &size)) ThrowInOutError(::GetLastError(), path_);
        return static_cast<std::uint64_t>(size.QuadPart);
    }

    void ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
        ReadExactlyAt(handle_.get(), offset, buffer, count, path_);
    }

    void WriteAt(std::uint64_t offset, const void* data, std::size_t count) override {
        WriteAllAt(handle_.get(), offset, data, count, path_);
    }

    void Flush() override {
        if (!::FlushFileBuffers(handle_.get())) ThrowInOutError(::GetLastError(), path_);
    }

    void Truncate(std::uint64_t size) override {
        FILE_END_OF_FILE_INFO end;
        end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
        if (!::SetFileInformationByHandle(handle_.get(), FileEndOfFileInfo, &end, sizeof end))
            ThrowInOutError(::GetLastError(), path_);
    }

    FileIdentity Identity() override {
        BY_HANDLE_FILE_INFORMATION info;
        if (!::GetFileInformationByHandle(handle_.get(), &info))
            ThrowInOutError(::GetLastError(), path_);
        FileIdentity id;
        id.device = info.dwVolumeSerialNumber;
        id.number = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        id.modified = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
            info.ftLastWriteTime.dwLowDateTime);
        id.links = info.nNumberOfLinks;
        return id;
    }

  private:
    std::string path_;
    Handle handle_;
};

// Opens an existing regular file; a folder, a pipe or a device is refused as the system
// refuses a folder, so that nothing waits on it.
std::unique_ptr<RandomAccessFile> OpenRandomAccess(const std::string& path, DWORD access,
                                                   DWORD share, DWORD& error) {
    std::string ansi;
    error = ERROR_SUCCESS;
    if (!ToAnsi(path, ansi)) {
        error = ::GetLastError();
        return nullptr;
    }
    Handle handle(::CreateFileA(ansi.c_str(), access, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
        error = ::GetLastError();
        return nullptr;
    }
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return std::make_unique<WindowsFile>(path, std::move(handle));
}

}  // namespace

std::unique_ptr<RandomAccessFile> OpenFileForReading(const std::string& path) {
    DWORD error = ERROR_SUCCESS;
    auto file = OpenRandomAccess(path, GENERIC_READ, FILE_SHARE_READ, error);
    if (!file) throw EFOpenError(QuotedReason("Cannot open file ", path, error));
    return ThroughFileOpenHook(std::move(file));
}

std::unique_ptr<RandomAccessFile> OpenFileForUpdate(const std::string& path) {
    DWORD error = ERROR_SUCCESS;
    // Others may read it meanwhile, but nobody may write it, or delete or rename it.
    auto file = OpenRandomAccess(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, error);
    if (file) return ThroughFileOpenHook(std::move(file));
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION)
        throw EFOpenError(QuotedReason("Cannot open file ", path, error));
    // Who holds it: a reader that lets others read but nobody write lets this open in; one that
    // writes does not.
    DWORD probeError = ERROR_SUCCESS;
    const bool readers =
        OpenRandomAccess(path, GENERIC_READ, FILE_SHARE_READ, probeError) != nullptr;
    throw EFileInUse(path, readers ? EFileInUse::By::Reader : EFileInUse::By::Writer);
}

struct ReplacementFile::Impl {
    std::string name;
    bool committed = false;
    TemporaryListing listing;  // from its making to its commit or removal
};

ReplacementFile::ReplacementFile(const std::string& target)
    : target_(target), impl_(std::make_unique<Impl>()) {
    static std::uint64_t counter =
        ::GetTickCount64() ^ (std::uint64_t{::GetCurrentProcessId()} << 32);
    std::string dir = DirectoryOf(target);
    if (!IsSeparator(dir.back())) dir += '\\';
    for (;;) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%016llx",
                      static_cast<unsigned long long>(counter = counter * 6364136223846793005ull +
                                                                1442695040888963407ull));
        impl_->name = dir + "." + FileNameOf(target) + ".quorvane-" + suffix;
        std::string ansi;
        if (!ToAnsi(impl_->name, ansi))
            throw EFCreateError(QuotedReason("Cannot create file ", impl_->name, ::GetLastError()));
        // Shared for writing too, so that StormLib can open it while this object holds it, and
        // for deletion, so that RemoveLiveTemporaryFiles can remove it meanwhile.
        Handle handle;
        impl_->listing.Make(impl_->name, [&] {
            handle = Handle(::CreateFileA(ansi.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            return handle.valid();
        });
        if (handle.valid()) {
            file_ = std::make_unique<WindowsFile>(impl_->name, std::move(handle));
            break;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            throw EFCreateError(QuotedReason("Cannot create file ", impl_->name, error));
    }
    openPath_ = impl_->name;
}

ReplacementFile::~ReplacementFile() {
    if (impl_->committed) return;
    file_.reset();
    std::string ansi;
    if (ToAnsi(impl_->name, ansi)) ::DeleteFileA(ansi.c_str());
}

void ReplacementFile::KeepMetadataOf(const std::string& target) {
    // ReplaceFile keeps the target's access control list; its attributes are copied here, all
    // but read-only, which would keep the copy from being written.
    CopyFileMode(target, impl_->name);
}

void ReplacementFile::Commit(std::unique_ptr<RandomAccessFile> held) {
    held.reset();
    file_->Flush();
    file_.reset();
    const std::string from = AnsiOrThrow(impl_->name);
    const std::string to = AnsiOrThrow(target_);
    if (!::ReplaceFileA(to.c_str(), from.c_str(), nullptr, REPLACEFILE_WRITE_THROUGH, nullptr,
                        nullptr) &&
        !::MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        ThrowInOutError(::GetLastError(), target_);
    impl_->committed = true;
    impl_->listing.Unlist();
}

void RemoveStaleReplacements(const std::string& target) {
    std::string dir = DirectoryOf(target);
    if (!IsSeparator(dir.back())) dir += '\\';
    std::string ansiDir, pattern;
    if (!ToAnsi(dir, ansiDir) || !ToAnsi(dir + "." + FileNameOf(target) + ".quorvane-*", pattern))
        return;
    WIN32_FIND_DATAA found;
    const HANDLE first = ::FindFirstFileA(pattern.c_str(), &found);
    if (first == INVALID_HANDLE_VALUE) return;
    const std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> search(first, &::FindClose);
    do {
        // A live copy's run holds the archive for update: no other update gets here meanwhile.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            IsReplacementName(FromSystemPath(found.cFileName), FileNameOf(target)))
            ::DeleteFileA((ansiDir + found.cFileName).c_str());
    } while (::FindNextFileA(search.get(), &found));
}

}  // namespace quorvane

#endif  // _WIN32
