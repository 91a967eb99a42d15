#include "storm.h"

#include <StormLib.h>

#include <vector>

#include "precheck.h"

namespace quorvane {

ESFileOpenArchive::ESFileOpenArchive() : Exception("Error opening archive") {}
ESFileOpenArchive::ESFileOpenArchive(const std::string& message) : Exception(message) {}
ESFileOpenFileEx::ESFileOpenFileEx(const std::string& name)
    : Exception("Error opening file: " + name) {}
ESFileCloseFile::ESFileCloseFile() : Exception("Error closing file handle") {}
ESFileReadFile::ESFileReadFile() : Exception("Error reading file") {}

ArchiveHandle& ArchiveHandle::operator=(ArchiveHandle&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

void ArchiveHandle::Close() noexcept {
    if (handle_ != nullptr) SFileCloseArchive(handle_);
    handle_ = nullptr;
}

namespace {
std::uint32_t ArchiveInfo(void* handle, SFileInfoClass info) {
    DWORD value = 0;
    if (handle == nullptr || !SFileGetFileInfo(handle, info, &value, sizeof value, nullptr))
        return 0;
    return value;
}
}  // namespace

std::uint32_t ArchiveHandle::SectorSize() const { return ArchiveInfo(handle_, SFileMpqSectorSize); }

std::uint32_t ArchiveHandle::HashTableSize() const {
    return ArchiveInfo(handle_, SFileMpqHashTableSize);
}

ArchiveFileHandle::~ArchiveFileHandle() {
    if (handle_ != nullptr) SFileCloseFile(handle_);
}

ArchiveHandle OpenArchive(const std::string& path) {
    // The library keeps paths in buffers of MAX_PATH characters and cuts longer ones, which
    // would open some other file.
    if (path.empty() || path.size() >= MAX_PATH) throw ESFileOpenArchive();
    const ArchiveLayout layout = CheckArchive(path, ArchiveUse::Read);
    // Entries are only ever opened by name here, so the library need not load the listfile or
    // the attributes: on an archive of many thousands of entries that is most of the open's cost,
    // and it is two fewer internal entries for the library to parse.
    HANDLE handle = nullptr;
    if (!SFileOpenArchive(ToSystemPath(path).c_str(), 0,
                          MPQ_OPEN_READ_ONLY | MPQ_OPEN_NO_LISTFILE | MPQ_OPEN_NO_ATTRIBUTES |
                              ReadOpenFlags(layout),
                          &handle) ||
        handle == nullptr)
        throw ESFileOpenArchive();
    ArchiveHandle archive(handle);
    CheckOpenedHeader(archive.get(), layout, ArchiveUse::Read);
    return archive;
}

ArchiveFileHandle OpenArchiveFile(const ArchiveHandle& archive, const std::string& name) {
    HANDLE handle = nullptr;
    if (!SFileOpenFileEx(archive.get(), name.c_str(), SFILE_OPEN_FROM_MPQ, &handle) ||
        handle == nullptr)
        throw ESFileOpenFileEx(name);
    ArchiveFileHandle file(handle);
    CheckArchiveEntry(archive.get(), file.get(), name);
    return file;
}

void CloseArchiveFile(ArchiveFileHandle& file) {
    if (!SFileCloseFile(file.release())) throw ESFileCloseFile();
}

std::uint32_t ReadArchiveFile(ArchiveFileHandle& file, void* buffer, std::uint32_t count) {
    DWORD read = 0;
    if (!SFileReadFile(file.get(), buffer, count, &read, nullptr)) throw ESFileReadFile();
    // A read that reports success but stops short would end the copy with part of the entry.
    if (read != count) throw ESFileReadFile();
    return read;
}

std::uint32_t GetArchiveFileSize(const ArchiveFileHandle& file) {
    return SFileGetFileSize(file.get(), nullptr);
}

bool ArchiveFileExists(const ArchiveHandle& archive, const std::string& name) {
    HANDLE handle = nullptr;
    bool opened = SFileOpenFileEx(archive.get(), name.c_str(), SFILE_OPEN_FROM_MPQ, &handle);
    if (opened && handle != nullptr) SFileCloseFile(handle);
    return opened && handle != nullptr;
}

std::uint32_t ExtractChunkSize(const ArchiveHandle& archive, std::uint32_t chunkSize) {
    if (chunkSize == 0) chunkSize = archive.SectorSize();
    if (chunkSize == 0) chunkSize = 4096;
    return chunkSize > MaxExtractChunk ? MaxExtractChunk : chunkSize;
}

ByteString ExtractArchiveFileToStream(const ArchiveHandle& archive, const std::string& name,
                                      std::uint32_t chunkSize) {
    ArchiveFileHandle file = OpenArchiveFile(archive, name);
    chunkSize = ExtractChunkSize(archive, chunkSize);
    std::uint32_t remaining = GetArchiveFileSize(file);
    if (remaining == SFILE_INVALID_SIZE) throw ESFileReadFile();
    std::vector<char> scratch(chunkSize);
    ByteString result;
    while (remaining > 0) {
        std::uint32_t ask = chunkSize <= remaining ? chunkSize : remaining;
        std::uint32_t n = ReadArchiveFile(file, scratch.data(), ask);
        result.append(scratch.data(), n);
        remaining -= n;
    }
    CloseArchiveFile(file);
    return result;
}

void ExtractArchiveFileToFile(const ArchiveHandle& archive, const std::string& name,
                              const std::string& destination, std::uint32_t chunkSize) {
    WriteStringToFile(destination, ByteString());  // created, or cut to length 0, first
    WriteStringToFile(destination, ExtractArchiveFileToStream(archive, name, chunkSize));
}

}  // namespace quorvane
