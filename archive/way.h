#pragma once

// The ways an update may take, and why it takes one: the update chooses once (update.cpp's
// ChooseWay), and the writers that cannot make a change say why in these terms.

namespace quorvane {

// Which way an update took.
enum class UpdateWay {
    None,           // not written (yet)
    InPlace,        // the archive's own file changed in place
    CompactedCopy,  // a compacted copy replaced the archive
    LibraryCopy,    // a copy changed by StormLib replaced the archive
};

// Why an update took its way.
enum class WayReason {
    None,  // not chosen (yet)

    // In place.
    Replacement,  // one neutral entry replaced, compressed: what the transaction makes
    // A signed archive whose unused space outgrew its bound, yet written in place:
    CompactNotAsked,         // the calls asked for no compaction
    BytesPastEnd,            // the file holds bytes past the archive, which a copy would lose
    CopyWouldSplitLinks,     // the archive has more than one hard link
    EntriesShareBytes,       // entries share stored bytes, which a copy cannot lay out
    KeyedEntryUnnamed,       // an entry whose key depends on its place would move; no name
    KeyedEntryNotEncrypted,  // such an entry cannot be encrypted again for its new place
    CopyNotWritten,          // the copy could not be written or read back here

    // A compacted copy.
    SpaceOutgrown,  // a signed archive's unused space would outgrow its bound

    // StormLib's way, on a copy.
    NotAReplacement,            // the calls ask for more than one neutral entry's replacement
    LargerHashTable,            // a larger hash table is asked for
    EmptyEntry,                 // the new entry is empty
    EntryTooLarge,              // the new entry is larger than an entry this layer writes
    EntryInSeveralLocales,      // the entry is held more than once or in another locale
    InternalEntryRepeated,      // (attributes) or (signature) is held more than once
    InternalEntrySharesBlock,   // an internal entry shares its block with another
    SignatureNotWeak,           // the (signature) entry is not a weak signature
    AttributesStoredOtherwise,  // the (attributes) entry is stored in a way not written here
    AttributesEmpty,            // the (attributes) entry is empty
    AttributesLayout,           // the (attributes) entry has a layout not written here
    HeaderAcrossSectors,        // the header spans two disk sectors: no single write rewrites it
    StrongSignature,            // the archive has a strong signature
    // The archive would grow beyond 4 GiB: written in place (it then takes StormLib's way) or
    // compacted (it then stays in place).
    TooLarge,
};

// The way an update took and why.
struct WayTaken {
    UpdateWay way = UpdateWay::None;
    WayReason reason = WayReason::None;
    bool operator==(const WayTaken&) const = default;
};

}  // namespace quorvane
