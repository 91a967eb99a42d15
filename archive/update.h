#pragma once

// Changing an archive, all or nothing. The calls take the arguments of the update functions the
// rename operation was designed against; each checks its result and raises on failure.
//
// The work is done on a staging copy in the archive's own folder. The archive itself is
// replaced, by one atomic rename, only in MpqCloseUpdatedArchive and only after every step has
// succeeded, the copy has been flushed to disk and has been re-opened and read back. Until then,
// and on every failure, the archive stays byte for byte as it was, and the staging copy (with
// anything the library left beside it) is removed when the handle goes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "exception.h"

namespace quorvane {

// Open flags: open an archive that exists, and keep its listfile up to date.
constexpr std::uint32_t MOAU_OPEN_EXISTING = 0x04;
constexpr std::uint32_t MOAU_MAINTAIN_LISTFILE = 0x01;

// Add flags: the entry exists, its data is compressed, and it replaces an entry of that name.
constexpr std::uint32_t MAFA_EXISTS = 0x80000000;
constexpr std::uint32_t MAFA_COMPRESS = 0x00000200;
constexpr std::uint32_t MAFA_REPLACE_EXISTING = 0x00000001;

// The staging copy's name is the archive's with this suffix; a copy left by a killed run is
// cleared by the next update of the same archive.
extern const char* const StagingSuffix;

class EMpqOpenArchiveForUpdate : public Exception {
  public:
    using Exception::Exception;
};
class EMpqDeleteFile : public Exception {
  public:
    using Exception::Exception;
};
class EMpqAddFileToArchive : public Exception {
  public:
    using Exception::Exception;
};
class EMpqCloseUpdatedArchive : public Exception {
  public:
    using Exception::Exception;
};

// Progress of long work: bytes done of a total.
using ProgressFunction = std::function<void(std::uint64_t done, std::uint64_t total)>;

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
// MOAU_MAINTAIN_LISTFILE; maximumFiles is the hash-table size the archive must have. Symbolic
// links are followed: the file they name is updated and the link stays. Raises
// EMpqOpenArchiveForUpdate when the archive cannot be changed (not a version-1 archive, opened
// read-only by the library, a path too long for the library, an update already running), and
// the file utilities' errors when the staging copy cannot be made (a full disk among them).
UpdateHandle MpqOpenArchiveForUpdate(const std::string& path, std::uint32_t flags,
                                     std::uint32_t maximumFiles,
                                     const ProgressFunction& progress = {});

// Removes the named entry. Raises EMpqDeleteFile.
void MpqDeleteFile(UpdateHandle& archive, const std::string& name);

// Adds the file at sourcePath as the named entry, compressed with zlib when flags hold
// MAFA_COMPRESS. Raises EMpqAddFileToArchive.
void MpqAddFileToArchive(UpdateHandle& archive, const std::string& sourcePath,
                         const std::string& name, std::uint32_t flags);

// Asks for the archive to be written without the space of removed entries. A replacement
// (remove, add, compact of one entry) is written compacted in one streaming pass. An archive
// that pass does not handle is changed by StormLib and keeps the removed entry's space, which
// leaves it valid: StormLib's own compaction trusts the sector tables of every entry, and damaged
// ones make it overrun its buffers.
void MpqCompactArchive(UpdateHandle& archive);

// Writes out the changes, checks the result and puts it in place of the archive. Raises
// EMpqCloseUpdatedArchive; the archive is then unchanged.
void MpqCloseUpdatedArchive(UpdateHandle& archive, std::uint32_t reserved);

}  // namespace quorvane
