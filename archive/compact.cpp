/*
 * Copies an MPQ archive to a new file with one entry replaced and the gaps between stored entries
 * closed. MakePlan reads the tables, compares them with what StormLib reads, and either lays out
 * the new archive or returns a refusal in words. WriteCompactedArchive then writes that plan from
 * front to back through Output, which copies, counts and, for a signed archive, hashes. Stored
 * bytes move as they are unless their encryption key depends on the entry's place. Block numbers
 * do not change, so the hash table goes out untouched. Refusals are returned; I/O failures are
 * thrown.
 */
#include "compact.h"

#include <StormLib.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "mpqformat.h"

namespace quorvane {

namespace {

using namespace mpq;

// Stored bytes are copied in pieces of this size: large enough that the copy runs at the
// speed of the disk, small enough to keep memory use flat whatever the archive's size.
constexpr std::size_t kChunk = 4u << 20;
// Copies that the system makes without this process's help go in pieces of this size, so that
// progress can be shown.
constexpr std::uint64_t kSystemCopyPiece = 64u << 20;
// Sectors of up to 16 MiB (shift 15); larger ones are left to the library.
constexpr std::uint32_t kMaxSectorShift = 15;
// Tables beyond this many entries are left to the library.
constexpr std::uint32_t kMaxTableEntries = 1u << 20;
// A single-unit entry that must be encrypted again is held whole in memory; larger ones are
// left to the library.
constexpr std::uint32_t kMaxSingleUnitReencrypt = 16u << 20;

// An entry with a bit outside this set makes MakePlan refuse the archive, since its stored form
// might need more than a plain copy.
constexpr std::uint32_t kKnownFlags = FileImplode | FileCompress | FileEncrypted | FileFixKey |
                                      FileSingleUnit | FileSectorCrc | FileExistsFlag;
// The forms StoreEntry and EncryptStored can produce. Imploded, single-unit and checksummed
// storage is not among them, so an (attributes) entry stored that way is refused.
constexpr std::uint32_t kWritableFlags = FileCompress | FileEncrypted | FileFixKey | FileExistsFlag;

const char* const kListfile = "(listfile)";
const char* const kAttributes = "(attributes)";
const char* const kSignature = "(signature)";

constexpr std::uint32_t kAttributesVersion = 100;
// A set bit means that the matching array is present in the (attributes). Absent arrays take no
// room, so the bits decide where the later arrays start.
constexpr std::uint32_t kAttrCrc32 = 0x1, kAttrFiletime = 0x2, kAttrMd5 = 0x4, kAttrPatchBit = 0x8;

// Call it straight after the failing system call: the error code is read here, and another call in
// between could replace it.
[[noreturn]] void ThrowIo() { throw EInOutError(InOutErrorCode(LastErrorCode())); }

// A file read or written with large unbuffered transfers and 64-bit positions. Every failure
// raises; destroying it closes without looking at the result (Close is the checked close).
class RawFile {
  public:
    RawFile(const std::string& path, bool write) {
        const std::string system = ToSystemPath(path);
#ifdef _WIN32
        file_ = std::fopen(system.c_str(), write ? "wb" : "rb");
        // The C library takes a buffering mode only before the first transfer on a stream, so this
        // stands directly behind the open.
        if (file_ != nullptr) std::setvbuf(file_, nullptr, _IONBF, 0);
        const bool opened = file_ != nullptr;
#else
        fd_ = write ? ::open(system.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                    : ::open(system.c_str(), O_RDONLY | O_CLOEXEC);
        const bool opened = fd_ >= 0;
#endif
        if (!opened) {
            // The error code is fetched before the message is put together, as allocating or
            // resolving the path may change it.
            const std::string text = SystemErrorText(LastErrorCode());
            std::string message = write ? "Cannot create file \"" : "Cannot open file \"";
            message.append(AbsolutePath(path)).append("\".");
            if (!text.empty()) message.append(" ").append(text);
            if (write) throw EFCreateError(message);
            throw EFOpenError(message);
        }
    }
    ~RawFile() {
#ifdef _WIN32
        if (file_ != nullptr) std::fclose(file_);
#else
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    void Seek(std::uint64_t position) {
#ifdef _WIN32
        if (_fseeki64(file_, static_cast<__int64>(position), SEEK_SET) != 0) ThrowIo();
#else
        if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) ThrowIo();
#endif
    }
    // Returns only with the full count read: short transfers go round the loop again, and a file
    // that ends too early raises.
    void Read(void* buffer, std::size_t count) {
        auto* bytes = static_cast<char*>(buffer);
        while (count > 0) {
#ifdef _WIN32
            errno = 0;
            std::size_t n = std::fread(bytes, 1, count, file_);
            if (n == 0) {
                if (std::feof(file_)) throw EInOutError(100);
                ThrowIo();
            }
#else
            ssize_t n = ::read(fd_, bytes, count);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ThrowIo();
            if (n == 0) throw EInOutError(100);
#endif
            bytes += n;
            count -= static_cast<std::size_t>(n);
        }
    }
    // Moves the file position, so sequential reading of the same file must seek again afterwards.
    std::string ReadAt(std::uint64_t position, std::size_t count) {
        std::string bytes(count, '\0');
        Seek(position);
        Read(bytes.data(), count);
        return bytes;
    }
    void Write(const void* buffer, std::size_t count) {
        const auto* bytes = static_cast<const char*>(buffer);
        while (count > 0) {
#ifdef _WIN32
            errno = 0;
            std::size_t n = std::fwrite(bytes, 1, count, file_);
            if (n == 0) ThrowIo();
#else
            ssize_t n = ::write(fd_, bytes, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ThrowIo();
#endif
            bytes += n;
            count -= static_cast<std::size_t>(n);
        }
    }
    // Appends `length` bytes of `in`, starting at `from`, letting the system copy them without
    // passing them through this process where it can. Returns false, having copied nothing,
    // when the system cannot do that for these files.
    bool CopyFrom(RawFile& in, std::uint64_t from, std::uint64_t length) {
#if defined(__linux__)
        bool first = true;
        while (length > 0) {
            // The source offset goes in by pointer, which leaves the position of `in` alone, while
            // the output's own position moves on with the copied bytes. One call may copy less
            // than asked, hence the loop.
            loff_t inOffset = static_cast<loff_t>(from);
            ssize_t n = ::copy_file_range(in.fd_, &inOffset, fd_, nullptr,
                                          static_cast<std::size_t>(length), 0);
            if (n < 0 && errno == EINTR) continue;
            // Falling back is possible only while nothing has been appended; after the first
            // success the same errors raise, because the caller would copy the piece again from
            // its start. A zero return also falls back here, and if the source really is too
            // short, the ordinary Read then raises.
            if (n <= 0 && first &&
                (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                 errno == EOPNOTSUPP || errno == EBADF))
                return false;
            if (n < 0) ThrowIo();
            if (n == 0) throw EInOutError(100);
            first = false;
            from += static_cast<std::uint64_t>(n);
            length -= static_cast<std::uint64_t>(n);
        }
        return true;
#else
        (void)in;
        (void)from;
        (void)length;
        return false;
#endif
    }
    // Asks the system to start writing what has been written so far to disk, without waiting,
    // so that the final flush finds most of the file already there.
    void StartWriteBack() {
#if defined(__linux__)
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    }
    void Close() {
#ifdef _WIN32
        std::FILE* f = file_;
        file_ = nullptr;
        if (std::fclose(f) != 0) ThrowIo();
#else
        // The descriptor is dropped before the close, so that the destructor does not close the
        // same number again when a failed close throws.
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) ThrowIo();
#endif
    }

  private:
#ifdef _WIN32
    std::FILE* file_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// StormLib's read-only view of the archive, used to cross-check what this pass reads and to
// read the (listfile) and the (attributes) as entries. The library need not parse them itself,
// which on an archive of many thousands of names is most of the cost of opening it.
class LibraryView {
  public:
    explicit LibraryView(const std::string& path) {
        // Overlong paths and failed opens both end with a null handle. MakePlan tests get() before
        // it uses the other methods, which pass the handle on unchecked.
        std::string system = ToSystemPath(path);
        if (system.size() >= MAX_PATH ||
            !SFileOpenArchive(system.c_str(), 0,
                              MPQ_OPEN_READ_ONLY | MPQ_OPEN_NO_LISTFILE | MPQ_OPEN_NO_ATTRIBUTES,
                              &handle_))
            handle_ = nullptr;
    }
    ~LibraryView() {
        if (handle_ != nullptr) SFileCloseArchive(handle_);
    }
    LibraryView(const LibraryView&) = delete;
    LibraryView& operator=(const LibraryView&) = delete;
    HANDLE get() const { return handle_; }

    template <typename T>
    bool Info(SFileInfoClass info, T& value) const {
        return SFileGetFileInfo(handle_, info, &value, sizeof value, nullptr);
    }
    bool Bytes(SFileInfoClass info, std::string& bytes) const {
        // The string's present size is taken as the buffer size, so the caller must size it to the
        // expected table first.
        return SFileGetFileInfo(handle_, info, bytes.data(), static_cast<DWORD>(bytes.size()),
                                nullptr);
    }
    // The entry's contents, or false when the library cannot read them.
    bool ReadEntry(const char* name, std::string& data) const {
        HANDLE file = nullptr;
        if (!SFileOpenFileEx(handle_, name, SFILE_OPEN_FROM_MPQ, &file)) return false;
        DWORD size = SFileGetFileSize(file, nullptr);
        // An empty entry counts as read without a read call, while a read shorter than the stated
        // size counts as a failure.
        bool ok = size != SFILE_INVALID_SIZE;
        if (ok) {
            data.assign(size, '\0');
            DWORD read = 0;
            ok = size == 0 ||
                 (SFileReadFile(file, data.data(), size, &read, nullptr) && read == size);
        }
        SFileCloseFile(file);
        return ok;
    }

  private:
    HANDLE handle_ = nullptr;
};

// One entry of the new archive, in the order of the output.
struct OutEntry {
    // Copy moves the stored bytes untouched, Reencrypt puts them under another key, and Generated
    // writes `bytes`, which planning has already made.
    enum Kind { Copy, Reencrypt, Generated } kind = Copy;
    std::uint32_t blockIndex = 0;
    BlockEntry oldBlock{};
    BlockEntry newBlock{};
    std::string bytes;  // Generated: the stored bytes
    std::uint32_t oldKey = 0, newKey = 0;
    // Held decrypted. Offsets count from the start of the stored entry, and the extra last one
    // marks the end of the last sector.
    std::vector<std::uint32_t> sectorOffsets;  // Reencrypt of a sectored, compressed entry
};

struct Plan {
    // Empty when the plan can be carried out. Otherwise the other fields hold their defaults, so
    // test this one first.
    std::string refusal;
    // Where the header starts in the file. Positions in the header, the block rows and
    // `signaturePos` count from here; the bytes before it are carried over unchanged.
    std::uint64_t mpqPos = 0;
    std::uint32_t sectorSize = 0;
    Header header{};
    std::string hashTableBytes;  // as stored, unchanged
    // Indexed by the old block number, unlike `entries`, which follows the output. Removed blocks
    // keep an empty row, because dropping one would shift the numbers that the unchanged hash
    // table refers to.
    std::vector<BlockEntry> blocks;
    std::vector<OutEntry> entries;
    bool sign = false;
    std::uint32_t signaturePos = 0;
    std::uint64_t outputSize = 0;
};

std::uint64_t FileTimeNow() {
    using namespace std::chrono;
    auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // FILETIME counts steps of 100 ns from 1601 and the system clock counts from 1970; the
    // constant is the distance between the two. At the Unix epoch the result is the constant
    // itself.
    return static_cast<std::uint64_t>(since1970 / 100) + 116444736000000000ull;
}

std::uint32_t SectorCount(std::uint32_t fileSize, std::uint32_t sectorSize) {
    // Rounds up, in 64 bits so that a size near 4 GiB does not wrap. With sectors of 4096, 10000
    // bytes give 14095 / 4096 = 3 sectors; 0 bytes give none.
    return static_cast<std::uint32_t>((std::uint64_t{fileSize} + sectorSize - 1) / sectorSize);
}

// The stored form of `data` for an entry with `flags` (a subset of kWritableFlags), compressed
// per sector with zlib as the library adds entries, not yet encrypted. A sector that does not
// get smaller is stored as it is, which is how a reader tells the two apart.
std::string StoreEntry(const std::string& data, std::uint32_t flags, std::uint32_t sectorSize) {
    if ((flags & FileCompress) == 0) return data;
    const std::uint32_t count = SectorCount(static_cast<std::uint32_t>(data.size()), sectorSize);
    // One offset more than there are sectors, so that a sector's stored length is the difference
    // of two neighbours. For 5000 bytes in sectors of 4096 the table takes 12 bytes; if the first
    // sector shrinks to 1000 and the second stays at 904, the offsets are 12, 1012 and 1916.
    std::vector<std::uint32_t> offsets(count + 1);
    std::string sectors;
    // Leaves room for output longer than the input, so that data which does not compress still
    // fits and the length test below can turn it down.
    std::vector<char> out(sectorSize + sectorSize / 2 + 64);
    for (std::uint32_t i = 0; i < count; ++i) {
        offsets[i] = static_cast<std::uint32_t>(4 * (count + 1) + sectors.size());
        std::size_t begin = std::size_t{i} * sectorSize;
        int inLength = static_cast<int>(std::min<std::size_t>(sectorSize, data.size() - begin));
        std::string in = data.substr(begin, inLength);
        int outLength = static_cast<int>(out.size());
        if (SCompCompress(out.data(), &outLength, in.data(), inLength, MPQ_COMPRESSION_ZLIB, 0,
                          0) &&
            outLength > 0 && outLength < inLength)
            sectors.append(out.data(), outLength);
        else
            sectors += in;
    }
    offsets[count] = static_cast<std::uint32_t>(4 * (count + 1) + sectors.size());
    std::string stored(4 * offsets.size(), '\0');
    std::memcpy(stored.data(), offsets.data(), stored.size());
    return stored + sectors;
}

// Encrypts stored bytes made by StoreEntry with the entry's key.
void EncryptStored(std::string& stored, std::uint32_t flags, std::uint32_t fileSize,
                   std::uint32_t sectorSize, std::uint32_t key) {
    if ((flags & FileEncrypted) == 0) return;
    const std::uint32_t count = SectorCount(fileSize, sectorSize);
    if (flags & FileCompress) {
        // The offsets are copied out while still plain, because encrypting the table in place
        // makes them unreadable. Sector i goes under key + i and the table under key - 1, the same
        // scheme that Reencrypt follows.
        std::vector<std::uint32_t> offsets(count + 1);
        std::memcpy(offsets.data(), stored.data(), 4 * offsets.size());
        for (std::uint32_t i = 0; i < count; ++i)
            EncryptBlock(stored.data() + offsets[i], offsets[i + 1] - offsets[i], key + i);
        EncryptBlock(stored.data(), 4 * offsets.size(), key - 1);
    } else {
        // Without compression there is no table: sectors begin at multiples of the sector size and
        // the last one may be short. The key still goes up by one per sector.
        for (std::uint32_t i = 0; i < count; ++i) {
            std::size_t begin = std::size_t{i} * sectorSize;
            EncryptBlock(stored.data() + begin,
                         std::min<std::size_t>(sectorSize, stored.size() - begin), key + i);
        }
    }
}

// The hash-table slots whose name hashes are those of `name`, following the probe sequence
// from the name's home slot to the first free slot.
std::vector<std::uint32_t> FindSlots(const std::vector<HashEntry>& hash, const std::string& name) {
    std::vector<std::uint32_t> slots;
    // Masking replaces a remainder only for a power-of-two size, which MakePlan checks before it
    // calls this. In a table of 16 slots the probe goes from slot 15 on to slot 0.
    const std::uint32_t mask = static_cast<std::uint32_t>(hash.size()) - 1;
    const std::uint32_t start = HashString(name, HashType::TableIndex) & mask;
    const std::uint32_t a = HashString(name, HashType::NameA);
    const std::uint32_t b = HashString(name, HashType::NameB);
    std::uint32_t i = start;
    do {
        const HashEntry& e = hash[i];
        // A free slot ends the search, but a deleted one must not: names that were placed past it
        // while it was in use would be lost. In a table without free slots the search stops once
        // it is back at its start.
        if (e.blockIndex == HashFree) break;
        if (e.name1 == a && e.name2 == b && e.blockIndex != HashDeleted) slots.push_back(i);
        i = (i + 1) & mask;
    } while (i != start);
    return slots;
}

// Joins both name hashes into one number, with the first in the high half. MakePlan builds the
// same number from a slot's name1 and name2, and so matches names to slots without probing for
// each name.
std::uint64_t NameKey(const std::string& name) {
    return (std::uint64_t{HashString(name, HashType::NameA)} << 32) |
           HashString(name, HashType::NameB);
}

// The names a listfile holds: separated by line breaks or semicolons.
std::vector<std::string> ListfileNames(const std::string& text) {
    std::vector<std::string> names;
    std::string current;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ';' || c == '\0') {
            // Empty pieces are dropped, so a CR LF pair acts as one break: "a;b\r\nc" gives a, b
            // and c. A last name without a break after it is added behind the loop.
            if (!current.empty()) names.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) names.push_back(current);
    return names;
}

// The (attributes) entry with the replaced entry's checksums and time put in. Empty when its
// layout is not one this pass knows.
std::string UpdatedAttributes(const std::string& old, std::uint32_t entries, std::uint32_t replaced,
                              const std::string& data, std::uint32_t attributesBlock,
                              std::uint32_t signatureBlock) {
    if (old.size() < 8) return {};
    std::uint32_t version, flags;
    std::memcpy(&version, old.data(), 4);
    std::memcpy(&flags, old.data() + 4, 4);
    if (version != kAttributesVersion || (flags & ~0xFu) != 0) return {};
    // The arrays follow the 8-byte head in this order, with one element per block table row. With
    // 10 rows and only checksums and times present, the checksums start at 8, the times at 48, and
    // the entry must end at 128. Any other length means a different layout, and the caller then
    // refuses.
    const std::size_t crcAt = 8;
    const std::size_t timeAt = crcAt + ((flags & kAttrCrc32) ? 4 * std::size_t{entries} : 0);
    const std::size_t md5At = timeAt + ((flags & kAttrFiletime) ? 8 * std::size_t{entries} : 0);
    const std::size_t patchAt = md5At + ((flags & kAttrMd5) ? 16 * std::size_t{entries} : 0);
    const std::size_t end = patchAt + ((flags & kAttrPatchBit) ? (entries + 7) / 8 : 0);
    if (end != old.size()) return {};

    std::string updated = old;
    auto put = [&updated](std::size_t at, const void* value, std::size_t size) {
        std::memcpy(updated.data() + at, value, size);
    };
    // The entries whose contents this pass changes without knowing them beforehand carry no
    // checksum, which readers take as nothing to check.
    for (std::uint32_t index : {attributesBlock, signatureBlock}) {
        // MakePlan passes 0xFFFFFFFF when there is no (signature), and this test skips it.
        if (index >= entries) continue;
        const std::uint32_t zero = 0;
        const unsigned char none[16] = {};
        if (flags & kAttrCrc32) put(crcAt + 4 * std::size_t{index}, &zero, 4);
        if (flags & kAttrMd5) put(md5At + 16 * std::size_t{index}, none, 16);
    }
    if (flags & kAttrCrc32) {
        // Taken over the plain contents, before compression, as is the MD5 below.
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uInt>(data.size())));
        put(crcAt + 4 * std::size_t{replaced}, &crc, 4);
    }
    if (flags & kAttrFiletime) {
        std::uint64_t now = FileTimeNow();
        put(timeAt + 8 * std::size_t{replaced}, &now, 8);
    }
    if (flags & kAttrMd5) {
        Md5 md5;
        md5.Update(data.data(), data.size());
        auto digest = md5.Finish();
        put(md5At + 16 * std::size_t{replaced}, digest.data(), 16);
    }
    if (flags & kAttrPatchBit)
        updated[patchAt + replaced / 8] = static_cast<char>(
            static_cast<unsigned char>(updated[patchAt + replaced / 8]) & ~(1u << (replaced % 8)));
    return updated;
}

// Starts from a fresh plan, so nothing that was worked out before the refusal reaches the caller.
Plan Refuse(std::string reason) {
    Plan plan;
    plan.refusal = std::move(reason);
    return plan;
}

// Decides everything before a byte is written: it checks the archive, finds the entries that need
// new contents, then assigns places and keys. The source is only read. What it cannot handle comes
// back as a refusal, while failed reads raise.
Plan MakePlan(const std::string& source, const EntryReplacement& replacement) {
    if (replacement.data.empty()) return Refuse("the new entry is empty");
    // Lengths are narrowed to 32 bits in StoreEntry and in the block row, so this test has to come
    // before either.
    if (replacement.data.size() >= 0xFFFFFFFFu) return Refuse("the new entry is too large");

    LibraryView view(source);
    if (view.get() == nullptr) return Refuse("the library cannot open the archive");
    std::uint32_t libraryFlags = 0;
    if (!view.Info(SFileMpqFlags, libraryFlags) ||
        (libraryFlags & (MPQ_FLAG_MALFORMED | MPQ_FLAG_HASH_TABLE_CUT | MPQ_FLAG_BLOCK_TABLE_CUT)))
        return Refuse("the library finds the archive damaged or protected");
    std::uint32_t signatures = 0;
    view.Info(SFileMpqSignatures, signatures);
    if (signatures & SIGNATURE_TYPE_STRONG) return Refuse("the archive has a strong signature");

    Plan plan;
    RawFile in(source, false);
    const std::uint64_t fileSize = FileSizeOf(source);
    ULONGLONG headerOffset = 0;
    if (!view.Info(SFileMpqHeaderOffset, headerOffset)) return Refuse("no header offset");
    plan.mpqPos = headerOffset;
    // The header need not be at the start of the file, but it must fit completely before it is
    // read.
    if (plan.mpqPos + HeaderSizeV1 > fileSize) return Refuse("the header lies beyond the end");

    Header& h = plan.header;
    std::string raw = in.ReadAt(plan.mpqPos, sizeof h);
    std::memcpy(&h, raw.data(), sizeof h);
    if (h.id != HeaderId || h.headerSize != HeaderSizeV1 || h.formatVersion != 0)
        return Refuse("not an ordinary version-1 header");
    if (h.sectorShift > kMaxSectorShift) return Refuse("the sectors are too large");
    // The shift was limited just above, so the result stays in range: 3 gives 4096 bytes and 15
    // gives 16 MiB.
    plan.sectorSize = 512u << h.sectorShift;
    // FindSlots needs the power of two for its mask. The upper limit also keeps each table read to
    // 16 MiB, as a row takes 16 bytes.
    if (h.hashTableSize == 0 || (h.hashTableSize & (h.hashTableSize - 1)) != 0 ||
        h.hashTableSize > kMaxTableEntries || h.blockTableSize > kMaxTableEntries)
        return Refuse("unusual table sizes");
    // The writer ends the new file with the block table, so bytes behind the archive would be lost
    // without notice.
    if (plan.mpqPos + h.archiveSize != fileSize)
        return Refuse("the file holds more or less than the archive");
    // Computed in 64 bits, since a 32-bit position plus a table length could wrap and pass the
    // limits. Two ranges overlap when each starts before the other ends; an empty block table
    // overlaps nothing.
    const std::uint64_t hashEnd = std::uint64_t{h.hashTablePos} + 16ull * h.hashTableSize;
    const std::uint64_t blockEnd = std::uint64_t{h.blockTablePos} + 16ull * h.blockTableSize;
    if (h.hashTablePos < HeaderSizeV1 || h.blockTablePos < HeaderSizeV1 ||
        hashEnd > h.archiveSize || blockEnd > h.archiveSize ||
        (h.hashTablePos < blockEnd && h.blockTablePos < hashEnd && h.blockTableSize > 0))
        return Refuse("the tables lie outside the archive or overlap");

    // The stored bytes are kept for writing out again, and the decoded copy serves the lookups
    // here.
    plan.hashTableBytes = in.ReadAt(plan.mpqPos + h.hashTablePos, 16ull * h.hashTableSize);
    const std::vector<HashEntry> hash = DecodeHashTable(plan.hashTableBytes);
    const std::vector<BlockEntry> blocks =
        DecodeBlockTable(in.ReadAt(plan.mpqPos + h.blockTablePos, 16ull * h.blockTableSize));

    // The library must read the same tables; it may have repaired what it found.
    {
        std::string libraryHash(16ull * h.hashTableSize, '\0');
        std::string libraryBlock(16ull * h.blockTableSize, '\0');
        if (!view.Bytes(SFileMpqHashTable, libraryHash) ||
            std::memcmp(libraryHash.data(), hash.data(), libraryHash.size()) != 0)
            return Refuse("the library reads the hash table differently");
        if (h.blockTableSize > 0 &&
            (!view.Bytes(SFileMpqBlockTable, libraryBlock) ||
             std::memcmp(libraryBlock.data(), blocks.data(), libraryBlock.size()) != 0))
            return Refuse("the library reads the block table differently");
    }

    // Every live hash slot names an existing block, and every existing block has one slot.
    std::vector<int> owners(blocks.size(), 0);
    for (const HashEntry& e : hash) {
        // The two markers are not block numbers, so they are passed over before the range test
        // would reject them.
        if (e.blockIndex == HashFree || e.blockIndex == HashDeleted) continue;
        if (e.blockIndex >= blocks.size()) return Refuse("a hash slot names no block");
        if ((blocks[e.blockIndex].flags & FileExistsFlag) == 0)
            return Refuse("a hash slot names a removed block");
        ++owners[e.blockIndex];
    }
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < blocks.size(); ++i) {
        const BlockEntry& b = blocks[i];
        // The space of a removed block is given up here: it does not enter `order`, so it gets no
        // place in the output.
        if ((b.flags & FileExistsFlag) == 0) continue;
        if (owners[i] != 1) return Refuse("a block has no hash slot or several");
        if ((b.flags & ~kKnownFlags) != 0) return Refuse("an entry has flags this pass keeps out");
        const std::uint64_t end = std::uint64_t{b.filePos} + b.compressedSize;
        if (b.filePos < HeaderSizeV1 || end > h.archiveSize)
            return Refuse("an entry lies outside the archive");
        // An entry without stored bytes takes up nothing and cannot overlap a table, wherever its
        // position points.
        if (b.compressedSize > 0 && ((b.filePos < hashEnd && h.hashTablePos < end) ||
                                     (b.filePos < blockEnd && h.blockTablePos < end)))
            return Refuse("an entry overlaps the tables");
        order.push_back(i);
    }
    // Sorting by old position keeps neighbours together, which lets the writer join them into long
    // copies. Ties stay in block order, so the same archive gives the same layout.
    std::stable_sort(order.begin(), order.end(), [&blocks](std::uint32_t x, std::uint32_t y) {
        return blocks[x].filePos < blocks[y].filePos;
    });
    for (std::size_t k = 1; k < order.size(); ++k) {
        const BlockEntry& prev = blocks[order[k - 1]];
        // Comparing neighbours is enough: once each entry ends before the next one starts, no two
        // entries further apart can overlap either.
        if (std::uint64_t{prev.filePos} + prev.compressedSize > blocks[order[k]].filePos)
            return Refuse("entries share stored bytes");
    }

    // The entries this pass writes itself.
    auto single = [&hash](const std::string& name, std::uint32_t& block) -> int {
        // Gives the number of matching slots and sets `block` only when there is exactly one;
        // otherwise the caller's value stays as it was.
        std::vector<std::uint32_t> slots = FindSlots(hash, name);
        if (slots.size() == 1) block = hash[slots[0]].blockIndex;
        return static_cast<int>(slots.size());
    };
    // Zero is also a valid block number, so these mean something only where the matching count is
    // 1.
    std::uint32_t replaced = 0, listfileBlock = 0, attributesBlock = 0, signatureBlock = 0;
    if (single(replacement.name, replaced) != 1)
        return Refuse("the entry to replace is missing or held in several locales");
    {
        // The lookup is repeated because `single` hands back the block and not the slot, and the
        // locale and platform are held in the slot.
        std::vector<std::uint32_t> slots = FindSlots(hash, replacement.name);
        if (hash[slots[0]].locale != 0 || hash[slots[0]].platform != 0)
            return Refuse("the entry to replace has a locale");
    }
    const int listfiles = single(kListfile, listfileBlock);
    const int attributeFiles = single(kAttributes, attributesBlock);
    const int signatureFiles = single(kSignature, signatureBlock);
    if (listfiles > 1 || attributeFiles > 1 || signatureFiles > 1)
        return Refuse("an internal entry is held several times");
    // These entries get contents of their own below, which would compete with the replacement for
    // the same block.
    if ((listfiles == 1 && listfileBlock == replaced) ||
        (attributeFiles == 1 && attributesBlock == replaced) ||
        (signatureFiles == 1 && signatureBlock == replaced))
        return Refuse("the entry to replace is an internal entry");

    // The names of entries, for the keys of those that move.
    std::map<std::uint64_t, std::string> names;
    // The internal names are put in by hand, as a listfile need not contain them. Without a
    // listfile, these and the replacement's name are the only ones known.
    for (const char* n : {kListfile, kAttributes, kSignature}) names[NameKey(n)] = n;
    names[NameKey(replacement.name)] = replacement.name;
    if (listfiles == 1) {
        std::string listfile;
        if (!view.ReadEntry(kListfile, listfile)) return Refuse("the listfile cannot be read");
        bool listed = false;
        const std::uint64_t replacedKey = NameKey(replacement.name);
        for (const std::string& n : ListfileNames(listfile)) {
            std::uint64_t key = NameKey(n);
            // A name already present stays, so a listfile line with the same hashes does not
            // displace the ones put in above. The test for `listed` compares hashes too, not
            // spelling.
            names.emplace(key, n);
            listed = listed || key == replacedKey;
        }
        // The library would add the name; this pass leaves the listfile as it is.
        if (!listed) return Refuse("the listfile does not name the entry");
    }
    std::map<std::uint32_t, std::string> blockNames;  // block index -> name, where known
    for (const HashEntry& e : hash) {
        // Also skips the free and deleted markers, which lie above any block number the size limit
        // allows.
        if (e.blockIndex >= blocks.size()) continue;
        auto found = names.find((std::uint64_t{e.name1} << 32) | e.name2);
        if (found != names.end()) blockNames[e.blockIndex] = found->second;
    }

    std::string attributes;
    if (attributeFiles == 1) {
        const std::uint32_t flags = blocks[attributesBlock].flags;
        if ((flags & ~kWritableFlags) != 0) return Refuse("the (attributes) entry is stored oddly");
        std::string old;
        if (!view.ReadEntry(kAttributes, old)) return Refuse("the (attributes) cannot be read");
        // Works on the plain contents. Checksums are placed by block number, which holds for the
        // new archive because the numbers do not change.
        attributes =
            UpdatedAttributes(old, h.blockTableSize, replaced, replacement.data, attributesBlock,
                              signatureFiles == 1 ? signatureBlock : 0xFFFFFFFF);
        if (attributes.empty()) return Refuse("the (attributes) has a layout this pass keeps out");
    }
    if (signatureFiles == 1) {
        // The signature is later written over a placeholder of fixed size, so the entry must be
        // stored plain and have exactly that size.
        const BlockEntry& s = blocks[signatureBlock];
        if (s.flags != FileExistsFlag || s.compressedSize != WeakSignatureSize ||
            s.fileSize != WeakSignatureSize)
            return Refuse("the (signature) entry is stored oddly");
        plan.sign = true;
    }

    // Lay the entries out one after the other, in the order they had.
    std::uint64_t position = HeaderSizeV1;
    plan.blocks.assign(blocks.size(), BlockEntry{});
    for (std::uint32_t index : order) {
        OutEntry out;
        out.blockIndex = index;
        out.oldBlock = blocks[index];
        // Starting from the old row carries over the flags and the plain size; the branches below
        // change just what differs.
        out.newBlock = blocks[index];
        out.newBlock.filePos = static_cast<std::uint32_t>(position);
        if (index == replaced) {
            out.kind = OutEntry::Generated;
            // The old flags are not kept: the replacement is stored unencrypted, and compressed
            // only if asked for.
            out.newBlock.flags = FileExistsFlag | (replacement.compress ? FileCompress : 0);
            out.newBlock.fileSize = static_cast<std::uint32_t>(replacement.data.size());
            out.bytes = StoreEntry(replacement.data, out.newBlock.flags, plan.sectorSize);
        } else if (attributeFiles == 1 && index == attributesBlock) {
            out.kind = OutEntry::Generated;
            // The flags stay as they were. Encryption waits until the layout is finished, and
            // since it works in place, the length taken below still holds.
            out.newBlock.fileSize = static_cast<std::uint32_t>(attributes.size());
            out.bytes = StoreEntry(attributes, out.newBlock.flags, plan.sectorSize);
        } else if (plan.sign && index == signatureBlock) {
            out.kind = OutEntry::Generated;
            // Zeros hold the place while the archive is hashed; WriteCompactedArchive puts the
            // signature over them at the end.
            out.bytes.assign(WeakSignatureSize, '\0');
            plan.signaturePos = out.newBlock.filePos;
        } else {
            const BlockEntry& b = out.oldBlock;
            // With the fix-key flag the key is derived from the position as well as the name, so
            // moved bytes would no longer decrypt. An encrypted entry without that flag, or one
            // that keeps its position, is still copied as it is.
            const bool keyMoves = (b.flags & FileEncrypted) && (b.flags & FileFixKey) &&
                                  b.filePos != out.newBlock.filePos && b.fileSize > 0;
            if (keyMoves) {
                auto name = blockNames.find(index);
                if (name == blockNames.end())
                    return Refuse(
                        "an entry whose key depends on its place moves and its name "
                        "is unknown");
                if (b.flags & FileSectorCrc)
                    return Refuse("an entry with sector checksums must be encrypted again");
                out.kind = OutEntry::Reencrypt;
                // The same name gives both keys; the old and the new block row make the
                // difference.
                out.oldKey = FileKey(name->second, b);
                out.newKey = FileKey(name->second, out.newBlock);
                if (b.flags & FileSingleUnit) {
                    if (b.compressedSize > kMaxSingleUnitReencrypt)
                        return Refuse("a large single-unit entry must be encrypted again");
                } else if (b.flags & FileCompressMask) {
                    const std::uint32_t count = SectorCount(b.fileSize, plan.sectorSize);
                    const std::uint64_t tableSize = 4ull * (count + 1);
                    if (tableSize > b.compressedSize) return Refuse("a sector table is cut");
                    std::string table = in.ReadAt(plan.mpqPos + b.filePos, tableSize);
                    DecryptBlock(table.data(), table.size(), out.oldKey - 1);
                    out.sectorOffsets.resize(count + 1);
                    std::memcpy(out.sectorOffsets.data(), table.data(), table.size());
                    // In plain form the first offset equals the table's own length, as the first
                    // sector follows it directly: 3 sectors need 4 offsets, so it must be 16. A
                    // wrong name or key is very unlikely to produce that number, so this also
                    // tests the key.
                    if (out.sectorOffsets[0] != tableSize)
                        return Refuse("a sector table does not decrypt");
                    // Reencrypt reads by these offsets without checking them again. They must not
                    // fall, and no sector may be larger than a plain one, which also limits how
                    // far its buffer grows.
                    for (std::uint32_t i = 0; i < count; ++i)
                        if (out.sectorOffsets[i + 1] < out.sectorOffsets[i] ||
                            out.sectorOffsets[i + 1] - out.sectorOffsets[i] > plan.sectorSize)
                            return Refuse("a sector table does not decrypt");
                    if (out.sectorOffsets[count] > b.compressedSize)
                        return Refuse("a sector table does not decrypt");
                }
            }
        }
        out.newBlock.compressedSize = out.kind == OutEntry::Generated
                                          ? static_cast<std::uint32_t>(out.bytes.size())
                                          : out.oldBlock.compressedSize;
        position += out.newBlock.compressedSize;
        // Tested on each round, so that the next entry's position still fits the 32-bit field it
        // is cast to.
        if (position > 0xFFFFFFFFull) return Refuse("the new archive would be too large");
        plan.blocks[index] = out.newBlock;
        plan.entries.push_back(std::move(out));
    }
    // The (attributes) key may depend on its new place.
    for (OutEntry& out : plan.entries)
        if (out.kind == OutEntry::Generated && attributeFiles == 1 &&
            out.blockIndex == attributesBlock)
            EncryptStored(out.bytes, out.newBlock.flags, out.newBlock.fileSize, plan.sectorSize,
                          FileKey(kAttributes, out.newBlock));

    // Changed in place, so the sector size and the table sizes carry over from the old archive.
    // The tables go behind the last entry, hash table first, and the writer must follow that
    // order.
    Header& n = plan.header;
    n.hashTablePos = static_cast<std::uint32_t>(position);
    position += 16ull * n.hashTableSize;
    n.blockTablePos = static_cast<std::uint32_t>(position);
    position += 16ull * n.blockTableSize;
    if (position > 0xFFFFFFFFull) return Refuse("the new archive would be too large");
    n.archiveSize = static_cast<std::uint32_t>(position);
    // Includes the bytes in front of the header, so that progress reaches this number exactly.
    plan.outputSize = plan.mpqPos + position;
    return plan;
}

// Writes and counts what goes out; hashes it from the header on when the archive is signed.
class Output {
  public:
    Output(const std::string& path, std::uint64_t total, const StreamProgress& progress)
        : file_(path, true), total_(total), progress_(progress) {}
    void Write(const void* data, std::size_t size) {
        // Bytes enter the hash only after StartHash, so what is written before it stays out of the
        // signature.
        file_.Write(data, size);
        if (md5_) md5_->Update(data, size);
        Count(size);
    }
    void Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }
    // Appends a range of the source; bytes that must be hashed pass through this process.
    void Copy(RawFile& in, std::uint64_t from, std::uint64_t length, std::vector<char>& buffer) {
        while (length > 0) {
            // Large ranges are cut up so that progress moves during a system copy: 150 MiB goes as
            // 64, 64 and 22.
            const std::uint64_t piece = std::min<std::uint64_t>(length, kSystemCopyPiece);
            // The result is stored as well as tested: after one refusal the system copy is not
            // tried again for this output. The refused piece has not been copied at all, so the
            // buffered path below takes it from its start. The buffer must not be empty, or that
            // loop would not advance.
            if (md5_ || !systemCopy_ || !(systemCopy_ = file_.CopyFrom(in, from, piece))) {
                in.Seek(from);
                for (std::uint64_t left = piece; left > 0;) {
                    std::size_t n =
                        static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
                    in.Read(buffer.data(), n);
                    Write(buffer.data(), n);
                    left -= n;
                }
            } else {
                // Bytes the system copied did not pass through Write, which does the counting on
                // the other path.
                Count(piece);
            }
            from += piece;
            length -= piece;
        }
    }
    void StartHash() { md5_ = std::make_unique<Md5>(); }
    // Needs an earlier StartHash, as there is no hash object before it.
    std::array<unsigned char, 16> FinishHash() { return md5_->Finish(); }
    // Bypasses the hash and the count, since it replaces bytes that were counted already. The file
    // position stays behind the patched bytes, so sequential writing cannot go on afterwards.
    void WriteAt(std::uint64_t position, const std::string& bytes) {
        file_.Seek(position);
        file_.Write(bytes.data(), bytes.size());
    }
    void Close() {
        // The total is reported only after the close has succeeded; Count leaves out a last
        // stretch shorter than its step.
        file_.Close();
        if (progress_) progress_(total_, total_);
    }

  private:
    void Count(std::uint64_t size) {
        done_ += size;
        // Measured from the last request, not in fixed steps. Copying in 4 MiB buffers triggers
        // this at every sixteenth buffer, and a full system piece triggers it at once.
        if (done_ - flushed_ >= kSystemCopyPiece) {
            flushed_ = done_;
            file_.StartWriteBack();
        }
        if (progress_ && done_ - reported_ >= kChunk) {
            reported_ = done_;
            progress_(done_, total_);
        }
    }

    RawFile file_;
    bool systemCopy_ = true;
    std::uint64_t total_, done_ = 0, reported_ = 0, flushed_ = 0;
    // Held by reference, so the caller's callback must outlive this object. It may be empty and is
    // tested before use.
    const StreamProgress& progress_;
    std::unique_ptr<Md5> md5_;
};

void CopyRange(RawFile& in, Output& out, std::uint64_t from, std::uint64_t length,
               std::vector<char>& buffer) {
    out.Copy(in, from, length, buffer);
}

// Puts one entry under its new key without unpacking it. Stored lengths do not change, so the
// sector offsets and the size in the block row stay valid.
void Reencrypt(RawFile& in, Output& out, const Plan& plan, const OutEntry& e,
               std::vector<char>& buffer) {
    const BlockEntry& b = e.oldBlock;
    const std::uint64_t base = plan.mpqPos + b.filePos;
    auto recode = [&](std::uint64_t offset, std::size_t length, std::uint32_t oldKey,
                      std::uint32_t newKey) {
        // A sector or a single-unit entry can be as large as 16 MiB, more than the 4 MiB the
        // buffer starts with.
        if (buffer.size() < length) buffer.resize(length);
        in.Seek(base + offset);
        in.Read(buffer.data(), length);
        // The piece must be exactly one sector or one whole unit, because each was encrypted on
        // its own under its own key.
        DecryptBlock(buffer.data(), length, oldKey);
        EncryptBlock(buffer.data(), length, newKey);
        out.Write(buffer.data(), length);
    };
    if (b.flags & FileSingleUnit) {
        // A single unit has no sector table and counts as one block under the base key.
        recode(0, b.compressedSize, e.oldKey, e.newKey);
    } else if (b.flags & FileCompressMask) {
        std::vector<std::uint32_t> table = e.sectorOffsets;
        std::string bytes(4 * table.size(), '\0');
        std::memcpy(bytes.data(), table.data(), bytes.size());
        // Only the copy in `bytes` is encrypted; `table` stays plain because the loop below still
        // steers by it.
        EncryptBlock(bytes.data(), bytes.size(), e.newKey - 1);
        out.Write(bytes);
        const std::uint32_t count = static_cast<std::uint32_t>(table.size()) - 1;
        for (std::uint32_t i = 0; i < count; ++i)
            recode(table[i], table[i + 1] - table[i], e.oldKey + i, e.newKey + i);
        // Stored bytes beyond the last sector belong to none of them, so they are copied as they
        // are to keep the length promised in the block row.
        if (table[count] < b.compressedSize)
            CopyRange(in, out, base + table[count], b.compressedSize - table[count], buffer);
    } else {
        // Sectors are found by size alone here. An entry of 10000 bytes in sectors of 4096 goes as
        // 4096, 4096 and 1808 bytes, under the keys + 0, + 1 and + 2.
        for (std::uint64_t offset = 0, i = 0; offset < b.compressedSize;
             offset += plan.sectorSize, ++i) {
            std::size_t length = static_cast<std::size_t>(
                std::min<std::uint64_t>(plan.sectorSize, b.compressedSize - offset));
            recode(offset, length, e.oldKey + static_cast<std::uint32_t>(i),
                   e.newKey + static_cast<std::uint32_t>(i));
        }
    }
}

}  // namespace

// Does the full planning, including compressing the new entry, and drops the result.
// WriteCompactedArchive plans anew, so it does not rely on this call having been made.
std::string StreamingRefusal(const std::string& source, const EntryReplacement& replacement) {
    return MakePlan(source, replacement).refusal;
}

// Returns an empty string on success. A refusal comes before the destination is opened and leaves
// it untouched; an exception later on can leave it partly written. The two paths must name
// different files, because opening the destination empties it.
std::string WriteCompactedArchive(const std::string& source, const std::string& destination,
                                  const EntryReplacement& replacement,
                                  const StreamProgress& progress) {
    const Plan plan = MakePlan(source, replacement);
    if (!plan.refusal.empty()) return plan.refusal;

    RawFile in(source, false);
    Output out(destination, plan.outputSize, progress);
    std::vector<char> buffer(kChunk);
    if (progress) progress(0, plan.outputSize);

    // What lies in front of the header goes first and stays outside the hash, which is why
    // StartHash waits until this is done.
    CopyRange(in, out, 0, plan.mpqPos, buffer);
    if (plan.sign) out.StartHash();
    out.Write(&plan.header, sizeof plan.header);
    for (std::size_t k = 0; k < plan.entries.size();) {
        const OutEntry& e = plan.entries[k];
        if (e.kind == OutEntry::Generated) {
            out.Write(e.bytes);
            ++k;
        } else if (e.kind == OutEntry::Reencrypt) {
            Reencrypt(in, out, plan, e, buffer);
            ++k;
        } else {
            // A run of entries stored one after the other is copied in one go.
            std::uint64_t from = e.oldBlock.filePos;
            std::uint64_t to = from + e.oldBlock.compressedSize;
            // Entries stored at 32 with 100 bytes and at 132 with 50 become one copy of 150. A gap
            // in the old archive or an entry of another kind ends the run. Joining is right for
            // the output too, as the plan places entries without gaps.
            for (++k; k < plan.entries.size() && plan.entries[k].kind == OutEntry::Copy &&
                      plan.entries[k].oldBlock.filePos == to;
                 ++k)
                to += plan.entries[k].oldBlock.compressedSize;
            CopyRange(in, out, plan.mpqPos + from, to - from, buffer);
        }
    }
    out.Write(plan.hashTableBytes);
    out.Write(EncodeBlockTable(plan.blocks));
    // The hash is finished before the signature is written, so it covers the zeros in its place
    // and both tables. This must be the last write, since it moves the file position back.
    if (plan.sign) out.WriteAt(plan.mpqPos + plan.signaturePos, WeakSignature(out.FinishHash()));
    // The checked close: an error the system reports only at this point still raises instead of
    // passing for success.
    out.Close();
    return {};
}

}  // namespace quorvane
