#pragma once

// Read access to MPQ archives, over StormLib's read functions. Each failed library call becomes
// an exception of its own class with a fixed message. StormLib's header stays inside this
// folder: callers see only these types.

#include <cstdint>
#include <string>

#include "exception.h"
#include "fileutil.h"

namespace quorvane {

// SFileOpenArchive failed: "Error opening archive".
class ESFileOpenArchive : public Exception {
  public:
    ESFileOpenArchive();

  protected:
    // For refusals that say why: the message begins with "Error opening archive".
    explicit ESFileOpenArchive(const std::string& message);
};

// SFileOpenFileEx failed: "Error opening file: " followed by the entry name as passed.
class ESFileOpenFileEx : public Exception {
  public:
    explicit ESFileOpenFileEx(const std::string& name);
};

// SFileCloseFile failed: "Error closing file handle".
class ESFileCloseFile : public Exception {
  public:
    ESFileCloseFile();
};

// SFileReadFile failed or delivered fewer bytes than asked: "Error reading file".
class ESFileReadFile : public Exception {
  public:
    ESFileReadFile();
};

// An archive open for reading. Owns the library's handle and closes it when destroyed.
class ArchiveHandle {
  public:
    ArchiveHandle() noexcept = default;
    explicit ArchiveHandle(void* handle) noexcept : handle_(handle) {}
    ~ArchiveHandle() { Close(); }
    ArchiveHandle(ArchiveHandle&& other) noexcept : handle_(other.handle_) {
        other.handle_ = nullptr;
    }
    ArchiveHandle& operator=(ArchiveHandle&& other) noexcept;
    ArchiveHandle(const ArchiveHandle&) = delete;
    ArchiveHandle& operator=(const ArchiveHandle&) = delete;

    // SFileCloseArchive; its result is not looked at. Closing twice is harmless.
    void Close() noexcept;
    void* get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

    // The archive's sector size in bytes, as the library computed it from the header's shift
    // (0 when the shift puts it beyond 32 bits).
    std::uint32_t SectorSize() const;
    // The number of entries of the archive's hash table.
    std::uint32_t HashTableSize() const;

  private:
    void* handle_ = nullptr;
};

// An archive entry open for reading. Owns the library's handle; destroying it closes the
// handle without looking at the result (CloseArchiveFile is the checked close).
class ArchiveFileHandle {
  public:
    ArchiveFileHandle() noexcept = default;
    explicit ArchiveFileHandle(void* handle) noexcept : handle_(handle) {}
    ~ArchiveFileHandle();
    ArchiveFileHandle(ArchiveFileHandle&& other) noexcept : handle_(other.handle_) {
        other.handle_ = nullptr;
    }
    ArchiveFileHandle& operator=(ArchiveFileHandle&&) = delete;
    ArchiveFileHandle(const ArchiveFileHandle&) = delete;
    ArchiveFileHandle& operator=(const ArchiveFileHandle&) = delete;

    void* get() const noexcept { return handle_; }
    void* release() noexcept {
        void* h = handle_;
        handle_ = nullptr;
        return h;
    }

  private:
    void* handle_ = nullptr;
};

// Opens the archive at path for reading. Its header, and the entries that StormLib reads while
// opening it, are checked first (precheck.h); an archive that StormLib cannot read safely is
// refused with ECheckArchive, a kind of ESFileOpenArchive. Raises ESFileOpenArchive.
ArchiveHandle OpenArchive(const std::string& path);

// Opens the named entry of the archive for reading. Its data is checked first; an entry that
// StormLib cannot decompress safely is refused with ECheckArchiveFile, a kind of
// ESFileOpenFileEx. Raises ESFileOpenFileEx.
ArchiveFileHandle OpenArchiveFile(const ArchiveHandle& archive, const std::string& name);

// Closes the entry. Raises ESFileCloseFile when the library reports a failure.
void CloseArchiveFile(ArchiveFileHandle& file);

// Reads up to count bytes that follow the previous read; returns how many were read. Raises
// ESFileReadFile.
std::uint32_t ReadArchiveFile(ArchiveFileHandle& file, void* buffer, std::uint32_t count);

// The entry's size in bytes, unchecked.
std::uint32_t GetArchiveFileSize(const ArchiveFileHandle& file);

// Whether the archive has the named entry. Never raises.
bool ArchiveFileExists(const ArchiveHandle& archive, const std::string& name);

// The largest chunk an extraction reads at once, whatever the archive's sector size claims.
constexpr std::uint32_t MaxExtractChunk = 4u << 20;

// The chunk an extraction uses: chunkSize when it is not 0, else the archive's sector size
// (4096 when that does not fit 32 bits), never more than MaxExtractChunk.
std::uint32_t ExtractChunkSize(const ArchiveHandle& archive, std::uint32_t chunkSize);

// The entry's bytes, read in chunks. Raises ESFileOpenFileEx, ESFileReadFile, ESFileCloseFile.
ByteString ExtractArchiveFileToStream(const ArchiveHandle& archive, const std::string& name,
                                      std::uint32_t chunkSize);

// Copies the entry into the file at destination, which is created or cut to length 0 before
// the entry is opened. Raises EFCreateError and the errors of ExtractArchiveFileToStream.
void ExtractArchiveFileToFile(const ArchiveHandle& archive, const std::string& name,
                              const std::string& destination, std::uint32_t chunkSize);

}  // namespace quorvane
