// Entries read and decoded by this layer itself (entrydata.h): their stored units, sector tables,
// decoders and checksums.

#include "entrydata.h"

#include <StormLib.h>
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace quorvane {

namespace {

[[noreturn]] void RefuseEntry(const std::string& name, const std::string& reason) {
    throw ECheckArchiveFile(name, reason);
}
[[noreturn]] void Damaged(const std::string& name) {
    RefuseEntry(name, "the entry's compressed data is damaged");
}

std::uint32_t KeyOf(const std::string& name, const mpq::BlockEntry& b) {
    return (b.flags & mpq::FlagEncrypted) ? mpq::FileKey(name, b) : 0;
}

std::uint32_t CountOfUnits(const mpq::BlockEntry& b, std::uint32_t sectorSize) {
    if (b.fileSize == 0) return 0;
    if (b.flags & mpq::FlagSingleUnit) return 1;
    return mpq::SectorCount(b.fileSize, sectorSize);
}

// The sector table of an entry that has one, decrypted, with every offset where a writer puts
// it. StormLib reads each sector by its offsets into room for one sector, and as much table as
// the first offset says into room for the expected count: it trusts all of them.
std::vector<std::uint32_t> ReadSectorTable(RandomAccessFile& file, const ArchiveSnapshot& s,
                                           const mpq::BlockEntry& b, std::uint32_t key,
                                           const std::string& name) {
    auto refuseTable = [&name] { RefuseEntry(name, "the entry's sector table is damaged"); };
    const std::uint32_t sectorSize = s.SectorSize();
    const std::uint64_t sectors = mpq::SectorCount(b.fileSize, sectorSize);
    const std::uint64_t tableBytes = mpq::SectorTableBytes(sectors, false);
    const std::uint64_t crcTableBytes =
        mpq::SectorTableBytes(sectors, (b.flags & mpq::FlagSectorCrc) != 0);
    if (crcTableBytes > b.compressedSize) refuseTable();
    std::vector<std::uint32_t> offsets = mpq::DecodeSectorTable(
        ReadBytesAt(file, s.DataStart(b), static_cast<std::size_t>(crcTableBytes)),
        (b.flags & mpq::FlagEncrypted) != 0, key);
    // The first offset is where the data begins, right after the table (and the offset of the
    // checksums' end that follows it when the sectors have checksums).
    if (offsets[0] < tableBytes || offsets[0] > crcTableBytes) refuseTable();
    if (offsets[0] != crcTableBytes) offsets.resize(sectors + 1);  // no checksums after all
    for (std::uint64_t i = 0; i < sectors; ++i) {
        const std::uint32_t begin = offsets[i], end = offsets[i + 1];
        const std::uint64_t plain =
            std::min<std::uint64_t>(sectorSize, b.fileSize - i * sectorSize);
        if (end <= begin || end > b.compressedSize || end - begin > plain) refuseTable();
    }
    // StormLib reads sector checksums of up to a sector's size into room for one value per
    // sector, past the end of its buffer when they take more.
    if (offsets.size() == sectors + 2 && offsets[sectors + 1] >= offsets[sectors]) {
        const std::uint64_t stored = offsets[sectors + 1] - offsets[sectors];
        if (stored >= 4 && stored <= sectorSize && stored > 4 * sectors)
            RefuseEntry(name, "the entry's sector checksums are damaged");
    }
    return offsets;
}

// The sector checksums of an entry that has them, or nothing where StormLib would ignore them.
std::vector<std::uint32_t> ReadChecksums(RandomAccessFile& file, const ArchiveSnapshot& s,
                                         const StoredEntry& e) {
    const std::size_t sectors = e.units.size();
    if (e.offsets.size() != sectors + 2) return {};
    const std::uint32_t begin = e.offsets[sectors], end = e.offsets[sectors + 1];
    if (end < begin || end - begin < 4 || end - begin > e.sectorSize ||
        end > e.block.compressedSize)
        return {};
    std::string stored = ReadBytesAt(file, s.DataStart(e.block) + begin, end - begin);
    std::vector<std::uint32_t> sums(sectors);
    if (stored.size() == sums.size() * 4) {
        std::memcpy(sums.data(), stored.data(), stored.size());
        return sums;
    }
    int outSize = static_cast<int>(sums.size() * 4);
    if (stored.size() > sums.size() * 4 ||
        !SCompDecompress(sums.data(), &outSize, stored.data(), static_cast<int>(stored.size())) ||
        outSize != static_cast<int>(sums.size() * 4))
        return {};
    return sums;
}

// Inflates a zlib stream into exactly `size` bytes; false when it does not end there. A decoder
// that lacks memory says so (std::bad_alloc): that is no damage of the data.
bool Inflate(const char* data, std::size_t length, std::string& out, std::size_t size) {
    out.assign(size + 1, '\0');  // one byte more shows a stream that runs on
    z_stream z{};
    const int started = inflateInit(&z);
    if (started == Z_MEM_ERROR) throw std::bad_alloc();
    if (started != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(length);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&z, Z_FINISH);
    const std::size_t produced = out.size() - z.avail_out;
    inflateEnd(&z);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    out.resize(size);
    return result == Z_STREAM_END && produced == size;
}

// Runs a bzip2 stream into at most `size` bytes; false when it does not end within them.
// StormLib decompresses bzip2 in a loop that only a stream end stops: a stream cut short, or
// one that runs on, never returns; it must see only streams that end.
bool Bunzip(const char* data, std::size_t length, std::string& out, std::size_t size) {
    out.assign(size + 1, '\0');
    bz_stream stream{};
    const int started = BZ2_bzDecompressInit(&stream, 0, 0);
    if (started == BZ_MEM_ERROR) throw std::bad_alloc();
    if (started != BZ_OK) return false;
    stream.next_in = const_cast<char*>(data);
    stream.avail_in = static_cast<unsigned>(length);
    stream.next_out = out.data();
    stream.avail_out = static_cast<unsigned>(out.size());
    int result = BZ_OK;
    while (result == BZ_OK && stream.avail_in > 0 && stream.avail_out > 0)
        result = BZ2_bzDecompress(&stream);
    const std::size_t produced = out.size() - stream.avail_out;
    BZ2_bzDecompressEnd(&stream);
    if (result == BZ_MEM_ERROR) throw std::bad_alloc();
    out.resize(produced <= size ? produced : size);
    return result == BZ_STREAM_END && produced <= size;
}

}  // namespace

std::size_t StoredEntry::UnitCount() const {
    return unitsIn ? CountOfUnits(block, sectorSize) : units.size();
}

std::uint32_t StoredEntry::PlainSize(std::size_t i) const {
    if (block.flags & mpq::FlagSingleUnit) return block.fileSize;
    const std::uint64_t begin = std::uint64_t{i} * sectorSize;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sectorSize, block.fileSize - begin));
}

void CheckEntryStructure(RandomAccessFile& file, const ArchiveSnapshot& s, std::uint32_t blockIndex,
                         const std::string& name) {
    if (blockIndex >= s.blockTable.size()) RefuseEntry(name, "the entry's block does not exist");
    const mpq::BlockEntry& b = s.blockTable[blockIndex];
    // StormLib reads a patch header in front of a patch entry's data, past the end of its
    // buffer when the entry is smaller; archives of the game hold no patch entries.
    if (b.flags & mpq::FlagPatch)
        RefuseEntry(name, "the entry is marked as a patch, which this archive cannot hold");
    if ((b.flags & ~mpq::ValidFlags) || !(b.flags & mpq::FlagExists))
        RefuseEntry(name, "the entry has flags that no archive writer sets");
    const std::uint64_t start = s.DataStart(b);
    if (start > s.fileSize || b.compressedSize > s.fileSize - start)
        RefuseEntry(name, "the entry lies beyond the end of the file");
    // An entry stored as it is takes as many bytes in the archive as it holds. StormLib reads the
    // stored size into room for the entry's size, past the end of its buffer when it is larger.
    if ((b.flags & (mpq::FlagCompress | mpq::FlagImplode)) == 0 && b.compressedSize != b.fileSize)
        RefuseEntry(name, "the entry's sizes do not agree");
    // A single-unit entry is read whole into memory, sized by what the tables claim; so is the
    // sector table of any other, one value per sector of the size the entry claims.
    if (b.fileSize > MaxEntrySize ||
        ((b.flags & mpq::FlagSingleUnit) && b.compressedSize > MaxEntrySize))
        RefuseEntry(name, "the entry is too large to be read");
    if (b.fileSize == 0 || !mpq::HasSectorTable(b)) return;
    if (s.SectorSize() == 0) RefuseEntry(name, "the archive's sectors are too large");
    ReadSectorTable(file, s, b, KeyOf(name, b), name);
}

namespace {

// Unit i of the entry as the file stores it, from where the entry's sector table (when it has
// one) or its layout puts it.
std::string ReadStoredUnit(RandomAccessFile& file, const StoredEntry& e, std::size_t i) {
    if (!e.offsets.empty())
        return ReadBytesAt(file, e.dataStart + e.offsets[i], e.offsets[i + 1] - e.offsets[i]);
    if (e.block.flags & mpq::FlagSingleUnit)
        return ReadBytesAt(file, e.dataStart, e.block.compressedSize);
    return ReadBytesAt(file, e.dataStart + std::uint64_t{i} * e.sectorSize, e.PlainSize(i));
}

// ReadStoredEntry, leaving the units encrypted unless `decrypt` (or sector checksums, which hold
// for the decrypted units, need them so), and in the file when `when` says so.
StoredEntry ReadUnits(RandomAccessFile& file, const ArchiveSnapshot& s, std::uint32_t blockIndex,
                      const std::string& name, std::uint32_t maxSize, bool decrypt,
                      UnitsRead when = UnitsRead::WithEntry) {
    if (blockIndex < s.blockTable.size() && s.blockTable[blockIndex].fileSize > maxSize)
        RefuseEntry(name, "the entry is too large to be read");
    CheckEntryStructure(file, s, blockIndex, name);
    StoredEntry e;
    e.blockIndex = blockIndex;
    e.block = s.blockTable[blockIndex];
    e.key = KeyOf(name, e.block);
    e.sectorSize = s.SectorSize();
    const mpq::BlockEntry& b = e.block;
    const std::uint32_t count = CountOfUnits(b, e.sectorSize);
    if (count == 0) return e;
    e.dataStart = s.DataStart(b);
    const bool encrypted = (b.flags & mpq::FlagEncrypted) != 0;
    if (mpq::HasSectorTable(b)) e.offsets = ReadSectorTable(file, s, b, e.key, name);
    if (when == UnitsRead::WhenDecoded && (b.flags & mpq::FlagSectorCrc) == 0) {
        e.encrypted = encrypted;
        e.unitsIn = &file;
        return e;
    }
    if (mpq::HasSectorTable(b)) {
        // The sectors lie one after the other: they are read at once, into room that the read
        // fills.
        const std::size_t length = e.offsets[count] - e.offsets[0];
        const auto sectors = std::make_unique_for_overwrite<char[]>(length);
        file.ReadAt(e.dataStart + e.offsets[0], sectors.get(), length);
        for (std::uint32_t i = 0; i < count; ++i)
            e.units.emplace_back(sectors.get() + (e.offsets[i] - e.offsets[0]),
                                 e.offsets[i + 1] - e.offsets[i]);
    } else {
        for (std::uint32_t i = 0; i < count; ++i) e.units.push_back(ReadStoredUnit(file, e, i));
    }
    e.encrypted = encrypted && !decrypt && (b.flags & mpq::FlagSectorCrc) == 0;
    if (encrypted && !e.encrypted)
        for (std::uint32_t i = 0; i < count; ++i) mpq::DecryptUnit(e.units[i], e.key, i);
    if (b.flags & mpq::FlagSectorCrc) {
        e.checksums = ReadChecksums(file, s, e);
        for (std::size_t i = 0; i < e.checksums.size(); ++i)
            if (!mpq::SectorChecksumHolds(e.checksums[i], e.units[i].data(), e.units[i].size()))
                RefuseEntry(name, "a sector of the entry does not match its checksum");
    }
    return e;
}

}  // namespace

StoredEntry ReadStoredEntry(RandomAccessFile& file, const ArchiveSnapshot& s,
                            std::uint32_t blockIndex, const std::string& name,
                            std::uint32_t maxSize) {
    return ReadUnits(file, s, blockIndex, name, maxSize, true);
}

std::string StoredEntry::Unit(std::size_t i) const {
    std::string unit = unitsIn ? ReadStoredUnit(*unitsIn, *this, i) : units[i];
    if (encrypted) mpq::DecryptUnit(unit, key, i);
    return unit;
}

std::string DecodeUnit(const StoredEntry& e, std::size_t i, const std::string& name) {
    std::string read;
    const bool asStored = e.unitsIn == nullptr && !e.encrypted;
    const std::string& unit = asStored ? e.units[i] : (read = e.Unit(i));
    const std::uint32_t size = e.PlainSize(i);
    // A unit is compressed only when it is stored smaller than it is.
    if (unit.size() >= size) return unit.substr(0, size);
    std::string out;
    if (e.block.flags & mpq::FlagImplode) {
        out.assign(size, '\0');
        int outSize = static_cast<int>(size);
        if (!SCompExplode(out.data(), &outSize, const_cast<char*>(unit.data()),
                          static_cast<int>(unit.size())) ||
            outSize != static_cast<int>(size))
            Damaged(name);
        return out;
    }
    if (unit.empty()) Damaged(name);
    const auto mask = static_cast<std::uint8_t>(unit[0]);
    if (mask == mpq::CompressionLzma)
        RefuseEntry(name,
                    "the entry is compressed with LZMA, which archives of this format cannot hold");
    if (mask == mpq::CompressionZlib) {
        if (!Inflate(unit.data() + 1, unit.size() - 1, out, size)) Damaged(name);
        return out;
    }
    // The stream must end, and it cannot hold more than the sector: StormLib's own bzip2 loop
    // never returns on a stream cut short.
    if (mask == mpq::CompressionBzip2) {
        if (!Bunzip(unit.data() + 1, unit.size() - 1, out, size) || out.size() != size)
            Damaged(name);
        return out;
    }
    // Of the other methods only PKWARE's is one that text is compressed with. Huffman coding and
    // the sound methods are for waves, and StormLib's decoders of them crash on damaged data.
    if (mask != mpq::CompressionPkware)
        RefuseEntry(name, "the entry is compressed in a way that this tool does not read");
    out.assign(size, '\0');
    int outSize = static_cast<int>(size);
    if (!SCompDecompress(out.data(), &outSize, const_cast<char*>(unit.data()),
                         static_cast<int>(unit.size())) ||
        outSize != static_cast<int>(size))
        Damaged(name);
    return out;
}

StoredEntry ReadStoredAttributes(RandomAccessFile& file, const ArchiveSnapshot& s,
                                 std::uint32_t blockIndex, UnitsRead when) {
    const std::uint32_t entries = s.header.blockTableSize;
    return ReadUnits(
        file, s, blockIndex, mpq::AttributesName,
        static_cast<std::uint32_t>(mpq::AttributesSize(mpq::AttributeAll, entries) + 1), false,
        when);
}

DecodedUnits::DecodedUnits(const StoredEntry& e, std::string name)
    : entry_(e),
      name_(std::move(name)),
      unitSize_((e.block.flags & mpq::FlagSingleUnit) ? e.block.fileSize : e.sectorSize),
      plain_(e.UnitCount()),
      changed_(plain_.size()) {}

char& DecodedUnits::Byte(std::size_t at) {
    const std::size_t i = at / unitSize_;
    if (!plain_[i]) plain_[i] = DecodeUnit(entry_, i, name_);
    return (*plain_[i])[at - i * unitSize_];
}

char DecodedUnits::At(std::size_t at) { return Byte(at); }

void DecodedUnits::Put(std::size_t at, const void* value, std::size_t length) {
    for (std::size_t k = 0; k < length; ++k) {
        char& byte = Byte(at + k);
        const char put = static_cast<const char*>(value)[k];
        if (byte == put) continue;
        byte = put;
        changed_[(at + k) / unitSize_] = true;
    }
}

void DecodedUnits::Get(std::size_t at, void* value, std::size_t length) {
    for (std::size_t k = 0; k < length; ++k) static_cast<char*>(value)[k] = At(at + k);
}

std::optional<mpq::AttributesLayout> AttributesLayoutOf(DecodedUnits& units, std::uint32_t fileSize,
                                                        std::uint32_t entries) {
    std::string head(8, '\0');
    for (std::size_t i = 0; i < head.size() && i < fileSize; ++i) head[i] = units.At(i);
    return mpq::LayoutOfAttributes(head, fileSize, entries);
}

std::string DecodeEntry(const StoredEntry& e, const std::string& name) {
    std::string data;
    data.reserve(e.block.fileSize);
    for (std::size_t i = 0; i < e.UnitCount(); ++i) data += DecodeUnit(e, i, name);
    return data;
}

std::string CompressUnit(const std::string& plain, Compression compression) {
    if (compression == Compression::None) return plain;
    std::string out(plain.size() + plain.size() / 2 + 64, '\0');
    int outLength = static_cast<int>(out.size());
    if (SCompCompress(out.data(), &outLength, const_cast<char*>(plain.data()),
                      static_cast<int>(plain.size()), CompressionMethod(compression), 0, 0) &&
        outLength > 0 && static_cast<std::size_t>(outLength) < plain.size()) {
        out.resize(static_cast<std::size_t>(outLength));
        return out;
    }
    return plain;
}

std::string StoreEntry(const std::string& data, Compression compression, std::uint32_t sectorSize) {
    if (compression == Compression::None) return data;
    std::vector<std::string> units;
    for (std::size_t begin = 0; begin < data.size(); begin += sectorSize)
        units.push_back(CompressUnit(data.substr(begin, sectorSize), compression));
    return mpq::AssembleSectors(units, false, 0);
}

}  // namespace quorvane
