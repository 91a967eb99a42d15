#pragma once

// What replacing one entry writes, wherever it goes.
//
// The entry's new stored bytes, the (attributes) with the entry's new checksums and time, and the
// blocks they take. The in-place
// transaction and the compacted copy both write these.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compression.h"
#include "entrydata.h"
#include "fileio.h"
#include "fileutil.h"
#include "snapshot.h"
#include "way.h"

namespace quorvane {

struct EntryReplacement {
    std::string name;                             // an entry the archive has, in the neutral locale
    ByteString data;                              // its new contents
    Compression compression = UpdateCompression;  // how they are stored
};

struct PreparedReplacement {
    // Why this archive's replacement is not one these writers make; None when it is.
    WayReason refusal = WayReason::None;

    std::uint32_t entryBlock = 0;
    std::string storedEntry;  // the entry's stored bytes
    mpq::BlockEntry entry{};  // its block, without a place yet

    std::optional<std::uint32_t> attributesBlock;
    // As stored now, with its block (without a new place yet); its units have moved into
    // attributesUnits.
    StoredEntry attributes;
    std::vector<std::string> attributesUnits;  // decrypted, as they will be stored

    std::optional<std::uint32_t> signatureBlock;  // a weak signature, when the archive has one

    // The stored size of the new (attributes).
    std::uint64_t StoredAttributesSize() const;
    // The stored bytes of the new (attributes), once its place is in `block`.
    std::string StoreAttributes(const mpq::BlockEntry& block) const;
};

// Works out the replacement: finds the entry and the internal entries, stores the new data, and
// changes the (attributes) units that hold the entry's values (the others are kept as stored;
// the changed ones of a compressed (attributes) are compressed as UpdateCompression says).
// Raises the read layer's errors when the (attributes) are damaged.
PreparedReplacement PrepareReplacement(RandomAccessFile& file, const ArchiveSnapshot& archive,
                                       const EntryReplacement& replacement);

}  // namespace quorvane
