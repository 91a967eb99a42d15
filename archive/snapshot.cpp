#include "snapshot.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quorvane {

using namespace mpq;

ESFileOpenArchive::ESFileOpenArchive() : Exception("Error opening archive") {}
ESFileOpenArchive::ESFileOpenArchive(const std::string& message) : Exception(message) {}
ESFileOpenFileEx::ESFileOpenFileEx(const std::string& name)
    : Exception("Error opening file: " + name) {}
ESFileCloseFile::ESFileCloseFile() : Exception("Error closing file handle") {}
ESFileReadFile::ESFileReadFile() : Exception("Error reading file") {}
ECheckArchive::ECheckArchive(const std::string& reason)
    : ESFileOpenArchive("Error opening archive: " + reason) {}
ECheckArchiveForUpdate::ECheckArchiveForUpdate(const std::string& reason)
    : Exception("Error opening archive for update: " + reason) {}
ECheckArchiveFile::ECheckArchiveFile(const std::string& name, const std::string& reason)
    : ESFileOpenFileEx(name + ": " + reason) {}

namespace {

// The header search reads the file in pieces of this size.
constexpr std::size_t kSearchPiece = 1u << 20;

const char* const kDamaged = "the archive is damaged or protected and cannot be changed";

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
                std::min<std::uint64_t>(std::max(kSearchPiece, count), size_ - offset));
            bytes_.resize(piece);
            file_.ReadAt(offset, bytes_.data(), piece);
            start_ = offset;
        }
        return std::string_view(bytes_).substr(static_cast<std::size_t>(offset - start_), count);
    }

  private:
    RandomAccessFile& file_;
    std::uint64_t size_;
    std::uint64_t start_ = 0;
    std::string bytes_;
};

template <typename T>
std::vector<T> ReadTable(RandomAccessFile& file, std::uint64_t fileSize, std::uint64_t start,
                         std::uint32_t declared, std::vector<T> (*decode)(std::string)) {
    if (start >= fileSize || declared > MAX_TABLE_ENTRIES) return {};
    const std::uint64_t whole = std::min<std::uint64_t>(declared, (fileSize - start) / 16);
    return decode(ReadBytesAt(file, start, static_cast<std::size_t>(whole * 16)));
}

void ReadHeader(std::string_view bytes, ArchiveSnapshot& s) {
    s.found = true;
    s.headerBytes.assign(bytes.substr(0, MPQ_HEADER_SIZE_V1));
    s.header = DecodeHeader(s.headerBytes);
    const Header& h = s.header;
    std::uint64_t hashHigh = 0, blockHigh = 0;
    if (h.formatVersion >= MPQ_FORMAT_VERSION_2 && h.headerSize >= MPQ_HEADER_SIZE_V2 &&
        bytes.size() >= MPQ_HEADER_SIZE_V2) {
        s.hiBlockTablePos =
            static_cast<std::uint64_t>(Get32(bytes.data() + 36)) << 32 | Get32(bytes.data() + 32);
        hashHigh = Get16(bytes.data() + 40);
        blockHigh = Get16(bytes.data() + 42);
    }
    if (h.formatVersion == MPQ_FORMAT_VERSION_1) {
        // Version 1 positions are 32 bits, added to the header's place in 32 bits.
        s.hashTableStart = static_cast<std::uint32_t>(s.headerOffset + h.hashTablePos);
        s.blockTableStart = static_cast<std::uint32_t>(s.headerOffset + h.blockTablePos);
    } else {
        s.hashTableStart = s.headerOffset + (hashHigh << 32 | h.hashTablePos);
        s.blockTableStart = s.headerOffset + (blockHigh << 32 | h.blockTablePos);
    }
}

// The search, as StormLib makes it: at each place it looks for a user-data header, then for an
// MPQ header, then for a header of the other format that it also reads, and stops at either
// header. StormLib reads the other format's header only at one size and aborts the process on
// an assertion at any other; this tool reads neither kind.
void FindHeader(RandomAccessFile& file, ArchiveSnapshot& s) {
    SearchWindow window(file, s.fileSize);
    const std::string_view first = window.At(0, 8);
    s.mapHeader =
        first.size() == 8 && Get32(first.data()) == ID_W3_MAP && Get32(first.data() + 4) == 0;
    const std::uint64_t end = std::min(s.fileSize, HEADER_SEARCH_LIMIT);
    for (std::uint64_t offset = 0; offset < end;) {
        const std::string_view bytes = window.At(offset, MPQ_HEADER_SIZE_V2);
        if (bytes.size() < 8) break;
        const std::uint32_t id = Get32(bytes.data());
        // The game reads no user data in front of a map, and map protectors abuse that.
        if (id == ID_MPQ_USERDATA && !s.userData && !s.mapHeader &&
            bytes.size() >= USERDATA_HEADER_SIZE) {
            UserDataHeader u;
            std::memcpy(&u, bytes.data(), sizeof u);
            if (u.userDataHeaderSize <= u.userDataSize && u.userDataSize <= u.headerOffset) {
                if (offset + u.headerOffset + MPQ_HEADER_SIZE_V1 < s.fileSize) {
                    s.userData = true;
                    s.userDataOffset = offset;
                    s.userDataHeader = u;
                    offset += u.headerOffset;  // the search goes on from there
                    continue;
                }
                s.dormantUserData = true;
            }
        }
        if (id == ID_MPQ && Get32(bytes.data() + 4) >= MPQ_HEADER_SIZE_V1) {
            if (bytes.size() < MPQ_HEADER_SIZE_V1) break;
            s.headerOffset = offset;
            ReadHeader(bytes, s);
            return;
        }
        if (id == ID_MPK && !s.mapHeader) {
            s.otherFormat = true;
            return;
        }
        offset += HEADER_ALIGNMENT;
    }
}

[[noreturn]] void RefuseReading(const std::string& reason) { throw ECheckArchive(reason); }
[[noreturn]] void RefuseUpdate(const std::string& detail) {
    throw ECheckArchiveForUpdate(std::string(kDamaged) + " (" + detail + ")");
}

}  // namespace

std::uint32_t ArchiveSnapshot::SectorSize() const {
    return header.sectorShift > MAX_SECTOR_SHIFT ? 0 : 512u << header.sectorShift;
}

std::uint64_t ArchiveSnapshot::DataStart(const BlockEntry& block) const {
    if (header.formatVersion == MPQ_FORMAT_VERSION_1)
        return static_cast<std::uint32_t>(headerOffset + block.filePos);
    return headerOffset + block.filePos;
}

std::vector<ByteRange> ArchiveSnapshot::LiveRanges() const {
    std::vector<ByteRange> ranges;
    ranges.push_back({headerOffset, headerOffset + MPQ_HEADER_SIZE_V1});
    ranges.push_back({hashTableStart, hashTableStart + 16ull * header.hashTableSize});
    ranges.push_back({blockTableStart, blockTableStart + 16ull * header.blockTableSize});
    for (const BlockEntry& b : blockTable)
        if ((b.flags & MPQ_FILE_EXISTS) && b.compressedSize > 0)
            ranges.push_back({DataStart(b), DataStart(b) + b.compressedSize});
    return ranges;
}

std::vector<std::uint32_t> ArchiveSnapshot::SlotsOf(const std::string& name) const {
    return FindSlots(hashTable, name);
}

std::vector<std::uint16_t> ArchiveSnapshot::LocalesOf(const std::string& name) const {
    std::vector<std::uint16_t> locales;
    for (std::uint32_t slot : SlotsOf(name))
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
        ReadTable(file, s.fileSize, s.hashTableStart, s.header.hashTableSize, DecodeHashTable);
    s.blockTable =
        ReadTable(file, s.fileSize, s.blockTableStart, s.header.blockTableSize, DecodeBlockTable);
    return s;
}

void CheckForReading(const ArchiveSnapshot& s) {
    if (s.otherFormat) RefuseReading("it begins with a header of another archive format");
    if (!s.found) throw ESFileOpenArchive();  // not an archive at all
    const Header& h = s.header;
    if (h.sectorShift > MAX_SECTOR_SHIFT)
        RefuseReading("the sector size in its header is too large");
    // Checked before anything is read: a few bytes of header may claim gigabytes of table.
    if (h.hashTableSize > MAX_TABLE_ENTRIES)
        RefuseReading("its hash table has too many entries to be read");
    if (h.blockTableSize > MAX_TABLE_ENTRIES)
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
    if (h.formatVersion == MPQ_FORMAT_VERSION_2 && h.headerSize >= MPQ_HEADER_SIZE_V2) {
        const std::uint64_t end =
            s.hiBlockTablePos != 0 ? s.headerOffset + s.hiBlockTablePos : s.fileSize;
        if (end < s.blockTableStart || end - s.blockTableStart != 16ull * h.blockTableSize)
            RefuseReading("its version-2 tables do not follow each other");
        // It also takes the hash table to reach up to the block table, and reads that many
        // bytes into room for the entry count: a gap between them overruns its buffer.
        if (s.blockTableStart >= s.hashTableStart &&
            s.blockTableStart - s.hashTableStart > 16ull * h.hashTableSize)
            RefuseReading("its version-2 tables do not follow each other");
    }
    // While it opens an archive, StormLib asserts that the block its "(signature)" entry names
    // exists. It takes a block as removed when it lacks the flag, when it starts at or beyond
    // the end of the file, when it runs past that end, when its flags are ones no writer sets,
    // or when it is not stored as it is; any of these aborts the process. A real signature block
    // is none of them.
    // Every slot that carries the name counts, wherever it lies: StormLib's lookup does not stop
    // where the probe sequence would.
    const std::uint32_t nameA = HashString(SIGNATURE_NAME, HashType::NameA);
    const std::uint32_t nameB = HashString(SIGNATURE_NAME, HashType::NameB);
    for (const HashEntry& e : s.hashTable) {
        if (e.name1 != nameA || e.name2 != nameB || e.blockIndex == HASH_ENTRY_FREE ||
            e.blockIndex == HASH_ENTRY_DELETED)
            continue;
        const std::uint32_t index = e.blockIndex;
        if (index >= s.blockTable.size())
            RefuseReading("its signature entry names a removed block");
        const BlockEntry& b = s.blockTable[index];
        const std::uint64_t start = s.DataStart(b);
        if ((b.flags & MPQ_FILE_EXISTS) == 0 || (b.flags & ~MPQ_FILE_VALID_FLAGS) != 0 ||
            start >= s.fileSize || b.compressedSize > s.fileSize - start ||
            b.compressedSize != b.fileSize)
            RefuseReading("its signature entry names a removed block");
    }
}

void CheckForUpdate(const ArchiveSnapshot& s) {
    try {
        CheckForReading(s);
    } catch (const ECheckArchive& e) {
        throw ECheckArchiveForUpdate(
            e.Message().substr(std::string("Error opening archive: ").size()));
    } catch (const ESFileOpenArchive&) {
        throw ECheckArchiveForUpdate("no archive header was found");
    }
    const Header& h = s.header;
    if (h.formatVersion != MPQ_FORMAT_VERSION_1)
        throw ECheckArchiveForUpdate("format version " + std::to_string(h.formatVersion + 1) +
                                     " archives cannot be changed, only version 1");
    if (h.headerSize != MPQ_HEADER_SIZE_V1) RefuseUpdate("its header size field is wrong");
    if (s.userData) {
        // A user-data header must lead to the header that is used, and lie in front of it.
        const UserDataHeader& u = s.userDataHeader;
        if (s.headerOffset != s.userDataOffset + u.headerOffset ||
            u.headerOffset < USERDATA_HEADER_SIZE || u.userDataSize > u.headerOffset ||
            u.userDataHeaderSize > u.userDataSize)
            RefuseUpdate("a user-data header in front of it does not lead to it");
    }
    // The update makes the file larger, after which the search would follow that header.
    if (s.dormantUserData)
        RefuseUpdate("a user-data header in front of it would lead elsewhere once the file grows");
    if (h.archiveSize > s.fileSize - s.headerOffset) RefuseUpdate("the archive is truncated");
    if (h.archiveSize < MPQ_HEADER_SIZE_V1) RefuseUpdate("its archive size field is wrong");
    const std::uint64_t end = h.archiveSize;
    auto inside = [end](std::uint64_t pos, std::uint64_t size) {
        return pos >= MPQ_HEADER_SIZE_V1 && pos <= end && size <= end - pos;
    };
    if (!std::has_single_bit(h.hashTableSize))
        RefuseUpdate("its hash table size is not a power of two");
    if (!inside(h.hashTablePos, 16ull * h.hashTableSize))
        RefuseUpdate("its hash table lies outside the archive");
    if (!inside(h.blockTablePos, 16ull * h.blockTableSize))
        RefuseUpdate("its block table lies outside the archive");
    for (const HashEntry& e : s.hashTable) {
        if (e.blockIndex == HASH_ENTRY_FREE || e.blockIndex == HASH_ENTRY_DELETED) continue;
        if (e.blockIndex >= s.blockTable.size())
            RefuseUpdate("its hash table names a block that does not exist");
        const BlockEntry& b = s.blockTable[e.blockIndex];
        if ((b.flags & MPQ_FILE_EXISTS) == 0 || (b.flags & ~MPQ_FILE_VALID_FLAGS) != 0)
            RefuseUpdate("an entry has flags that no archive writer sets");
        if (!inside(b.filePos, b.compressedSize)) RefuseUpdate("an entry lies outside the archive");
    }
}

}  // namespace quorvane
