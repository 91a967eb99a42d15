// The one parse of an archive and its checks (snapshot.h): the header search, the tables, and
// what the reading and the update require of them.

#include "snapshot.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quorvane {

namespace {

// The header search reads the file in pieces that start at one sector, which holds a header at
// the file's start (where nearly every archive has it), and double with each refill up to the
// largest, so that a long search still reads the file once, in large pieces.
constexpr std::size_t kFirstSearchPiece = 4u << 10;
constexpr std::size_t kLargestSearchPiece = 1u << 20;

// The part of the file the header search has read, refilled from each new position.
class SearchWindow {
  public:
    SearchWindow(RandomAccessFile& file, std::uint64_t fileSize) : file_(file), size_(fileSize) {}

    // Up to `count` bytes at `offset` (fewer at the end of the file), valid until the next call.
    std::string_view At(std::uint64_t offset, std::size_t count) {
        if (offset >= size_) return {};
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
        if (offset < start_ || offset + count > start_ + bytes_.size()) {
            const std::size_t piece = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max(nextPiece_, count), size_ - offset));
            bytes_.resize(piece);
            file_.ReadAt(offset, bytes_.data(), piece);
            start_ = offset;
            nextPiece_ = std::min(2 * nextPiece_, kLargestSearchPiece);
        }
        return std::string_view(bytes_).substr(static_cast<std::size_t>(offset - start_), count);
    }

  private:
    RandomAccessFile& file_;
    std::uint64_t size_;
    std::uint64_t start_ = 0;
    std::string bytes_;
    std::size_t nextPiece_ = kFirstSearchPiece;
};

template <typename T>
std::vector<T> ReadTable(RandomAccessFile& file, std::uint64_t fileSize, std::uint64_t start,
                         std::uint32_t declared) {
    if (start >= fileSize || declared > mpq::MaxTableEntries) return {};
    const std::uint64_t whole =
        std::min<std::uint64_t>(declared, (fileSize - start) / mpq::TableEntrySize);
    std::vector<T> table(static_cast<std::size_t>(whole));
    if (whole > 0)
        file.ReadAt(start, table.data(), static_cast<std::size_t>(mpq::TableBytes(whole)));
    mpq::DecodeInPlace(table);
    return table;
}

// The tables' places from the header that `s` holds (in `bytes`, from its first byte).
void PlaceTables(std::string_view bytes, ArchiveSnapshot& s) {
    const mpq::Header& h = s.header;
    std::uint64_t hashHigh = 0, blockHigh = 0;
    if (const std::optional<mpq::HeaderV2> v2 = mpq::DecodeHeaderV2(h, bytes)) {
        s.hiBlockTablePos = v2->hiBlockTablePos;
        hashHigh = v2->hashTablePosHi;
        blockHigh = v2->blockTablePosHi;
    }
    if (h.formatVersion == mpq::FormatVersion1) {
        // Version 1 positions are 32 bits, added to the header's place in 32 bits.
        s.hashTableStart = mpq::FilePositionV1(s.headerOffset, h.hashTablePos);
        s.blockTableStart = mpq::FilePositionV1(s.headerOffset, h.blockTablePos);
    } else {
        s.hashTableStart = s.headerOffset + (hashHigh << 32 | h.hashTablePos);
        s.blockTableStart = s.headerOffset + (blockHigh << 32 | h.blockTablePos);
    }
}

void ReadHeader(std::string_view bytes, ArchiveSnapshot& s) {
    s.found = true;
    s.headerBytes.assign(bytes.substr(0, mpq::HeaderSizeV1));
    s.header = mpq::DecodeHeader(s.headerBytes);
    PlaceTables(bytes, s);
}

// The search, as StormLib makes it: at each place it looks for a user-data header, then for an
// MPQ header, then for a header of the other format that it also reads, and stops at either
// header. StormLib reads the other format's header only at one size and aborts the process on
// an assertion at any other; this tool reads neither kind.
void FindHeader(RandomAccessFile& file, ArchiveSnapshot& s) {
    SearchWindow window(file, s.fileSize);
    const std::string_view first = window.At(0, 8);
    s.mapHeader = first.size() == 8 && mpq::Get32(first.data()) == mpq::MapHeaderId &&
                  mpq::Get32(first.data() + 4) == 0;
    const std::uint64_t end = std::min(s.fileSize, mpq::HeaderSearchLimit);
    for (std::uint64_t offset = 0; offset < end;) {
        const std::string_view bytes = window.At(offset, mpq::HeaderSizeV2);
        if (bytes.size() < 8) break;
        const std::uint32_t id = mpq::Get32(bytes.data());
        // The game reads no user data in front of a map, and map protectors abuse that.
        if (id == mpq::UserDataId && !s.userData && !s.mapHeader &&
            bytes.size() >= mpq::UserDataHeaderSize) {
            const mpq::UserDataHeader u = mpq::DecodeUserDataHeader(bytes);
            if (u.userDataHeaderSize <= u.userDataSize && u.userDataSize <= u.headerOffset) {
                if (offset + u.headerOffset + mpq::HeaderSizeV1 < s.fileSize) {
                    s.userData = true;
                    s.userDataOffset = offset;
                    s.userDataHeader = u;
                    offset += u.headerOffset;  // the search goes on from there
                    continue;
                }
                s.dormantUserData = true;
            }
        }
        if (id == mpq::MpqId && mpq::Get32(bytes.data() + 4) >= mpq::HeaderSizeV1) {
            if (bytes.size() < mpq::HeaderSizeV1) break;
            s.headerOffset = offset;
            ReadHeader(bytes, s);
            return;
        }
        if (id == mpq::MpkId && !s.mapHeader) {
            s.otherFormat = true;
            return;
        }
        offset += mpq::HeaderAlignment;
    }
}

[[noreturn]] void RefuseReading(const std::string& reason) { throw ECheckArchive(reason); }
[[noreturn]] void RefuseUpdate(const std::string& detail) {
    throw ECheckArchiveForUpdate(std::string(DamagedArchiveReason) + " (" + detail + ")");
}

}  // namespace

SlotSummary SummarizeSlots(const SharedTable<mpq::HashEntry>& hashTable, std::size_t blockCount) {
    SlotSummary summary;
    summary.hashTable = hashTable;
    summary.blockCount = blockCount;
    summary.slotsPerBlock.assign(blockCount, 0);
    const std::uint32_t nameA = mpq::HashString(mpq::SignatureName, mpq::HashType::NameA);
    const std::uint32_t nameB = mpq::HashString(mpq::SignatureName, mpq::HashType::NameB);
    const std::vector<mpq::HashEntry>& slots = hashTable;
    std::uint32_t* const counts = summary.slotsPerBlock.data();
    std::size_t live = 0, firstSignature = slots.size();
    bool beyond = false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const std::uint32_t block = slots[i].blockIndex;
        // Free and removed slots lead beyond any block table (it holds at most MaxTableEntries).
        if (block == mpq::HashEntryFree || block == mpq::HashEntryDeleted) continue;
        ++live;
        if (block < blockCount) {
            ++counts[block];
        } else {
            beyond = true;
            if ((block & mpq::BlockIndexMask) < blockCount) ++counts[block & mpq::BlockIndexMask];
        }
        if (slots[i].name1 == nameA && slots[i].name2 == nameB && firstSignature == slots.size())
            firstSignature = i;
    }
    summary.liveSlots = live;
    summary.beyondBlockTable = beyond;
    // Archives hold one signature slot, if any.
    std::vector<std::uint32_t>& signatures = summary.signatureBlocks;
    for (std::size_t i = firstSignature; i < slots.size(); ++i) {
        const mpq::HashEntry& e = slots[i];
        if (e.name1 == nameA && e.name2 == nameB && e.blockIndex != mpq::HashEntryFree &&
            e.blockIndex != mpq::HashEntryDeleted)
            signatures.push_back(e.blockIndex);
    }
    std::sort(signatures.begin(), signatures.end());
    signatures.erase(std::unique(signatures.begin(), signatures.end()), signatures.end());
    return summary;
}

std::shared_ptr<const SlotSummary> ArchiveSnapshot::Slots() const {
    if (slotSummary && slotSummary->hashTable.SameAs(hashTable) &&
        slotSummary->blockCount == blockTable.size())
        return slotSummary;
    return std::make_shared<const SlotSummary>(SummarizeSlots(hashTable, blockTable.size()));
}

std::uint32_t ArchiveSnapshot::SectorSize() const { return mpq::SectorSizeOf(header.sectorShift); }

bool ArchiveSnapshot::Readable(const mpq::BlockEntry& b) const {
    return (b.flags & mpq::FlagExists) != 0 && (b.fileSize & 0x80000000u) == 0 &&
           DataStart(b) < fileSize;
}

std::size_t ArchiveSnapshot::ReadableEntries() const {
    const std::shared_ptr<const SlotSummary> slots = Slots();
    const std::vector<mpq::BlockEntry>& blocks = blockTable;
    std::size_t n = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const mpq::BlockEntry& b = blocks[i];
        if (slots->slotsPerBlock[i] > 0 && Readable(b))
            n += (b.flags & mpq::FlagPatch) == 0 || mapHeader;
    }
    return n;
}

std::vector<std::uint32_t> ArchiveSnapshot::SlotsOf(const std::string& name) const {
    return mpq::FindSlots(hashTable, name);
}

std::uint32_t ArchiveSnapshot::BlockOf(std::uint32_t slot) const {
    return hashTable[slot].blockIndex & mpq::BlockIndexMask;
}

std::vector<std::uint32_t> ArchiveSnapshot::LookupSlots(const std::string& name) const {
    // Free and deleted slots lead beyond any table StormLib reads.
    const std::size_t fileTable = std::max(hashTable.size(), blockTable.size());
    std::vector<std::uint32_t> slots = SlotsOf(name);
    std::erase_if(slots, [&](std::uint32_t slot) { return BlockOf(slot) >= fileTable; });
    return slots;
}

std::optional<std::uint32_t> ArchiveSnapshot::LookupSlot(const std::string& name,
                                                         std::uint16_t locale) const {
    std::optional<std::uint32_t> neutral;
    for (std::uint32_t slot : LookupSlots(name)) {
        const mpq::HashEntry& e = hashTable[slot];
        if (e.platform != 0) continue;
        // A copy in the locale asked for is taken at once; a neutral one is remembered, the
        // last one found standing.
        if (locale != 0 && e.locale == locale) return slot;
        if (e.locale == 0) neutral = slot;
    }
    return neutral;
}

std::optional<std::uint32_t> ArchiveSnapshot::Lookup(const std::string& name,
                                                     std::uint16_t locale) const {
    const std::optional<std::uint32_t> slot = LookupSlot(name, locale);
    if (!slot) return std::nullopt;
    // The lookup's slot finds no entry where StormLib left its block out.
    const std::uint32_t index = BlockOf(*slot);
    if (index >= blockTable.size() || !Readable(blockTable[index])) return std::nullopt;
    return index;
}

std::vector<std::uint16_t> ArchiveSnapshot::LocalesOf(const std::string& name) const {
    std::vector<std::uint16_t> locales;
    for (std::uint32_t slot : LookupSlots(name))
        if (hashTable[slot].platform == 0) locales.push_back(hashTable[slot].locale);
    std::sort(locales.begin(), locales.end());
    locales.erase(std::unique(locales.begin(), locales.end()), locales.end());
    return locales;
}

ArchiveSnapshot ParseArchive(RandomAccessFile& file) {
    ArchiveSnapshot s;
    s.identity = file.Identity();
    s.fileSize = s.identity.size;
    FindHeader(file, s);
    if (!s.found) return s;
    s.hashTable =
        ReadTable<mpq::HashEntry>(file, s.fileSize, s.hashTableStart, s.header.hashTableSize);
    s.blockTable =
        ReadTable<mpq::BlockEntry>(file, s.fileSize, s.blockTableStart, s.header.blockTableSize);
    s.slotSummary =
        std::make_shared<const SlotSummary>(SummarizeSlots(s.hashTable, s.blockTable.size()));
    return s;
}

ArchiveSnapshot SnapshotAfter(const ArchiveSnapshot& before, const mpq::Header& header,
                              std::vector<mpq::BlockEntry> blockTable, FileIdentity identity) {
    ArchiveSnapshot s = before;
    s.identity = identity;
    s.fileSize = identity.size;
    s.headerBytes = mpq::EncodeHeader(header);
    s.header = header;
    PlaceTables(s.headerBytes, s);
    s.blockTable = std::move(blockTable);
    return s;
}

void CheckForReading(const ArchiveSnapshot& s) {
    if (s.otherFormat) RefuseReading("it begins with a header of another archive format");
    if (!s.found) throw ESFileOpenArchive();  // not an archive at all
    const mpq::Header& h = s.header;
    if (h.sectorShift > mpq::MaxSectorShift)
        RefuseReading("the sector size in its header is too large");
    // Checked before anything is read: a few bytes of header may claim gigabytes of table.
    if (h.hashTableSize > mpq::MaxTableEntries)
        RefuseReading("its hash table has too many entries to be read");
    if (h.blockTableSize > mpq::MaxTableEntries)
        RefuseReading("its block table has too many entries to be read");
    // StormLib allocates its tables by the sizes that the header declares, before it finds that
    // the file holds far less: a few bytes of header can make it take gigabytes and minutes.
    if (s.hashTableStart > s.fileSize || s.hashTable.size() != h.hashTableSize)
        RefuseReading("its hash table is larger than the file");
    if (s.blockTableStart > s.fileSize || s.blockTable.size() != h.blockTableSize)
        RefuseReading("its block table is larger than the file");
    // For a version-2 header StormLib takes the block table to reach up to the high-part table
    // that follows it, or else to the end of the file, and asserts that this is what the header's
    // entry count gives; any other layout aborts the process.
    if (h.formatVersion == mpq::FormatVersion2 && h.headerSize >= mpq::HeaderSizeV2) {
        const std::uint64_t end =
            s.hiBlockTablePos != 0 ? s.headerOffset + s.hiBlockTablePos : s.fileSize;
        if (end < s.blockTableStart || end - s.blockTableStart != mpq::TableBytes(h.blockTableSize))
            RefuseReading("its version-2 tables do not follow each other");
        // It also takes the hash table to reach up to the block table, and reads that many
        // bytes into room for the entry count: a gap between them overruns its buffer.
        if (s.blockTableStart >= s.hashTableStart &&
            s.blockTableStart - s.hashTableStart > mpq::TableBytes(h.hashTableSize))
            RefuseReading("its version-2 tables do not follow each other");
    }
    // While it opens an archive, StormLib asserts that the block its "(signature)" entry names
    // exists. It takes a block as removed when it lacks the flag, when it starts at or beyond
    // the end of the file, when it runs past that end, when its flags are ones no writer sets,
    // or when it is not stored as it is; any of these aborts the process. A real signature block
    // is none of them.
    // Every slot that carries the name counts, wherever it lies: StormLib's lookup does not stop
    // where the probe sequence would.
    const std::shared_ptr<const SlotSummary> slots = s.Slots();
    for (const std::uint32_t index : slots->signatureBlocks) {
        if (index >= s.blockTable.size())
            RefuseReading("its signature entry names a removed block");
        const mpq::BlockEntry& b = s.blockTable[index];
        const std::uint64_t start = s.DataStart(b);
        if ((b.flags & mpq::FlagExists) == 0 || (b.flags & ~mpq::ValidFlags) != 0 ||
            start >= s.fileSize || b.compressedSize > s.fileSize - start ||
            b.compressedSize != b.fileSize)
            RefuseReading("its signature entry names a removed block");
    }
}

namespace {

bool InsideArchive(const mpq::Header& h, std::uint64_t pos, std::uint64_t size) {
    return pos >= mpq::HeaderSizeV1 && pos <= h.archiveSize && size <= h.archiveSize - pos;
}

// The update checks of everything but the blocks that slots lead to; returns the slots' summary.
std::shared_ptr<const SlotSummary> CheckAllButBlocks(const ArchiveSnapshot& s) {
    try {
        CheckForReading(s);
    } catch (const ECheckArchive& e) {
        throw ECheckArchiveForUpdate(e.Reason());
    } catch (const ESFileOpenArchive&) {
        throw ECheckArchiveForUpdate("no archive header was found");
    }
    const mpq::Header& h = s.header;
    if (h.formatVersion != mpq::FormatVersion1)
        throw ECheckArchiveForUpdate("format version " + std::to_string(h.formatVersion + 1) +
                                     " archives cannot be changed, only version 1");
    if (h.headerSize != mpq::HeaderSizeV1) RefuseUpdate("its header size field is wrong");
    if (s.userData) {
        // A user-data header must lead to the header that is used, and lie in front of it.
        const mpq::UserDataHeader& u = s.userDataHeader;
        if (s.headerOffset != s.userDataOffset + u.headerOffset ||
            u.headerOffset < mpq::UserDataHeaderSize || u.userDataSize > u.headerOffset ||
            u.userDataHeaderSize > u.userDataSize)
            RefuseUpdate("a user-data header in front of it does not lead to it");
    }
    // The update makes the file larger, after which the search would follow that header.
    if (s.dormantUserData)
        RefuseUpdate("a user-data header in front of it would lead elsewhere once the file grows");
    if (h.archiveSize > s.fileSize - s.headerOffset) RefuseUpdate("the archive is truncated");
    if (h.archiveSize < mpq::HeaderSizeV1) RefuseUpdate("its archive size field is wrong");
    if (!std::has_single_bit(h.hashTableSize))
        RefuseUpdate("its hash table size is not a power of two");
    if (!InsideArchive(h, h.hashTablePos, mpq::TableBytes(h.hashTableSize)))
        RefuseUpdate("its hash table lies outside the archive");
    if (!InsideArchive(h, h.blockTablePos, mpq::TableBytes(h.blockTableSize)))
        RefuseUpdate("its block table lies outside the archive");
    // With no slot beyond the block table, the blocks that slots lead to are those they name.
    std::shared_ptr<const SlotSummary> slots = s.Slots();
    if (slots->beyondBlockTable) RefuseUpdate("its hash table names a block that does not exist");
    return slots;
}

// Why a block that a live slot names refuses the update; nullptr when it does not.
const char* NamedBlockFault(const mpq::Header& h, const mpq::BlockEntry& b) {
    if ((b.flags & mpq::FlagExists) == 0 || (b.flags & ~mpq::ValidFlags) != 0)
        return "an entry has flags that no archive writer sets";
    if (!InsideArchive(h, b.filePos, b.compressedSize)) return "an entry lies outside the archive";
    return nullptr;
}

}  // namespace

void CheckForUpdate(const ArchiveSnapshot& s) {
    const std::shared_ptr<const SlotSummary> slots = CheckAllButBlocks(s);
    const std::vector<mpq::BlockEntry>& blocks = s.blockTable;
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (slots->slotsPerBlock[i] > 0)
            if (const char* fault = NamedBlockFault(s.header, blocks[i])) RefuseUpdate(fault);
}

void CheckUpdateResult(const ArchiveSnapshot& before, const ArchiveSnapshot& after,
                       std::vector<std::uint32_t> rewritten) {
    const std::vector<mpq::BlockEntry>& blocks = after.blockTable;
    const std::vector<mpq::BlockEntry>& checked = before.blockTable;
    // A block that lies inside the archive before lies inside it when it ends no earlier.
    if (!after.hashTable.SameAs(before.hashTable) || blocks.size() != checked.size() ||
        after.headerOffset != before.headerOffset ||
        after.header.archiveSize < before.header.archiveSize)
        return CheckForUpdate(after);
    const std::shared_ptr<const SlotSummary> slots = CheckAllButBlocks(after);
    rewritten.push_back(static_cast<std::uint32_t>(blocks.size()));
    std::sort(rewritten.begin(), rewritten.end());
    std::size_t from = 0;
    for (const std::uint32_t bound : rewritten) {
        const std::size_t to = std::min<std::size_t>(bound, blocks.size());
        if (to > from &&
            std::memcmp(&blocks[from], &checked[from], mpq::TableBytes(to - from)) != 0)
            return CheckForUpdate(after);  // more was rewritten than said
        from = std::max<std::size_t>(from, to + 1);
    }
    for (const std::uint32_t i : rewritten)
        if (i < blocks.size() && slots->slotsPerBlock[i] > 0)
            if (const char* fault = NamedBlockFault(after.header, blocks[i])) RefuseUpdate(fault);
}

}  // namespace quorvane
