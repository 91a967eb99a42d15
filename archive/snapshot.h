#pragma once

// One structural parse of an archive file: where its header is, what the header declares, its
// hash and block tables, and what the hash table's slots lead to (one walk of them). The checks
// before StormLib reads, the reader's entry checks, and the update's plan all take this
// snapshot; nothing parses the tables again.
//
// StormLib trusts what an archive's header and tables say. Some values make it divide by zero,
// abort the whole process on an assertion, allocate gigabytes or change an archive wrongly; the
// checks here refuse such archives with a reason, so that StormLib only sees what it handles.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "fileio.h"
#include "mpqformat.h"

namespace quorvane {

// A table of a snapshot, read-only once parsed: copies of a snapshot share it, so that the
// snapshot of an update's result costs nothing of what the update did not write.
template <typename T>
class SharedTable {
  public:
    SharedTable() = default;
    SharedTable(std::vector<T> table)  // NOLINT(google-explicit-constructor): a table is one
        : table_(std::make_shared<const std::vector<T>>(std::move(table))) {}

    const std::vector<T>& get() const { return table_ ? *table_ : Empty(); }
    operator const std::vector<T>&() const { return get(); }  // NOLINT: read like the vector
    std::size_t size() const { return get().size(); }
    bool empty() const { return get().empty(); }
    const T& operator[](std::size_t i) const { return get()[i]; }
    typename std::vector<T>::const_iterator begin() const { return get().begin(); }
    typename std::vector<T>::const_iterator end() const { return get().end(); }
    // Whether this is the very table `other` is (a copy of the same parse), not only an equal one.
    bool SameAs(const SharedTable& other) const { return table_ == other.table_; }

  private:
    static const std::vector<T>& Empty() {
        static const std::vector<T> none;
        return none;
    }
    std::shared_ptr<const std::vector<T>> table_;
};

// What the hash table's slots say of the blocks, from one walk of the table: the checks, the
// count of the entries a reader finds and the update's test for a block shared with another name
// take it, rather than each walking the table again. It holds for the hash table it was made from
// and a block table of its size (ArchiveSnapshot::Slots).
struct SlotSummary {
    SharedTable<mpq::HashEntry> hashTable;  // the table it was made from
    std::size_t blockCount = 0;             // the size of the block table it was made for
    std::size_t liveSlots = 0;              // slots neither free nor removed
    // A live slot names a block index that the block table does not reach.
    bool beyondBlockTable = false;
    // Per block, how many live slots lead to it by the block index StormLib takes (28 bits).
    std::vector<std::uint32_t> slotsPerBlock;
    // The block indices that live "(signature)" slots name, each once, ascending; those beyond
    // the block table too.
    std::vector<std::uint32_t> signatureBlocks;
};

// Walks the hash table once for its summary, for a block table of `blockCount` blocks.
SlotSummary SummarizeSlots(const SharedTable<mpq::HashEntry>& hashTable, std::size_t blockCount);

struct ArchiveSnapshot {
    FileIdentity identity;  // of the file when it was parsed
    std::uint64_t fileSize = 0;

    bool found = false;      // an MPQ header was found; the rest is valid only then
    bool mapHeader = false;  // the file begins with a map header ("HM3W")
    // The search met a header of another format ("MPK\x1A") first, where StormLib stops.
    bool otherFormat = false;
    // A user-data header in front of the header used that the search passes over only because
    // what it points at lies too close to the file's end: once the file grows, it leads there.
    bool dormantUserData = false;
    bool userData = false;  // a user-data header ("MPQ\x1B") led to the header
    std::uint64_t userDataOffset = 0;
    mpq::UserDataHeader userDataHeader;
    std::uint64_t headerOffset = 0;  // of the "MPQ\x1A" header, from the file's start
    mpq::Header header;
    std::string headerBytes;            // the header's first 32 bytes as stored
    std::uint64_t hiBlockTablePos = 0;  // version 2: from the header, 0 when none
    std::uint64_t hashTableStart = 0;   // from the file's start
    std::uint64_t blockTableStart = 0;

    // The tables, decrypted: as many whole entries as the file holds of what the header
    // declares, none when it declares more than MaxTableEntries (CheckForReading refuses
    // both).
    SharedTable<mpq::HashEntry> hashTable;
    SharedTable<mpq::BlockEntry> blockTable;
    // The hash table's summary, made once by the parse.
    std::shared_ptr<const SlotSummary> slotSummary;

    // The summary of these tables: the one the parse made, or, when the tables are not those it
    // was made for, one made now.
    std::shared_ptr<const SlotSummary> Slots() const;

    // 512 << shift; 0 when that does not fit 32 bits.
    std::uint32_t SectorSize() const;
    // Where the archive ends in the file, as its header says.
    std::uint64_t ArchiveEnd() const { return headerOffset + header.archiveSize; }
    // Where a block's stored bytes begin in the file.
    std::uint64_t DataStart(const mpq::BlockEntry& block) const {
        if (header.formatVersion == mpq::FormatVersion1)
            return mpq::FilePositionV1(headerOffset, block.filePos);
        return headerOffset + block.filePos;
    }
    // Whether StormLib reads an entry in `block`: it exists, holds less than 2 GiB and begins
    // inside the file. StormLib leaves other blocks out of what it reads, as if removed.
    bool Readable(const mpq::BlockEntry& block) const;
    // The entries a reader finds: the blocks that hash slots lead to, each counted once, that
    // exist, hold less than 2 GiB, begin inside the file and are not patches (readers of a map
    // know no patches: there those count too). StormLib reports the same number of an archive
    // it has read.
    std::size_t ReadableEntries() const;
    // The hash slots that hold `name`, in any locale.
    std::vector<std::uint32_t> SlotsOf(const std::string& name) const;
    // The slots of `name` that StormLib's lookup goes through, in its order (the probe sequence):
    // those that lead to a block index inside its file table, which is as large as the larger of
    // the two tables. It takes a block index in 28 bits, as it keeps it.
    std::vector<std::uint32_t> LookupSlots(const std::string& name) const;
    // The slot a reader asking for `locale` gets, chosen as StormLib and the game choose: the
    // first slot in that locale, else the last neutral one, of platform 0 only (the only one
    // readers ask for). Where two neutral slots hold the name, readers get the later one.
    std::optional<std::uint32_t> LookupSlot(const std::string& name, std::uint16_t locale) const;
    // The block of that slot, when it holds an entry that StormLib reads (it exists, holds less
    // than 2 GiB and begins inside the file): a reader asking for `locale` gets this block, or
    // nothing, even where another slot of the name would lead to a readable one.
    std::optional<std::uint32_t> Lookup(const std::string& name, std::uint16_t locale) const;
    // The block index a slot leads to, as StormLib takes it.
    std::uint32_t BlockOf(std::uint32_t slot) const;
    // The locales in which readers find a copy of `name`, each once, the neutral (0) first:
    // those of its lookup slots for platform 0.
    std::vector<std::uint16_t> LocalesOf(const std::string& name) const;
};

// Parses the archive in `file`. The header is looked for as StormLib looks for it: at every
// multiple of 512 bytes from the start, up to 128 MiB, following a user-data header to the header
// it names, and stopping at a header of another format; the search reads the file once, in pieces
// that start at one sector and grow. A table is read only when its count is within MaxTableEntries,
// so that memory never follows what a few bytes of header claim. Raises EInOutError when the file
// cannot be read; a file without a header gives a snapshot with `found` false.
ArchiveSnapshot ParseArchive(RandomAccessFile& file);

// The snapshot of the archive of `before` once an update in place has written `header` and the
// block table `blockTable` (where the header says), the file then being `identity`: what the
// update knows of its result without parsing it again. Everything else stays as it was: the
// hash table, and what lies in front of the header.
ArchiveSnapshot SnapshotAfter(const ArchiveSnapshot& before, const mpq::Header& header,
                              std::vector<mpq::BlockEntry> blockTable, FileIdentity identity);

// Refuses, before StormLib opens it, what would crash, hang or mislead the library: raises
// ESFileOpenArchive when no header was found, ECheckArchive with the reason otherwise.
void CheckForReading(const ArchiveSnapshot& archive);

// Refuses, in addition, what must not be changed: anything but a well-formed version-1 archive
// whose tables and entries lie inside it. Raises ECheckArchiveForUpdate.
void CheckForUpdate(const ArchiveSnapshot& archive);

// CheckForUpdate of `after`, the result of an update of `before` (which passed CheckForUpdate)
// that kept its hash table and wrote the blocks `rewritten` of its block table anew: the other
// blocks are compared with those of `before` rather than checked again, since they pass as they
// did where the archive ends no earlier; the rewritten ones and everything else are checked.
// Where `after` keeps less of `before`, every block is checked.
void CheckUpdateResult(const ArchiveSnapshot& before, const ArchiveSnapshot& after,
                       std::vector<std::uint32_t> rewritten);

}  // namespace quorvane
