#pragma once

// What the tests that call StormLib themselves share: an owned archive handle, a read-only open
// and a whole-entry read.

#include <StormLib.h>

#include <memory>
#include <optional>
#include <string>

namespace quorvane::test {

struct ArchiveCloser {
    void operator()(void* mpq) const noexcept { SFileCloseArchive(mpq); }
};
using Archive = std::unique_ptr<void, ArchiveCloser>;

// The archive at `systemPath` (the system's narrow form), opened read-only; null when StormLib
// cannot open it.
inline Archive Open(const std::string& systemPath) {
    HANDLE handle = nullptr;
    if (!SFileOpenArchive(systemPath.c_str(), 0, MPQ_OPEN_READ_ONLY, &handle)) return Archive();
    return Archive(handle);
}

// The named entry's bytes as StormLib reads them; nothing when it cannot read them whole.
inline std::optional<std::string> ReadEntry(HANDLE mpq, const char* name) {
    HANDLE file = nullptr;
    if (!SFileOpenFileEx(mpq, name, SFILE_OPEN_FROM_MPQ, &file)) return std::nullopt;
    std::string bytes(SFileGetFileSize(file, nullptr), '\0');
    DWORD read = 0;
    const bool ok =
        bytes.empty() ||
        SFileReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    SFileCloseFile(file);
    if (!ok || read != bytes.size()) return std::nullopt;
    return bytes;
}

}  // namespace quorvane::test
