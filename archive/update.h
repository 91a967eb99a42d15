#pragma once

// Changing an archive, all or nothing. The calls take the arguments of the update functions the
// rename operation was designed against; each checks its result and raises on failure. The
// calls before MpqCloseUpdatedArchive check and note what is asked; the archive is written only
// when it is closed.
//
// A replacement of one entry (remove it, add it again, compact) of a version-1 archive is made in
// place (inplace.h): the archive stays the same file, and the cost is the bytes that change.
// What that cannot do is made on a copy beside the archive that replaces it in one atomic step
// (compactedcopy.h, librarycopy.h): a weak-signed archive whose space that nothing uses would grow
// too large is written compacted; an archive of an unusual shape (a strong signature, the entry in
// several locales or only in one other than the neutral, an (attributes) entry of a kind this layer
// does not write, anything but a replacement) goes through StormLib's own remove and add, each in
// the locale asked for. Until the change is committed, and on every failure, the archive reads as
// it was.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "errors.h"
#include "fileio.h"
#include "progress.h"
#include "way.h"

namespace quorvane {

struct ArchiveSnapshot;
class ArchiveHandle;

// Open flags: open an archive that exists, and keep its listfile up to date.
constexpr std::uint32_t MOAU_OPEN_EXISTING = 0x04;
constexpr std::uint32_t MOAU_MAINTAIN_LISTFILE = 0x01;

// Add flags: the entry exists, its data is compressed, and it replaces an entry of that name.
constexpr std::uint32_t MAFA_EXISTS = 0x80000000;
constexpr std::uint32_t MAFA_COMPRESS = 0x00000200;
constexpr std::uint32_t MAFA_REPLACE_EXISTING = 0x00000001;

// Wraps the archive's file before the update uses it: the seam through which tests record,
// replay or fail each of the update's file operations.
using FileWrapper =
    std::function<std::unique_ptr<RandomAccessFile>(std::unique_ptr<RandomAccessFile>)>;

struct UpdateOptions {
    ProgressFunction progress;
    // The parse of the archive that a reader made; used as it is when the file has not changed
    // since, so that one rename parses the archive once.
    std::shared_ptr<const ArchiveSnapshot> snapshot;
    // Set when the changes asked for were made from what that read found (an entry's new text
    // from its old one): a file that changed since is then refused with EArchiveChanged when it
    // is opened for update, before anything is written, rather than changed as the earlier read
    // prepared, which would undo what another program changed meanwhile. Otherwise such a file
    // is parsed again.
    bool madeFromSnapshot = false;
    FileWrapper wrapFile;
    // Stands between the update and the file of a compacted copy, as wrapFile does for the
    // archive's: the copy is written and read back through what it returns.
    std::function<RandomAccessFile&(RandomAccessFile&)> wrapCopy;
    // The caller's own read of the result, run on the read-back after StormLib's: it raises when
    // the result would not read as the caller reads it, and the change is then undone.
    std::function<void(const ArchiveHandle&)> checkResult;
    // How long the open for update waits for readers or another update to let the archive go
    // (OpenFileForUpdate); the program keeps the default.
    std::chrono::milliseconds lockWait = DefaultLockWait;
    // When given, told which way MpqCloseUpdatedArchive took, and why.
    WayTaken* wayTaken = nullptr;
    // When given, told the bytes a signed archive leaves unused once they exceed its bound and
    // no compacted copy could be written (more than one hard link, a folder that takes no copy,
    // too little room for one): such an archive grows with every rename. 0 otherwise.
    std::uint64_t* uncompactedSpace = nullptr;
};

class UpdatedArchive;

// An archive open for update. Destroying it without a successful MpqCloseUpdatedArchive
// abandons every change.
class UpdateHandle {
  public:
    UpdateHandle() noexcept;
    explicit UpdateHandle(std::unique_ptr<UpdatedArchive> archive) noexcept;
    UpdateHandle(UpdateHandle&&) noexcept;
    UpdateHandle& operator=(UpdateHandle&&) noexcept;
    ~UpdateHandle();
    UpdatedArchive* get() const noexcept { return archive_.get(); }

  private:
    std::unique_ptr<UpdatedArchive> archive_;
};

// Opens the archive at path for update. flags must hold MOAU_OPEN_EXISTING and may hold
// MOAU_MAINTAIN_LISTFILE; maximumFiles is the hash-table size the archive must have. A symbolic
// link is followed: the file it names is updated and the link stays. The archive is held for
// this update only until the handle goes: a second update, or a program that holds it open and
// lets nobody write, makes this one fail. Raises EMpqOpenArchiveForUpdate when the archive cannot
// be changed (not a version-1 archive, damaged, a path too long for the library, held by another
// program) and EFOpenError when it cannot be opened for writing.
UpdateHandle MpqOpenArchiveForUpdate(const std::string& path, std::uint32_t flags,
                                     std::uint32_t maximumFiles, const UpdateOptions& options = {});

// Removes the named entry's copy in `locale` (0: the neutral one). Raises EMpqDeleteFile when
// the archive holds no copy in that locale.
void MpqDeleteFile(UpdateHandle& archive, const std::string& name, std::uint16_t locale = 0);

// Adds the file at sourcePath as the named entry in `locale`, compressed as UpdateCompression
// says (compression.h) when flags hold MAFA_COMPRESS. Raises EMpqAddFileToArchive. Only a neutral
// entry replaced in the archive's only locale is written in place; other changes go through
// StormLib on a copy.
void MpqAddFileToArchive(UpdateHandle& archive, const std::string& sourcePath,
                         const std::string& name, std::uint32_t flags, std::uint16_t locale = 0);

// Asks for the space that nothing uses to be kept bounded. A replacement in place reuses the
// space that earlier ones left (inplace.h); a signed archive, whose new bytes must go past its
// end, is written compacted once that space would grow beyond a bound; StormLib's way keeps the
// removed entry's space, which leaves the archive valid.
void MpqCompactArchive(UpdateHandle& archive);

// Writes out the changes, reads the result back and lets it stand only when it reads as asked.
// Raises EMpqCloseUpdatedArchive (the archive then reads as it was), the file utilities' errors
// when the disk fails (the archive then reads as it was, or, when only the flush after the one
// write that commits fails, as it was or changed), and EInterrupted when asked to stop before the
// change is committed (the archive reads as it was).
void MpqCloseUpdatedArchive(UpdateHandle& archive, std::uint32_t reserved);

}  // namespace quorvane
