// StormLib's way, on a copy that takes the archive's place (librarycopy.h).

#include "librarycopy.h"

#include <StormLib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <optional>

#include "copying.h"
#include "entrydata.h"
#include "errors.h"
#include "interrupt.h"
#include "libraryhandle.h"
#include "mpqformat.h"
#include "bignumber.h"
#include "reader.h"

namespace quorvane {

namespace {

std::string Reason(const std::string& message, DWORD error) {
    // A lack of memory is no reason of the archive's: it goes as such, and the copy with it.
    if (error == ERROR_NOT_ENOUGH_MEMORY) throw std::bad_alloc();
    std::string text =
        error == ERROR_UNKNOWN_FILE_NAMES ? "some entry names are unknown" : SystemErrorText(error);
    return text.empty() ? message : message + ": " + text;
}

// Whether a (signature) entry leads to a block stored otherwise than as plain bytes. StormLib
// writes the signature entry again with the flags that it finds, and aborts the process on an
// assertion unless they are those of a plain stored entry. Every slot that carries the name
// counts, as in the read checks: StormLib's lookup may take any of them.
bool SignatureStoredOtherwise(const ArchiveSnapshot& s) {
    const std::uint32_t nameA = mpq::HashString(mpq::SignatureName, mpq::HashType::NameA);
    const std::uint32_t nameB = mpq::HashString(mpq::SignatureName, mpq::HashType::NameB);
    for (const mpq::HashEntry& e : s.hashTable)
        if (e.name1 == nameA && e.name2 == nameB && e.blockIndex < s.blockTable.size() &&
            s.blockTable[e.blockIndex].flags != mpq::FlagExists)
            return true;
    return false;
}

}  // namespace

void WriteLibraryCopy(RandomAccessFile& source, const ArchiveSnapshot& s, ReplacementFile& out,
                      const std::vector<LibraryStep>& steps, std::uint32_t hashTableSize,
                      const ProgressFunction& progress) {
    if (SignatureStoredOtherwise(s))
        throw EMpqOpenArchiveForUpdate::Because(
            "its signature entry is stored in a way that cannot be written again");
    // StormLib loads these while it opens an archive for writing; their data must decode.
    for (const char* name : {mpq::ListfileName, mpq::AttributesName, mpq::SignatureName})
        for (std::uint32_t slot : s.SlotsOf(name)) {
            try {
                DecodeEntry(ReadStoredEntry(source, s, s.hashTable[slot].blockIndex, name), name);
            } catch (const ECheckArchiveFile& e) {
                throw EMpqOpenArchiveForUpdate::Because(e.Name() + ": " + e.Reason());
            }
        }
    Output copy(out.File(), s.fileSize, progress);
    copy.Copy(source, 0, s.fileSize);
    out.File().Flush();

    EnsureBigNumberProvider();
    // Shared with this process's own handle on the copy, which writes it.
    LibraryArchive mpq = OpenLibraryArchive(out.OpenPath(), STREAM_FLAG_WRITE_SHARE);
    if (!mpq) {
        ThrowIfLibraryLackedMemory(s);
        throw EMpqOpenArchiveForUpdate(Reason(OpenForUpdateError, GetLastError()));
    }
    void* const h = mpq.get();
    ULONGLONG headerOffset = 0;
    DWORD flags = 0;
    if (!SFileGetFileInfo(h, SFileMpqHeaderOffset, &headerOffset, sizeof headerOffset, nullptr) ||
        headerOffset != s.headerOffset ||
        !SFileGetFileInfo(h, SFileMpqFlags, &flags, sizeof flags, nullptr) ||
        (flags & (MPQ_FLAG_READ_ONLY | MPQ_FLAG_MALFORMED)))
        throw EMpqOpenArchiveForUpdate::Because(DamagedArchiveReason);
    if (hashTableSize > s.header.hashTableSize && !SFileSetMaxFileCount(h, hashTableSize))
        throw EMpqOpenArchiveForUpdate(Reason(OpenForUpdateError, GetLastError()));
    for (const LibraryStep& step : steps) {
        const LibraryLocale locale(step.locale);
        if (step.kind == LibraryStep::Kind::Delete) {
            if (!SFileRemoveFile(h, step.name.c_str(), 0))
                throw EMpqDeleteFile(
                    Reason(WithDetail(DeleteFileError, step.name), GetLastError()));
            continue;
        }
        const DWORD compression = CompressionMethod(step.compression);
        const DWORD addFlags = (step.compression == Compression::None ? 0 : MPQ_FILE_COMPRESS) |
                               MPQ_FILE_REPLACEEXISTING;
        if (!SFileAddFileEx(h, ToSystemPath(step.sourcePath).c_str(), step.name.c_str(), addFlags,
                            compression, compression))
            throw EMpqAddFileToArchive(Reason(WithDetail(AddFileError, step.name), GetLastError()));
    }
    if (!SFileFlushArchive(h))
        throw EMpqCloseUpdatedArchive(Reason(WriteArchiveError, GetLastError()));
    if (!SFileCloseArchive(mpq.release()))
        throw EMpqCloseUpdatedArchive(Reason(WriteArchiveError, GetLastError()));
}

}  // namespace quorvane
