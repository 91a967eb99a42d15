// StormLib's own way of replacing the definitions entry, in place and without a copy: remove,
// add compressed, compact, close. It is the reference the tool's rename is measured against;
// it is not all-or-nothing.
//
//   quorvane-bench-storm ARCHIVE SOURCE
#include <StormLib.h>

#include <cstdio>

#include "bignumber.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE SOURCE\n", argv[0]);
        return 2;
    }
    const char* name = "UI\\framedef\\globalstrings.fdf";
    quorvane::EnsureBigNumberProvider();
    HANDLE mpq = nullptr;
    bool ok = SFileOpenArchive(argv[1], 0, 0, &mpq) && SFileRemoveFile(mpq, name, 0) &&
              SFileAddFileEx(mpq, argv[2], name, MPQ_FILE_COMPRESS | MPQ_FILE_REPLACEEXISTING,
                             MPQ_COMPRESSION_ZLIB, MPQ_COMPRESSION_ZLIB) &&
              SFileCompactArchive(mpq, nullptr, false);
    DWORD error = ok ? 0 : GetLastError();
    if (mpq != nullptr && !SFileCloseArchive(mpq) && ok) error = GetLastError();
    if (!ok || error != 0) {
        std::fprintf(stderr, "StormLib failed: %u\n", error);
        return 1;
    }
    return 0;
}
