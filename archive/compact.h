#pragma once

// The streaming update: one pass that writes an archive with one entry replaced, already
// compacted, into a new file. Every kept entry's stored bytes are copied in large chunks;
// only entries whose key depends on their position (and that move) are decrypted and
// encrypted again. The hash table stays as it is, the block table gets the new positions, the
// (attributes) entry gets the new entry's checksums and a weak signature is made again.
//
// The pass handles version-1 archives of the ordinary shape and says no to anything else, so
// that the caller can take the library's slower way: see StreamingRefusal.

#include <cstdint>
#include <functional>
#include <string>

#include "fileutil.h"

namespace quorvane {

struct EntryReplacement {
    std::string name;      // an entry the archive has, with neutral locale
    ByteString data;       // its new contents; not empty
    bool compress = true;  // zlib per sector, as the library adds entries
};

using StreamProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Empty when the streaming pass can write `replacement` into the archive at `source`;
// otherwise the reason it cannot (a shape it leaves to the library). Reads only the header,
// the tables, the (listfile) and the (attributes) and the sector tables of the entries that
// would be encrypted again. Raises the read layer's and file utilities' errors.
std::string StreamingRefusal(const std::string& source, const EntryReplacement& replacement);

// Writes the new archive into `destination`, which must exist (it is cut to length 0 and
// written from its start; it is closed but not flushed to disk). Returns the same answer as
// StreamingRefusal; when that is not empty nothing has been written. Raises EInOutError when
// reading or writing fails ("Disk full" when space runs out), EFOpenError when a file cannot be
// opened.
std::string WriteCompactedArchive(const std::string& source, const std::string& destination,
                                  const EntryReplacement& replacement,
                                  const StreamProgress& progress = {});

}  // namespace quorvane
