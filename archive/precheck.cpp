#include "precheck.h"

#include <StormLib.h>
#include <bzlib.h>

#include <array>
#include <fstream>
#include <limits>
#include <vector>

namespace quorvane {

ECheckArchive::ECheckArchive(const std::string& reason)
    : ESFileOpenArchive("Error opening archive: " + reason) {}
ECheckArchiveForUpdate::ECheckArchiveForUpdate(const std::string& reason)
    : Exception("Error opening archive for update: " + reason) {}
ECheckArchiveFile::ECheckArchiveFile(const std::string& name, const std::string& reason)
    : ESFileOpenFileEx(name + ": " + reason) {}

const char* const InternalEntryNames[3] = {"(listfile)", "(attributes)", "(signature)"};

namespace {

constexpr std::uint32_t kHeaderId = 0x1A51504D;    // "MPQ\x1A"
constexpr std::uint32_t kUserDataId = 0x1B51504D;  // "MPQ\x1B"
constexpr std::uint32_t kHeaderSizeV1 = 32;
constexpr std::uint32_t kHeaderSizeV2 = 44;
constexpr std::uint32_t kUserDataHeaderSize = 16;
constexpr std::uint32_t kHashFree = 0xFFFFFFFF;
constexpr std::uint32_t kHashDeleted = 0xFFFFFFFE;
constexpr std::uint8_t kLzmaMask = 0x12;
// A shift of 23 or more puts the sector size (512 << shift) beyond 32 bits; StormLib then
// divides by zero.
constexpr std::uint16_t kMaxSectorShift = 22;

const char* const kDamaged = "the archive is damaged or protected and cannot be changed";

// The byte source of an archive: random reads that stop at the end of the file.
class FileBytes {
  public:
    explicit FileBytes(const std::string& path) : in_(ToSystemPath(path), std::ios::binary) {
        if (!in_) return;
        in_.seekg(0, std::ios::end);
        std::streamoff end = in_.tellg();
        size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    bool Opened() const { return static_cast<bool>(in_) || size_ > 0; }
    std::uint64_t Size() const { return size_; }

    // Up to `count` bytes from `offset`; fewer when the file ends first.
    std::string Read(std::uint64_t offset, std::uint64_t count) {
        std::string bytes;
        if (offset >= size_) return bytes;
        if (count > size_ - offset) count = size_ - offset;
        bytes.resize(static_cast<std::size_t>(count));
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(bytes.data(), static_cast<std::streamsize>(count));
        bytes.resize(static_cast<std::size_t>(in_.gcount()));
        return bytes;
    }

    bool ReadU32(std::uint64_t offset, std::uint32_t& value) {
        std::string b = Read(offset, 4);
        if (b.size() != 4) return false;
        value = U32(b, 0);
        return true;
    }

    static std::uint32_t U32(const std::string& b, std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
    }
    static std::uint16_t U16(const std::string& b, std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                          static_cast<unsigned char>(b[at + 1]) << 8);
    }

  private:
    std::ifstream in_;
    std::uint64_t size_ = 0;
};

// The MPQ format's encryption: a table of 0x500 values and the block cipher over it.
const std::array<std::uint32_t, 0x500>& CryptTable() {
    static const std::array<std::uint32_t, 0x500> table = [] {
        std::array<std::uint32_t, 0x500> t{};
        std::uint32_t seed = 0x00100001;
        for (std::uint32_t i = 0; i < 0x100; ++i) {
            for (std::uint32_t j = 0, index = i; j < 5; ++j, index += 0x100) {
                seed = (seed * 125 + 3) % 0x2AAAAB;
                std::uint32_t high = (seed & 0xFFFF) << 16;
                seed = (seed * 125 + 3) % 0x2AAAAB;
                t[index] = high | (seed & 0xFFFF);
            }
        }
        return t;
    }();
    return table;
}

enum HashType : std::uint32_t { kHashNameA = 1, kHashNameB = 2 };

// Names hash without regard to letter case, with '/' taken as '\'.
std::uint32_t HashName(const std::string& name, HashType type) {
    const auto& t = CryptTable();
    std::uint32_t seed1 = 0x7FED7FED, seed2 = 0xEEEEEEEE;
    for (char c : name) {
        std::uint32_t ch = static_cast<unsigned char>(c);
        if (ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
        if (ch == '/') ch = '\\';
        seed1 = t[type * 0x100 + ch] ^ (seed1 + seed2);
        seed2 = ch + seed1 + seed2 + (seed2 << 5) + 3;
    }
    return seed1;
}

void Decrypt(std::uint32_t* data, std::size_t dwords, std::uint32_t key) {
    const auto& t = CryptTable();
    std::uint32_t seed = 0xEEEEEEEE;
    for (std::size_t i = 0; i < dwords; ++i) {
        seed += t[0x400 + (key & 0xFF)];
        std::uint32_t plain = data[i] ^ (key + seed);
        key = ((~key << 0x15) + 0x11111111) | (key >> 0x0B);
        seed = plain + seed + (seed << 5) + 3;
        data[i] = plain;
    }
}

// A table of 16-byte records, decrypted; `count` records are asked for, fewer are present when
// the file ends first.
std::vector<std::uint32_t> ReadTable(FileBytes& bytes, std::uint64_t offset, std::uint32_t count,
                                     std::uint32_t key) {
    std::string raw = bytes.Read(offset, std::uint64_t{count} * 16);
    std::vector<std::uint32_t> table(raw.size() / 16 * 4);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = FileBytes::U32(raw, i * 4);
    Decrypt(table.data(), table.size(), key);
    return table;
}

bool ReadHeaderAt(FileBytes& bytes, std::uint64_t offset, ArchiveLayout& layout) {
    std::string h = bytes.Read(offset, kHeaderSizeV2);
    if (h.size() < kHeaderSizeV1 || FileBytes::U32(h, 0) != kHeaderId) return false;
    layout.found = true;
    layout.headerOffset = offset;
    layout.headerSize = FileBytes::U32(h, 4);
    layout.archiveSize = FileBytes::U32(h, 8);
    layout.formatVersion = FileBytes::U16(h, 12);
    layout.sectorShift = FileBytes::U16(h, 14);
    layout.hashTablePos = FileBytes::U32(h, 16);
    layout.blockTablePos = FileBytes::U32(h, 20);
    layout.hashTableSize = FileBytes::U32(h, 24);
    layout.blockTableSize = FileBytes::U32(h, 28);
    // From version 2 on, the tables may lie beyond 4 GiB: their positions have high parts.
    std::uint64_t hashHigh = 0, blockHigh = 0;
    if (layout.formatVersion >= MPQ_FORMAT_VERSION_2 && layout.headerSize >= kHeaderSizeV2 &&
        h.size() >= kHeaderSizeV2) {
        layout.hiBlockTablePos =
            static_cast<std::uint64_t>(FileBytes::U32(h, 36)) << 32 | FileBytes::U32(h, 32);
        hashHigh = FileBytes::U16(h, 40);
        blockHigh = FileBytes::U16(h, 42);
    }
    layout.hashTableStart = offset + (hashHigh << 32 | layout.hashTablePos);
    layout.blockTableStart = offset + (blockHigh << 32 | layout.blockTablePos);
    return true;
}

ArchiveLayout Locate(FileBytes& bytes) {
    ArchiveLayout layout;
    layout.fileSize = bytes.Size();
    bool userDataSeen = false;
    for (std::uint64_t offset = 0; offset + 4 <= bytes.Size(); offset += 512) {
        std::uint32_t id = 0;
        if (!bytes.ReadU32(offset, id)) break;
        if (id == kUserDataId && !userDataSeen) {
            userDataSeen = true;
            layout.userData = true;
            layout.userDataOffset = offset;
            std::string u = bytes.Read(offset, kUserDataHeaderSize);
            if (u.size() == kUserDataHeaderSize) {
                std::uint64_t target = offset + FileBytes::U32(u, 8);
                if (ReadHeaderAt(bytes, target, layout)) return layout;
            }
            continue;
        }
        if (id == kHeaderId && ReadHeaderAt(bytes, offset, layout)) return layout;
    }
    return layout;
}

[[noreturn]] void Refuse(ArchiveUse use, const std::string& reason) {
    if (use == ArchiveUse::Update) throw ECheckArchiveForUpdate(reason);
    throw ECheckArchive(reason);
}

bool IsPowerOfTwo(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The checks that only an update needs: every part of a version-1 archive where the header
// says, inside the file, and every hash entry pointing at a block that exists.
void CheckForUpdate(FileBytes& bytes, const ArchiveLayout& a) {
    auto refuse = [](const std::string& detail) {
        throw ECheckArchiveForUpdate(std::string(kDamaged) + " (" + detail + ")");
    };
    if (a.formatVersion != MPQ_FORMAT_VERSION_1)
        throw ECheckArchiveForUpdate("format version " + std::to_string(a.formatVersion + 1) +
                                     " archives cannot be changed, only version 1");
    if (a.headerSize != kHeaderSizeV1) refuse("its header size field is wrong");
    if (a.userData) {
        // A user-data header must lead to the header that is used, and lie in front of it.
        std::string u = bytes.Read(a.userDataOffset, kUserDataHeaderSize);
        std::uint32_t userDataSize = FileBytes::U32(u, 4);
        std::uint32_t headerOffs = FileBytes::U32(u, 8);
        std::uint32_t userDataHeaderSize = FileBytes::U32(u, 12);
        if (a.headerOffset != a.userDataOffset + headerOffs || headerOffs < kUserDataHeaderSize ||
            userDataSize > headerOffs || userDataHeaderSize > userDataSize)
            refuse("a user-data header in front of it does not lead to it");
    }
    const std::uint64_t available = a.fileSize - a.headerOffset;
    if (a.archiveSize > available) refuse("the archive is truncated");
    if (a.archiveSize < kHeaderSizeV1) refuse("its archive size field is wrong");
    const std::uint64_t end = a.archiveSize;
    auto inside = [end](std::uint64_t pos, std::uint64_t size) {
        return pos >= kHeaderSizeV1 && pos <= end && size <= end - pos;
    };
    if (!IsPowerOfTwo(a.hashTableSize)) refuse("its hash table size is not a power of two");
    if (!inside(a.hashTablePos, std::uint64_t{a.hashTableSize} * 16))
        refuse("its hash table lies outside the archive");
    if (!inside(a.blockTablePos, std::uint64_t{a.blockTableSize} * 16))
        refuse("its block table lies outside the archive");

    std::vector<std::uint32_t> hashes =
        ReadTable(bytes, a.headerOffset + a.hashTablePos, a.hashTableSize, MPQ_KEY_HASH_TABLE);
    std::vector<std::uint32_t> blocks =
        ReadTable(bytes, a.headerOffset + a.blockTablePos, a.blockTableSize, MPQ_KEY_BLOCK_TABLE);
    if (hashes.size() != std::size_t{a.hashTableSize} * 4 ||
        blocks.size() != std::size_t{a.blockTableSize} * 4)
        refuse("the archive is truncated");
    for (std::size_t i = 0; i < a.hashTableSize; ++i) {
        std::uint32_t index = hashes[i * 4 + 3];
        if (index == kHashFree || index == kHashDeleted) continue;
        if (index >= a.blockTableSize) refuse("its hash table names a block that does not exist");
        std::uint32_t pos = blocks[index * 4], csize = blocks[index * 4 + 1];
        std::uint32_t flags = blocks[index * 4 + 3];
        if ((flags & MPQ_FILE_EXISTS) == 0 || (flags & ~MPQ_FILE_VALID_FLAGS) != 0)
            refuse("an entry has flags that no archive writer sets");
        if (!inside(pos, csize)) refuse("an entry lies outside the archive");
    }
}

}  // namespace

ArchiveLayout LocateArchive(const std::string& path) {
    FileBytes bytes(path);
    return Locate(bytes);
}

ArchiveLayout CheckArchive(const std::string& path, ArchiveUse use) {
    FileBytes bytes(path);
    ArchiveLayout layout = Locate(bytes);
    if (!layout.found) {
        if (use == ArchiveUse::Read) throw ESFileOpenArchive();  // not an archive at all
        Refuse(use, "no archive header was found");
    }
    if (layout.sectorShift > kMaxSectorShift)
        Refuse(use, "the sector size in its header is too large");
    // StormLib allocates its tables by the sizes that the header declares, before it finds that
    // the file holds far less: a few bytes of header can make it take gigabytes and minutes.
    auto fits = [&layout](std::uint64_t start, std::uint32_t entries) {
        return start <= layout.fileSize && std::uint64_t{entries} * 16 <= layout.fileSize - start;
    };
    if (!fits(layout.hashTableStart, layout.hashTableSize))
        Refuse(use, "its hash table is larger than the file");
    if (!fits(layout.blockTableStart, layout.blockTableSize))
        Refuse(use, "its block table is larger than the file");
    // For a version-2 header StormLib takes the block table to reach up to the high-part table
    // that follows it, or else to the end of the file, and asserts that this is what the header's
    // entry count gives; any other layout aborts the process.
    if (layout.formatVersion == MPQ_FORMAT_VERSION_2 && layout.headerSize >= kHeaderSizeV2) {
        const std::uint64_t end = layout.hiBlockTablePos != 0
                                      ? layout.headerOffset + layout.hiBlockTablePos
                                      : layout.fileSize;
        if (end < layout.blockTableStart ||
            end - layout.blockTableStart != std::uint64_t{layout.blockTableSize} * 16)
            Refuse(use, "its version-2 tables do not follow each other");
        // It also takes the hash table to reach up to the block table, and reads that many
        // bytes into room for the entry count: a gap between them overruns its buffer.
        if (layout.blockTableStart >= layout.hashTableStart &&
            layout.blockTableStart - layout.hashTableStart >
                std::uint64_t{layout.hashTableSize} * 16)
            Refuse(use, "its version-2 tables do not follow each other");
    }
    // While it opens an archive, StormLib asserts that the block its "(signature)" entry names
    // exists. It takes a block as removed when it lacks the flag, when it starts at or beyond
    // the end of the file, when it runs past that end, when its flags are ones no writer sets,
    // or when it is not stored as it is; any of these aborts the process. A real signature block
    // is none of them.
    std::vector<std::uint32_t> hashes =
        ReadTable(bytes, layout.hashTableStart, layout.hashTableSize, MPQ_KEY_HASH_TABLE);
    std::vector<std::uint32_t> blocks =
        ReadTable(bytes, layout.blockTableStart, layout.blockTableSize, MPQ_KEY_BLOCK_TABLE);
    const std::uint32_t signatureA = HashName("(signature)", kHashNameA);
    const std::uint32_t signatureB = HashName("(signature)", kHashNameB);
    for (std::size_t i = 0; i + 4 <= hashes.size(); i += 4) {
        std::uint32_t index = hashes[i + 3];
        if (hashes[i] != signatureA || hashes[i + 1] != signatureB || index == kHashFree ||
            index == kHashDeleted)
            continue;
        if (std::size_t{index} * 4 + 4 > blocks.size())
            Refuse(use, "its signature entry names a removed block");
        const std::uint32_t* block = &blocks[std::size_t{index} * 4];
        const std::uint64_t start = layout.headerOffset + block[0];
        if ((block[3] & MPQ_FILE_EXISTS) == 0 || (block[3] & ~MPQ_FILE_VALID_FLAGS) != 0 ||
            start >= layout.fileSize || block[1] > layout.fileSize - start || block[1] != block[2])
            Refuse(use, "its signature entry names a removed block");
    }
    if (use == ArchiveUse::Update) CheckForUpdate(bytes, layout);
    return layout;
}

namespace {

template <typename T>
bool Info(void* handle, SFileInfoClass info, T& value) {
    value = T{};
    DWORD needed = 0;
    return SFileGetFileInfo(handle, info, &value, sizeof value, &needed) && needed == sizeof value;
}

std::string ArchiveFileName(void* mpq) {
    DWORD needed = 0;
    SFileGetFileInfo(mpq, SFileMpqFileName, nullptr, 0, &needed);
    if (needed == 0) return std::string();
    std::vector<char> name(needed + 1, '\0');
    if (!SFileGetFileInfo(mpq, SFileMpqFileName, name.data(), needed, &needed))
        return std::string();
    return std::string(name.data());
}

// Whether a bzip2 stream ends within `limit` bytes of output. StormLib decompresses bzip2 in a
// loop that only a stream end stops: a stream cut short, or one that runs on, never returns.
bool Bzip2StreamEnds(const std::string& data, std::uint64_t limit) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return false;
    std::string out(static_cast<std::size_t>(limit) + 1, '\0');
    stream.next_in = const_cast<char*>(data.data());
    stream.avail_in = static_cast<unsigned>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<unsigned>(out.size());
    int result = BZ_OK;
    while (result == BZ_OK && stream.avail_in > 0 && stream.avail_out > 0)
        result = BZ2_bzDecompress(&stream);
    const bool ended = result == BZ_STREAM_END && out.size() - stream.avail_out <= limit;
    BZ2_bzDecompressEnd(&stream);
    return ended;
}

// Checks one compressed sector (or a whole single-unit entry) as StormLib will decompress it:
// its first byte names the compressions applied; an encrypted sector is decrypted first (its
// whole 32-bit words are encrypted).
void CheckCompressedData(std::string data, bool encrypted, std::uint32_t key,
                         std::uint64_t plainSize, const std::string& name) {
    if (data.empty()) return;
    if (encrypted) {
        std::vector<std::uint32_t> words(data.size() / 4);
        for (std::size_t i = 0; i < words.size(); ++i) words[i] = FileBytes::U32(data, i * 4);
        Decrypt(words.data(), words.size(), key);
        for (std::size_t i = 0; i < words.size(); ++i)
            for (int b = 0; b < 4; ++b)
                data[i * 4 + b] = static_cast<char>((words[i] >> (8 * b)) & 0xFF);
    }
    const auto mask = static_cast<std::uint8_t>(data[0]);
    if (mask == kLzmaMask)
        throw ECheckArchiveFile(name,
                                "the entry is compressed with LZMA, which archives of this "
                                "format cannot hold");
    if ((mask & MPQ_COMPRESSION_BZIP2) && !Bzip2StreamEnds(data.substr(1), plainSize))
        throw ECheckArchiveFile(name, "the entry's compressed data is damaged");
}

}  // namespace

// What a single-unit entry may claim to hold. The entries read through StormLib (the definitions
// and the internal files) are far smaller in any real archive.
constexpr std::uint32_t kMaxSingleUnitSize = 64u << 20;

void CheckArchiveEntry(void* mpq, void* file, const std::string& name) {
    ULONGLONG headerOffset = 0, byteOffset = 0;
    DWORD sectorSize = 0, compressedSize = 0, fileSize = 0, flags = 0, key = 0;
    if (!Info(mpq, SFileMpqHeaderOffset, headerOffset) ||
        !Info(mpq, SFileMpqSectorSize, sectorSize) ||
        !Info(file, SFileInfoByteOffset, byteOffset) ||
        !Info(file, SFileInfoCompressedSize, compressedSize) ||
        !Info(file, SFileInfoFileSize, fileSize) || !Info(file, SFileInfoFlags, flags) ||
        !Info(file, SFileInfoEncryptionKey, key))
        throw ECheckArchiveFile(name, "the entry cannot be examined");
    // StormLib reads a patch header in front of a patch entry's data, past the end of its
    // buffer when the entry is smaller; archives of the game hold no patch entries.
    if (flags & MPQ_FILE_PATCH_FILE)
        throw ECheckArchiveFile(name,
                                "the entry is marked as a patch, which this archive cannot hold");
    if (flags & ~MPQ_FILE_VALID_FLAGS)
        throw ECheckArchiveFile(name, "the entry has flags that no archive writer sets");
    // An entry stored as it is takes as many bytes in the archive as it holds. StormLib reads the
    // stored size into room for the entry's size, past the end of its buffer when it is larger.
    if ((flags & (MPQ_FILE_COMPRESS | MPQ_FILE_IMPLODE)) == 0 && compressedSize != fileSize)
        throw ECheckArchiveFile(name, "the entry's sizes do not agree");
    // A single-unit entry is read whole into memory, sized by what the tables claim.
    if ((flags & MPQ_FILE_SINGLE_UNIT) &&
        (fileSize > kMaxSingleUnitSize || compressedSize > kMaxSingleUnitSize))
        throw ECheckArchiveFile(name, "the entry is too large to be read");
    // Compressed and imploded entries are read through a table of sector offsets.
    if ((flags & (MPQ_FILE_COMPRESS | MPQ_FILE_IMPLODE)) == 0 || fileSize == 0 || sectorSize == 0)
        return;

    FileBytes bytes(ArchiveFileName(mpq));
    if (!bytes.Opened()) throw ECheckArchiveFile(name, "the archive cannot be read");
    const std::uint64_t start = headerOffset + byteOffset;
    const bool encrypted = (flags & MPQ_FILE_ENCRYPTED) != 0;
    // Only data with a compression byte in front of it goes through the decompression.
    const bool compressed = (flags & MPQ_FILE_COMPRESS) != 0;
    auto refuseTable = [&name] {
        throw ECheckArchiveFile(name, "the entry's sector table is damaged");
    };

    if (flags & MPQ_FILE_SINGLE_UNIT) {
        if (compressed && compressedSize < fileSize && compressedSize > 0)
            CheckCompressedData(bytes.Read(start, compressedSize), encrypted, key, fileSize, name);
        return;
    }
    // The sector offset table: one offset per sector and one for the end, relative to the
    // entry's start, encrypted with the key less one. StormLib trusts it: it reads each sector
    // by its offsets into room for one sector, and reads as much table as the first offset
    // says into room for the expected count, so every offset must lie where a writer puts it.
    const std::uint64_t sectors = (std::uint64_t{fileSize} + sectorSize - 1) / sectorSize;
    const std::uint64_t tableBytes = (sectors + 1) * 4;
    if (tableBytes > compressedSize) refuseTable();
    std::string raw = bytes.Read(start, tableBytes);
    if (raw.size() != tableBytes) refuseTable();
    std::vector<std::uint32_t> offsets(sectors + 1);
    for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = FileBytes::U32(raw, i * 4);
    if (encrypted) Decrypt(offsets.data(), offsets.size(), key - 1);
    // The first offset is where the data begins, right after the table (and the checksum offset
    // that follows it when the sectors have checksums).
    const std::uint64_t expected = tableBytes + ((flags & MPQ_FILE_SECTOR_CRC) ? 4 : 0);
    if (offsets[0] < tableBytes || offsets[0] > expected) refuseTable();
    for (std::uint64_t i = 0; i < sectors; ++i) {
        std::uint32_t begin = offsets[i], end = offsets[i + 1];
        std::uint64_t plain = std::min<std::uint64_t>(sectorSize, fileSize - i * sectorSize);
        if (end <= begin || end > compressedSize || end - begin > plain) refuseTable();
        if (!compressed || end - begin == plain) continue;  // stored without a compression byte
        std::string sector = bytes.Read(start + begin, end - begin);
        if (sector.size() != end - begin) refuseTable();
        CheckCompressedData(std::move(sector), encrypted, key + static_cast<std::uint32_t>(i),
                            plain, name);
    }
}

std::uint32_t ReadOpenFlags(const ArchiveLayout& layout) {
    return layout.formatVersion >= MPQ_FORMAT_VERSION_2 ? MPQ_OPEN_FORCE_MPQ_V1 : 0;
}

void CheckOpenedHeader(void* mpq, const ArchiveLayout& layout, ArchiveUse use) {
    ULONGLONG headerOffset = 0;
    if (!Info(mpq, SFileMpqHeaderOffset, headerOffset) || !layout.found ||
        headerOffset != layout.headerOffset)
        Refuse(use, "the archive holds more than one header");
}

void CheckInternalEntries(const std::string& path, const ArchiveLayout& layout, ArchiveUse use) {
    HANDLE mpq = nullptr;
    if (!SFileOpenArchive(ToSystemPath(path).c_str(), 0,
                          MPQ_OPEN_READ_ONLY | MPQ_OPEN_NO_LISTFILE | MPQ_OPEN_NO_ATTRIBUTES |
                              ReadOpenFlags(layout),
                          &mpq) ||
        mpq == nullptr)
        return;  // the normal open fails the same way and reports it
    struct Closer {
        HANDLE h;
        ~Closer() { SFileCloseArchive(h); }
    } closer{mpq};
    CheckOpenedHeader(mpq, layout, use);
    for (const char* name : InternalEntryNames) {
        HANDLE file = nullptr;
        if (!SFileOpenFileEx(mpq, name, SFILE_OPEN_FROM_MPQ, &file) || file == nullptr) continue;
        struct FileCloser {
            HANDLE h;
            ~FileCloser() { SFileCloseFile(h); }
        } fileCloser{file};
        try {
            CheckArchiveEntry(mpq, file, name);
        } catch (const ECheckArchiveFile& e) {
            Refuse(use, e.Message().substr(std::string("Error opening file: ").size()));
        }
    }
}

}  // namespace quorvane
