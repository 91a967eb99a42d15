// StormLib's read-only open and close of an archive, as a rename's read-back makes it (without
// the listfile and (attributes)): the share of a rename's cost that belongs to StormLib.
//
//   quorvane-bench-storm-open ARCHIVE
#include <StormLib.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
        return 2;
    }
    HANDLE mpq = nullptr;
    const DWORD flags =
        MPQ_OPEN_READ_ONLY | MPQ_OPEN_NO_LISTFILE | MPQ_OPEN_NO_ATTRIBUTES | MPQ_OPEN_FORCE_MPQ_V1;
    if (!SFileOpenArchive(argv[1], 0, flags, &mpq)) {
        std::fprintf(stderr, "StormLib failed: %u\n", GetLastError());
        return 1;
    }
    DWORD entries = 0;
    SFileGetFileInfo(mpq, SFileMpqNumberOfFiles, &entries, sizeof entries, nullptr);
    SFileCloseArchive(mpq);
    return entries > 0 ? 0 : 1;
}
