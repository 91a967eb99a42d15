#include "mpqformat.h"

// libtomcrypt's RSA needs a big-number provider; EnsureSigningProvider chooses it.
#define LTM_DESC
#include <tomcrypt.h>

#include <bit>
#include <cstring>

#include "exception.h"
#include "signing.h"

namespace quorvane::mpq {

static_assert(std::endian::native == std::endian::little,
              "the tables are read and written as the host's integers");

namespace {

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

const CryptTable& Table() {
    static const CryptTable table;
    return table;
}

std::uint8_t NormalisedChar(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 'A');
    if (c == '/') return '\\';
    return c;
}

// The well-known private key of the format's weak signature (512-bit RSA, DER, base64).
const char* const kWeakPrivateKey =
    "MIIBOQIBAAJBAJJidwS/uILMBSO5DLGsBFknIXWWjQJe2kfdfEk3G/j66w4KkhZ1V61Rt4zLaMVCYpDun7FLwRjkMDSe"
    "pO1q2DcCAwEAAQJANtiztVDMJh2hE1hjPDKyUmEJ9U/aN3gomuKOjbQbQ/bWWcM/WfhSVHmPqtqh/"
    "bQI2UXFr0rnXngeteZ"
    "HLr/b8QIhAMuWriSKGMACw18/rVVfUrThs915odKBH1Alr3vMVVzZAiEAuBHPSQkgwcb6L4MWaiKuOzq08mSyNqPeN8oSy"
    "18q848CIHeMn+3s+"
    "eOmu7su1UYQl6yH7OrdBd1q3UxfFNEJiAbhAiAqxdCyOxHGlbM7aS3DOg3cq5ayoN2cvtV7h1R4t8Om"
    "VwIgF+5z/6vkzBUsZhd8Nwyis+MeQYH0rpFpMKdTlqmPF2Q=";

template <typename T>
std::vector<T> Decode(std::string bytes, std::uint32_t key) {
    DecryptBlock(bytes.data(), bytes.size(), key);
    std::vector<T> table(bytes.size() / sizeof(T));
    if (!table.empty()) std::memcpy(table.data(), bytes.data(), table.size() * sizeof(T));
    return table;
}

template <typename T>
std::string Encode(const std::vector<T>& table, std::uint32_t key) {
    std::string bytes(table.size() * sizeof(T), '\0');
    if (!table.empty()) std::memcpy(bytes.data(), table.data(), bytes.size());
    EncryptBlock(bytes.data(), bytes.size(), key);
    return bytes;
}

}  // namespace

std::uint32_t HashString(const std::string& name, HashType type) {
    const std::uint32_t* values = Table().values;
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
    if (block.flags & FileFixKey) key = (key + block.filePos) ^ block.fileSize;
    return key;
}

void EncryptBlock(void* data, std::size_t length, std::uint32_t key) {
    const std::uint32_t* values = Table().values;
    auto* bytes = static_cast<unsigned char*>(data);
    std::uint32_t key2 = 0xEEEEEEEE;
    for (std::size_t i = 0; i + 4 <= length; i += 4) {
        std::uint32_t plain;
        std::memcpy(&plain, bytes + i, 4);
        key2 += values[0x400 + (key & 0xFF)];
        std::uint32_t cipher = plain ^ (key + key2);
        std::memcpy(bytes + i, &cipher, 4);
        key = ((~key << 0x15) + 0x11111111) | (key >> 0x0B);
        key2 = plain + key2 + (key2 << 5) + 3;
    }
}

void DecryptBlock(void* data, std::size_t length, std::uint32_t key) {
    const std::uint32_t* values = Table().values;
    auto* bytes = static_cast<unsigned char*>(data);
    std::uint32_t key2 = 0xEEEEEEEE;
    for (std::size_t i = 0; i + 4 <= length; i += 4) {
        std::uint32_t cipher;
        std::memcpy(&cipher, bytes + i, 4);
        key2 += values[0x400 + (key & 0xFF)];
        std::uint32_t plain = cipher ^ (key + key2);
        std::memcpy(bytes + i, &plain, 4);
        key = ((~key << 0x15) + 0x11111111) | (key >> 0x0B);
        key2 = plain + key2 + (key2 << 5) + 3;
    }
}

std::vector<HashEntry> DecodeHashTable(std::string bytes) {
    return Decode<HashEntry>(std::move(bytes), HashTableKey);
}
std::vector<BlockEntry> DecodeBlockTable(std::string bytes) {
    return Decode<BlockEntry>(std::move(bytes), BlockTableKey);
}
std::string EncodeHashTable(const std::vector<HashEntry>& table) {
    return Encode(table, HashTableKey);
}
std::string EncodeBlockTable(const std::vector<BlockEntry>& table) {
    return Encode(table, BlockTableKey);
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

std::string WeakSignature(const std::array<unsigned char, 16>& digest) {
    EnsureSigningProvider();
    static const int md5Index = [] {
        register_hash(&md5_desc);
        return find_hash("md5");
    }();
    unsigned char der[512];
    unsigned long derLength = sizeof der;
    if (base64_decode(reinterpret_cast<const unsigned char*>(kWeakPrivateKey),
                      std::strlen(kWeakPrivateKey), der, &derLength) != CRYPT_OK)
        throw Exception("Error signing archive: the key cannot be read");
    rsa_key key;
    if (rsa_import(der, derLength, &key) != CRYPT_OK)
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
