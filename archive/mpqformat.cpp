// The MPQ format's codecs (mpqformat.h): hashing, the cipher, tables, units, checksums, signing.

#include "mpqformat.h"

// libtomcrypt's RSA needs a big-number provider; EnsureBigNumberProvider chooses it.
#define LTM_DESC
#include <tomcrypt.h>
#include <zlib.h>

#include <bit>
#include <chrono>
#include <cstring>

#include "exception.h"
#include "bignumber.h"

namespace quorvane::mpq {

static_assert(std::endian::native == std::endian::little,
              "the tables are read and written as the host's integers");

namespace {

// The format's crypt table: 0x500 values from a fixed seed. The name hash uses the first four
// hundreds, the cipher the last.
struct CryptTable {
    std::uint32_t values[0x500];
    CryptTable() {
        std::uint32_t seed = 0x00100001;
        for (std::uint32_t i = 0; i < 0x100; ++i) {
            for (std::uint32_t j = i, k = 0; k < 5; ++k, j += 0x100) {
                seed = (seed * 125 + 3) % 0x2AAAAB;
                std::uint32_t high = (seed & 0xFFFF) << 16;
                seed = (seed * 125 + 3) % 0x2AAAAB;
                values[j] = high | (seed & 0xFFFF);
            }
        }
    }
};

const std::uint32_t* Table() {
    static const CryptTable table;
    return table.values;
}

std::uint8_t NormalisedChar(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 'A');
    if (c == '/') return '\\';
    return c;
}

// The cipher's running state over a stream of 32-bit words: the key, which moves on by itself,
// and a second key, which each plain word feeds.
class Cipher {
  public:
    Cipher(std::uint32_t key, const std::uint32_t* values) : key_(key), values_(values + 0x400) {}
    std::uint32_t Encrypt(std::uint32_t plain) {
        const std::uint32_t stored = plain ^ Next();
        Feed(plain);
        return stored;
    }
    std::uint32_t Decrypt(std::uint32_t stored) {
        const std::uint32_t plain = stored ^ Next();
        Feed(plain);
        return plain;
    }

  private:
    std::uint32_t Next() {
        key2_ += values_[key_ & 0xFF];
        return key_ + key2_;
    }
    void Feed(std::uint32_t plain) {
        key_ = ((~key_ << 0x15) + 0x11111111) | (key_ >> 0x0B);
        key2_ = plain + key2_ * 33 + 3;  // key2 + (key2 << 5) + 3
    }

    std::uint32_t key_;
    std::uint32_t key2_ = 0xEEEEEEEE;
    const std::uint32_t* values_;
};

// Puts `word` of each whole 32-bit word of `in` in its place in `out` (which may be `in`), in
// order, four words a round; a tail of fewer than 4 bytes stays as it is.
template <typename Word>
void EachWord(const void* in, void* out, std::size_t length, Word word) {
    const auto* from = static_cast<const unsigned char*>(in);
    auto* to = static_cast<unsigned char*>(out);
    auto one = [&](std::size_t i) {
        std::uint32_t value;
        std::memcpy(&value, from + 4 * i, 4);
        value = word(value);
        std::memcpy(to + 4 * i, &value, 4);
    };
    const std::size_t words = length / 4;
    std::size_t i = 0;
    for (; i + 4 <= words; i += 4) {
        one(i);
        one(i + 1);
        one(i + 2);
        one(i + 3);
    }
    for (; i < words; ++i) one(i);
    if (to != from) std::memcpy(to + 4 * words, from + 4 * words, length % 4);
}

template <typename T>
std::string Encode(const std::vector<T>& table, std::uint32_t key) {
    std::string bytes(table.size() * sizeof(T), '\0');
    EncryptInto(bytes.data(), table.data(), bytes.size(), key);
    return bytes;
}

// The well-known private key of the format's weak signature (512-bit RSA, DER, base64). It is
// part of the file format, public, and protects nothing: every reader carries it.
const char* const kWeakPrivateKey =
    "MIIBOQIBAAJBAJJidwS/uILMBSO5DLGsBFknIXWWjQJe2kfdfEk3G/j66w4KkhZ1V61Rt4zLaMVCYpDun7FLwRjkMDSe"
    "pO1q2DcCAwEAAQJANtiztVDMJh2hE1hjPDKyUmEJ9U/aN3gomuKOjbQbQ/bWWcM/WfhSVHmPqtqh/"
    "bQI2UXFr0rnXngeteZ"
    "HLr/b8QIhAMuWriSKGMACw18/rVVfUrThs915odKBH1Alr3vMVVzZAiEAuBHPSQkgwcb6L4MWaiKuOzq08mSyNqPeN8oSy"
    "18q848CIHeMn+3s+"
    "eOmu7su1UYQl6yH7OrdBd1q3UxfFNEJiAbhAiAqxdCyOxHGlbM7aS3DOg3cq5ayoN2cvtV7h1R4t8Om"
    "VwIgF+5z/6vkzBUsZhd8Nwyis+MeQYH0rpFpMKdTlqmPF2Q=";

}  // namespace

std::uint32_t Get32(const void* bytes) {
    std::uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

std::uint16_t Get16(const void* bytes) {
    std::uint16_t v;
    std::memcpy(&v, bytes, 2);
    return v;
}

Header DecodeHeader(const std::string& bytes) {
    Header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
}

std::string EncodeHeader(const Header& header) {
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

UserDataHeader DecodeUserDataHeader(std::string_view bytes) {
    UserDataHeader u;
    std::memcpy(&u, bytes.data(), sizeof u);
    return u;
}

std::optional<HeaderV2> DecodeHeaderV2(const Header& header, std::string_view bytes) {
    if (header.formatVersion < FormatVersion2 || header.headerSize < HeaderSizeV2 ||
        bytes.size() < HeaderSizeV2)
        return std::nullopt;
    HeaderV2 v2;
    v2.hiBlockTablePos = std::uint64_t{Get32(bytes.data() + 36)} << 32 | Get32(bytes.data() + 32);
    v2.hashTablePosHi = Get16(bytes.data() + 40);
    v2.blockTablePosHi = Get16(bytes.data() + 42);
    return v2;
}

std::uint32_t HashString(const std::string& name, HashType type) {
    const std::uint32_t* values = Table();
    std::uint32_t seed1 = 0x7FED7FED, seed2 = 0xEEEEEEEE;
    const std::uint32_t offset = static_cast<std::uint32_t>(type);
    for (unsigned char c : name) {
        std::uint32_t ch = NormalisedChar(c);
        seed1 = values[offset + ch] ^ (seed1 + seed2);
        seed2 = ch + seed1 + seed2 + (seed2 << 5) + 3;
    }
    return seed1;
}

std::string PlainName(const std::string& name) {
    std::size_t slash = name.find_last_of("\\/");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::uint32_t FileKey(const std::string& name, const BlockEntry& block) {
    std::uint32_t key = HashString(PlainName(name), HashType::FileKey);
    if (block.flags & FlagFixKey) key = (key + block.filePos) ^ block.fileSize;
    return key;
}

void EncryptBlock(void* data, std::size_t length, std::uint32_t key) {
    EncryptInto(data, data, length, key);
}

void DecryptBlock(void* data, std::size_t length, std::uint32_t key) {
    Cipher cipher(key, Table());
    EachWord(data, data, length, [&](std::uint32_t word) { return cipher.Decrypt(word); });
}

void EncryptInto(void* out, const void* in, std::size_t length, std::uint32_t key) {
    Cipher cipher(key, Table());
    EachWord(in, out, length, [&](std::uint32_t word) { return cipher.Encrypt(word); });
}

void Rekey(void* out, const void* in, std::size_t length, std::uint32_t from, std::uint32_t to) {
    const std::uint32_t* values = Table();
    Cipher decrypt(from, values), encrypt(to, values);
    EachWord(in, out, length,
             [&](std::uint32_t word) { return encrypt.Encrypt(decrypt.Decrypt(word)); });
}

void DecodeInPlace(std::vector<HashEntry>& table) {
    DecryptBlock(table.data(), table.size() * sizeof(HashEntry), HashTableKey);
}
void DecodeInPlace(std::vector<BlockEntry>& table) {
    DecryptBlock(table.data(), table.size() * sizeof(BlockEntry), BlockTableKey);
}
std::string EncodeHashTable(const std::vector<HashEntry>& table) {
    return Encode(table, HashTableKey);
}
std::string EncodeBlockTable(const std::vector<BlockEntry>& table) {
    return Encode(table, BlockTableKey);
}
void EncodeBlockTableInto(void* out, const std::vector<BlockEntry>& table) {
    EncryptInto(out, table.data(), TableBytes(table.size()), BlockTableKey);
}

std::vector<std::uint32_t> FindSlots(const std::vector<HashEntry>& table, const std::string& name) {
    std::vector<std::uint32_t> slots;
    if (table.empty() || !std::has_single_bit(table.size())) return slots;
    const std::uint32_t mask = static_cast<std::uint32_t>(table.size()) - 1;
    const std::uint32_t start = HashString(name, HashType::TableIndex) & mask;
    const std::uint32_t a = HashString(name, HashType::NameA);
    const std::uint32_t b = HashString(name, HashType::NameB);
    std::uint32_t i = start;
    do {
        const HashEntry& e = table[i];
        if (e.blockIndex == HashEntryFree) break;
        if (e.name1 == a && e.name2 == b && e.blockIndex != HashEntryDeleted) slots.push_back(i);
        i = (i + 1) & mask;
    } while (i != start);
    return slots;
}

std::uint32_t SectorCount(std::uint32_t fileSize, std::uint32_t sectorSize) {
    return static_cast<std::uint32_t>((std::uint64_t{fileSize} + sectorSize - 1) / sectorSize);
}

bool HasSectorTable(const BlockEntry& block) {
    return (block.flags & (FlagCompress | FlagImplode)) != 0 && (block.flags & FlagSingleUnit) == 0;
}

std::uint64_t SectorTableBytes(std::uint64_t sectors, bool checksums) {
    return 4 * (sectors + 1 + (checksums ? 1 : 0));
}

std::vector<std::uint32_t> DecodeSectorTable(std::string stored, bool encrypted,
                                             std::uint32_t key) {
    if (encrypted) DecryptBlock(stored.data(), stored.size(), key - 1);
    std::vector<std::uint32_t> offsets(stored.size() / 4);
    if (!offsets.empty()) std::memcpy(offsets.data(), stored.data(), offsets.size() * 4);
    return offsets;
}

std::string EncodeSectorTable(const std::vector<std::uint32_t>& offsets, bool encrypted,
                              std::uint32_t key) {
    std::string stored(4 * offsets.size(), '\0');
    if (!offsets.empty()) std::memcpy(stored.data(), offsets.data(), stored.size());
    if (encrypted) EncryptBlock(stored.data(), stored.size(), key - 1);
    return stored;
}

std::uint32_t UnitKey(std::uint32_t key, std::size_t index) {
    return key + static_cast<std::uint32_t>(index);
}

void DecryptUnit(std::string& unit, std::uint32_t key, std::size_t index) {
    DecryptBlock(unit.data(), unit.size(), UnitKey(key, index));
}

namespace {

// Appends the units to `stored`, each encrypted there with its own key when `encrypted`.
void AppendUnits(std::string& stored, const std::vector<std::string>& units, bool encrypted,
                 std::uint32_t key) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::size_t at = stored.size();
        stored += units[i];
        if (encrypted) EncryptBlock(stored.data() + at, units[i].size(), UnitKey(key, i));
    }
}

std::size_t TotalSize(const std::vector<std::string>& units) {
    std::size_t total = 0;
    for (const std::string& unit : units) total += unit.size();
    return total;
}

}  // namespace

std::string JoinUnits(const std::vector<std::string>& units, bool encrypted, std::uint32_t key) {
    std::string stored;
    stored.reserve(TotalSize(units));
    AppendUnits(stored, units, encrypted, key);
    return stored;
}

std::string SectorTableFor(const std::vector<std::string>& units, bool encrypted,
                           std::uint32_t key) {
    std::vector<std::uint32_t> offsets(units.size() + 1);
    std::size_t at = 4 * offsets.size();
    for (std::size_t i = 0; i < units.size(); ++i) {
        offsets[i] = static_cast<std::uint32_t>(at);
        at += units[i].size();
    }
    offsets[units.size()] = static_cast<std::uint32_t>(at);
    return EncodeSectorTable(offsets, encrypted, key);
}

std::string AssembleSectors(const std::vector<std::string>& units, bool encrypted,
                            std::uint32_t key) {
    std::string stored = SectorTableFor(units, encrypted, key);
    stored.reserve(stored.size() + TotalSize(units));
    AppendUnits(stored, units, encrypted, key);
    return stored;
}

std::string StoreUnits(const BlockEntry& block, const std::vector<std::string>& units,
                       std::uint32_t key) {
    const bool encrypted = (block.flags & FlagEncrypted) != 0;
    return HasSectorTable(block) ? AssembleSectors(units, encrypted, key)
                                 : JoinUnits(units, encrypted, key);
}

bool SectorChecksumHolds(std::uint32_t checksum, const void* unit, std::size_t length) {
    return checksum == 0 || checksum == 0xFFFFFFFF || Adler32(unit, length) == checksum;
}

std::size_t AttributesSize(std::uint32_t flags, std::uint32_t entries) {
    std::size_t size = 8;
    if (flags & AttributeCrc32) size += 4 * std::size_t{entries};
    if (flags & AttributeFileTime) size += 8 * std::size_t{entries};
    if (flags & AttributeMd5) size += 16 * std::size_t{entries};
    if (flags & AttributePatchBit) size += (std::size_t{entries} + 6) / 8;
    return size;
}

std::optional<AttributesLayout> LayoutOfAttributes(const std::string& head, std::size_t size,
                                                   std::uint32_t entries) {
    if (head.size() < 8) return std::nullopt;
    AttributesLayout layout;
    layout.flags = Get32(head.data() + 4);
    if (Get32(head.data()) != AttributesV1 || (layout.flags & ~AttributeAll) != 0)
        return std::nullopt;
    // Writers keep one value per block, or one fewer when the last block (a signature added
    // later) was left out; the patch bits of an archive without patch entries are rounded two
    // ways.
    const bool patch = (layout.flags & AttributePatchBit) != 0;
    auto fits = [&](std::uint32_t n) {
        return size == AttributesSize(layout.flags, n) ||
               (patch && size == AttributesSize(layout.flags & ~AttributePatchBit, n) +
                                     (std::size_t{n} + 7) / 8);
    };
    if (fits(entries))
        layout.entries = entries;
    else if (entries > 0 && fits(entries - 1))
        layout.entries = entries - 1;
    else
        return std::nullopt;
    const std::size_t n = layout.entries;
    layout.size = size;
    layout.crcAt = 8;
    layout.timeAt = layout.crcAt + ((layout.flags & AttributeCrc32) ? 4 * n : 0);
    layout.md5At = layout.timeAt + ((layout.flags & AttributeFileTime) ? 8 * n : 0);
    layout.patchAt = layout.md5At + ((layout.flags & AttributeMd5) ? 16 * n : 0);
    return layout;
}

std::uint32_t Crc32(const std::string& data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
    for (std::size_t left = data.size(); left > 0;) {
        const uInt piece = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
        crc = crc32(crc, bytes, piece);
        bytes += piece;
        left -= piece;
    }
    return static_cast<std::uint32_t>(crc);
}

std::uint32_t Adler32(const void* data, std::size_t length) {
    // Seeded with 0, not with Adler-32's own 1, as archives' sector checksums are.
    return static_cast<std::uint32_t>(
        adler32(0L, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

struct Md5::State {
    hash_state state;
};

Md5::Md5() : state_(std::make_unique<State>()) { md5_init(&state_->state); }
Md5::~Md5() = default;

void Md5::Update(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // md5_process takes an unsigned long count; feed large pieces in parts.
    while (length > 0) {
        std::size_t piece = length < (1u << 30) ? length : (1u << 30);
        md5_process(&state_->state, bytes, static_cast<unsigned long>(piece));
        bytes += piece;
        length -= piece;
    }
}

std::array<unsigned char, 16> Md5::Finish() {
    std::array<unsigned char, 16> digest{};
    md5_done(&state_->state, digest.data());
    return digest;
}

std::uint64_t FileTimeNow() {
    using namespace std::chrono;
    auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<std::uint64_t>(since1970 / 100) + 116444736000000000ull;
}

std::uint64_t SignedRangeBegin(bool mapHeader, std::uint64_t headerOffset) {
    return mapHeader ? 0 : headerOffset;
}

std::string WeakSignature(const std::array<unsigned char, 16>& digest) {
    EnsureBigNumberProvider();
    static const int md5Index = [] {
        register_hash(&md5_desc);
        return find_hash("md5");
    }();
    unsigned char der[512];
    unsigned long derLength = sizeof der;
    rsa_key key;
    if (base64_decode(reinterpret_cast<const unsigned char*>(kWeakPrivateKey),
                      std::strlen(kWeakPrivateKey), der, &derLength) != CRYPT_OK ||
        rsa_import(der, derLength, &key) != CRYPT_OK)
        throw Exception("Error signing archive: the key cannot be read");
    unsigned char signature[128];
    unsigned long signatureLength = sizeof signature;
    int result = rsa_sign_hash_ex(digest.data(), digest.size(), signature, &signatureLength,
                                  LTC_PKCS_1_V1_5, nullptr, 0, md5Index, 0, &key);
    rsa_free(&key);
    if (result != CRYPT_OK || signatureLength != WeakSignatureSize - 8)
        throw Exception("Error signing archive: the signature cannot be made");
    // The entry holds 8 zero bytes, then the signature with its bytes in reverse order.
    std::string entry(8, '\0');
    for (unsigned long i = 0; i < signatureLength; ++i)
        entry.push_back(static_cast<char>(signature[signatureLength - 1 - i]));
    return entry;
}

}  // namespace quorvane::mpq
