#pragma once

// Real archives for the tests, built with StormLib, and the means to compare them entry by
// entry. Paths are UTF-8 and reach StormLib as the program's own do (ToSystemPath), so that a
// test of a path beyond ASCII tests what the program does with it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mpqformat.h"
#include "snapshot.h"
#include "update.h"

namespace quorvane::test {

// One entry to put into a test archive. `flags` and `compression` are StormLib's
// (MPQ_FILE_*, MPQ_COMPRESSION_*); the default is zlib compression.
struct Entry {
    std::string name;
    std::string data;
    std::uint32_t flags = 0x00000200;  // MPQ_FILE_COMPRESS
    std::uint32_t compression = 0x02;  // MPQ_COMPRESSION_ZLIB
    std::uint16_t locale = 0;          // the language it is held under; 0 is neutral
};

struct ArchiveSpec {
    std::vector<Entry> entries;
    std::uint32_t hashTableSize = 64;  // a power of two
    std::uint32_t sectorSize = 4096;   // 512 << shift
    bool listfile = true;
    bool plainListfile = false;  // the listfile stored without compression or encryption
    bool attributes = true;
    bool plainAttributes = false;  // the (attributes) stored without compression or encryption
    // StormLib's flags for the (attributes), when not 0, in place of those the two above give.
    std::uint32_t attributesFlags = 0;
    bool weakSignature = false;
    std::uint32_t formatVersion = 1;  // 1 to 4
};

// Writes a new archive at path. Aborts the test (ADD_FAILURE and returns false) when StormLib
// refuses.
bool BuildArchive(const std::string& path, const ArchiveSpec& spec);

// Gives the archive at `path` a weak signature, as StormLib signs an archive it changed (from the
// file's first byte when it begins with a map header, else from the MPQ header).
bool SignArchive(const std::string& path);

// Rewrites the hash and block tables of the archive at `path` as `change` leaves them (decrypted),
// encrypted again in their places: for archives that no writer makes.
using TableChange =
    std::function<void(std::vector<mpq::HashEntry>& hash, std::vector<mpq::BlockEntry>& blocks)>;
void ChangeTables(const std::string& path, const TableChange& change);

// The first hash slot that holds `name` in `hash` (any locale); fails the test when none does.
std::uint32_t SlotOf(const std::vector<mpq::HashEntry>& hash, const std::string& name);

// Takes the name out of the archive's listfile (overwriting it in place with other characters),
// as archives made by tools that leave names out are. The archive must have been built with
// `plainListfile`. Returns false when the name is not found there.
bool HideFromListfile(const std::string& path, const std::string& name);

// Rewrites the tables of the archive at `path`: `change` gets them decrypted, with the
// archive's parse, and what it leaves is encrypted and written back in place (the tables keep
// their sizes). Returns the archive's bytes then.
std::string ChangeTables(
    const std::string& path,
    const std::function<void(std::vector<mpq::HashEntry>&, std::vector<mpq::BlockEntry>&,
                             const ArchiveSnapshot&)>& change);
// The same for the hash table alone.
std::string ChangeHashTable(
    const std::string& path,
    const std::function<void(std::vector<mpq::HashEntry>&, const ArchiveSnapshot&)>& change);

// Changes the hash slot of the named entry's copy in locale `from` to hold `locale` and
// `platform`, as a hand-made or protected archive may: two slots may then hold one locale.
// Returns the archive's bytes then.
std::string ChangeSlotLocale(const std::string& path, const std::string& name, std::uint16_t from,
                             std::uint16_t locale, std::uint8_t platform = 0);

// Gives the named entry one more hash slot for each of `locales`, each leading to the block of
// its neutral copy, in the next free slots of its probe sequence (where StormLib puts a new
// copy), so that all of them share one block. Returns the archive's bytes then.
std::string AddSharedLocaleSlots(const std::string& path, const std::string& name,
                                 const std::vector<std::uint16_t>& locales);

// Writes `data` as the named entry (neutral, compressed) of the archive at `path` with StormLib,
// over the entry of that name, as another program changes an archive: in place, taking no lock.
bool WriteEntryAsAnotherProgram(const std::string& path, const std::string& name,
                                const std::string& data);

// What one entry holds, as StormLib reads it.
struct EntryContents {
    std::string data;
    std::uint32_t flags = 0;
    bool operator==(const EntryContents&) const = default;
};

// Reads the named entries of the archive (every entry that the listfile names, plus `names`).
// An entry that cannot be read is missing from the result.
std::map<std::string, EntryContents> ReadEntries(const std::string& path,
                                                 const std::vector<std::string>& names = {});

// Every entry of the archive at `path` that the listfile names, plus `names` and the internal
// entries, with its contents and flags.
using Contents = std::map<std::string, EntryContents>;
Contents ReadAllEntries(const std::string& path, const std::vector<std::string>& names);

// Whether `after` holds the entries `before` held, every one byte for byte and with the same
// flags, `except` only present (its contents are the caller's to check). The (attributes) and
// (signature) are compared by their flags only: they hold times and digests that change by
// nature. The listfile must name the same entries (in any order or letter case).
::testing::AssertionResult SameEntries(const Contents& before, const Contents& after,
                                       const std::string& except = {});

// Whether `after` holds what `before` held with only `name` changed to `data` (SameEntries).
::testing::AssertionResult OnlyEntryChanged(const Contents& before, const Contents& after,
                                            const std::string& name, const std::string& data);

// The entries a listfile names, in capitals, in any order.
std::set<std::string> ListfileLines(const std::string& text);

// How an archive reads compared with what it was and what a replacement makes of it.
enum class ArchiveState { Original, Replaced, Neither };

// Counts a state of an archive that a stopped update left; a state that is neither fails the
// test.
struct StateCount {
    int original = 0, replaced = 0;
    void Add(ArchiveState state);
};
ArchiveState StateOf(const std::string& path, const std::vector<std::string>& names,
                     const Contents& before, const std::string& name, const std::string& data);

// A weak-signed archive of the definitions entry `name` and 80 MiB of other entries, made at
// `path`: an update reads it whole to sign it again, which leaves a stop sent to the update
// time to arrive while it works. What it holds tells its state after a stop: as it was, or
// renamed to "新名字".
struct StoppableArchive {
    std::string original;            // its bytes
    std::vector<std::string> names;  // its entries' names
    Contents before;                 // and contents
    std::string renamed;             // the definitions entry once renamed
    ArchiveState StateOf(const std::string& path, const std::string& name) const;
};
StoppableArchive BuildStoppableArchive(const std::string& path, const std::string& name);

// What sets a kind of archive apart, for the suites that take some kinds only.
enum KindFlag : unsigned {
    // Its update takes a shape of its own (with or without (attributes), signed, behind a
    // user-data header, without a listfile): the crash replay runs over each of these.
    kOwnUpdateShape = 1u << 0,
    // Every hash slot is in use; building it checks that.
    kFullHashTable = 1u << 1,
};

// One kind of archive that updates meet, for tests that run over all of them.
struct ArchiveKind {
    ArchiveKind(const char* l, ArchiveSpec s, std::string p = {}, unsigned f = 0)
        : label(l), spec(std::move(s)), prefix(std::move(p)), flags(f) {}
    const char* label;
    ArchiveSpec spec;                  // the first entry is the one the tests replace
    std::string prefix;                // bytes put before the archive
    unsigned flags = 0;                // KindFlag
    std::vector<std::string> removed;  // entries removed after building
    // The archive compacted after the removal, as `smpq -d` leaves it (RemoveAsSmpq): the data
    // moved together, the block table short, the removed entries' hash slots marked deleted.
    bool compactedAfterRemoval = false;
    bool Has(KindFlag flag) const { return (flags & flag) != 0; }
};

// The table of kinds: listfile and attributes, neither, no listfile with a key-adjusted entry,
// weak signature (also behind a map header, whose signature starts at the file's start), behind
// 512 bytes of other data (signed or not) and behind a user-data header, full hash tables of 16
// and 256 slots, thousands of entries removed by StormLib and removed as smpq removes them, and
// sector sizes of 512 << 1, 5, 7 and 15. `replaced` is the entry the tests replace.
std::vector<ArchiveKind> ArchiveKinds(const Entry& replaced);

// Removes `names` from the archive at `path` as `smpq -d` does, byte for byte (a test compares
// the two): StormLib removes each, then compacts the archive. smpq flushes the archive after each
// removal, which makes thousands of removals take seconds; this takes a few milliseconds.
void RemoveAsSmpq(const std::string& path, const std::vector<std::string>& names);

// Builds the kind's archive at `path`; returns its bytes. A signed kind with bytes in front is
// signed after they are put there, as a signed map is. Checks that the archive has the sector
// size asked for, every slot in use when the kind says so, and its hash table kept through the
// removals.
std::string BuildKind(const ArchiveKind& kind, const std::string& path);

// The entries a kind's archive still holds once built (those not removed).
std::vector<Entry> KeptEntries(const ArchiveKind& kind);

// The names a kind's archive holds.
std::vector<std::string> NamesOf(const ArchiveSpec& spec);

// Replaces the entry `name` of the archive at `path` with the contents of the file at `source`,
// with the update calls the rename makes (hashTableSize 0: the archive's own), and tells which
// way the update took (and, when options.wayTaken is given, tells it there with the reason).
UpdateWay ReplaceEntry(const std::string& path, const std::string& name, const std::string& source,
                       UpdateOptions options = {}, std::uint32_t hashTableSize = 0);

// The names StormLib can list (from the listfile), internal files included.
std::vector<std::string> ListEntries(const std::string& path);

// The result of SFileVerifyArchive.
std::uint32_t VerifyArchive(const std::string& path);

// A definitions entry in the game's layout: CRLF lines, the GAMENAME line holding `value`,
// optionally behind a UTF-8 byte-order mark.
std::string DefinitionsText(const std::string& value, bool byteOrderMark = true);

// The GAMENAME line's exact layout, CR LF before and after included.
std::string GameNameLine(const std::string& value);

// Random bytes, reproducible from the seed; `text` gives compressible ASCII.
std::string SampleData(std::size_t size, std::uint32_t seed, bool text = false);

// Whole files by UTF-8 paths, and a UTF-8 path as the standard library's path type.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
std::filesystem::path FsPath(const std::string& utf8);

// A fresh folder below the temporary folder, removed with its contents when destroyed.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The files beside `archive` whose names come from its own: a copy a writer left behind
// (".War3Patch.MPQ.quorvane-…", "War3Patch.MPQ.tmp", …, or a copy's short name, which
// IsReplacementName knows). Empty when nothing is left.
std::vector<std::string> StrayFiles(const std::string& archive);

// The standard set of other entries: several sizes and compressions, an encrypted and a
// key-adjusted entry.
std::vector<Entry> OtherEntries();

}  // namespace quorvane::test
