// Random-access files on POSIX systems.
#ifndef _WIN32

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fileio.h"
#include "fileutil.h"
#include "fileutil_internal.h"
#include "interrupt.h"
#include "tempfile.h"

namespace quorvane {

void ReadExactlyAt(int fd, std::uint64_t offset, void* buffer, std::size_t count,
                   const std::string& path) {
    auto* bytes = static_cast<char*>(buffer);
    while (count > 0) {
        ssize_t n = ::pread(fd, bytes, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowInOutError(errno, path);
        if (n == 0) throw EInOutError(100, AbsolutePath(path));
        bytes += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
}

void WriteAllAt(int fd, std::uint64_t offset, const void* data, std::size_t count,
                const std::string& path) {
    const auto* bytes = static_cast<const char*>(data);
    while (count > 0) {
        ssize_t n = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowInOutError(errno, path);
        if (n == 0) ThrowInOutError(ENOSPC, path);
        bytes += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
}

namespace {

std::string OpenFailure(const std::string& path, int err) {
    std::string message = "Cannot open file \"" + AbsolutePath(path) + "\".";
    const std::string text = SystemErrorText(static_cast<unsigned>(err));
    return text.empty() ? message : message + " " + text;
}

// The name by which the system opens the file behind `fd` itself, whatever its path names now.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The kernel's own /proc (PROC_SUPER_MAGIC): what any other file system mounted there shows is
// not the descriptors of this process.
constexpr long kProcFileSystem = 0x9fa0;

// Whether DescriptorPath(fd) leads to the file open at `fd`: /proc is the kernel's, and shows it.
bool DescriptorPathLeadsTo(int fd) {
    struct statfs proc;
    struct stat viaPath, open;
    return ::statfs("/proc/self/fd", &proc) == 0 &&
           static_cast<long>(proc.f_type) == kProcFileSystem &&
           ::stat(DescriptorPath(fd).c_str(), &viaPath) == 0 && ::fstat(fd, &open) == 0 &&
           viaPath.st_dev == open.st_dev && viaPath.st_ino == open.st_ino;
}

class PosixFile : public RandomAccessFile {
  public:
    // `path` is the one errors name, `openPath` the one other libraries open it by.
    PosixFile(std::string path, std::string openPath, Fd fd)
        : path_(std::move(path)), openPath_(std::move(openPath)), fd_(std::move(fd)) {}
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    const std::string& Path() const override { return path_; }
    std::string OpenPath() const override { return openPath_; }

    std::uint64_t Size() override { return Stat().st_size; }

    void ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
        ReadExactlyAt(fd_.get(), offset, buffer, count, path_);
    }

    void WriteAt(std::uint64_t offset, const void* data, std::size_t count) override {
        WriteAllAt(fd_.get(), offset, data, count, path_);
    }

    // fdatasync writes the data and what is needed to read it back, the file's size included.
    void Flush() override {
        if (::fdatasync(fd_.get()) != 0) ThrowInOutError(errno, path_);
    }

    void Truncate(std::uint64_t size) override {
        while (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0)
            if (errno != EINTR) ThrowInOutError(errno, path_);
    }

    FileIdentity Identity() override {
        const struct stat st = Stat();
        FileIdentity id;
        id.device = static_cast<std::uint64_t>(st.st_dev);
        id.number = static_cast<std::uint64_t>(st.st_ino);
        id.size = static_cast<std::uint64_t>(st.st_size);
        id.modified =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        id.links = static_cast<std::uint64_t>(st.st_nlink);
        return id;
    }

  private:
    struct stat Stat() {
        struct stat st;
        if (::fstat(fd_.get(), &st) != 0) ThrowInOutError(errno, path_);
        return st;
    }

    std::string path_;
    std::string openPath_;
    Fd fd_;
};

// Opens `path` for `flags`, refusing what is not a regular file: a FIFO could block the open or
// every read, and a folder holds no bytes.
Fd OpenRegular(const std::string& path, int flags) {
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) throw EFOpenError(OpenFailure(path, errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw EFOpenError(OpenFailure(path, errno));
    if (!S_ISREG(st.st_mode))
        throw EFOpenError(OpenFailure(path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    // Regular files never block; the flag only kept the open itself from waiting.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Takes the advisory lock `operation` (LOCK_SH or LOCK_EX) on `fd`, waiting up to `wait` while
// others hold one that conflicts; false when they still do then. A request to stop ends the wait
// (EInterrupted).
bool TakeLock(int fd, int operation, const std::string& path, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) ThrowInOutError(errno, path);
        ThrowIfInterrupted();
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Refuses the file opened at `fd` by `path` when other libraries could not open it by its
// descriptor's name: EFOpenError with NoDescriptorPathsReason.
void RequireDescriptorPath(const std::string& path, int fd) {
    if (!DescriptorPathLeadsTo(fd))
        throw EFOpenError("Cannot open file \"" + AbsolutePath(path) + "\". " +
                          NoDescriptorPathsReason);
}

// The file opened at `fd` by `path`, which other libraries open by its descriptor's name.
std::unique_ptr<RandomAccessFile> ByDescriptor(const std::string& path, Fd fd) {
    std::string openPath = DescriptorPath(fd.get());
    return std::make_unique<PosixFile>(path, std::move(openPath), std::move(fd));
}

// Whether `path` still names the file open at `fd`.
bool StillNamed(const std::string& path, int fd) {
    struct stat named, open;
    return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace

std::unique_ptr<RandomAccessFile> OpenFileForReading(const std::string& path,
                                                     std::chrono::milliseconds lockWait) {
    Fd fd = OpenRegular(path, O_RDONLY);
    RequireDescriptorPath(path, fd.get());
    if (!TakeLock(fd.get(), LOCK_SH, path, lockWait))
        throw EFileInUse(path, EFileInUse::By::Writer);
    return ThroughFileOpenHook(ByDescriptor(path, std::move(fd)));
}

std::unique_ptr<RandomAccessFile> OpenFileForUpdate(const std::string& path,
                                                    std::chrono::milliseconds lockWait) {
    for (;;) {
        Fd fd = OpenRegular(path, O_RDWR);
        RequireDescriptorPath(path, fd.get());
        if (!TakeLock(fd.get(), LOCK_EX, path, lockWait)) {
            // A shared lock can still be had only when the holders read: an update holds its
            // lock exclusively. (Whatever this takes goes with the file when it is closed.)
            const bool readers = ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0;
            throw EFileInUse(path, readers ? EFileInUse::By::Reader : EFileInUse::By::Writer);
        }
        // An update that replaced the file while this one waited leaves the lock on a file that
        // no name leads to any more: the path's new file is the one to update.
        if (StillNamed(path, fd.get()))
            return ThroughFileOpenHook(ByDescriptor(path, std::move(fd)));
    }
}

struct ReplacementFile::Impl {
    int fd = -1;           // File()'s descriptor, which File() owns
    bool unnamed = false;  // made with O_TMPFILE: it has no name until Commit
    std::string name;      // else the name it was made under
    bool committed = false;
    TemporaryListing listing;  // its name, while it has one and is not committed
};

namespace {

// The path of a file named `name` in the folder `dir`.
std::string InFolder(const std::string& dir, const std::string& name) {
    return (dir == "/" ? "" : dir) + "/" + name;
}

// The longest name the folder `dir` takes.
std::size_t LongestName(const std::string& dir) {
    const long longest = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
}

// A name beside `target` that no file had a moment ago (ReplacementName): the readable form
// where the folder takes a name that long.
std::string FreshName(const std::string& target) {
    static std::mt19937_64 random{std::random_device{}()};
    const std::string dir = DirectoryOf(target);
    const std::uint64_t suffix = random();
    std::string name = ReplacementName(FileNameOf(target), suffix, true);
    if (name.size() > LongestName(dir)) name = ReplacementName(FileNameOf(target), suffix, false);
    return InFolder(dir, name);
}

// Runs `call`, a system call that returns whether it succeeded, for the change `op`, unless the
// folder-change hook makes it fail; false with errno set when it fails either way.
template <typename Call>
bool Change(const FolderOp& op, Call call) {
    if (const unsigned long error = BeforeFolderOp(op)) {
        errno = static_cast<int>(error);
        return false;
    }
    return call();
}

// Takes the name `path` away; a failure only leaves it for RemoveStaleReplacements.
void RemoveName(const std::string& path) {
    Change({FolderOp::Delete, {}, {}, path}, [&] { return ::unlink(path.c_str()) == 0; });
}

// Copies every extended attribute (the access control lists among them) of `from` to `fd`.
void CopyAttributes(const std::string& from, int fd) {
    ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
    if (size < 0) {
        if (errno == ENOTSUP) return;
        ThrowInOutError(errno, from);
    }
    std::vector<char> names(static_cast<std::size_t>(size) + 1);
    size = ::listxattr(from.c_str(), names.data(), names.size());
    if (size < 0) ThrowInOutError(errno, from);
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        ssize_t length = ::getxattr(from.c_str(), name, nullptr, 0);
        if (length < 0) ThrowInOutError(errno, from);
        std::vector<char> value(static_cast<std::size_t>(length) + 1);
        length = ::getxattr(from.c_str(), name, value.data(), value.size());
        if (length < 0) ThrowInOutError(errno, from);
        if (::fsetxattr(fd, name, value.data(), static_cast<std::size_t>(length), 0) == 0) continue;
        const int err = errno;
        // One the system set by itself (a security label) may be refused but already equal.
        std::vector<char> have(static_cast<std::size_t>(length) + 1);
        if (::fgetxattr(fd, name, have.data(), have.size()) != length ||
            std::memcmp(have.data(), value.data(), static_cast<std::size_t>(length)) != 0)
            ThrowInOutError(err, from);
    }
}

}  // namespace

ReplacementFile::ReplacementFile(const std::string& target)
    : target_(target), impl_(std::make_unique<Impl>()) {
    const std::string dir = DirectoryOf(target);
    Fd fd;
#ifdef O_TMPFILE
    // Unnamed, where another library can still open it by its descriptor's name.
    fd = Fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid() && !DescriptorPathLeadsTo(fd.get())) fd.Close();
    impl_->unnamed = fd.valid();
#endif
    while (!fd.valid()) {
        impl_->name = FreshName(target);
        impl_->listing.Make(impl_->name, [&] {
            fd = Fd(::open(impl_->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            return fd.valid();
        });
        if (!fd.valid() && errno != EEXIST)
            throw EFCreateError(QuotedReason("Cannot create file ", impl_->name, errno));
    }
    openPath_ = impl_->unnamed ? DescriptorPath(fd.get()) : impl_->name;
    if (const unsigned long error =
            BeforeFolderOp({FolderOp::Create, openPath_, {}, impl_->name})) {
        if (!impl_->unnamed) ::unlink(impl_->name.c_str());
        // An unnamed file is named by the name it would have taken.
        throw EFCreateError(QuotedReason("Cannot create file ",
                                         impl_->unnamed ? FreshName(target) : impl_->name, error));
    }
    impl_->fd = fd.get();
    // Held from now to the end, so that RemoveStaleReplacements leaves it alone once it has a
    // name. (No other lock can be on a file just made.)
    ::flock(fd.get(), LOCK_EX | LOCK_NB);
    // Other libraries open it by its path; its errors name the file it is to replace.
    file_ = std::make_unique<PosixFile>(target, openPath_, std::move(fd));
}

ReplacementFile::~ReplacementFile() {
    if (!impl_->committed && !impl_->unnamed) RemoveName(impl_->name);
}

void ReplacementFile::KeepMetadataOf(const std::string& target) {
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) ThrowInOutError(errno, target);
    struct stat mine;
    if (::fstat(impl_->fd, &mine) != 0) ThrowInOutError(errno, file_->Path());
    // The owner first: changing it clears the set-user and set-group bits.
    if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
        ::fchown(impl_->fd, st.st_uid, st.st_gid) != 0)
        ThrowInOutError(errno, target);
    if (::fchmod(impl_->fd, st.st_mode & 07777) != 0) ThrowInOutError(errno, target);
    CopyAttributes(target, impl_->fd);
}

void ReplacementFile::Commit(std::unique_ptr<RandomAccessFile> held) {
    if (!Change({FolderOp::FlushFile, openPath_, {}, {}}, [&] { return ::fsync(impl_->fd) == 0; }))
        ThrowInOutError(errno, target_);
    std::string name = impl_->name;
    if (impl_->unnamed) {
        // A name of its own first, then that name over the target in one step.
        for (;;) {
            name = FreshName(target_);
            if (impl_->listing.Make(name, [&] {
                    return Change({FolderOp::Link, openPath_, {}, name}, [&] {
                        return ::linkat(AT_FDCWD, openPath_.c_str(), AT_FDCWD, name.c_str(),
                                        AT_SYMLINK_FOLLOW) == 0;
                    });
                }))
                break;
            if (errno != EEXIST) ThrowInOutError(errno, target_);
        }
    }
    if (!Change({FolderOp::Rename, openPath_, name, target_},
                [&] { return ::rename(name.c_str(), target_.c_str()) == 0; })) {
        const int err = errno;
        if (impl_->unnamed) {
            RemoveName(name);
            impl_->listing.Unlist();
        }
        ThrowInOutError(err, target_);
    }
    impl_->committed = true;
    impl_->listing.Unlist();
    // Another update that waited for the old file's lock now finds its name gone and takes the
    // new file.
    held.reset();
    // The new name is durable once the folder that holds it is on disk.
    const std::string folder = DirectoryOf(target_);
    if (!Change({FolderOp::FlushFolder, {}, {}, folder}, [&] {
            const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            return dir.valid() && ::fsync(dir.get()) == 0;
        }))
        throw EFolderNotFlushed(target_, errno);
}

void RemoveStaleReplacements(const std::string& target) {
    const std::string folder = DirectoryOf(target);
    std::vector<std::string> names;
    {
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
        if (dir == nullptr) return;
        while (const dirent* entry = ::readdir(dir.get()))
            if (IsReplacementName(entry->d_name, FileNameOf(target)))
                names.push_back(entry->d_name);
    }
    for (const std::string& name : names) {
        const std::string path = InFolder(folder, name);
        const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
        if (!fd.valid()) continue;
        struct stat st;
        // A live copy holds its lock; a stale one is held by nobody. The name must still lead
        // to the file locked here when it goes.
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && StillNamed(path, fd.get()))
            RemoveName(path);
    }
}

}  // namespace quorvane

#endif  // !_WIN32
