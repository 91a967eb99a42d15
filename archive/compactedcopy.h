#pragma once

// The compaction of an archive through a copy that takes its place.
//
// Every entry that exists is laid out again one after the other, the new entry in its place, for a
// signed archive whose unused space would outgrow its bound. The copy is a ReplacementFile beside
// the archive (fileio.h) that replaces it in one step.

#include "fileio.h"
#include "progress.h"
#include "replacement.h"
#include "snapshot.h"
#include "way.h"

namespace quorvane {

// Writes into `out` (new and empty) the archive with the prepared replacement, compacted: the
// bytes in front of the header, then every entry that exists, one after the other in the order
// they had, each copied as stored (entries whose key depends on their place are encrypted again),
// the new entry and (attributes) in their places, the tables, and a new weak signature when the
// archive has one. Returns None, or why it cannot (an entry that must be encrypted again whose
// name is unknown, entries that share stored bytes, ...), having then written nothing that matters.
WayReason WriteCompactedCopy(RandomAccessFile& source, const ArchiveSnapshot& archive,
                             const PreparedReplacement& replacement, RandomAccessFile& out,
                             const ProgressFunction& progress = {});

}  // namespace quorvane
