#pragma once

// Read access to MPQ archives, over StormLib's read functions. Each failed library call becomes
// an exception of its own class with a fixed message (errors.h). StormLib's header stays inside
// this folder: callers see only these types.
//
// Before StormLib sees an archive, its structure is parsed once and checked (snapshot.h); before
// StormLib decompresses an entry, this layer decodes it itself (entrydata.h), checks it against
// the archive's (attributes), and then makes sure that StormLib delivers the same bytes. A reader
// whose result StormLib reads back (EntryReader::ThisLayer) reads with this layer alone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "fileutil.h"

namespace quorvane {

struct ArchiveSnapshot;
class RandomAccessFile;

// The longest archive path, in bytes of the system's form, that StormLib keeps whole: it cuts
// longer ones, which would open another file.
std::size_t MaxArchivePathLength();

// Whether `path` is longer than that: the one test of it, wherever it is made.
bool PathTooLongForLibrary(const std::string& path);

// Raises ECheckArchive (PathTooLongReason) when `path` is too long for StormLib.
void CheckArchivePathLength(const std::string& path);

// An archive open for reading. Owns the library's handle, the file the checks read, and the
// parse of the archive; closes them when destroyed.
class ArchiveHandle {
  public:
    ArchiveHandle() noexcept;
    ~ArchiveHandle();
    ArchiveHandle(ArchiveHandle&&) noexcept;
    ArchiveHandle& operator=(ArchiveHandle&&) noexcept;

    // Closes the archive (SFileCloseArchive; its result is not looked at) and its file. Closing
    // twice is harmless.
    void Close() noexcept;
    // The library's handle; null when closed or read by this layer alone.
    void* get() const noexcept;
    explicit operator bool() const noexcept { return get() != nullptr; }

    // The archive's sector size in bytes, as the library computed it from the header's shift
    // (0 when the shift puts it beyond 32 bits).
    std::uint32_t SectorSize() const;
    // The number of entries of the archive's hash table.
    std::uint32_t HashTableSize() const;
    // The number of entries the library found in the archive (ReadableEntries() of what it
    // read); 0 when closed or read by this layer alone.
    std::uint32_t LibraryEntryCount() const;
    // The parse of the archive that the checks made; it stays valid after Close.
    std::shared_ptr<const ArchiveSnapshot> Snapshot() const;

    // What the handle owns; defined where the archive layer makes it.
    struct State;
    explicit ArchiveHandle(std::unique_ptr<State> state) noexcept;
    State* state() const noexcept { return state_.get(); }

  private:
    std::unique_ptr<State> state_;
};

// An archive entry open for reading. Owns the library's handle; destroying it closes the handle
// without looking at the result (CloseArchiveFile is the checked close). It must not outlive
// its archive.
class ArchiveFileHandle {
  public:
    ArchiveFileHandle() noexcept;
    ~ArchiveFileHandle();
    ArchiveFileHandle(ArchiveFileHandle&&) noexcept;
    ArchiveFileHandle& operator=(ArchiveFileHandle&&) noexcept;
    void* get() const noexcept;

    struct State;
    explicit ArchiveFileHandle(std::unique_ptr<State> state) noexcept;
    State* state() const noexcept { return state_.get(); }

  private:
    std::unique_ptr<State> state_;
};

// Who reads an archive's entries.
enum class EntryReader {
    // StormLib, whose bytes must be the ones this layer decodes: for a reader whose reading is
    // the check that the archive reads right.
    Library,
    // This layer alone (its lookup, its decoders, the (attributes) checksums), without opening
    // StormLib: for a reader whose result StormLib reads back, as an update's read before it.
    ThisLayer,
};

// Opens the archive at path for reading, as its reader: it waits for an update of it to end
// (OpenFileForReading), and an update waits for it to be closed. The library reads the very file
// opened here. Raises ECheckArchive ("Error opening archive: the path is too long") for a path
// longer than MaxArchivePathLength bytes, ECheckArchive ("… another update of it is running") when
// an update holds it beyond the wait, EFOpenError when the file cannot be opened, ECheckArchive
// when the structural check refuses it, std::bad_alloc when the library lacks the memory to open
// it, ESFileOpenArchive otherwise.
ArchiveHandle OpenArchive(const std::string& path, EntryReader reader = EntryReader::Library);

// After StormLib failed to open or change the archive parsed as `archive` (which CheckForReading
// passed, so that its tables are bounded): raises std::bad_alloc when it failed for a lack of
// memory, which it reports as such or, for its tables, as damage (then the memory those take
// cannot be had now either). Returns otherwise.
void ThrowIfLibraryLackedMemory(const ArchiveSnapshot& archive);

// Opens the archive that `file` holds, parsed as `snapshot`, while the caller keeps `file` open
// for update (StormLib is told to share it with that writer). The handle reads through `file`,
// which must outlive it. For an update that reads its result back before it lets it stand.
ArchiveHandle OpenArchiveForReadBack(RandomAccessFile& file,
                                     std::shared_ptr<const ArchiveSnapshot> snapshot);

// The locales in which the archive holds a copy of the named entry (ArchiveSnapshot::LocalesOf),
// the neutral (0) first. A reader that asks for a locale gets the copy in it, else the neutral
// one.
std::vector<std::uint16_t> ArchiveFileLocales(const ArchiveHandle& archive,
                                              const std::string& name);

// Makes StormLib find and add entries in `locale` while it lives (StormLib keeps one locale for
// the whole process), and restores the one before.
class LibraryLocale {
  public:
    explicit LibraryLocale(std::uint16_t locale) noexcept;
    ~LibraryLocale();
    LibraryLocale(const LibraryLocale&) = delete;
    LibraryLocale& operator=(const LibraryLocale&) = delete;

  private:
    std::uint32_t previous_;
};

// Opens the named entry of the archive for reading, as a reader asking for `locale` finds it
// (ArchiveFileBlock).
// Its flags, sizes and sector table are checked first (no data is decompressed yet); an entry
// that StormLib cannot read safely is refused with ECheckArchiveFile, a kind of
// ESFileOpenFileEx. Raises ESFileOpenFileEx.
ArchiveFileHandle OpenArchiveFile(const ArchiveHandle& archive, const std::string& name,
                                  std::uint16_t locale = 0);

// Closes the entry. Raises ESFileCloseFile when the library reports a failure.
void CloseArchiveFile(ArchiveFileHandle& file);

// Reads up to count bytes that follow the previous read; returns how many were read. The first
// read decodes the whole entry with this layer's own decoders, up to MaxEntrySize bytes, and
// checks it against the (attributes) CRC32 and MD5 and the sector checksums where the archive has
// them; every read must then deliver those bytes. Raises ESFileReadFile when the entry does not
// decode cleanly to its size or its checksums do not match, and when the library fails, stops
// short or delivers other bytes; std::bad_alloc when this layer or the library lacks memory.
std::uint32_t ReadArchiveFile(ArchiveFileHandle& file, void* buffer, std::uint32_t count);

// The entry's size in bytes, unchecked.
std::uint32_t GetArchiveFileSize(const ArchiveFileHandle& file);

// Whether a reader asking for `locale` finds the named entry. Raises nothing but std::bad_alloc,
// when StormLib lacks the memory to look.
bool ArchiveFileExists(const ArchiveHandle& archive, const std::string& name,
                       std::uint16_t locale = 0);

// The block of the named entry that a reader asking for `locale` gets, as the archive's reader
// finds it (StormLib, or this layer's lookup, which finds the same: ArchiveSnapshot::Lookup);
// nothing when it finds none. Copies that share a block hold the same bytes. Raises as
// ArchiveFileExists.
std::optional<std::uint32_t> ArchiveFileBlock(const ArchiveHandle& archive, const std::string& name,
                                              std::uint16_t locale);

// The largest chunk an extraction reads at once, whatever the archive's sector size claims.
constexpr std::uint32_t MaxExtractChunk = 4u << 20;

// The chunk an extraction uses: chunkSize when it is not 0, else the archive's sector size
// (4096 when that does not fit 32 bits), never more than MaxExtractChunk.
std::uint32_t ExtractChunkSize(const ArchiveHandle& archive, std::uint32_t chunkSize);

// The entry's bytes (as a reader asking for `locale` finds it), read in chunks. Raises
// ESFileOpenFileEx, ESFileReadFile, ESFileCloseFile.
ByteString ExtractArchiveFileToStream(const ArchiveHandle& archive, const std::string& name,
                                      std::uint32_t chunkSize, std::uint16_t locale = 0);

// Copies the entry into the file at destination, which is created or cut to length 0 before
// the entry is opened. Raises EFCreateError and the errors of ExtractArchiveFileToStream.
void ExtractArchiveFileToFile(const ArchiveHandle& archive, const std::string& name,
                              const std::string& destination, std::uint32_t chunkSize,
                              std::uint16_t locale = 0);

}  // namespace quorvane
