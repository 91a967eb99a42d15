#pragma once

// Changing an archive through StormLib's own remove and add, on a copy that takes its place.
//
// For what the in-place transaction cannot do (several locales, a strong signature, layouts this
// layer does not write). The copy is a ReplacementFile (fileio.h): made
// exclusively under a name no other file has, given the archive's owner, group, mode, extended
// attributes and ACL, flushed, read back, and renamed over the archive in one atomic step.

#include <cstdint>
#include <string>
#include <vector>

#include "compression.h"
#include "fileio.h"
#include "progress.h"
#include "snapshot.h"

namespace quorvane {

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
// it out. The entries StormLib reads by itself on the way are checked first, and the one it writes
// again as it finds it, the (signature): EMpqOpenArchiveForUpdate when one does not decode or the
// signature is not stored as plain bytes. Raises EMpqDeleteFile, EMpqAddFileToArchive or
// EMpqCloseUpdatedArchive with StormLib's reason, and the file utilities' errors when the copy
// cannot be written.
void WriteLibraryCopy(RandomAccessFile& source, const ArchiveSnapshot& archive,
                      ReplacementFile& out, const std::vector<LibraryStep>& steps,
                      std::uint32_t hashTableSize, const ProgressFunction& progress = {});

}  // namespace quorvane
