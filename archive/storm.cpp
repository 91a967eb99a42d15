/*
 * Reads MPQ archives through StormLib and through a second decoder of its own, and delivers an
 * entry's bytes only where the two agree. Opening an archive parses it into a snapshot, checks
 * that, then has StormLib open the same file and confirms that both found the same header. Opening
 * an entry checks its structure; its first read decodes the whole entry and compares it with the
 * checksums in (attributes), and each read then matches StormLib's bytes against that copy. An
 * entry keeps a plain pointer to its archive's state, so the archive must outlive it.
 */
#include "storm.h"

#include <StormLib.h>

#include <cstring>
#include <optional>
#include <vector>

#include "entrydata.h"
#include "fileio.h"
#include "libraryhandle.h"
#include "snapshot.h"

namespace quorvane {

namespace {

// Succeeds only when the library reports exactly as many bytes as T holds, so a T of the wrong
// width is refused instead of being half filled. The value is zeroed first, whatever the outcome.
template <typename T>
bool Info(void* handle, SFileInfoClass info, T& value) {
    value = T{};
    DWORD needed = 0;
    return handle != nullptr && SFileGetFileInfo(handle, info, &value, sizeof value, &needed) &&
           needed == sizeof value;
}

// The checksums that the archive's (attributes) keep for one block.
struct Checksums {
    std::optional<std::uint32_t> crc32;
    std::optional<std::array<unsigned char, 16>> md5;
};

}  // namespace

struct ArchiveHandle::State {
    LibraryArchive library;
    std::unique_ptr<RandomAccessFile> ownedFile;
    // What the checks and the decoder read from: the object in ownedFile, or the caller's own file
    // when ownedFile is null, which then has to outlive this state.
    RandomAccessFile* file = nullptr;
    std::shared_ptr<const ArchiveSnapshot> snapshot;
    // The decoded (attributes), once an entry's read asked for them; empty when the archive has
    // none that can be read.
    bool attributesLoaded = false;
    std::string attributes;
    // Says whether `attributes` may be used: offsets into that string are taken only while a
    // layout is present.
    std::optional<mpq::AttributesLayout> attributesLayout;

    Checksums ChecksumsOf(std::uint32_t blockIndex);
};

struct ArchiveFileHandle::State {
    LibraryFile library;
    // Not owned. It points to the heap state behind an ArchiveHandle, so moving that handle leaves
    // it valid, while destroying or overwriting the handle does not.
    ArchiveHandle::State* archive = nullptr;
    std::string name;
    std::uint32_t blockIndex = 0;
    bool decoded = false;
    std::string expected;  // the entry as this layer decoded it
    // Offset in `expected` of the next byte to be read; it advances only after a read has matched.
    std::size_t position = 0;
};

// Loads (attributes) on the first call and answers later calls from the decoded copy. An empty
// result means that there is nothing to compare with, not that the entry is bad.
Checksums ArchiveHandle::State::ChecksumsOf(std::uint32_t blockIndex) {
    if (!attributesLoaded) {
        // Set before the attempt, so that (attributes) that fail to decode are not read again for
        // each further entry.
        attributesLoaded = true;
        try {
            for (std::uint32_t slot : snapshot->SlotsOf(mpq::AttributesName)) {
                const mpq::HashEntry& e = snapshot->hashTable[slot];
                // Only the neutral copy counts, and the first one found ends the search.
                if (e.locale != 0) continue;
                const std::uint32_t entries = snapshot->header.blockTableSize;
                const StoredEntry stored =
                    ReadStoredEntry(*file, *snapshot, e.blockIndex, mpq::AttributesName,
                                    static_cast<std::uint32_t>(
                                        mpq::AttributesSize(mpq::AttributeAll, entries) + 1));
                attributes = DecodeEntry(stored, mpq::AttributesName);
                attributesLayout = mpq::LayoutOfAttributes(attributes, attributes.size(), entries);
                break;
            }
        } catch (const Exception&) {
            // Damaged or unusual (attributes) check nothing here; an update refuses them.
            attributesLayout.reset();
        }
    }
    Checksums sums;
    const std::optional<mpq::AttributesLayout>& layout = attributesLayout;
    // The layout may cover fewer blocks than the caller asks about: with 10 entries, block 9 has
    // checksums and block 10 gets none. The test also keeps the offsets below within the layout's
    // arrays.
    if (!layout || blockIndex >= layout->entries) return sums;
    if (layout->flags & mpq::AttributeCrc32) {
        const std::uint32_t crc = mpq::Get32(attributes.data() + layout->CrcOf(blockIndex));
        if (crc != 0) sums.crc32 = crc;  // none kept
    }
    if (layout->flags & mpq::AttributeMd5) {
        std::array<unsigned char, 16> md5;
        std::memcpy(md5.data(), attributes.data() + layout->Md5Of(blockIndex), 16);
        // A digest of all zeros counts as none kept, like a CRC of 0.
        if (md5 != std::array<unsigned char, 16>{}) sums.md5 = md5;
    }
    return sums;
}

// MAX_PATH counts the terminating null, so a MAX_PATH of 260 leaves 259 characters for the path.
std::size_t MaxArchivePathLength() { return MAX_PATH - 1; }

bool PathTooLongForLibrary(const std::string& path) {
    // Measured after the conversion, because the system's form of the path can differ in length
    // from the string passed in.
    return ToSystemPath(path).size() > MaxArchivePathLength();
}

void CheckArchivePathLength(const std::string& path) {
    if (PathTooLongForLibrary(path)) throw ECheckArchive(PathTooLongReason);
}

// The special members are defined here, where State is a complete type: the unique_ptr that holds
// it needs that to delete it.
ArchiveHandle::ArchiveHandle() noexcept = default;
ArchiveHandle::ArchiveHandle(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ArchiveHandle::~ArchiveHandle() = default;
ArchiveHandle::ArchiveHandle(ArchiveHandle&&) noexcept = default;
ArchiveHandle& ArchiveHandle::operator=(ArchiveHandle&&) noexcept = default;

// Lets go of the library's handle before the file. The state itself remains, so Snapshot and
// ArchiveFileLocales still answer after a close, while get returns null.
void ArchiveHandle::Close() noexcept {
    if (!state_) return;
    state_->library.reset();
    state_->ownedFile.reset();
    state_->file = nullptr;
}

void* ArchiveHandle::get() const noexcept { return state_ ? state_->library.get() : nullptr; }

std::uint32_t ArchiveHandle::SectorSize() const {
    DWORD value = 0;
    return Info(get(), SFileMpqSectorSize, value) ? value : 0;
}

std::uint32_t ArchiveHandle::HashTableSize() const {
    DWORD value = 0;
    return Info(get(), SFileMpqHashTableSize, value) ? value : 0;
}

std::shared_ptr<const ArchiveSnapshot> ArchiveHandle::Snapshot() const {
    return state_ ? state_->snapshot : nullptr;
}

ArchiveFileHandle::ArchiveFileHandle() noexcept = default;
ArchiveFileHandle::ArchiveFileHandle(std::unique_ptr<State> state) noexcept
    : state_(std::move(state)) {}
ArchiveFileHandle::~ArchiveFileHandle() = default;
ArchiveFileHandle::ArchiveFileHandle(ArchiveFileHandle&&) noexcept = default;
ArchiveFileHandle& ArchiveFileHandle::operator=(ArchiveFileHandle&&) noexcept = default;

void* ArchiveFileHandle::get() const noexcept { return state_ ? state_->library.get() : nullptr; }

namespace {

// The library opens the very file that the checks parsed (by its OpenPath, which no swap of its
// path redirects: another file, or a FIFO that would block the open); it must find the same
// header.
ArchiveHandle OpenChecked(std::unique_ptr<RandomAccessFile> owned, RandomAccessFile& file,
                          std::shared_ptr<const ArchiveSnapshot> snapshot, DWORD extraFlags) {
    // Comes before the library call, so that StormLib never opens an archive whose snapshot was
    // refused.
    CheckForReading(*snapshot);
    // Entries are only ever opened by name here, so the library need not load the listfile or
    // the attributes: on an archive of many thousands of entries that is most of the open's cost,
    // and it is two fewer internal entries for the library to parse.
    DWORD flags = MPQ_OPEN_READ_ONLY | MPQ_OPEN_NO_LISTFILE | MPQ_OPEN_NO_ATTRIBUTES | extraFlags;
    // Makes StormLib ignore the format version in the header and treat the archive as version 1.
    if (snapshot->header.formatVersion >= mpq::FormatVersion2) flags |= MPQ_OPEN_FORCE_MPQ_V1;
    auto state = std::make_unique<ArchiveHandle::State>();
    state->library = OpenLibraryArchive(file.OpenPath(), flags);
    if (!state->library) throw ESFileOpenArchive();
    ULONGLONG headerOffset = 0;
    // StormLib searches for the header by itself. Had it settled on another one, the snapshot's
    // checks would describe different tables from those it reads.
    if (!Info(state->library.get(), SFileMpqHeaderOffset, headerOffset) ||
        headerOffset != snapshot->headerOffset)
        throw ECheckArchive("the archive holds more than one header");
    state->ownedFile = std::move(owned);
    state->file = &file;
    state->snapshot = std::move(snapshot);
    return ArchiveHandle(std::move(state));
}

void CheckPathLength(const std::string& path) {
    if (path.empty()) throw ESFileOpenArchive();
    CheckArchivePathLength(path);
}

// Fills `expected` with the whole entry, however little the caller asked for. `decoded` is set
// last, so after a failure the next read tries again.
void Decode(ArchiveFileHandle::State& f) {
    ArchiveHandle::State& a = *f.archive;
    // Data that does not decode to what the tables claim cannot be read.
    try {
        const StoredEntry stored = ReadStoredEntry(*a.file, *a.snapshot, f.blockIndex, f.name);
        f.expected = DecodeEntry(stored, f.name);
    } catch (const ECheckArchiveFile&) {
        throw ESFileReadFile();
    }
    // The internal entries that writers change without knowing their final bytes carry no
    // checksums of their own.
    if (f.name != mpq::AttributesName && f.name != mpq::SignatureName) {
        // The checksums belong to the block, not the name, and either may be missing; those
        // present must match the decoded bytes.
        const Checksums sums = a.ChecksumsOf(f.blockIndex);
        if (sums.crc32 && mpq::Crc32(f.expected) != *sums.crc32) throw ESFileReadFile();
        if (sums.md5) {
            mpq::Md5 md5;
            md5.Update(f.expected.data(), f.expected.size());
            if (md5.Finish() != *sums.md5) throw ESFileReadFile();
        }
    }
    f.decoded = true;
}

}  // namespace

ArchiveHandle OpenArchive(const std::string& path) {
    CheckPathLength(path);
    std::unique_ptr<RandomAccessFile> file;
    try {
        file = OpenFileForReading(path);
    } catch (const EFileInUse&) {
        throw ECheckArchive("another update of it is running");
    }
    auto snapshot = std::make_shared<const ArchiveSnapshot>(ParseArchive(*file));
    // Taken before the unique_ptr is moved from; the object stays where it is, so the reference
    // holds.
    RandomAccessFile& reader = *file;
    return OpenChecked(std::move(file), reader, std::move(snapshot), 0);
}

ArchiveHandle OpenArchiveForReadBack(RandomAccessFile& file,
                                     std::shared_ptr<const ArchiveSnapshot> snapshot) {
    CheckPathLength(file.Path());
    // The caller keeps ownership of the file and may still have it open for writing, hence the
    // flag that lets StormLib share it with a writer.
    return OpenChecked(nullptr, file, std::move(snapshot), STREAM_FLAG_WRITE_SHARE);
}

std::vector<std::uint16_t> ArchiveFileLocales(const ArchiveHandle& archive,
                                              const std::string& name) {
    if (archive.state() == nullptr) return {};
    return archive.state()->snapshot->LocalesOf(name);
}

// StormLib takes the wanted locale from a library-wide setting, not from an argument of the open
// call. The old value is kept here and put back by the destructor, also when an exception passes.
LibraryLocale::LibraryLocale(std::uint16_t locale) noexcept : previous_(SFileGetLocale()) {
    SFileSetLocale(locale);
}

LibraryLocale::~LibraryLocale() { SFileSetLocale(previous_); }

namespace {

// The entry as a reader asking for `locale` finds it; null when there is none.
LibraryFile OpenLibraryFile(void* archive, const std::string& name, std::uint16_t locale) {
    const LibraryLocale asked(locale);
    HANDLE handle = nullptr;
    if (!SFileOpenFileEx(archive, name.c_str(), SFILE_OPEN_FROM_MPQ, &handle)) return nullptr;
    return LibraryFile(handle);
}

}  // namespace

ArchiveFileHandle OpenArchiveFile(const ArchiveHandle& archive, const std::string& name,
                                  std::uint16_t locale) {
    if (archive.state() == nullptr) throw ESFileOpenFileEx(name);
    auto state = std::make_unique<ArchiveFileHandle::State>();
    state->library = OpenLibraryFile(archive.get(), name, locale);
    if (!state->library) throw ESFileOpenFileEx(name);
    state->archive = archive.state();
    state->name = name;
    DWORD blockIndex = 0;
    // StormLib may settle for another locale's copy than the one asked for, so the block is taken
    // from the handle it opened, not looked up again by name.
    if (!Info(state->library.get(), SFileInfoFileIndex, blockIndex))
        throw ECheckArchiveFile(name, "the entry cannot be examined");
    state->blockIndex = blockIndex;
    CheckEntryStructure(*state->archive->file, *state->archive->snapshot, blockIndex, name);
    return ArchiveFileHandle(std::move(state));
}

void CloseArchiveFile(ArchiveFileHandle& file) {
    // release gives up ownership first, so the destructor does not close the handle a second time,
    // even when this close fails.
    if (file.state() == nullptr || !SFileCloseFile(file.state()->library.release()))
        throw ESFileCloseFile();
}

// Count must not exceed what is left of the entry: with 10 bytes in all and 8 already read, asking
// for 4 raises instead of returning 2.
std::uint32_t ReadArchiveFile(ArchiveFileHandle& file, void* buffer, std::uint32_t count) {
    ArchiveFileHandle::State* f = file.state();
    if (f == nullptr) throw ESFileReadFile();
    if (!f->decoded) Decode(*f);
    DWORD read = 0;
    if (!SFileReadFile(f->library.get(), buffer, count, &read, nullptr)) throw ESFileReadFile();
    // A read that reports success but stops short would end the copy with part of the entry;
    // one that delivers other bytes than the entry holds would put them in its place.
    if (read != count || f->position + read > f->expected.size() ||
        std::memcmp(buffer, f->expected.data() + f->position, read) != 0)
        throw ESFileReadFile();
    f->position += read;
    return read;
}

std::uint32_t GetArchiveFileSize(const ArchiveFileHandle& file) {
    return SFileGetFileSize(file.get(), nullptr);
}

bool ArchiveFileExists(const ArchiveHandle& archive, const std::string& name,
                       std::uint16_t locale) {
    // The temporary handle is closed again at the end of this statement. No structure check runs,
    // so an entry that exists may still be refused by OpenArchiveFile.
    return OpenLibraryFile(archive.get(), name, locale) != nullptr;
}

std::uint32_t ExtractChunkSize(const ArchiveHandle& archive, std::uint32_t chunkSize) {
    if (chunkSize == 0) chunkSize = archive.SectorSize();
    // Still 0 when the sector size could not be had; a chunk of 0 would keep the extraction loop
    // from ever advancing.
    if (chunkSize == 0) chunkSize = 4096;
    return chunkSize > MaxExtractChunk ? MaxExtractChunk : chunkSize;
}

ByteString ExtractArchiveFileToStream(const ArchiveHandle& archive, const std::string& name,
                                      std::uint32_t chunkSize, std::uint16_t locale) {
    ArchiveFileHandle file = OpenArchiveFile(archive, name, locale);
    chunkSize = ExtractChunkSize(archive, chunkSize);
    std::uint32_t remaining = GetArchiveFileSize(file);
    if (remaining == SFILE_INVALID_SIZE) throw ESFileReadFile();
    // Never larger than the entry: 10000 bytes in chunks of 4096 are read as 4096, 4096 and 1808,
    // while a 100-byte entry needs a buffer of 100.
    std::vector<char> scratch(std::min(chunkSize, remaining));
    ByteString result;
    while (remaining > 0) {
        std::uint32_t ask = chunkSize <= remaining ? chunkSize : remaining;
        std::uint32_t n = ReadArchiveFile(file, scratch.data(), ask);
        result.append(scratch.data(), n);
        // Reaches exactly 0, since a read returns the full amount asked for or raises. An entry of
        // 0 bytes skips the loop and yields an empty string.
        remaining -= n;
    }
    // Closed explicitly so that a failure is raised; the destructor would not report it.
    CloseArchiveFile(file);
    return result;
}

void ExtractArchiveFileToFile(const ArchiveHandle& archive, const std::string& name,
                              const std::string& destination, std::uint32_t chunkSize,
                              std::uint16_t locale) {
    WriteStringToFile(destination, ByteString());  // created, or cut to length 0, first
    // The whole entry is in memory before any of it is written, so a failed extraction leaves the
    // destination empty, not partly filled.
    WriteStringToFile(destination, ExtractArchiveFileToStream(archive, name, chunkSize, locale));
}

}  // namespace quorvane
