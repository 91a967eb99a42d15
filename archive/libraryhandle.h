#pragma once

// StormLib's handles, each owned from the moment the library hands it out.
//
// The owner closes it when it goes, without looking at the result. A close whose result matters
// releases the handle and closes it itself. For this folder only: callers outside see none of
// StormLib.

#include <cstdint>
#include <memory>
#include <string>

namespace quorvane {

struct LibraryArchiveCloser {
    void operator()(void* handle) const noexcept;
};
struct LibraryFileCloser {
    void operator()(void* handle) const noexcept;
};
using LibraryArchive = std::unique_ptr<void, LibraryArchiveCloser>;
using LibraryFile = std::unique_ptr<void, LibraryFileCloser>;

// StormLib's open of the archive at `path` (a file's OpenPath) with StormLib's open `flags`;
// null when it fails, with the library's last error telling why.
LibraryArchive OpenLibraryArchive(const std::string& path, std::uint32_t flags);

}  // namespace quorvane
