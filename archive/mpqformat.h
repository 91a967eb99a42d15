#pragma once

// The on-disk pieces of a version-1 MPQ archive that the streaming update reads and writes
// itself: the header, the hash and block tables, the table and entry encryption, and the weak
// signature. Everything is little-endian, as the format is.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::mpq {

constexpr std::uint32_t HeaderId = 0x1A51504D;    // "MPQ\x1A"
constexpr std::uint32_t UserDataId = 0x1B51504D;  // "MPQ\x1B"
constexpr std::uint32_t HeaderSizeV1 = 32;
constexpr std::uint32_t HashTableKey = 0xC3AF3770;   // key of "(hash table)"
constexpr std::uint32_t BlockTableKey = 0xEC83B3A3;  // key of "(block table)"
constexpr std::uint32_t HashFree = 0xFFFFFFFF;
constexpr std::uint32_t HashDeleted = 0xFFFFFFFE;

// Block flags.
constexpr std::uint32_t FileImplode = 0x00000100;
constexpr std::uint32_t FileCompress = 0x00000200;
constexpr std::uint32_t FileCompressMask = 0x0000FF00;
constexpr std::uint32_t FileEncrypted = 0x00010000;
constexpr std::uint32_t FileFixKey = 0x00020000;
constexpr std::uint32_t FilePatch = 0x00100000;
constexpr std::uint32_t FileSingleUnit = 0x01000000;
constexpr std::uint32_t FileDeleteMarker = 0x02000000;
constexpr std::uint32_t FileSectorCrc = 0x04000000;
constexpr std::uint32_t FileExistsFlag = 0x80000000;

// The weak signature entry: 8 zero bytes and a 64-byte RSA signature of the archive's MD5.
constexpr std::uint32_t WeakSignatureSize = 72;

enum class HashType : std::uint32_t {
    TableIndex = 0x000,
    NameA = 0x100,
    NameB = 0x200,
    FileKey = 0x300
};

struct Header {
    std::uint32_t id = HeaderId;
    std::uint32_t headerSize = HeaderSizeV1;
    std::uint32_t archiveSize = 0;
    std::uint16_t formatVersion = 0;
    std::uint16_t sectorShift = 3;
    std::uint32_t hashTablePos = 0;
    std::uint32_t blockTablePos = 0;
    std::uint32_t hashTableSize = 0;
    std::uint32_t blockTableSize = 0;
};
static_assert(sizeof(Header) == 32);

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
    std::uint32_t filePos;  // relative to the header
    std::uint32_t compressedSize;
    std::uint32_t fileSize;
    std::uint32_t flags;
};
static_assert(sizeof(BlockEntry) == 16);

// The format's string hash: ASCII letters compare without case, '/' counts as '\'.
std::uint32_t HashString(const std::string& name, HashType type);

// The part of an entry name after its last '\' or '/'.
std::string PlainName(const std::string& name);

// The key an entry's data is encrypted with: from its plain name, adjusted by its position and
// size when the block has FileFixKey.
std::uint32_t FileKey(const std::string& name, const BlockEntry& block);

// Encrypt or decrypt `length` bytes in place; a tail of fewer than 4 bytes stays as it is.
void EncryptBlock(void* data, std::size_t length, std::uint32_t key);
void DecryptBlock(void* data, std::size_t length, std::uint32_t key);

// Tables as raw bytes (encrypted) and back.
std::vector<HashEntry> DecodeHashTable(std::string bytes);
std::vector<BlockEntry> DecodeBlockTable(std::string bytes);
std::string EncodeHashTable(const std::vector<HashEntry>& table);
std::string EncodeBlockTable(const std::vector<BlockEntry>& table);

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

// The 72 bytes of the weak signature entry for an archive whose MD5 (from its header to its
// end, the signature entry's bytes counted as zeros) is `digest`. Raises Exception when the
// crypto library refuses.
std::string WeakSignature(const std::array<unsigned char, 16>& digest);

}  // namespace quorvane::mpq
