// Random-access files on Windows, over the system's ANSI calls (fileutil_windows.cpp tells how
// paths reach them).
#ifdef _WIN32

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <aclapi.h>

#include "fileio.h"
#include "fileutil.h"
#include "fileutil_internal.h"
#include "tempfile.h"

namespace quorvane {

namespace {

// The most a single ReadFile or WriteFile is asked to move.
constexpr DWORD kMaxTransfer = 1u << 30;

// Splits the offset into the two 32-bit halves that OVERLAPPED holds: 0x100000005 gives Offset 5
// and OffsetHigh 1. The files here are opened without FILE_FLAG_OVERLAPPED, so a call given this
// structure still waits for its result and merely starts at that offset.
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
        // The comparison is made in size_t before the cast, since a count of 4 GiB or more would
        // lose its upper bits in a DWORD. A count of 2.5 GiB goes as 1 GiB, 1 GiB and 0.5 GiB.
        DWORD ask = count > kMaxTransfer ? kMaxTransfer : static_cast<DWORD>(count);
        OVERLAPPED at = Position(offset);
        DWORD got = 0;
        // The end of the file, ERROR_HANDLE_EOF, reads as "Read beyond end of file" too.
        if (!::ReadFile(file, bytes, ask, &got, &at)) ThrowInOutError(::GetLastError(), path);
        // A successful call that moved nothing has to end the loop, as count would never reach 0.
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
        // Built anew for each pass, because a call may take fewer bytes than asked and the next
        // must start right after them.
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
        : path_(std::move(path)), openPath_(path_), handle_(std::move(handle)) {}
    // `path` is the one errors name, `openPath` the one other libraries open it by.
    WindowsFile(std::string path, std::string openPath, Handle handle)
        : path_(std::move(path)), openPath_(std::move(openPath)), handle_(std::move(handle)) {}
    WindowsFile(const WindowsFile&) = delete;
    WindowsFile& operator=(const WindowsFile&) = delete;

    const std::string& Path() const override { return path_; }
    std::string OpenPath() const override { return openPath_; }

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

    // Sets the end of the file directly, without moving a file pointer. A size beyond the present
    // end lengthens the file.
    void Truncate(std::uint64_t size) override {
        FILE_END_OF_FILE_INFO end;
        end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
        if (!::SetFileInformationByHandle(handle_.get(), FileEndOfFileInfo, &end, sizeof end))
            ThrowInOutError(::GetLastError(), path_);
    }

    // The volume's serial number and the file index together tell whether two open handles mean
    // the same file; size and time of last write show whether it has changed.
    FileIdentity Identity() override {
        BY_HANDLE_FILE_INFORMATION info;
        if (!::GetFileInformationByHandle(handle_.get(), &info))
            ThrowInOutError(::GetLastError(), path_);
        FileIdentity id;
        id.device = info.dwVolumeSerialNumber;
        // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32.
        // High 1 and low 5 give 4294967301.
        id.number = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        // Counted in FILETIME units of 100 nanoseconds, not in seconds.
        id.modified = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
            info.ftLastWriteTime.dwLowDateTime);
        id.links = info.nNumberOfLinks;
        return id;
    }

  private:
    std::string path_;
    std::string openPath_;
    Handle handle_;
};

// Opens an existing regular file; a folder, a pipe or a device is refused as the system
// refuses a folder, so that nothing waits on it.
std::unique_ptr<RandomAccessFile> OpenRandomAccess(const std::string& path, DWORD access,
                                                   DWORD share, DWORD& error) {
    std::string ansi;
    // On a null result, error holds the reason; callers read it instead of GetLastError, which
    // closing a handle or building a string may change.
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
    // Pipes and consoles can be opened by name like files, so the kind is checked on the open
    // handle; returning closes it again.
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return std::make_unique<WindowsFile>(path, std::move(handle));
}

}  // namespace

// Windows has no lock to wait for: the share modes refuse a conflicting open at once.
std::unique_ptr<RandomAccessFile> OpenFileForReading(const std::string& path,
                                                     std::chrono::milliseconds) {
    DWORD error = ERROR_SUCCESS;
    auto file = OpenRandomAccess(path, GENERIC_READ, FILE_SHARE_READ, error);
    if (!file) throw EFOpenError(QuotedReason("Cannot open file ", path, error));
    return ThroughFileOpenHook(std::move(file));
}

std::unique_ptr<RandomAccessFile> OpenFileForUpdate(const std::string& path,
                                                    std::chrono::milliseconds) {
    DWORD error = ERROR_SUCCESS;
    // Others may read it meanwhile, but nobody may write it. They may rename or delete it, as
    // on POSIX: a copy can then replace it while it is held, where the system can replace an
    // open file at all.
    auto file = OpenRandomAccess(path, GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, error);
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
    HANDLE handle = INVALID_HANDLE_VALUE;  // File()'s handle, which File() owns
    bool committed = false;
    TemporaryListing listing;  // from its making to its commit or removal
};

namespace {

// The folder of `path` with its separator, as names are put after it.
std::string FolderWithSeparator(const std::string& path) {
    std::string dir = DirectoryOf(path);
    if (!IsSeparator(dir.back())) dir += '\\';
    return dir;
}

// Whether a file named `name` in `dir` (which ends in its separator) can be made and opened
// by the ANSI calls: a name of at most 255 UTF-16 characters, a path shorter than MAX_PATH in
// the code page. (A name the code page lacks fits: its creation reports that.)
bool Fits(const std::string& dir, const std::string& name) {
    std::string ansi;
    return Utf8ToWide(name).size() <= 255 && (!ToAnsi(dir + name, ansi) || ansi.size() < MAX_PATH);
}

// Runs `call`, a system call that returns whether it succeeded, for the change `op`, unless the
// folder-change hook makes it fail; false with GetLastError set when it fails either way.
template <typename Call>
bool Change(const FolderOp& op, Call call) {
    if (const unsigned long error = BeforeFolderOp(op)) {
        ::SetLastError(static_cast<DWORD>(error));
        return false;
    }
    return call();
}

// Takes the name `path` away; a failure only leaves it for RemoveStaleReplacements.
void RemoveName(const std::string& path, const std::string& ansi) {
    Change({FolderOp::Delete, {}, {}, path}, [&] { return ::DeleteFileA(ansi.c_str()) != 0; });
}

// The file open at `handle` opened again for `access` alone, sharing everything (the
// ReplacementFile's own handle shares everything too, so that this open is let in).
Handle Reopen(HANDLE handle, DWORD access) {
    return Handle(
        ::ReOpenFile(handle, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
}

// FILE_RENAME_INFO's flags, for FileRenameInfoEx (Windows 10 1607 and later).
constexpr DWORD kRenameReplaceIfExists = 0x1, kRenamePosixSemantics = 0x2;
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames the file open at `handle` (with DELETE access) to the absolute path `to`, replacing
// the file of that name. With `posix`, the replaced file may be open (if its every opener lets
// others delete it) and stays readable by them; the system refuses it where it does not do that.
bool RenameOver(HANDLE handle, const std::wstring& to, bool posix) {
    const std::size_t bytes = to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + bytes +
                                      sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    if (posix) {
        const DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics;
        std::memcpy(buffer.data(), &flags, sizeof flags);  // where ReplaceIfExists lies
    } else {
        info->ReplaceIfExists = TRUE;
    }
    // A path, not a bare name: the system takes a bare name as relative to the current folder.
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, to.data(), bytes);
    return ::SetFileInformationByHandle(handle, posix ? kFileRenameInfoEx : FileRenameInfo, info,
                                        static_cast<DWORD>(buffer.size())) != 0;
}

// Memory that the security calls hand out, freed with LocalFree.
struct LocalFreer {
    void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// Gives the file open at `handle` the owner and access control list of `target`, as
// GetSecurityInfo reports them, where its file system keeps them. Raises EInOutError naming the
// target.
void KeepSecurityOf(const std::string& target, HANDLE handle) {
    DWORD flags = 0;
    if (::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_PERSISTENT_ACLS) == 0)
        return;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR wanted = nullptr;
    DWORD error = ::GetNamedSecurityInfoW(Utf8ToWide(AbsolutePath(target)).c_str(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &owner, nullptr, nullptr, nullptr, &wanted);
    if (error != ERROR_SUCCESS) ThrowInOutError(error, target);
    const LocalMemory wantedMemory(wanted);
    const Handle security = Reopen(handle, READ_CONTROL | WRITE_DAC);
    if (!security.valid()) ThrowInOutError(::GetLastError(), target);
    PSID mine = nullptr;
    PSECURITY_DESCRIPTOR current = nullptr;
    error = ::GetSecurityInfo(security.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &mine,
                              nullptr, nullptr, nullptr, &current);
    if (error != ERROR_SUCCESS) ThrowInOutError(error, target);
    const LocalMemory currentMemory(current);
    if (!::EqualSid(owner, mine)) {
        // Another owner needs a handle that may write it, and the right to name that owner.
        const Handle writer = Reopen(handle, WRITE_OWNER);
        if (!writer.valid() ||
            !::SetKernelObjectSecurity(writer.get(), OWNER_SECURITY_INFORMATION, wanted))
            ThrowInOutError(::GetLastError(), target);
    }
    // The list as it stands, its inherited entries and its protection included. (SetSecurityInfo
    // would merge the folder's inheritable entries into it again; Wine's into a protected one
    // too.)
    if (!::SetKernelObjectSecurity(security.get(), DACL_SECURITY_INFORMATION, wanted))
        ThrowInOutError(::GetLastError(), target);
}

}  // namespace

ReplacementFile::ReplacementFile(const std::string& target)
    : target_(target), impl_(std::make_unique<Impl>()) {
    static std::uint64_t counter =
        ::GetTickCount64() ^ (std::uint64_t{::GetCurrentProcessId()} << 32);
    const std::string dir = FolderWithSeparator(target);
    for (;;) {
        counter = counter * 6364136223846793005ull + 1442695040888963407ull;
        std::string name = ReplacementName(FileNameOf(target), counter, true);
        if (!Fits(dir, name)) name = ReplacementName(FileNameOf(target), counter, false);
        impl_->name = dir + name;
        std::string ansi;
        if (!ToAnsi(impl_->name, ansi))
            throw EFCreateError(QuotedReason("Cannot create file ", impl_->name, ::GetLastError()));
        // Shared for everything: StormLib opens it to write while this object holds it, the
        // handles opened again from this one rename it and give it the target's security, and
        // RemoveLiveTemporaryFiles can remove it meanwhile. That it is held still keeps
        // RemoveStaleReplacements away, which takes only files that it can open for itself alone.
        Handle handle;
        impl_->listing.Make(impl_->name, [&] {
            handle = Handle(::CreateFileA(ansi.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            return handle.valid();
        });
        if (handle.valid()) {
            if (const unsigned long error =
                    BeforeFolderOp({FolderOp::Create, impl_->name, {}, impl_->name})) {
                handle.Close();
                ::DeleteFileA(ansi.c_str());
                throw EFCreateError(QuotedReason("Cannot create file ", impl_->name, error));
            }
            impl_->handle = handle.get();
            // Other libraries open it by its name; its errors name the file it is to replace.
            file_ = std::make_unique<WindowsFile>(target, impl_->name, std::move(handle));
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
    if (ToAnsi(impl_->name, ansi)) RemoveName(impl_->name, ansi);
}

void ReplacementFile::KeepMetadataOf(const std::string& target) {
    // Its attributes, all but read-only, which would keep the copy from being written.
    CopyFileMode(target, impl_->name);
    KeepSecurityOf(target, impl_->handle);
}

void ReplacementFile::Commit(std::unique_ptr<RandomAccessFile> held) {
    if (!Change({FolderOp::FlushFile, openPath_, {}, {}},
                [&] { return ::FlushFileBuffers(impl_->handle) != 0; }))
        ThrowInOutError(::GetLastError(), target_);
    // The target's path exactly as the ANSI calls name it.
    AnsiOrThrow(target_);
    const std::wstring to = Utf8ToWide(AbsolutePath(target_));
    if (!Change({FolderOp::Rename, openPath_, impl_->name, target_}, [&] {
            const Handle renamer = Reopen(impl_->handle, DELETE | SYNCHRONIZE);
            if (!renamer.valid()) return false;
            // While the target is still held where the system replaces an open file; else it
            // is let go first, and the rename fails should another process open it meanwhile.
            if (held && RenameOver(renamer.get(), to, true)) return true;
            held.reset();
            return RenameOver(renamer.get(), to, false);
        }))
        ThrowInOutError(::GetLastError(), target_);
    impl_->committed = true;
    impl_->listing.Unlist();
    held.reset();
    // The file system journals the rename; a flush of the renamed file commits the journal
    // through it.
    if (!Change({FolderOp::FlushFile, openPath_, {}, {}},
                [&] { return ::FlushFileBuffers(impl_->handle) != 0; }))
        throw EFolderNotFlushed(target_, ::GetLastError());
}

void RemoveStaleReplacements(const std::string& target) {
    const std::string dir = FolderWithSeparator(target);
    std::string ansiDir, pattern;
    // Both forms of the name hold "quorvane-"; IsReplacementName tells them apart from others.
    if (!ToAnsi(dir, ansiDir) || !ToAnsi(dir + "*quorvane-*", pattern)) return;
    WIN32_FIND_DATAA found;
    const HANDLE first = ::FindFirstFileA(pattern.c_str(), &found);
    if (first == INVALID_HANDLE_VALUE) return;
    const std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> search(first, &::FindClose);
    do {
        const std::string name = FromSystemPath(found.cFileName);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            !IsReplacementName(name, FileNameOf(target)))
            continue;
        // A live copy is held open: only a stale one can be opened for this alone, and then it
        // goes through this very handle.
        const Handle stale(::CreateFileA((ansiDir + found.cFileName).c_str(), DELETE, 0, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!stale.valid()) continue;
        FILE_DISPOSITION_INFO disposition = {TRUE};
        Change({FolderOp::Delete, {}, {}, dir + name}, [&] {
            return ::SetFileInformationByHandle(stale.get(), FileDispositionInfo, &disposition,
                                                sizeof disposition) != 0;
        });
    } while (::FindNextFileA(search.get(), &found));
}

}  // namespace quorvane

#endif  // _WIN32
