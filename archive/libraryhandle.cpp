// StormLib's handles and their closers (libraryhandle.h).

#include "libraryhandle.h"

#include <StormLib.h>

#include "fileutil.h"

namespace quorvane {

void LibraryArchiveCloser::operator()(void* handle) const noexcept { SFileCloseArchive(handle); }
void LibraryFileCloser::operator()(void* handle) const noexcept { SFileCloseFile(handle); }

LibraryArchive OpenLibraryArchive(const std::string& path, std::uint32_t flags) {
    HANDLE handle = nullptr;
    if (!SFileOpenArchive(ToSystemPath(path).c_str(), 0, flags, &handle)) return nullptr;
    return LibraryArchive(handle);
}

}  // namespace quorvane
