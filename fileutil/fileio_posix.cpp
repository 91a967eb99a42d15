// Random-access files on POSIX systems.
#ifndef _WIN32

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fileio.h"
#include "fileutil.h"

namespace quorvane {

namespace {

[[noreturn]] void Fail(int err, const std::string& path) {
    throw EInOutError(InOutErrorCode(static_cast<unsigned>(err)), AbsolutePath(path));
}

std::string OpenFailure(const std::string& path, int err) {
    std::string message = "Cannot open file \"" + AbsolutePath(path) + "\".";
    const std::string text = SystemErrorText(static_cast<unsigned>(err));
    return text.empty() ? message : message + " " + text;
}

class PosixFile : public RandomAccessFile {
  public:
    PosixFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~PosixFile() override { ::close(fd_); }
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    const std::string& Path() const override { return path_; }

    std::uint64_t Size() override { return Stat().st_size; }

    void ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
        auto* bytes = static_cast<char*>(buffer);
        while (count > 0) {
            ssize_t n = ::pread(fd_, bytes, count, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Fail(errno, path_);
            if (n == 0) throw EInOutError(100, AbsolutePath(path_));
            bytes += n;
            offset += static_cast<std::uint64_t>(n);
            count -= static_cast<std::size_t>(n);
        }
    }

    void WriteAt(std::uint64_t offset, const void* data, std::size_t count) override {
        const auto* bytes = static_cast<const char*>(data);
        while (count > 0) {
            ssize_t n = ::pwrite(fd_, bytes, count, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Fail(errno, path_);
            if (n == 0) Fail(ENOSPC, path_);
            bytes += n;
            offset += static_cast<std::uint64_t>(n);
            count -= static_cast<std::size_t>(n);
        }
    }

    // fdatasync writes the data and what is needed to read it back, the file's size included.
    void Flush() override {
        if (::fdatasync(fd_) != 0) Fail(errno, path_);
    }

    void Truncate(std::uint64_t size) override {
        while (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
            if (errno != EINTR) Fail(errno, path_);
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
        if (::fstat(fd_, &st) != 0) Fail(errno, path_);
        return st;
    }

    std::string path_;
    int fd_;
};

// Opens `path` for `flags`, refusing what is not a regular file: a FIFO could block the open or
// every read, and a folder holds no bytes.
int OpenRegular(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw EFOpenError(OpenFailure(path, errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        throw EFOpenError(OpenFailure(path, err));
    }
    // Regular files never block; the flag only kept the open itself from waiting.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::unique_ptr<RandomAccessFile> OpenFileForReading(const std::string& path) {
    return std::make_unique<PosixFile>(path, OpenRegular(path, O_RDONLY));
}

std::unique_ptr<RandomAccessFile> OpenFileForUpdate(const std::string& path) {
    const int fd = OpenRegular(path, O_RDWR);
    auto file = std::make_unique<PosixFile>(path, fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) Fail(errno, path);
        // A shared lock can still be had only when the holders read: an update holds its lock
        // exclusively. (Whatever this takes goes with the file when it is closed.)
        const bool readers = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
        throw EFileInUse(path, readers ? EFileInUse::By::Reader : EFileInUse::By::Writer);
    }
    return file;
}

struct ReplacementFile::Impl {
    int fd = -1;
    bool unnamed = false;  // made with O_TMPFILE: it has no name until Commit
    std::string name;      // else the name it was made under
    bool committed = false;
};

namespace {

// A name beside `target` that no file had a moment ago: ".<name>.quorvane-<random>".
std::string FreshName(const std::string& target) {
    static std::mt19937_64 random{std::random_device{}()};
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    const std::string dir = DirectoryOf(target);
    return (dir == "/" ? "" : dir) + "/." + FileNameOf(target) + ".quorvane-" + suffix;
}

// Copies every extended attribute (the access control lists among them) of `from` to `fd`.
void CopyAttributes(const std::string& from, int fd) {
    ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
    if (size < 0) {
        if (errno == ENOTSUP) return;
        Fail(errno, from);
    }
    std::vector<char> names(static_cast<std::size_t>(size) + 1);
    size = ::listxattr(from.c_str(), names.data(), names.size());
    if (size < 0) Fail(errno, from);
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        ssize_t length = ::getxattr(from.c_str(), name, nullptr, 0);
        if (length < 0) Fail(errno, from);
        std::vector<char> value(static_cast<std::size_t>(length) + 1);
        length = ::getxattr(from.c_str(), name, value.data(), value.size());
        if (length < 0) Fail(errno, from);
        if (::fsetxattr(fd, name, value.data(), static_cast<std::size_t>(length), 0) == 0) continue;
        const int err = errno;
        // One the system set by itself (a security label) may be refused but already equal.
        std::vector<char> have(static_cast<std::size_t>(length) + 1);
        if (::fgetxattr(fd, name, have.data(), have.size()) != length ||
            std::memcmp(have.data(), value.data(), static_cast<std::size_t>(length)) != 0)
            Fail(err, from);
    }
}

}  // namespace

ReplacementFile::ReplacementFile(const std::string& target)
    : target_(target), impl_(std::make_unique<Impl>()) {
    const std::string dir = DirectoryOf(target);
    int fd = -1;
#ifdef O_TMPFILE
    // Unnamed, where another library can still open it by its descriptor's name.
    if (DirectoryExists("/proc/self/fd")) {
        fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        impl_->unnamed = fd >= 0;
    }
#endif
    while (fd < 0) {
        impl_->name = FreshName(target);
        fd = ::open(impl_->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            throw EFCreateError("Cannot create file \"" + AbsolutePath(impl_->name) + "\". " +
                                SystemErrorText(static_cast<unsigned>(errno)));
    }
    impl_->fd = fd;
    openPath_ = impl_->unnamed ? "/proc/self/fd/" + std::to_string(fd) : impl_->name;
    // Its path is the one other libraries open it by.
    file_ = std::make_unique<PosixFile>(openPath_, fd);
}

ReplacementFile::~ReplacementFile() {
    if (!impl_->committed && !impl_->unnamed) ::unlink(impl_->name.c_str());
}

void ReplacementFile::KeepMetadataOf(const std::string& target) {
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) Fail(errno, target);
    struct stat mine;
    if (::fstat(impl_->fd, &mine) != 0) Fail(errno, file_->Path());
    // The owner first: changing it clears the set-user and set-group bits.
    if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
        ::fchown(impl_->fd, st.st_uid, st.st_gid) != 0)
        Fail(errno, target);
    if (::fchmod(impl_->fd, st.st_mode & 07777) != 0) Fail(errno, target);
    CopyAttributes(target, impl_->fd);
}

void ReplacementFile::Commit() {
    if (::fsync(impl_->fd) != 0) Fail(errno, file_->Path());
    std::string name = impl_->name;
    if (impl_->unnamed) {
        // A name of its own first, then that name over the target in one step.
        for (;;) {
            name = FreshName(target_);
            if (::linkat(AT_FDCWD, openPath_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) ==
                0)
                break;
            if (errno != EEXIST) Fail(errno, DirectoryOf(target_));
        }
    }
    if (::rename(name.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        if (impl_->unnamed) ::unlink(name.c_str());
        Fail(err, target_);
    }
    impl_->committed = true;
    // The new name is durable once the folder that holds it is on disk.
    const int dir = ::open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace quorvane

#endif  // !_WIN32
