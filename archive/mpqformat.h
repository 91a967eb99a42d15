#pragma once

// The MPQ format, in one place: its layout, its numbers, and its codecs.
//
// The header and user-data header, the hash and block tables, the crypt table with the name hash
// and the cipher, entry keys, sector tables, the (attributes)
// layout, and the weak signature. The structural check, the reader and both writers use these;
// nothing else in the project knows the format's numbers. Everything is little-endian, as the
// format is. The names are this module's own, so that they mean the same whatever a file
// includes before this header; where StormLib has the same number, mpqformat_storm.cpp checks
// at compile time that the two agree.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::mpq {

constexpr std::uint32_t MpqId = 0x1A51504D;              // "MPQ\x1A"
constexpr std::uint32_t UserDataId = 0x1B51504D;         // "MPQ\x1B"
constexpr std::uint32_t MapHeaderId = 0x57334D48;        // "HM3W", a map header in front
constexpr std::uint32_t StrongSignatureId = 0x5349474E;  // "NGIS"
constexpr std::uint32_t HeaderSizeV1 = 32;
constexpr std::uint32_t MpkId = 0x1A4B504D;  // "MPK\x1A", a header of another archive format
constexpr std::uint32_t HeaderSizeV2 = 44;
constexpr std::uint32_t UserDataHeaderSize = 16;
constexpr std::uint16_t FormatVersion1 = 0;
constexpr std::uint16_t FormatVersion2 = 1;

// Headers are looked for at every multiple of this, from the file's start...
constexpr std::uint64_t HeaderAlignment = 512;
// ...up to here, as StormLib does (it gives up after this much of a file).
constexpr std::uint64_t HeaderSearchLimit = 0x08000000;
// The largest sector size read: 512 << 15, 16 MiB (archives use 4 KiB). StormLib reads any entry
// through a buffer of one sector, so a larger shift in a few bytes of header could make it take
// gigabytes; from 23 on the size does not fit 32 bits and it divides by zero.
constexpr std::uint16_t MaxSectorShift = 15;

// The sector size that a header's shift gives: 512 << shift; 0 beyond MaxSectorShift, whose
// sectors are not read.
constexpr std::uint32_t SectorSizeOf(std::uint16_t shift) {
    return shift > MaxSectorShift ? 0 : 512u << shift;
}

// Where a position of a version-1 archive, 32 bits from its header, lies in the file: StormLib
// adds it to the header's place in 32 bits, so that a sum beyond 4 GiB wraps around to the start.
constexpr std::uint64_t FilePositionV1(std::uint64_t headerOffset, std::uint32_t position) {
    return static_cast<std::uint32_t>(headerOffset + position);
}

// The most bytes a version-1 archive holds from its header on: its positions and sizes are 32
// bits.
constexpr std::uint64_t MaxArchiveSizeV1 = 0xFFFFFFFF;
// StormLib keeps a table's entry count in 28 bits (it masks the header's counts with this), and
// makes no hash table larger than HashTableSizeMax.
constexpr std::uint32_t BlockIndexMask = 0x0FFFFFFF;
constexpr std::uint32_t HashTableSizeMax = 0x00080000;
// The most entries a table may have that is read: half of StormLib's largest hash table, 4 MiB of
// table (the game's archives have some thousands). StormLib takes 64 bytes for each entry of the
// larger table and holds its own copy of both, so that at this size an archive opened, read and
// renamed stays well within 64 MB; a count beyond StormLib's own limits would make it read a
// table other than the one that the header declares.
constexpr std::uint32_t MaxTableEntries = HashTableSizeMax / 2;
static_assert(MaxTableEntries <= BlockIndexMask);

constexpr std::uint32_t HashTableKey = 0xC3AF3770;   // the key of "(hash table)"
constexpr std::uint32_t BlockTableKey = 0xEC83B3A3;  // the key of "(block table)"
constexpr std::uint32_t HashEntryFree = 0xFFFFFFFF;
constexpr std::uint32_t HashEntryDeleted = 0xFFFFFFFE;

// Block flags.
constexpr std::uint32_t FlagImplode = 0x00000100;
constexpr std::uint32_t FlagCompress = 0x00000200;
constexpr std::uint32_t FlagCompressMask = 0x0000FF00;
constexpr std::uint32_t FlagEncrypted = 0x00010000;
constexpr std::uint32_t FlagFixKey = 0x00020000;
constexpr std::uint32_t FlagPatch = 0x00100000;
constexpr std::uint32_t FlagSingleUnit = 0x01000000;
constexpr std::uint32_t FlagDeleteMarker = 0x02000000;
constexpr std::uint32_t FlagSectorCrc = 0x04000000;
constexpr std::uint32_t FlagSignature = 0x10000000;
constexpr std::uint32_t FlagExists = 0x80000000;
constexpr std::uint32_t ValidFlags = FlagImplode | FlagCompress | FlagEncrypted | FlagFixKey |
                                     FlagPatch | FlagSingleUnit | FlagDeleteMarker | FlagSectorCrc |
                                     FlagSignature | FlagExists;

// The first byte of a compressed sector names the compressions applied.
constexpr std::uint8_t CompressionHuffman = 0x01;
constexpr std::uint8_t CompressionZlib = 0x02;
constexpr std::uint8_t CompressionPkware = 0x08;
constexpr std::uint8_t CompressionBzip2 = 0x10;
constexpr std::uint8_t CompressionLzma = 0x12;

// The internal entries.
inline constexpr char ListfileName[] = "(listfile)";
inline constexpr char AttributesName[] = "(attributes)";
inline constexpr char SignatureName[] = "(signature)";

// The weak signature entry: 8 zero bytes and a 64-byte RSA signature of the archive's MD5.
constexpr std::uint32_t WeakSignatureSize = 72;
// A strong signature follows the archive: "NGIS" and 256 bytes.
constexpr std::uint32_t StrongSignatureSize = 256 + 4;

struct Header {
    std::uint32_t id = MpqId;
    std::uint32_t headerSize = HeaderSizeV1;
    std::uint32_t archiveSize = 0;
    std::uint16_t formatVersion = FormatVersion1;
    std::uint16_t sectorShift = 3;
    std::uint32_t hashTablePos = 0;  // from the header
    std::uint32_t blockTablePos = 0;
    std::uint32_t hashTableSize = 0;  // entries
    std::uint32_t blockTableSize = 0;
};
static_assert(sizeof(Header) == HeaderSizeV1);

// What a version-2 header adds after the version-1 fields: where the table of the block
// positions' high parts lies (from the header), and the high 16 bits of the tables' positions.
struct HeaderV2 {
    std::uint64_t hiBlockTablePos = 0;
    std::uint16_t hashTablePosHi = 0;
    std::uint16_t blockTablePosHi = 0;
};

// The version-2 fields of a header that declares them (format version 2 or later, a header size
// of at least HeaderSizeV2) and whose `bytes` (from the header's first byte) hold them; nothing
// otherwise.
std::optional<HeaderV2> DecodeHeaderV2(const Header& header, std::string_view bytes);

struct UserDataHeader {
    std::uint32_t id = UserDataId;
    std::uint32_t userDataSize = 0;
    std::uint32_t headerOffset = 0;  // from this header to the MPQ header
    std::uint32_t userDataHeaderSize = 0;
};
static_assert(sizeof(UserDataHeader) == UserDataHeaderSize);

struct HashEntry {
    std::uint32_t name1;
    std::uint32_t name2;
    std::uint16_t locale;
    std::uint8_t platform;
    std::uint8_t reserved;
    std::uint32_t blockIndex;
};

struct BlockEntry {
    std::uint32_t filePos;  // from the header
    std::uint32_t compressedSize;
    std::uint32_t fileSize;
    std::uint32_t flags;
};

// Every entry of either table takes this many bytes.
constexpr std::uint32_t TableEntrySize = 16;
static_assert(sizeof(HashEntry) == TableEntrySize && sizeof(BlockEntry) == TableEntrySize);

// The bytes a table of `entries` entries takes.
constexpr std::uint64_t TableBytes(std::uint64_t entries) { return TableEntrySize * entries; }

// Reading little-endian values out of bytes.
std::uint32_t Get32(const void* bytes);
std::uint16_t Get16(const void* bytes);

Header DecodeHeader(const std::string& bytes);                // at least 32 bytes
UserDataHeader DecodeUserDataHeader(std::string_view bytes);  // at least 16 bytes
std::string EncodeHeader(const Header& header);

enum class HashType : std::uint32_t {
    TableIndex = 0x000,
    NameA = 0x100,
    NameB = 0x200,
    FileKey = 0x300
};

// The format's string hash: ASCII letters compare without case, '/' counts as '\'.
std::uint32_t HashString(const std::string& name, HashType type);

// The part of an entry name after its last '\' or '/'.
std::string PlainName(const std::string& name);

// The key an entry's data is encrypted with: from its plain name, adjusted by its position and
// size when the block has FlagFixKey.
std::uint32_t FileKey(const std::string& name, const BlockEntry& block);

// Encrypt or decrypt `length` bytes in place; a tail of fewer than 4 bytes stays as it is.
void EncryptBlock(void* data, std::size_t length, std::uint32_t key);
void DecryptBlock(void* data, std::size_t length, std::uint32_t key);
// Encrypts `length` bytes of `in` into `out` (which may be `in`).
void EncryptInto(void* out, const void* in, std::size_t length, std::uint32_t key);
// The `length` bytes of `in`, encrypted with `from`, encrypted with `to` instead, into `out`
// (which may be `in`), in one pass.
void Rekey(void* out, const void* in, std::size_t length, std::uint32_t from, std::uint32_t to);

// The tables, from their stored (encrypted) entries, read straight into the table, and back.
void DecodeInPlace(std::vector<HashEntry>& table);
void DecodeInPlace(std::vector<BlockEntry>& table);
std::string EncodeHashTable(const std::vector<HashEntry>& table);
std::string EncodeBlockTable(const std::vector<BlockEntry>& table);
// The stored block table written to `out`, which takes TableBytes(table.size()) bytes.
void EncodeBlockTableInto(void* out, const std::vector<BlockEntry>& table);

// The hash-table slots that hold `name` (any locale), following the probe sequence from the
// name's home slot to the first free slot. Deleted slots are passed over.
std::vector<std::uint32_t> FindSlots(const std::vector<HashEntry>& table, const std::string& name);

// Sectors of an entry of `fileSize` bytes.
std::uint32_t SectorCount(std::uint32_t fileSize, std::uint32_t sectorSize);

// Whether the entry's data is read through a table of sector offsets: compressed or imploded and
// not stored as a single unit. The table has SectorCount + 1 offsets, one more with
// FlagSectorCrc (the end of the sector checksums), and is encrypted with the key less one.
bool HasSectorTable(const BlockEntry& block);

// The bytes of the sector table of an entry of `sectors` sectors: one offset per sector and one
// for their end, and one more, the end of the checksums, when `checksums`.
std::uint64_t SectorTableBytes(std::uint64_t sectors, bool checksums);

// A stored sector table's offsets (whole ones only), decrypted with the entry's key less one when
// `encrypted`.
std::vector<std::uint32_t> DecodeSectorTable(std::string stored, bool encrypted, std::uint32_t key);
// The stored form of the offsets, encrypted with the entry's key less one when `encrypted`.
std::string EncodeSectorTable(const std::vector<std::uint32_t>& offsets, bool encrypted,
                              std::uint32_t key);

// An encrypted entry's units (its sectors, or its one unit) are each encrypted with the entry's
// key plus the unit's index: the key of unit `index`.
std::uint32_t UnitKey(std::uint32_t key, std::size_t index);
// Decrypts unit `index` of an entry encrypted with `key`.
void DecryptUnit(std::string& unit, std::uint32_t key, std::size_t index);

// The units one after the other as stored: each encrypted with its key when `encrypted`.
std::string JoinUnits(const std::vector<std::string>& units, bool encrypted, std::uint32_t key);

// The sector table of a sectored entry whose units (as stored) are `units`, encrypted with the
// entry's `key` when `encrypted`.
std::string SectorTableFor(const std::vector<std::string>& units, bool encrypted,
                           std::uint32_t key);

// A sectored entry from its units (decrypted): the sector table, then the units, encrypted with
// `key` when `encrypted`.
std::string AssembleSectors(const std::vector<std::string>& units, bool encrypted,
                            std::uint32_t key);

// An entry's units as `block` stores them: behind a sector table when it has one, encrypted with
// `key` when it is encrypted.
std::string StoreUnits(const BlockEntry& block, const std::vector<std::string>& units,
                       std::uint32_t key);

// Whether a unit's bytes (as stored, decrypted) hold against its sector checksum: a checksum of
// 0 or 0xFFFFFFFF stands for none kept, which every unit holds against.
bool SectorChecksumHolds(std::uint32_t checksum, const void* unit, std::size_t length);

// The (attributes) entry: a header of version 100 and flags, then arrays of one value per block:
// CRC32, file time, MD5 and patch bits, each present when its flag is set.
constexpr std::uint32_t AttributesV1 = 100;
constexpr std::uint32_t AttributeCrc32 = 0x1;
constexpr std::uint32_t AttributeFileTime = 0x2;
constexpr std::uint32_t AttributeMd5 = 0x4;
constexpr std::uint32_t AttributePatchBit = 0x8;
constexpr std::uint32_t AttributeAll = 0xF;

struct AttributesLayout {
    std::uint32_t flags = 0;
    std::uint32_t entries = 0;
    std::size_t crcAt = 0, timeAt = 0, md5At = 0, patchAt = 0;  // where each array begins
    std::size_t size = 0;
    std::size_t CrcOf(std::uint32_t i) const { return crcAt + 4 * std::size_t{i}; }
    std::size_t TimeOf(std::uint32_t i) const { return timeAt + 8 * std::size_t{i}; }
    std::size_t Md5Of(std::uint32_t i) const { return md5At + 16 * std::size_t{i}; }
};

// The size an (attributes) entry with `flags` has for a block table of `entries` blocks.
std::size_t AttributesSize(std::uint32_t flags, std::uint32_t entries);

// The layout of an (attributes) entry that begins with `head` (at least 8 bytes) and holds
// `size` bytes, for a block table of `entries` blocks; nothing when it is not one of one value
// per block (or per block but the last), as writers make it.
std::optional<AttributesLayout> LayoutOfAttributes(const std::string& head, std::size_t size,
                                                   std::uint32_t entries);

// Checksums.
std::uint32_t Crc32(const std::string& data);
// A sector checksum: Adler-32 seeded with 0.
std::uint32_t Adler32(const void* data, std::size_t length);

// MD5 of a stream of bytes, fed in pieces.
class Md5 {
  public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void Update(const void* data, std::size_t length);
    std::array<unsigned char, 16> Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The time now as the (attributes) store it: 100-nanosecond units since 1601.
std::uint64_t FileTimeNow();

// Where the weak signature's digest begins: the file's first byte when the file begins with a
// map header ("HM3W"), else the MPQ header. It ends at the archive's end; the signature entry's
// own bytes count as zeros.
std::uint64_t SignedRangeBegin(bool mapHeader, std::uint64_t headerOffset);

// The 72 bytes of the weak signature entry for an archive whose digest is `digest`. Raises
// Exception when the crypto library refuses.
std::string WeakSignature(const std::array<unsigned char, 16>& digest);

}  // namespace quorvane::mpq
