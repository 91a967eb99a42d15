#include "update.h"

#include <StormLib.h>

#include <cerrno>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "compact.h"
#include "fileutil.h"
#include "precheck.h"
#include "signing.h"
#include "storm.h"

namespace quorvane {

const char* const StagingSuffix = ".quorvane-stage";

namespace {

// StormLib's compaction writes the new archive beside the old one under this suffix.
const char* const kCompactionSuffix = ".tmp";

std::string Reason(const std::string& message, DWORD error) {
    std::string text = SystemErrorText(error);
    if (error == ERROR_UNKNOWN_FILE_NAMES) text = "some entry names are unknown";
    return text.empty() ? message : message + ": " + text;
}

// Holds an exclusive advisory lock on the archive, so that two updates of one archive cannot
// share a staging copy; released when destroyed.
class ArchiveLock {
  public:
    explicit ArchiveLock(const std::string& path) {
#ifndef _WIN32
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            fd_ = -1;
            busy_ = true;
        }
#else
        (void)path;
#endif
    }
    ~ArchiveLock() {
#ifndef _WIN32
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;
    bool Busy() const { return busy_; }

  private:
    int fd_ = -1;
    bool busy_ = false;
};

void RemoveQuietly(const std::string& path) noexcept {
    try {
        DeleteFileIfExists(path);
    } catch (...) {
    }
}

std::uint32_t FormatVersion(HANDLE mpq) {
    TMPQHeader header{};
    DWORD needed = 0;
    if (!SFileGetFileInfo(mpq, SFileMpqHeader, &header, sizeof header, &needed)) return 0xFFFF;
    return header.wFormatVersion;
}

DWORD Info(HANDLE mpq, SFileInfoClass info) {
    DWORD value = 0;
    if (!SFileGetFileInfo(mpq, info, &value, sizeof value, nullptr)) return 0;
    return value;
}

}  // namespace

// The state of one update. The calls before MpqCloseUpdatedArchive check what they can and
// note what is asked; the archive is written only when it is closed. A replacement (remove an
// entry, add it again, compact) is written by the streaming pass straight into the staging
// file; anything else, and any archive whose shape that pass leaves alone, goes the library's
// way: a copy of the archive that StormLib changes in place.
class UpdatedArchive {
  public:
    UpdatedArchive(const std::string& target) : target_(target), lock_(target) {
        staging_ = target_ + StagingSuffix;
    }
    ~UpdatedArchive() {
        CloseLibraryHandle();
        original_.Close();
        if (!committed_) RemoveStaging();
    }

    void Open(std::uint32_t maximumFiles, const ProgressFunction& progress);
    void Delete(const std::string& name);
    void Add(const std::string& sourcePath, const std::string& name, std::uint32_t flags);
    void Compact();
    void Commit();

  private:
    enum class Step { Delete, Add, Compact };
    struct Request {
        Step step;
        std::string name;
        std::string sourcePath;
        std::uint32_t flags = 0;
    };

    bool CloseLibraryHandle() noexcept {
        if (mpq_ == nullptr) return true;
        HANDLE h = mpq_;
        mpq_ = nullptr;
        return SFileCloseArchive(h);
    }
    void RemoveStaging() noexcept {
        RemoveQuietly(staging_ + kCompactionSuffix);
        RemoveQuietly(staging_);
    }
    bool IsReplacement() const;
    void WriteWithLibrary();
    void LibraryDelete(const std::string& name);
    void LibraryAdd(const std::string& sourcePath, const std::string& name, std::uint32_t flags);
    void Verify();

    std::string target_;
    std::string staging_;
    ArchiveLock lock_;
    ArchiveLayout layout_;    // what the structural check found
    ArchiveHandle original_;  // read-only, for the checks of the calls before the close
    std::uint32_t filesBefore_ = 0;
    HANDLE mpq_ = nullptr;  // StormLib's handle on the staging copy, on the library's way
    std::uint32_t maximumFiles_ = 0;
    bool growHashTable_ = false;
    ProgressFunction progress_;
    std::vector<Request> requests_;
    bool weakSigned_ = false;
    bool committed_ = false;
    bool added_ = false;
    std::string addedName_;
    ByteString addedBytes_;
};

void UpdatedArchive::Open(std::uint32_t maximumFiles, const ProgressFunction& progress) {
    if (lock_.Busy())
        throw EMpqOpenArchiveForUpdate(
            "Error opening archive for update: another update of it is running");
    // The library keeps paths in MAX_PATH characters and cuts longer ones; its compaction adds
    // a suffix, and a cut name would point it at the archive itself.
    if ((staging_ + kCompactionSuffix).size() >= MAX_PATH)
        throw EMpqOpenArchiveForUpdate("Error opening archive for update: the path is too long");

    // StormLib must not see an archive that would crash it or that it would change wrongly.
    try {
        layout_ = CheckArchive(target_, ArchiveUse::Update);
        CheckInternalEntries(target_, layout_, ArchiveUse::Update);
    } catch (const ECheckArchiveForUpdate& e) {
        throw EMpqOpenArchiveForUpdate(e.Message());
    }
    HANDLE h = nullptr;
    if (!SFileOpenArchive(ToSystemPath(target_).c_str(), 0,
                          MPQ_OPEN_READ_ONLY | MPQ_OPEN_NO_LISTFILE | MPQ_OPEN_NO_ATTRIBUTES, &h) ||
        h == nullptr)
        throw EMpqOpenArchiveForUpdate(Reason("Error opening archive for update", GetLastError()));
    original_ = ArchiveHandle(h);
    try {
        CheckOpenedHeader(h, layout_, ArchiveUse::Update);
    } catch (const ECheckArchiveForUpdate& e) {
        throw EMpqOpenArchiveForUpdate(e.Message());
    }
    filesBefore_ = Info(h, SFileMpqNumberOfFiles);
    if (Info(h, SFileMpqFlags) &
        (MPQ_FLAG_MALFORMED | MPQ_FLAG_HASH_TABLE_CUT | MPQ_FLAG_BLOCK_TABLE_CUT))
        throw EMpqOpenArchiveForUpdate(
            "Error opening archive for update: the archive is damaged or protected and cannot be "
            "changed");
    if (std::uint32_t version = FormatVersion(h); version != MPQ_FORMAT_VERSION_1)
        throw EMpqOpenArchiveForUpdate("Error opening archive for update: format version " +
                                       std::to_string(version + 1) +
                                       " archives cannot be changed, only version 1");
    weakSigned_ = (Info(h, SFileMpqSignatures) & SIGNATURE_TYPE_WEAK) != 0;
    // The hash table must hold maximumFiles entries; only the library can make it larger.
    maximumFiles_ = maximumFiles;
    growHashTable_ = maximumFiles > Info(h, SFileMpqHashTableSize);
    progress_ = progress;

    RemoveStaging();  // left by an update that was killed
    CreateNewFile(staging_);
}

void UpdatedArchive::Delete(const std::string& name) {
    if (!SFileHasFile(original_.get(), name.c_str()))
        throw EMpqDeleteFile(Reason("Error deleting file: " + name, ERROR_FILE_NOT_FOUND));
    requests_.push_back({Step::Delete, name, {}, 0});
}

void UpdatedArchive::Add(const std::string& sourcePath, const std::string& name,
                         std::uint32_t flags) {
    const std::uint32_t known = MAFA_EXISTS | MAFA_COMPRESS | MAFA_REPLACE_EXISTING;
    if ((flags & ~known) != 0 || (flags & MAFA_EXISTS) == 0)
        throw EMpqAddFileToArchive("Error adding file: " + name + ": unsupported flags");
    addedBytes_ = ReadFileToString(sourcePath);
    added_ = true;
    addedName_ = name;
    requests_.push_back({Step::Add, name, sourcePath, flags});
}

void UpdatedArchive::Compact() { requests_.push_back({Step::Compact, {}, {}, 0}); }

// Removing an entry, adding it again and compacting is what the streaming pass writes.
bool UpdatedArchive::IsReplacement() const {
    return !growHashTable_ && requests_.size() == 3 && requests_[0].step == Step::Delete &&
           requests_[1].step == Step::Add && requests_[2].step == Step::Compact &&
           requests_[0].name == requests_[1].name;
}

void UpdatedArchive::Commit() {
    std::string refusal = "not a replacement";
    if (IsReplacement()) {
        EntryReplacement replacement{addedName_, addedBytes_,
                                     (requests_[1].flags & MAFA_COMPRESS) != 0};
        refusal = WriteCompactedArchive(target_, staging_, replacement, progress_);
    }
    if (!refusal.empty()) WriteWithLibrary();
    Verify();
    CopyFileMode(target_, staging_);
    FlushFileToDisk(staging_);
    original_.Close();
    ReplaceFile(staging_, target_);
    committed_ = true;
}

// The library's way: copy the archive, let StormLib make every change on the copy, and close.
void UpdatedArchive::WriteWithLibrary() {
    std::uint64_t total = FileSizeOf(target_);
    if (progress_) progress_(0, total);
    CopyFileContents(target_, staging_);
    if (progress_) progress_(total, total);

    EnsureSigningProvider();
    HANDLE h = nullptr;
    if (!SFileOpenArchive(ToSystemPath(staging_).c_str(), 0, 0, &h) || h == nullptr)
        throw EMpqOpenArchiveForUpdate(Reason("Error opening archive for update", GetLastError()));
    mpq_ = h;
    try {
        CheckOpenedHeader(mpq_, layout_, ArchiveUse::Update);
    } catch (const ECheckArchiveForUpdate& e) {
        throw EMpqOpenArchiveForUpdate(e.Message());
    }
    if (Info(mpq_, SFileMpqFlags) & MPQ_FLAG_READ_ONLY)
        throw EMpqOpenArchiveForUpdate(
            "Error opening archive for update: the archive is damaged or protected and cannot be "
            "changed");
    if (growHashTable_ && !SFileSetMaxFileCount(mpq_, maximumFiles_))
        throw EMpqOpenArchiveForUpdate(Reason("Error opening archive for update", GetLastError()));
    for (const Request& r : requests_) {
        switch (r.step) {
            case Step::Delete:
                LibraryDelete(r.name);
                break;
            case Step::Add:
                LibraryAdd(r.sourcePath, r.name, r.flags);
                break;
            case Step::Compact:
                // StormLib's compaction reads the sector table of every entry it moves and
                // trusts it, and damaged tables of entries nobody asked for overrun its buffers.
                // The archives that come this way are the unusual ones; they keep the removed
                // entry's space, which leaves them valid.
                break;
        }
    }
    if (!SFileFlushArchive(mpq_)) {
        DWORD error = GetLastError();
        CloseLibraryHandle();
        throw EMpqCloseUpdatedArchive(Reason("Error writing archive", error));
    }
    if (!CloseLibraryHandle())
        throw EMpqCloseUpdatedArchive(Reason("Error writing archive", GetLastError()));
}

void UpdatedArchive::LibraryDelete(const std::string& name) {
    if (!SFileRemoveFile(mpq_, name.c_str(), 0))
        throw EMpqDeleteFile(Reason("Error deleting file: " + name, GetLastError()));
}

void UpdatedArchive::LibraryAdd(const std::string& sourcePath, const std::string& name,
                                std::uint32_t flags) {
    DWORD stormFlags = 0;
    if (flags & MAFA_COMPRESS) stormFlags |= MPQ_FILE_COMPRESS;
    if (flags & MAFA_REPLACE_EXISTING) stormFlags |= MPQ_FILE_REPLACEEXISTING;
    DWORD compression = (flags & MAFA_COMPRESS) ? MPQ_COMPRESSION_ZLIB : 0;
    if (!SFileAddFileEx(mpq_, ToSystemPath(sourcePath).c_str(), name.c_str(), stormFlags,
                        compression, compression))
        throw EMpqAddFileToArchive(Reason("Error adding file: " + name, GetLastError()));
}

// The result must read back before it may replace the archive.
void UpdatedArchive::Verify() {
    try {
        ArchiveHandle check = OpenArchive(staging_);
        if (added_ && ExtractArchiveFileToStream(check, addedName_, 0) != addedBytes_)
            throw EMpqCloseUpdatedArchive(
                "Error verifying archive: the new entry reads back wrong");
        // An update that loses entries must not pass for one whose new entry reads back: a
        // replacement keeps every entry, and nothing else removes more than it was asked to.
        std::uint32_t deletes = 0;
        for (const Request& r : requests_) deletes += r.step == Step::Delete ? 1 : 0;
        const std::uint32_t filesAfter = Info(check.get(), SFileMpqNumberOfFiles);
        if (IsReplacement() ? filesAfter != filesBefore_ : filesAfter + deletes < filesBefore_)
            throw EMpqCloseUpdatedArchive("Error verifying archive: entries were lost");
        if (weakSigned_ && SFileVerifyArchive(check.get()) != ERROR_WEAK_SIGNATURE_OK)
            throw EMpqCloseUpdatedArchive("Error verifying archive: the signature does not verify");
    } catch (const EMpqCloseUpdatedArchive&) {
        throw;
    } catch (const Exception& e) {
        throw EMpqCloseUpdatedArchive("Error verifying archive: " + e.Message());
    }
}

UpdateHandle::UpdateHandle() noexcept = default;
UpdateHandle::UpdateHandle(std::unique_ptr<UpdatedArchive> archive) noexcept
    : archive_(std::move(archive)) {}
UpdateHandle::UpdateHandle(UpdateHandle&&) noexcept = default;
UpdateHandle& UpdateHandle::operator=(UpdateHandle&&) noexcept = default;
UpdateHandle::~UpdateHandle() = default;

namespace {
UpdatedArchive& Require(UpdateHandle& handle, const char* what) {
    if (handle.get() == nullptr) throw EMpqOpenArchiveForUpdate(std::string(what) + ": no archive");
    return *handle.get();
}
}  // namespace

UpdateHandle MpqOpenArchiveForUpdate(const std::string& path, std::uint32_t flags,
                                     std::uint32_t maximumFiles, const ProgressFunction& progress) {
    if ((flags & MOAU_OPEN_EXISTING) == 0 ||
        (flags & ~(MOAU_OPEN_EXISTING | MOAU_MAINTAIN_LISTFILE)) != 0)
        throw EMpqOpenArchiveForUpdate("Error opening archive for update: unsupported flags");
    std::string target = ResolveLinks(path);
    if (!FileExists(target))
        throw EMpqOpenArchiveForUpdate("Error opening archive for update: no such file");
    auto archive = std::make_unique<UpdatedArchive>(target);
    archive->Open(maximumFiles, progress);
    return UpdateHandle(std::move(archive));
}

void MpqDeleteFile(UpdateHandle& archive, const std::string& name) {
    Require(archive, "Error deleting file").Delete(name);
}

void MpqAddFileToArchive(UpdateHandle& archive, const std::string& sourcePath,
                         const std::string& name, std::uint32_t flags) {
    Require(archive, "Error adding file").Add(sourcePath, name, flags);
}

void MpqCompactArchive(UpdateHandle& archive) {
    Require(archive, "Error compacting archive").Compact();
}

void MpqCloseUpdatedArchive(UpdateHandle& archive, std::uint32_t reserved) {
    (void)reserved;
    Require(archive, "Error writing archive").Commit();
    archive = UpdateHandle();
}

}  // namespace quorvane
