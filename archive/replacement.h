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
    // As stored now, with its block (without a new place yet) and key; its units have moved into
    // attributesUnits.
    StoredEntry attributes;
    // The units as they will be stored: those that hold changed values decrypted (compressed
    // anew), the others as the archive stores them, still encrypted with the (attributes)' key
    // where `keptEncrypted` says so, to take their new key in one pass when they are stored.
    std::vector<std::string> attributesUnits;
    std::vector<bool> keptEncrypted;

    std::optional<std::uint32_t> signatureBlock;  // a weak signature, when the archive has one

    // The stored size of the new (attributes).
    std::uint64_t StoredAttributesSize() const;
    // The stored bytes of the new (attributes), once its place is in `block`: written to `out`,
    // which takes StoredAttributesSize() bytes, or returned.
    void StoreAttributesInto(char* out, const mpq::BlockEntry& block) const;
    std::string StoreAttributes(const mpq::BlockEntry& block) const;
};

// Works out the replacement: finds the entry and the internal entries, stores the new data, and
// changes the (attributes) units that hold the entry's values (the others are kept as stored;
// the changed ones of a compressed (attributes) are compressed as UpdateCompression says).
// Raises the read layer's errors when the (attributes) are damaged.
PreparedReplacement PrepareReplacement(RandomAccessFile& file, const ArchiveSnapshot& archive,
                                       const EntryReplacement& replacement);

}  // namespace quorvane
