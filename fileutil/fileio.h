#pragma once

// Random-access files: positioned reads and writes, flushes, truncation and locks on one open
// file. The archive layer does all its work on an archive through RandomAccessFile, so that a
// test can record, replay or fail each call (tests/support/faultfile.h).
//
// Paths are UTF-8, handed to the system as the file utilities do (fileutil.h). Failures raise:
// an open that fails EFOpenError ("Cannot open file "<absolute path>". <system text>"), a
// transfer that fails EInOutError naming the file ("Disk full: "<absolute path>"").

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "exception.h"

namespace quorvane {

// What identifies one state of a file: the same file (device and number), the same size and
// the same time of last change. Two equal identities mean the file was not changed between.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the system's finest unit
    std::uint64_t links = 0;    // hard links to the file
    bool operator==(const FileIdentity& other) const {
        return device == other.device && number == other.number && size == other.size &&
               modified == other.modified;
    }
};

class RandomAccessFile {
  public:
    virtual ~RandomAccessFile() = default;

    // The path that errors name: the one the file was opened by or, for the file of a
    // ReplacementFile, its target's, the user's own name for what is being changed.
    virtual const std::string& Path() const = 0;

    // A path by which another library opens this very file while it is open here: on Linux the
    // name of its descriptor in /proc/self/fd, which no rename or swap of Path() redirects;
    // elsewhere Path() (Windows keeps an open file from being renamed or replaced).
    virtual std::string OpenPath() const { return Path(); }

    // The file's size in bytes now.
    virtual std::uint64_t Size() = 0;

    // Reads exactly `count` bytes from `offset`; "Read beyond end of file" when the file ends
    // first.
    virtual void ReadAt(std::uint64_t offset, void* buffer, std::size_t count) = 0;

    // Writes all `count` bytes at `offset`, extending the file when it lies beyond the end.
    // Nothing is durable until Flush.
    virtual void WriteAt(std::uint64_t offset, const void* data, std::size_t count) = 0;

    // Returns once every byte written so far, and the file's size, are on the disk.
    virtual void Flush() = 0;

    // Cuts the file to `size` bytes (or extends it with zeros).
    virtual void Truncate(std::uint64_t size) = 0;

    // What identifies the file's state now (FileIdentity).
    virtual FileIdentity Identity() = 0;
};

// Reads `count` bytes from `offset` into a new string.
std::string ReadBytesAt(RandomAccessFile& file, std::uint64_t offset, std::size_t count);

// How long an open waits by default for a lock that conflicts with its own to be let go: an
// update waits this long for readers, a reader this long for an update. The program always waits
// this long; a caller may ask for another wait (a test of the refusal after it, a shorter one).
constexpr std::chrono::milliseconds DefaultLockWait{2000};

// Opens an existing file for reading. Others may read it meanwhile but not write it: on Windows
// by the share mode; on POSIX a shared advisory lock (flock), held until the file is closed, for
// which the open waits up to `lockWait` while an update holds the file. Raises
// EFileInUse when the update still holds it then, EInterrupted when asked to stop while it
// waits, EFOpenError otherwise. On Linux the file must have an OpenPath that leads to it alone:
// without a /proc of the kernel's own, the open is refused (EFOpenError, NoDescriptorPathsReason)
// rather than hand another library a path that a swap could turn into another file or a FIFO
// that blocks its open.
std::unique_ptr<RandomAccessFile> OpenFileForReading(
    const std::string& path, std::chrono::milliseconds lockWait = DefaultLockWait);

// A test seam over the program's own file calls: when a hook is set, every file that
// OpenFileForReading and OpenFileForUpdate open is handed through it before the caller gets it,
// so that a test can slow or fail the calls of a whole rename (tests/support/slowfile.h). The
// product sets none. Set it while no other thread opens files; an empty hook removes it.
using FileOpenHook =
    std::function<std::unique_ptr<RandomAccessFile>(std::unique_ptr<RandomAccessFile>)>;
void SetFileOpenHook(FileOpenHook hook);

// The file through the hook, when one is set (for the platforms' opens).
std::unique_ptr<RandomAccessFile> ThroughFileOpenHook(std::unique_ptr<RandomAccessFile> file);

// The file could not be opened for update because another process holds it.
class EFileInUse : public Exception {
  public:
    enum class By {
        Writer,  // another process holds it for update (its exclusive lock, or write access)
        Reader,  // another program holds it open and lets nobody write meanwhile
    };
    EFileInUse(const std::string& path, By by);
    By HeldBy() const { return by_; }

  private:
    By by_;
};

// Opens an existing file for reading and writing, as the one process that changes it: others
// may read it meanwhile but not write it. POSIX: an exclusive advisory lock (flock), held until
// the file is closed, for which the open waits up to `lockWait` while readers or
// another update hold the file; the lock is on the file the path names once it is had, not on
// one that a finished update replaced meanwhile. Windows: the share mode lets others only read,
// and fails while another process has it open for writing or lets nobody write. Raises
// EFileInUse when another process holds it, EInterrupted when asked to stop while it waits,
// EFOpenError otherwise (as OpenFileForReading, also without /proc). On Windows others may also
// rename or delete it meanwhile, as POSIX always lets them: where the system can replace a file
// that is open (Windows 10 and later, on NTFS), that lets ReplacementFile::Commit put a copy in
// its place while this update still holds it.
std::unique_ptr<RandomAccessFile> OpenFileForUpdate(
    const std::string& path, std::chrono::milliseconds lockWait = DefaultLockWait);

// Why OpenFileForReading and OpenFileForUpdate refuse a file on Linux without /proc.
extern const char* const NoDescriptorPathsReason;

// The replacement took place, but the folder that names the new file could not be flushed: a
// power cut may still bring the old file back. "Cannot flush folder "<absolute folder>":
// "<absolute target>" was replaced, but a power cut may undo the change. <system text>"
class EFolderNotFlushed : public Exception {
  public:
    EFolderNotFlushed(const std::string& target, unsigned long error);
};

// A new file that is to take the place of `target` (a regular file, its symbolic links followed
// already) in one atomic step: made in the target's folder, exclusively, under a name that no
// other file has, so that no file of the user's is ever touched. On Linux it has no name at all
// until Commit; elsewhere it has its name from the start. The name is
// ".<target's name>.quorvane-<16 hexadecimal digits>" where that fits the folder (the system's
// longest name, and on Windows the longest path its ANSI calls take), else, for a target whose
// own name is too long for that, ".quorvane-<16 digits of the target name's hash>.<16 digits>",
// which is shorter than such a name. A process stopped in between (or a power cut) may leave the
// name behind: RemoveStaleReplacements takes it away. Destroying it without Commit removes what
// it made, and only that.
class ReplacementFile {
  public:
    // Raises EFCreateError.
    explicit ReplacementFile(const std::string& target);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // The file; its errors name the target.
    RandomAccessFile& File() { return *file_; }

    // A path by which another library can open the file while this object lives.
    const std::string& OpenPath() const { return openPath_; }

    // Gives the file the target's owner, group, permission bits, extended attributes and access
    // control lists; on Windows its owner and access control list (as GetSecurityInfo reports
    // them) and its attributes but read-only. Raises EInOutError when one of them cannot be kept.
    void KeepMetadataOf(const std::string& target);

    // Flushes the file and puts it in place of the target by one rename that replaces it, then
    // makes that rename durable as far as the system lets a program: on Linux the folder is
    // flushed; on Windows the file is flushed again (the file system journals the rename, and a
    // flush of the renamed file commits the journal through it). `held` is the target's own file
    // when the caller holds it open (for update): it is closed after the rename, so that its lock
    // covers the replacement, or, where the system replaces only files that nobody holds open
    // (Windows before 10, file systems other than NTFS, Wine), just before it; the rename then
    // fails rather than replace a file that another process opened in between. Raises
    // EInOutError, the target then as it was, or EFolderNotFlushed, the target then replaced.
    void Commit(std::unique_ptr<RandomAccessFile> held = nullptr);

    struct Impl;

  private:
    std::string target_;
    std::string openPath_;
    std::unique_ptr<RandomAccessFile> file_;
    std::unique_ptr<Impl> impl_;
};

// The name of a ReplacementFile for a target named `targetName`, made from `random`: the
// readable form, or with `readable` false the short one (see ReplacementFile).
std::string ReplacementName(const std::string& targetName, std::uint64_t random, bool readable);

// Whether `name`, a file name without its folder, is one that a ReplacementFile for a target
// named `targetName` takes.
bool IsReplacementName(const std::string& name, const std::string& targetName);

// Removes the files beside `target` that a ReplacementFile for it left when its process stopped
// during Commit or the power failed: the names of its pattern that no process holds (a live one
// holds its file from its creation to its end). The target was never replaced by them, so they
// hold nothing anyone reads. Failures are ignored: they only leave such a file for later.
void RemoveStaleReplacements(const std::string& target);

// One change that a ReplacementFile makes to the names of its folder, or a flush that makes
// some of its work durable: what a kill or a power cut can leave undone. Paths are as the
// ReplacementFile uses them.
struct FolderOp {
    enum Kind {
        Create,       // the new file `file`, empty, named `to` (empty: it has no name yet)
        FlushFile,    // the bytes written to `file` so far are on the disk
        Link,         // `file` also named `to`
        Rename,       // the name `from` moved to `to`, replacing what `to` named
        Delete,       // the name `to` taken away
        FlushFolder,  // the names of the folder `to` as they are now are on the disk
    };
    Kind kind = Create;
    std::string file;  // the file's OpenPath: which file it is, whatever its names
    std::string from, to;
};

// A test seam over those changes, as SetFileOpenHook is over the opens: when a hook is set, it
// is told of each of them before it is made (a Create once the file is made, which a failure
// then takes back), and returns 0 to let it go ahead or a system error code (errno, on Windows
// GetLastError) to make it fail with that code, as the system would, with nothing changed. The
// product sets none; an empty hook removes it. Set it while no other thread changes files.
using FolderOpHook = std::function<unsigned long(const FolderOp&)>;
void SetFolderOpHook(FolderOpHook hook);

// What the hook, when one is set, answers for the change `op`; 0 without a hook.
unsigned long BeforeFolderOp(const FolderOp& op);

}  // namespace quorvane
