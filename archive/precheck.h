#pragma once

// A structural check of an archive's bytes, made before StormLib reads them.
//
// StormLib trusts what an archive's header and tables say. Some values make it divide by zero
// or abort the whole process on an assertion, and some make its update silently drop entries.
// The checks here read the header, the tables and the data of the entries that will be
// decompressed, and refuse such archives with a reason, so that StormLib only ever sees what it
// handles.

#include <cstdint>
#include <string>

#include "exception.h"
#include "storm.h"

namespace quorvane {

// The archive must not be read: "Error opening archive: " followed by the reason.
class ECheckArchive : public ESFileOpenArchive {
  public:
    explicit ECheckArchive(const std::string& reason);
};

// The archive must not be changed: "Error opening archive for update: " followed by the reason.
class ECheckArchiveForUpdate : public Exception {
  public:
    explicit ECheckArchiveForUpdate(const std::string& reason);
};

// The entry must not be read: "Error opening file: " followed by the name, ": " and the reason.
class ECheckArchiveFile : public ESFileOpenFileEx {
  public:
    ECheckArchiveFile(const std::string& name, const std::string& reason);
};

enum class ArchiveUse {
    Read,    // only what would crash or hang the reader is refused
    Update,  // only a well-formed version-1 archive passes
};

// Where the archive sits in its file and what its header declares.
struct ArchiveLayout {
    bool found = false;              // an MPQ header was found; the rest is valid only then
    std::uint64_t fileSize = 0;      // of the whole file
    std::uint64_t headerOffset = 0;  // of the 'MPQ\x1A' header, from the file's start
    bool userData = false;           // a user-data header ('MPQ\x1B') leads to the header
    std::uint64_t userDataOffset = 0;
    std::uint32_t headerSize = 0;     // the header's own size field
    std::uint32_t archiveSize = 0;    // the header's 32-bit archive size
    std::uint16_t formatVersion = 0;  // 0 for version 1
    std::uint16_t sectorShift = 0;
    std::uint32_t hashTablePos = 0;  // relative to the header
    std::uint32_t blockTablePos = 0;
    std::uint64_t hashTableStart = 0;   // from the file's start
    std::uint64_t blockTableStart = 0;  // from the file's start
    std::uint64_t hiBlockTablePos = 0;  // version 2: relative to the header, 0 when none
    std::uint32_t hashTableSize = 0;    // entries
    std::uint32_t blockTableSize = 0;
};

// Finds the header the way StormLib searches for it: at every multiple of 512 bytes from the
// start, following the first user-data header to the header it names.
ArchiveLayout LocateArchive(const std::string& path);

// Checks the archive's header and tables for `use`, before StormLib opens it. Raises
// ECheckArchive (Read) or ECheckArchiveForUpdate (Update) with the reason, also when no header
// is found; returns the layout found, so that the caller can make sure that StormLib opened the
// same header.
ArchiveLayout CheckArchive(const std::string& path, ArchiveUse use);

// The entries StormLib reads by itself: when it opens an archive ("(listfile)",
// "(attributes)") and when it verifies a signature ("(signature)").
extern const char* const InternalEntryNames[3];

// Checks the data of an entry that StormLib is about to decompress. `mpq` and `file` are
// StormLib's handles of the open archive and of the entry opened in it (SFileOpenFileEx reads
// nothing of the entry's data). Raises ECheckArchiveFile when a sector is compressed with LZMA,
// which StormLib's decompression aborts on, or when the entry is marked as a patch, whose header
// StormLib reads beyond its buffer.
void CheckArchiveEntry(void* mpq, void* file, const std::string& name);

// The flags to add when StormLib opens the archive for reading. Archives of format version 2
// to 4 are read through their classic hash and block tables, as version 1: StormLib aborts on
// assertions for some damaged high-part, HET and BET tables, which these versions add, and the
// game reads only version 1 archives.
std::uint32_t ReadOpenFlags(const ArchiveLayout& layout);

// Makes sure that StormLib, which opened the archive as `mpq`, uses the header that CheckArchive
// found and checked. Raises ECheckArchive (Read) or ECheckArchiveForUpdate (Update).
void CheckOpenedHeader(void* mpq, const ArchiveLayout& layout, ArchiveUse use);

// Opens the archive without its internal entries and checks each of them that exists with
// CheckArchiveEntry, so that a normal open, which reads them, is safe. Raises ECheckArchive
// (Read) or ECheckArchiveForUpdate (Update). Call it after CheckArchive passed.
void CheckInternalEntries(const std::string& path, const ArchiveLayout& layout, ArchiveUse use);

}  // namespace quorvane
