#pragma once

// The MPQ format, in one place: the header and user-data header, the hash and block tables, the
// crypt table with the name hash and the cipher, entry keys, sector tables, the (attributes)
// layout, and the weak signature. The structural check, the reader and both writers use these;
// nothing else in the project knows the format's numbers. Everything is little-endian, as the
// format is. Names follow StormLib's where it has them; StormLib's header defines many of them
// as macros of the same values, and in a file that includes it those stand in for these (so
// these names are used unqualified).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::mpq {

#ifndef ID_MPQ
constexpr std::uint32_t ID_MPQ = 0x1A51504D;               // "MPQ\x1A"
constexpr std::uint32_t ID_MPQ_USERDATA = 0x1B51504D;      // "MPQ\x1B"
constexpr std::uint32_t ID_W3_MAP = 0x57334D48;            // "HM3W", a map header in front
constexpr std::uint32_t ID_STRONG_SIGNATURE = 0x5349474E;  // "NGIS"
constexpr std::uint32_t MPQ_HEADER_SIZE_V1 = 32;
#endif
#ifndef ID_MPK
constexpr std::uint32_t ID_MPK = 0x1A4B504D;  // "MPK\x1A", a header of another archive format
#endif
#ifndef MPQ_HEADER_SIZE_V2
constexpr std::uint32_t MPQ_HEADER_SIZE_V2 = 44;
#endif
constexpr std::uint32_t USERDATA_HEADER_SIZE = 16;
#ifndef MPQ_FORMAT_VERSION_1
constexpr std::uint16_t MPQ_FORMAT_VERSION_1 = 0;
#endif
#ifndef MPQ_FORMAT_VERSION_2
constexpr std::uint16_t MPQ_FORMAT_VERSION_2 = 1;
#endif

// Headers are looked for at every multiple of this, from the file's start...
constexpr std::uint64_t HEADER_ALIGNMENT = 512;
// ...up to here, as StormLib does (it gives up after this much of a file).
constexpr std::uint64_t HEADER_SEARCH_LIMIT = 0x08000000;
// The largest sector size read: 512 << 15, 16 MiB (archives use 4 KiB). StormLib reads any entry
// through a buffer of one sector, so a larger shift in a few bytes of header could make it take
// gigabytes; from 23 on the size does not fit 32 bits and it divides by zero.
constexpr std::uint16_t MAX_SECTOR_SHIFT = 15;
// StormLib keeps a table's entry count in 28 bits (it masks the header's counts with this), and
// makes no hash table larger than HASH_TABLE_SIZE_MAX.
#ifndef BLOCK_INDEX_MASK
constexpr std::uint32_t BLOCK_INDEX_MASK = 0x0FFFFFFF;
#endif
#ifndef HASH_TABLE_SIZE_MAX
constexpr std::uint32_t HASH_TABLE_SIZE_MAX = 0x00080000;
#endif
// The most entries a table may have that is read: half of StormLib's largest hash table, 4 MiB of
// table (the game's archives have some thousands). StormLib takes 64 bytes for each entry of the
// larger table and holds its own copy of both, so that at this size an archive opened, read and
// renamed stays well within 64 MB; a count beyond StormLib's own limits would make it read a
// table other than the one that the header declares.
constexpr std::uint32_t MAX_TABLE_ENTRIES = HASH_TABLE_SIZE_MAX / 2;
static_assert(MAX_TABLE_ENTRIES <= BLOCK_INDEX_MASK);

#ifndef MPQ_KEY_HASH_TABLE
constexpr std::uint32_t MPQ_KEY_HASH_TABLE = 0xC3AF3770;   // the key of "(hash table)"
constexpr std::uint32_t MPQ_KEY_BLOCK_TABLE = 0xEC83B3A3;  // the key of "(block table)"
constexpr std::uint32_t HASH_ENTRY_FREE = 0xFFFFFFFF;
#endif
#ifndef HASH_ENTRY_DELETED
constexpr std::uint32_t HASH_ENTRY_DELETED = 0xFFFFFFFE;
#endif

// Block flags.
#ifndef MPQ_FILE_IMPLODE
constexpr std::uint32_t MPQ_FILE_IMPLODE = 0x00000100;
#endif
#ifndef MPQ_FILE_COMPRESS
constexpr std::uint32_t MPQ_FILE_COMPRESS = 0x00000200;
#endif
#ifndef MPQ_FILE_COMPRESS_MASK
constexpr std::uint32_t MPQ_FILE_COMPRESS_MASK = 0x0000FF00;
#endif
#ifndef MPQ_FILE_ENCRYPTED
constexpr std::uint32_t MPQ_FILE_ENCRYPTED = 0x00010000;
#endif
#ifndef MPQ_FILE_FIX_KEY
constexpr std::uint32_t MPQ_FILE_FIX_KEY = 0x00020000;
#endif
#ifndef MPQ_FILE_PATCH_FILE
constexpr std::uint32_t MPQ_FILE_PATCH_FILE = 0x00100000;
#endif
#ifndef MPQ_FILE_SINGLE_UNIT
constexpr std::uint32_t MPQ_FILE_SINGLE_UNIT = 0x01000000;
#endif
#ifndef MPQ_FILE_DELETE_MARKER
constexpr std::uint32_t MPQ_FILE_DELETE_MARKER = 0x02000000;
#endif
#ifndef MPQ_FILE_SECTOR_CRC
constexpr std::uint32_t MPQ_FILE_SECTOR_CRC = 0x04000000;
#endif
#ifndef MPQ_FILE_SIGNATURE
constexpr std::uint32_t MPQ_FILE_SIGNATURE = 0x10000000;
#endif
#ifndef MPQ_FILE_EXISTS
constexpr std::uint32_t MPQ_FILE_EXISTS = 0x80000000;
#endif
#ifndef MPQ_FILE_VALID_FLAGS
constexpr std::uint32_t MPQ_FILE_VALID_FLAGS =
    MPQ_FILE_IMPLODE | MPQ_FILE_COMPRESS | MPQ_FILE_ENCRYPTED | MPQ_FILE_FIX_KEY |
    MPQ_FILE_PATCH_FILE | MPQ_FILE_SINGLE_UNIT | MPQ_FILE_DELETE_MARKER | MPQ_FILE_SECTOR_CRC |
    MPQ_FILE_SIGNATURE | MPQ_FILE_EXISTS;
#endif

// The first byte of a compressed sector names the compressions applied.
#ifndef MPQ_COMPRESSION_HUFFMANN
constexpr std::uint8_t MPQ_COMPRESSION_HUFFMANN = 0x01;
#endif
#ifndef MPQ_COMPRESSION_ZLIB
constexpr std::uint8_t MPQ_COMPRESSION_ZLIB = 0x02;
#endif
#ifndef MPQ_COMPRESSION_PKWARE
constexpr std::uint8_t MPQ_COMPRESSION_PKWARE = 0x08;
#endif
#ifndef MPQ_COMPRESSION_BZIP2
constexpr std::uint8_t MPQ_COMPRESSION_BZIP2 = 0x10;
#endif
#ifndef MPQ_COMPRESSION_LZMA
constexpr std::uint8_t MPQ_COMPRESSION_LZMA = 0x12;
#endif

// The internal entries.
#ifndef LISTFILE_NAME
extern const char* const LISTFILE_NAME;    // "(listfile)"
extern const char* const ATTRIBUTES_NAME;  // "(attributes)"
extern const char* const SIGNATURE_NAME;   // "(signature)"

// The weak signature entry: 8 zero bytes and a 64-byte RSA signature of the archive's MD5.
constexpr std::uint32_t MPQ_SIGNATURE_FILE_SIZE = 72;
#endif
// A strong signature follows the archive: "NGIS" and 256 bytes.
constexpr std::uint32_t MPQ_STRONG_SIGNATURE_SIZE = 256 + 4;

struct Header {
    std::uint32_t id = ID_MPQ;
    std::uint32_t headerSize = MPQ_HEADER_SIZE_V1;
    std::uint32_t archiveSize = 0;
    std::uint16_t formatVersion = MPQ_FORMAT_VERSION_1;
    std::uint16_t sectorShift = 3;
    std::uint32_t hashTablePos = 0;  // from the header
    std::uint32_t blockTablePos = 0;
    std::uint32_t hashTableSize = 0;  // entries
    std::uint32_t blockTableSize = 0;
};
static_assert(sizeof(Header) == MPQ_HEADER_SIZE_V1);

struct UserDataHeader {
    std::uint32_t id = ID_MPQ_USERDATA;
    std::uint32_t userDataSize = 0;
    std::uint32_t headerOffset = 0;  // from this header to the MPQ header
    std::uint32_t userDataHeaderSize = 0;
};
static_assert(sizeof(UserDataHeader) == USERDATA_HEADER_SIZE);

struct HashEntry {
    std::uint32_t name1;
    std::uint32_t name2;
    std::uint16_t locale;
    std::uint8_t platform;
    std::uint8_t reserved;
    std::uint32_t blockIndex;
};
static_assert(sizeof(HashEntry) == 16);

struct BlockEntry {
    std::uint32_t filePos;  // from the header
    std::uint32_t compressedSize;
    std::uint32_t fileSize;
    std::uint32_t flags;
};
static_assert(sizeof(BlockEntry) == 16);

// Reading little-endian values out of bytes.
std::uint32_t Get32(const void* bytes);
std::uint16_t Get16(const void* bytes);

Header DecodeHeader(const std::string& bytes);  // at least 32 bytes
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
// size when the block has MPQ_FILE_FIX_KEY.
std::uint32_t FileKey(const std::string& name, const BlockEntry& block);

// Encrypt or decrypt `length` bytes in place; a tail of fewer than 4 bytes stays as it is.
void EncryptBlock(void* data, std::size_t length, std::uint32_t key);
void DecryptBlock(void* data, std::size_t length, std::uint32_t key);

// The tables, from their stored (encrypted) bytes and back. Whole entries only.
std::vector<HashEntry> DecodeHashTable(std::string bytes);
std::vector<BlockEntry> DecodeBlockTable(std::string bytes);
std::string EncodeHashTable(const std::vector<HashEntry>& table);
std::string EncodeBlockTable(const std::vector<BlockEntry>& table);

// The hash-table slots that hold `name` (any locale), following the probe sequence from the
// name's home slot to the first free slot. Deleted slots are passed over.
std::vector<std::uint32_t> FindSlots(const std::vector<HashEntry>& table, const std::string& name);

// Sectors of an entry of `fileSize` bytes.
std::uint32_t SectorCount(std::uint32_t fileSize, std::uint32_t sectorSize);

// Whether the entry's data is read through a table of sector offsets: compressed or imploded and
// not stored as a single unit. The table has SectorCount + 1 offsets, one more with
// MPQ_FILE_SECTOR_CRC (the end of the sector checksums), and is encrypted with the key less one.
bool HasSectorTable(const BlockEntry& block);

// The (attributes) entry: a header of version 100 and flags, then arrays of one value per block:
// CRC32, file time, MD5 and patch bits, each present when its flag is set.
#ifndef MPQ_ATTRIBUTES_V1
constexpr std::uint32_t MPQ_ATTRIBUTES_V1 = 100;
#endif
#ifndef MPQ_ATTRIBUTE_CRC32
constexpr std::uint32_t MPQ_ATTRIBUTE_CRC32 = 0x1;
#endif
#ifndef MPQ_ATTRIBUTE_FILETIME
constexpr std::uint32_t MPQ_ATTRIBUTE_FILETIME = 0x2;
#endif
#ifndef MPQ_ATTRIBUTE_MD5
constexpr std::uint32_t MPQ_ATTRIBUTE_MD5 = 0x4;
#endif
#ifndef MPQ_ATTRIBUTE_PATCH_BIT
constexpr std::uint32_t MPQ_ATTRIBUTE_PATCH_BIT = 0x8;
#endif
#ifndef MPQ_ATTRIBUTE_ALL
constexpr std::uint32_t MPQ_ATTRIBUTE_ALL = 0xF;
#endif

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
