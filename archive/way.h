#pragma once

// The ways an update may take, why it takes one, and what the user is told of a reason.
//
// The update chooses once (update.cpp's ChooseWay), and the writers that cannot make a change say
// why in these terms.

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
    CopyNotWritten,          // the copy could not be written here (folder, disk room, owner)
    CopyReadsWrong,          // the copy was written but does not read back as asked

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

// What stood in the way of compacting a signed archive that stays in place for `reason`, as the
// note beside the success tells the user (the words in its brackets, UTF-8): one text for each
// reason that leaves such an archive uncompacted with its unused space told, "" for the others.
constexpr const char* UncompactedBecause(WayReason reason) {
    switch (reason) {
        case WayReason::CompactNotAsked:
            return "本次更新没有要求压缩";
        case WayReason::CopyWouldSplitLinks:
            return "文件有其他硬链接，副本会把它们分开";
        case WayReason::EntriesShareBytes:
        case WayReason::KeyedEntryUnnamed:
        case WayReason::KeyedEntryNotEncrypted:
            return "其中条目的存放方式无法重新排列";
        case WayReason::CopyNotWritten:
            return "压缩要在同一文件夹中写入一个副本：文件夹须可写，磁盘空间须足够";
        case WayReason::CopyReadsWrong:
            return "写入的压缩副本读回时与应有的内容不符";
        case WayReason::TooLarge:
            return "压缩后的文件将超过4GB";
        // A copy would lose the bytes past the archive's end; the rename that finds them takes
        // them inside the archive, and the next one compacts it. Nothing is told.
        case WayReason::BytesPastEnd:
        // These keep no signed archive uncompacted.
        case WayReason::None:
        case WayReason::Replacement:
        case WayReason::SpaceOutgrown:
        case WayReason::NotAReplacement:
        case WayReason::LargerHashTable:
        case WayReason::EmptyEntry:
        case WayReason::EntryTooLarge:
        case WayReason::EntryInSeveralLocales:
        case WayReason::InternalEntryRepeated:
        case WayReason::InternalEntrySharesBlock:
        case WayReason::SignatureNotWeak:
        case WayReason::AttributesStoredOtherwise:
        case WayReason::AttributesEmpty:
        case WayReason::AttributesLayout:
        case WayReason::HeaderAcrossSectors:
        case WayReason::StrongSignature:
            return "";
    }
    return "";
}

}  // namespace quorvane
