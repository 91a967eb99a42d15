#pragma once

// An entry's data as the archive stores it, read and decoded by this layer itself, with every
// check a reader can make: the sector table lies where a writer puts it, every compressed sector
// decodes cleanly to exactly its size, and sector checksums hold where the entry has them.
//
// The read layer decodes an entry this way before StormLib may, and compares StormLib's bytes
// with these; the update reads (attributes) this way to keep the sectors it does not change.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compression.h"
#include "fileio.h"
#include "snapshot.h"

namespace quorvane {

// The most an entry that this layer reads may hold.
constexpr std::uint32_t MaxEntrySize = 64u << 20;

// One entry's stored units: its sectors, or its one unit when it is stored as a single unit,
// each decrypted (unless `encrypted` tells otherwise), as they are before decompression.
struct StoredEntry {
    std::uint32_t blockIndex = 0;
    mpq::BlockEntry block{};
    std::uint32_t key = 0;         // the data key, for an encrypted entry
    std::uint32_t sectorSize = 0;  // the archive's
    // The sector table (decrypted), for entries that have one: one offset per unit and one for
    // the end, and with sector checksums one more for their end.
    std::vector<std::uint32_t> offsets;
    std::vector<std::string> units;
    // The units are still encrypted with the key (ReadStoredAttributes leaves them so, for the
    // few that are decoded): Unit decrypts one.
    bool encrypted = false;
    std::uint64_t dataStart = 0;  // where the entry's data begins in the file
    // Set when the units were left where they lie (UnitsRead::WhenDecoded): the file that holds
    // them. `units` is then empty, and Unit reads one from the file.
    RandomAccessFile* unitsIn = nullptr;
    // The sector checksums, when the entry has them and they could be read (see
    // mpq::SectorChecksumHolds for the ones that stand for none).
    std::vector<std::uint32_t> checksums;

    // The number of units, read or not.
    std::size_t UnitCount() const;
    // The number of bytes unit i holds when decoded.
    std::uint32_t PlainSize(std::size_t i) const;
    // Unit i decrypted, as it is before decompression.
    std::string Unit(std::size_t i) const;
};

// Checks the entry in block `blockIndex`, named `name`, the way StormLib opens it (its flags,
// its sizes and its sector table), reading nothing but the table. Raises ECheckArchiveFile.
void CheckEntryStructure(RandomAccessFile& file, const ArchiveSnapshot& archive,
                         std::uint32_t blockIndex, const std::string& name);

// Reads the stored units of the entry (after CheckEntryStructure's checks, and the sector
// checksums). Refuses an entry that claims more than `maxSize` bytes before reading any of its
// data. Raises ECheckArchiveFile.
StoredEntry ReadStoredEntry(RandomAccessFile& file, const ArchiveSnapshot& archive,
                            std::uint32_t blockIndex, const std::string& name,
                            std::uint32_t maxSize = MaxEntrySize);

// When the units of the stored (attributes) are read: with the entry, for a writer that keeps
// the units it does not change; or each when it is first decoded, for a reader that needs the
// values of one block, which lie in one or two units of the whole. Units with sector checksums
// are always read with the entry, whose read checks them.
enum class UnitsRead { WithEntry, WhenDecoded };

// Reads the stored (attributes) in block `blockIndex`, refused when they claim more than the
// largest (attributes) of the archive's block table; the units stay encrypted, to be decrypted
// one by one as they are decoded. With UnitsRead::WhenDecoded, `file` must outlive the entry.
// Raises ECheckArchiveFile.
StoredEntry ReadStoredAttributes(RandomAccessFile& file, const ArchiveSnapshot& archive,
                                 std::uint32_t blockIndex, UnitsRead when = UnitsRead::WithEntry);

// The units of a stored entry, each decoded when a byte of it is first read or changed: a few
// values of a large entry (the (attributes) values of one block) cost the units that hold them,
// not the whole entry. Decoding raises as DecodeUnit does. `entry` must outlive this.
class DecodedUnits {
  public:
    DecodedUnits(const StoredEntry& entry, std::string name);

    char At(std::size_t at);
    // A value may span two units.
    void Put(std::size_t at, const void* value, std::size_t length);
    void Get(std::size_t at, void* value, std::size_t length);
    // Unit i decoded, when a byte of it was read or changed.
    const std::optional<std::string>& Plain(std::size_t i) const { return plain_[i]; }
    // Whether Put changed a byte of unit i: a unit that holds what it held may be kept as stored.
    bool Changed(std::size_t i) const { return changed_[i]; }
    std::size_t Count() const { return plain_.size(); }

  private:
    char& Byte(std::size_t at);

    const StoredEntry& entry_;
    std::string name_;
    std::size_t unitSize_;
    std::vector<std::optional<std::string>> plain_;
    std::vector<bool> changed_;
};

// The layout of the (attributes) whose units these are, for the archive's block table of
// `entries` blocks; nothing when it is not one writers make (mpq::LayoutOfAttributes).
std::optional<mpq::AttributesLayout> AttributesLayoutOf(DecodedUnits& units, std::uint32_t fileSize,
                                                        std::uint32_t entries);

// Unit i decoded: exactly PlainSize(i) bytes, or ECheckArchiveFile with `name` when it does not
// decode cleanly to that size, or is compressed in a way archives of this format cannot hold.
std::string DecodeUnit(const StoredEntry& entry, std::size_t i, const std::string& name);

// The whole entry decoded.
std::string DecodeEntry(const StoredEntry& entry, const std::string& name);

// The stored form of `data` for a new entry whose units are stored as `compression` says:
// compressed sector by sector, as StormLib adds entries; a sector that does not get smaller is
// stored as it is, which is how a reader tells the two apart. With Compression::None, the data.
std::string StoreEntry(const std::string& data, Compression compression, std::uint32_t sectorSize);

// One unit compressed as `compression` says, or as it is when that does not make it smaller.
std::string CompressUnit(const std::string& plain, Compression compression);

}  // namespace quorvane
