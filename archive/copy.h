#pragma once

// Changing an archive through a copy that then replaces it, for what the in-place transaction
// cannot do. The copy is a ReplacementFile beside the archive (fileio.h): made exclusively under
// a name no other file has, given the archive's owner, group, mode, extended attributes and ACL,
// flushed, read back, and renamed over the archive in one atomic step.

#include <cstdint>
#include <string>
#include <vector>

#include "compression.h"
#include "fileio.h"
#include "progress.h"
#include "replacement.h"
#include "snapshot.h"
#include "way.h"

namespace quorvane {

// Whether the archive in `file` has more than one hard link, and so must not be replaced by a
// copy: the other names would keep the old archive.
bool CopyWouldSplitLinks(RandomAccessFile& file);

// Writes into `out` (new and empty) the archive with the prepared replacement, compacted: the
// bytes in front of the header, then every entry that exists, one after the other in the order
// they had, each copied as stored (entries whose key depends on their place are encrypted again),
// the new entry and (attributes) in their places, the tables, and a new weak signature when the
// archive has one. Returns None, or why it cannot (an entry that must be encrypted again whose
// name is unknown, entries that share stored bytes, ...), having then written nothing that matters.
WayReason WriteCompactedCopy(RandomAccessFile& source, const ArchiveSnapshot& archive,
                             const PreparedReplacement& replacement, RandomAccessFile& out,
                             const ProgressFunction& progress = {});

// One change for StormLib to make.
struct LibraryStep {
    enum class Kind { Delete, Add } kind = Kind::Delete;
    std::string name;
    std::uint16_t locale = 0;                     // of the entry's copy (0: the neutral one)
    std::string sourcePath;                       // Add: the file whose contents become the entry
    Compression compression = Compression::None;  // Add: how its units are stored
};

// Copies the archive into `out`, then lets StormLib open the copy (by its OpenPath) and make the
// steps, growing the hash table to `hashTableSize` entries first when that is larger, and write
// it out. The entries StormLib reads by itself on the way are checked first. Raises
// EMpqDeleteFile, EMpqAddFileToArchive or EMpqCloseUpdatedArchive with StormLib's reason, and the
// file utilities' errors when the copy cannot be written.
void WriteLibraryCopy(RandomAccessFile& source, const ArchiveSnapshot& archive,
                      ReplacementFile& out, const std::vector<LibraryStep>& steps,
                      std::uint32_t hashTableSize, const ProgressFunction& progress = {});

}  // namespace quorvane
