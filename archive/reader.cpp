// Reading archives (reader.h): the checked open, over StormLib or with this layer alone, and the
// entry calls with their checks against this layer's own decoding.

#include "reader.h"

#include <StormLib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "entrydata.h"
#include "fileio.h"
#include "libraryhandle.h"
#include "snapshot.h"

namespace quorvane {

namespace {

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
    RandomAccessFile* file = nullptr;
    std::shared_ptr<const ArchiveSnapshot> snapshot;
    // The stored (attributes), once an entry's read asked for them, read and decoded only in the
    // units that hold the values asked for; no layout when the archive has none that can be read.
    // They read from `file`, and go with it.
    bool attributesLoaded = false;
    StoredEntry attributes;
    std::optional<DecodedUnits> attributesUnits;
    std::optional<mpq::AttributesLayout> attributesLayout;

    void LoadAttributes();

    Checksums ChecksumsOf(std::uint32_t blockIndex);
};

struct ArchiveFileHandle::State {
    LibraryFile library;
    ArchiveHandle::State* archive = nullptr;
    std::string name;
    std::uint32_t blockIndex = 0;
    bool decoded = false;
    std::string expected;  // the entry as this layer decoded it
    std::size_t position = 0;
};

void ArchiveHandle::State::LoadAttributes() {
    attributesLoaded = true;
    // The copy StormLib would load: the neutral one its lookup finds.
    const std::optional<std::uint32_t> block = snapshot->Lookup(mpq::AttributesName, 0);
    if (!block) return;
    attributes = ReadStoredAttributes(*file, *snapshot, *block, UnitsRead::WhenDecoded);
    attributesUnits.emplace(attributes, mpq::AttributesName);
    attributesLayout = AttributesLayoutOf(*attributesUnits, attributes.block.fileSize,
                                          snapshot->header.blockTableSize);
}

Checksums ArchiveHandle::State::ChecksumsOf(std::uint32_t blockIndex) {
    Checksums sums;
    try {
        if (!attributesLoaded) LoadAttributes();
        const std::optional<mpq::AttributesLayout>& layout = attributesLayout;
        if (!layout || blockIndex >= layout->entries) return sums;
        if (layout->flags & mpq::AttributeCrc32) {
            char stored[4];
            attributesUnits->Get(layout->CrcOf(blockIndex), stored, 4);
            const std::uint32_t crc = mpq::Get32(stored);
            if (crc != 0) sums.crc32 = crc;  // none kept
        }
        if (layout->flags & mpq::AttributeMd5) {
            std::array<unsigned char, 16> md5;
            attributesUnits->Get(layout->Md5Of(blockIndex), md5.data(), 16);
            if (md5 != std::array<unsigned char, 16>{}) sums.md5 = md5;
        }
    } catch (const Exception&) {
        // Damaged or unusual (attributes) check nothing here; an update refuses them.
        attributesLayout.reset();
        return {};
    }
    return sums;
}

std::size_t MaxArchivePathLength() { return MAX_PATH - 1; }

bool PathTooLongForLibrary(const std::string& path) {
    return ToSystemPath(path).size() > MaxArchivePathLength();
}

void CheckArchivePathLength(const std::string& path) {
    if (PathTooLongForLibrary(path)) throw ECheckArchive(PathTooLongReason);
}

ArchiveHandle::ArchiveHandle() noexcept = default;
ArchiveHandle::ArchiveHandle(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ArchiveHandle::~ArchiveHandle() = default;
ArchiveHandle::ArchiveHandle(ArchiveHandle&&) noexcept = default;
ArchiveHandle& ArchiveHandle::operator=(ArchiveHandle&&) noexcept = default;

void ArchiveHandle::Close() noexcept {
    if (!state_) return;
    state_->library.reset();
    state_->attributesUnits.reset();
    state_->attributesLayout.reset();
    state_->attributes = {};
    state_->ownedFile.reset();
    state_->file = nullptr;
}

void* ArchiveHandle::get() const noexcept { return state_ ? state_->library.get() : nullptr; }

std::uint32_t ArchiveHandle::SectorSize() const {
    if (state_ && state_->file && !state_->library) return state_->snapshot->SectorSize();
    DWORD value = 0;
    return Info(get(), SFileMpqSectorSize, value) ? value : 0;
}

std::uint32_t ArchiveHandle::HashTableSize() const {
    if (state_ && state_->file && !state_->library) return state_->snapshot->header.hashTableSize;
    DWORD value = 0;
    return Info(get(), SFileMpqHashTableSize, value) ? value : 0;
}

std::uint32_t ArchiveHandle::LibraryEntryCount() const {
    DWORD value = 0;
    return get() != nullptr && Info(get(), SFileMpqNumberOfFiles, value) ? value : 0;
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

// StormLib tells a lack of memory by its error code only, after a call that failed: without this
// it would read as a damaged archive or entry.
void ThrowIfLibraryOutOfMemory() {
    if (GetLastError() == ERROR_NOT_ENOUGH_MEMORY) throw std::bad_alloc();
}

}  // namespace

void ThrowIfLibraryLackedMemory(const ArchiveSnapshot& archive) {
    ThrowIfLibraryOutOfMemory();
    // StormLib reports a table it could not allocate as a damaged archive. It takes the hash and
    // block tables and, for each entry of the larger, one of its own file entries (and some
    // room besides); when that much cannot be had now, the lack of memory is what stopped it.
    constexpr std::uint64_t kLibraryFileEntry = 64, kBesides = 64u << 10;
    const mpq::Header& h = archive.header;
    const std::uint64_t tables =
        mpq::TableBytes(h.hashTableSize) + mpq::TableBytes(h.blockTableSize) +
        kLibraryFileEntry * std::max(h.hashTableSize, h.blockTableSize) + kBesides;
    if (!std::unique_ptr<char[]>(new (std::nothrow) char[tables])) throw std::bad_alloc();
}

namespace {

// The library opens the very file that the checks parsed (by its OpenPath, which no swap of its
// path redirects: another file, or a FIFO that would block the open); it must find the same
// header. For EntryReader::ThisLayer the library is not opened at all.
ArchiveHandle OpenChecked(std::unique_ptr<RandomAccessFile> owned, RandomAccessFile& file,
                          std::shared_ptr<const ArchiveSnapshot> snapshot, DWORD extraFlags,
                          EntryReader reader) {
    CheckForReading(*snapshot);
    auto state = std::make_unique<ArchiveHandle::State>();
    state->ownedFile = std::move(owned);
    state->file = &file;
    state->snapshot = std::move(snapshot);
    if (reader == EntryReader::ThisLayer) return ArchiveHandle(std::move(state));
    // Entries are only ever opened by name here, so the library need not load the listfile or
    // the attributes: on an archive of many thousands of entries that is most of the open's cost,
    // and it is two fewer internal entries for the library to parse.
    DWORD flags = MPQ_OPEN_READ_ONLY | MPQ_OPEN_NO_LISTFILE | MPQ_OPEN_NO_ATTRIBUTES | extraFlags;
    if (state->snapshot->header.formatVersion >= mpq::FormatVersion2)
        flags |= MPQ_OPEN_FORCE_MPQ_V1;
    state->library = OpenLibraryArchive(file.OpenPath(), flags);
    if (!state->library) {
        ThrowIfLibraryLackedMemory(*state->snapshot);
        throw ESFileOpenArchive();
    }
    ULONGLONG headerOffset = 0;
    if (!Info(state->library.get(), SFileMpqHeaderOffset, headerOffset) ||
        headerOffset != state->snapshot->headerOffset)
        throw ECheckArchive("the archive holds more than one header");
    return ArchiveHandle(std::move(state));
}

void CheckPathLength(const std::string& path) {
    if (path.empty()) throw ESFileOpenArchive();
    CheckArchivePathLength(path);
}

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

ArchiveHandle OpenArchive(const std::string& path, EntryReader reader) {
    CheckPathLength(path);
    std::unique_ptr<RandomAccessFile> file;
    try {
        file = OpenFileForReading(path);
    } catch (const EFileInUse&) {
        throw ECheckArchive("another update of it is running");
    }
    auto snapshot = std::make_shared<const ArchiveSnapshot>(ParseArchive(*file));
    RandomAccessFile& opened = *file;
    return OpenChecked(std::move(file), opened, std::move(snapshot), 0, reader);
}

ArchiveHandle OpenArchiveForReadBack(RandomAccessFile& file,
                                     std::shared_ptr<const ArchiveSnapshot> snapshot) {
    CheckPathLength(file.Path());
    return OpenChecked(nullptr, file, std::move(snapshot), STREAM_FLAG_WRITE_SHARE,
                       EntryReader::Library);
}

std::vector<std::uint16_t> ArchiveFileLocales(const ArchiveHandle& archive,
                                              const std::string& name) {
    if (archive.state() == nullptr) return {};
    return archive.state()->snapshot->LocalesOf(name);
}

LibraryLocale::LibraryLocale(std::uint16_t locale) noexcept : previous_(SFileGetLocale()) {
    SFileSetLocale(locale);
}

LibraryLocale::~LibraryLocale() { SFileSetLocale(previous_); }

namespace {

// The entry as a reader asking for `locale` finds it; null when there is none. Raises
// std::bad_alloc when StormLib lacks the memory to look.
LibraryFile OpenLibraryFile(void* archive, const std::string& name, std::uint16_t locale) {
    const LibraryLocale asked(locale);
    HANDLE handle = nullptr;
    if (!SFileOpenFileEx(archive, name.c_str(), SFILE_OPEN_FROM_MPQ, &handle)) {
        ThrowIfLibraryOutOfMemory();
        return nullptr;
    }
    return LibraryFile(handle);
}

// The entry's block as the archive's reader finds it: the library's, or this layer's lookup.
// Raises ESFileOpenFileEx when there is none.
std::uint32_t FindEntry(const ArchiveHandle& archive, const std::string& name, std::uint16_t locale,
                        ArchiveFileHandle::State& state) {
    ArchiveHandle::State* a = archive.state();
    if (a == nullptr || a->file == nullptr) throw ESFileOpenFileEx(name);
    if (!a->library) {
        const std::optional<std::uint32_t> block = a->snapshot->Lookup(name, locale);
        if (!block) throw ESFileOpenFileEx(name);
        return *block;
    }
    state.library = OpenLibraryFile(a->library.get(), name, locale);
    if (!state.library) throw ESFileOpenFileEx(name);
    DWORD blockIndex = 0;
    if (!Info(state.library.get(), SFileInfoFileIndex, blockIndex))
        throw ECheckArchiveFile(name, "the entry cannot be examined");
    return blockIndex;
}

}  // namespace

ArchiveFileHandle OpenArchiveFile(const ArchiveHandle& archive, const std::string& name,
                                  std::uint16_t locale) {
    auto state = std::make_unique<ArchiveFileHandle::State>();
    const std::uint32_t blockIndex = FindEntry(archive, name, locale, *state);
    state->archive = archive.state();
    state->name = name;
    state->blockIndex = blockIndex;
    CheckEntryStructure(*state->archive->file, *state->archive->snapshot, blockIndex, name);
    return ArchiveFileHandle(std::move(state));
}

void CloseArchiveFile(ArchiveFileHandle& file) {
    ArchiveFileHandle::State* f = file.state();
    if (f == nullptr || (f->library && !SFileCloseFile(f->library.release())))
        throw ESFileCloseFile();
}

std::uint32_t ReadArchiveFile(ArchiveFileHandle& file, void* buffer, std::uint32_t count) {
    ArchiveFileHandle::State* f = file.state();
    if (f == nullptr) throw ESFileReadFile();
    if (!f->decoded) Decode(*f);
    DWORD read = 0;
    if (!f->library) {
        // This layer's reading alone.
        read = static_cast<DWORD>(std::min<std::size_t>(count, f->expected.size() - f->position));
        std::memcpy(buffer, f->expected.data() + f->position, read);
    } else if (!SFileReadFile(f->library.get(), buffer, count, &read, nullptr)) {
        ThrowIfLibraryOutOfMemory();
        throw ESFileReadFile();
    }
    // A read that reports success but stops short would end the copy with part of the entry;
    // one that delivers other bytes than the entry holds would put them in its place.
    if (read != count || f->position + read > f->expected.size() ||
        std::memcmp(buffer, f->expected.data() + f->position, read) != 0)
        throw ESFileReadFile();
    f->position += read;
    return read;
}

std::uint32_t GetArchiveFileSize(const ArchiveFileHandle& file) {
    const ArchiveFileHandle::State* f = file.state();
    if (f != nullptr && !f->library)
        return f->archive->snapshot->blockTable[f->blockIndex].fileSize;
    return SFileGetFileSize(file.get(), nullptr);
}

bool ArchiveFileExists(const ArchiveHandle& archive, const std::string& name,
                       std::uint16_t locale) {
    const ArchiveHandle::State* a = archive.state();
    if (a != nullptr && a->file != nullptr && !a->library)
        return a->snapshot->Lookup(name, locale).has_value();
    return OpenLibraryFile(archive.get(), name, locale) != nullptr;
}

std::optional<std::uint32_t> ArchiveFileBlock(const ArchiveHandle& archive, const std::string& name,
                                              std::uint16_t locale) {
    ArchiveHandle::State* a = archive.state();
    if (a == nullptr || a->file == nullptr) return std::nullopt;
    if (!a->library) return a->snapshot->Lookup(name, locale);
    const LibraryFile file = OpenLibraryFile(a->library.get(), name, locale);
    DWORD blockIndex = 0;
    if (!file || !Info(file.get(), SFileInfoFileIndex, blockIndex)) return std::nullopt;
    return blockIndex;
}

std::uint32_t ExtractChunkSize(const ArchiveHandle& archive, std::uint32_t chunkSize) {
    if (chunkSize == 0) chunkSize = archive.SectorSize();
    if (chunkSize == 0) chunkSize = 4096;
    return chunkSize > MaxExtractChunk ? MaxExtractChunk : chunkSize;
}

ByteString ExtractArchiveFileToStream(const ArchiveHandle& archive, const std::string& name,
                                      std::uint32_t chunkSize, std::uint16_t locale) {
    ArchiveFileHandle file = OpenArchiveFile(archive, name, locale);
    chunkSize = ExtractChunkSize(archive, chunkSize);
    std::uint32_t remaining = GetArchiveFileSize(file);
    if (remaining == SFILE_INVALID_SIZE) throw ESFileReadFile();
    std::vector<char> scratch(std::min(chunkSize, remaining));
    while (remaining > 0) {
        std::uint32_t ask = chunkSize <= remaining ? chunkSize : remaining;
        remaining -= ReadArchiveFile(file, scratch.data(), ask);
    }
    CloseArchiveFile(file);
    // Every chunk was read as the entry decoded: the decoded bytes are the result, taken over
    // rather than gathered a second time.
    ArchiveFileHandle::State& f = *file.state();
    f.expected.resize(f.position);
    return std::move(f.expected);
}

void ExtractArchiveFileToFile(const ArchiveHandle& archive, const std::string& name,
                              const std::string& destination, std::uint32_t chunkSize,
                              std::uint16_t locale) {
    WriteStringToFile(destination, ByteString());  // created, or cut to length 0, first
    WriteStringToFile(destination, ExtractArchiveFileToStream(archive, name, chunkSize, locale));
}

}  // namespace quorvane
