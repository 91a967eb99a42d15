// The parse's checks of what the hash slots lead to, which take the one walk of the hash table
// that the parse makes: each refuses what it refused when it walked the slots itself, wherever
// the slot lies, and the walk's summary holds only for the tables it was made from.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "archives.h"
#include "errors.h"
#include "fileio.h"
#include "mpqformat.h"
#include "snapshot.h"

namespace quorvane {
namespace {

using test::ArchiveSpec;

ArchiveSnapshot Parse(const std::string& path) {
    const std::unique_ptr<RandomAccessFile> file = OpenFileForReading(path);
    return ParseArchive(*file);
}

// The update check's reason, or "" when it passes.
std::string UpdateRefusal(const ArchiveSnapshot& s) {
    try {
        CheckForUpdate(s);
        return "";
    } catch (const ECheckArchiveForUpdate& e) {
        return e.Reason();
    }
}

// The read check's reason, or "" when it passes.
std::string ReadingRefusal(const ArchiveSnapshot& s) {
    try {
        CheckForReading(s);
        return "";
    } catch (const ECheckArchive& e) {
        return e.Reason();
    }
}

std::string Damaged(const std::string& detail) {
    return std::string(DamagedArchiveReason) + " (" + detail + ")";
}

// A free slot that no probe sequence of the archive's names passes: the hash table's last slot
// before its first free one, searched backwards from its end.
std::uint32_t LoneFreeSlot(const std::vector<mpq::HashEntry>& hash) {
    std::uint32_t slot = static_cast<std::uint32_t>(hash.size()) - 1;
    while (hash[slot].blockIndex != mpq::HashEntryFree) --slot;
    return slot;
}

class Snapshot : public ::testing::Test {
  protected:
    void Build(bool weakSignature) {
        ArchiveSpec spec;
        spec.entries = {{"a.txt", "the first entry"},
                        {"b.txt", "the second entry"},
                        {"c.bin", test::SampleData(5000, 3)}};
        spec.weakSignature = weakSignature;
        ASSERT_TRUE(test::BuildArchive(path_, spec));
        ASSERT_TRUE(!weakSignature || test::SignArchive(path_));
    }

    test::TempDir dir_;
    const std::string path_ = dir_ / "a.mpq";
};

// Every block that a live slot leads to must exist, carry only flags writers set, and lie inside
// the archive; a block no slot names is not looked at.
TEST_F(Snapshot, UpdateCheckRefusesWhatSlotsLeadTo) {
    Build(false);
    struct Case {
        const char* what;
        test::TableChange change;
        std::string reason;  // "" when the archive passes
    };
    auto blockOf = [](std::vector<mpq::HashEntry>& h, const char* name) -> std::uint32_t& {
        return h[test::SlotOf(h, name)].blockIndex;
    };
    const Case cases[] = {
        {"as built", [](auto&, auto&) {}, ""},
        {"a slot beyond the block table",
         [&](auto& h, auto& b) { blockOf(h, "a.txt") = static_cast<std::uint32_t>(b.size()) + 5; },
         Damaged("its hash table names a block that does not exist")},
        {"a slot whose high bits StormLib drops",
         [&](auto& h, auto&) { blockOf(h, "a.txt") |= 0x10000000; },
         Damaged("its hash table names a block that does not exist")},
        {"a slot far from the names' probe sequences, beyond the block table",
         [](auto& h, auto& b) {
             mpq::HashEntry& e = h[LoneFreeSlot(h)];
             e = h[test::SlotOf(h, "b.txt")];
             e.blockIndex = static_cast<std::uint32_t>(b.size());
         },
         Damaged("its hash table names a block that does not exist")},
        {"a named block that does not exist",
         [&](auto& h, auto& b) { b[blockOf(h, "a.txt")].flags &= ~mpq::FlagExists; },
         Damaged("an entry has flags that no archive writer sets")},
        {"a named block with a flag no writer sets",
         [&](auto& h, auto& b) { b[blockOf(h, "b.txt")].flags |= 0x00000001; },
         Damaged("an entry has flags that no archive writer sets")},
        {"a named block past the archive's end",
         [&](auto& h, auto& b) { b[blockOf(h, "a.txt")].filePos = 0x7FFFFFF0; },
         Damaged("an entry lies outside the archive")},
        {"a block no slot names, with a flag no writer sets",
         [&](auto& h, auto& b) {
             const std::uint32_t block = blockOf(h, "a.txt");
             blockOf(h, "a.txt") = mpq::HashEntryDeleted;
             b[block].flags |= 0x00000001;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build(false);
        test::ChangeTables(path_, c.change);
        const ArchiveSnapshot s = Parse(path_);
        EXPECT_EQ(ReadingRefusal(s), "");
        EXPECT_EQ(UpdateRefusal(s), c.reason);
    }
}

// StormLib aborts on a signature entry whose block it takes as removed: every slot of the name
// counts, wherever it lies, and the read check refuses each.
TEST_F(Snapshot, ReadCheckRefusesEverySignatureSlotThatLeadsToARemovedBlock) {
    const std::string removed = "its signature entry names a removed block";
    struct Case {
        const char* what;
        test::TableChange change;
        std::string reason;
    };
    auto signature = [](std::vector<mpq::HashEntry>& h) -> mpq::HashEntry& {
        return h[test::SlotOf(h, mpq::SignatureName)];
    };
    const Case cases[] = {
        {"as signed", [](auto&, auto&) {}, ""},
        {"beyond the block table",
         [&](auto& h, auto& b) { signature(h).blockIndex = static_cast<std::uint32_t>(b.size()); },
         removed},
        {"a block that does not exist",
         [&](auto& h, auto& b) { b[signature(h).blockIndex].flags &= ~mpq::FlagExists; }, removed},
        {"a block stored otherwise than as it is",
         [&](auto& h, auto& b) { b[signature(h).blockIndex].compressedSize -= 8; }, removed},
        {"a second slot of the name, off its probe sequence, beyond the block table",
         [&](auto& h, auto& b) {
             mpq::HashEntry& e = h[LoneFreeSlot(h)];
             e = signature(h);
             e.blockIndex = static_cast<std::uint32_t>(b.size()) + 1;
         },
         removed},
        {"the slot removed",
         [&](auto& h, auto&) { signature(h).blockIndex = mpq::HashEntryDeleted; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build(true);
        test::ChangeTables(path_, c.change);
        EXPECT_EQ(ReadingRefusal(Parse(path_)), c.reason);
    }
}

// The summary of the slots holds for the tables it was made from: a snapshot whose hash table is
// another is checked against that one, and one whose block table an update wrote (the hash table
// kept) is checked with its new blocks.
TEST_F(Snapshot, ChecksFollowTheTablesTheSnapshotHolds) {
    Build(false);
    const ArchiveSnapshot parsed = Parse(path_);
    ASSERT_EQ(UpdateRefusal(parsed), "");
    const std::size_t readable = parsed.ReadableEntries();
    EXPECT_EQ(readable, 5u);  // the three entries, the listfile and the (attributes)

    ArchiveSnapshot otherSlots = parsed;
    std::vector<mpq::HashEntry> hash = parsed.hashTable;
    hash[test::SlotOf(hash, "a.txt")].blockIndex =
        static_cast<std::uint32_t>(parsed.blockTable.size());
    otherSlots.hashTable = hash;
    EXPECT_EQ(UpdateRefusal(otherSlots),
              Damaged("its hash table names a block that does not exist"));
    EXPECT_EQ(otherSlots.ReadableEntries(), readable - 1);

    const std::uint32_t a = parsed.hashTable[test::SlotOf(parsed.hashTable, "a.txt")].blockIndex;
    std::vector<mpq::BlockEntry> blocks = parsed.blockTable;
    blocks[a].flags |= 0x00000001;
    const ArchiveSnapshot written = SnapshotAfter(parsed, parsed.header, blocks, parsed.identity);
    EXPECT_EQ(UpdateRefusal(written), Damaged("an entry has flags that no archive writer sets"));
    blocks = parsed.blockTable;
    blocks[a].filePos = parsed.header.archiveSize;
    blocks[a].compressedSize = 1;
    EXPECT_EQ(UpdateRefusal(SnapshotAfter(parsed, parsed.header, blocks, parsed.identity)),
              Damaged("an entry lies outside the archive"));
    blocks[a].filePos = parsed.header.archiveSize - 1;
    const ArchiveSnapshot moved = SnapshotAfter(parsed, parsed.header, blocks, parsed.identity);
    EXPECT_EQ(UpdateRefusal(moved), "");
    EXPECT_EQ(moved.ReadableEntries(), readable);
}

// The check of an update's result compares the blocks the update says it kept with those the
// archive's check passed, and checks the others: a block it wrote, a block it changed without
// saying so, and every block where the archive ends earlier than it did.
TEST_F(Snapshot, AResultIsCheckedInWhatItDoesNotKeep) {
    Build(false);
    const ArchiveSnapshot before = Parse(path_);
    ASSERT_EQ(UpdateRefusal(before), "");
    const std::uint32_t a = before.hashTable[test::SlotOf(before.hashTable, "a.txt")].blockIndex;
    const std::uint32_t b = before.hashTable[test::SlotOf(before.hashTable, "b.txt")].blockIndex;
    auto refusal = [&](const std::vector<mpq::BlockEntry>& blocks, const mpq::Header& header,
                       std::vector<std::uint32_t> rewritten) -> std::string {
        try {
            CheckUpdateResult(before, SnapshotAfter(before, header, blocks, before.identity),
                              std::move(rewritten));
            return "";
        } catch (const ECheckArchiveForUpdate& e) {
            return e.Reason();
        }
    };
    const std::string flags = Damaged("an entry has flags that no archive writer sets");
    const std::string outside = Damaged("an entry lies outside the archive");
    std::vector<mpq::BlockEntry> blocks = before.blockTable;
    EXPECT_EQ(refusal(blocks, before.header, {a}), "");
    blocks[a].flags |= 0x00000001;
    EXPECT_EQ(refusal(blocks, before.header, {a}), flags);
    EXPECT_EQ(refusal(blocks, before.header, {b}), flags) << "changed without saying so";
    EXPECT_EQ(refusal(blocks, before.header, {}), flags) << "changed without saying so";
    blocks = before.blockTable;
    blocks[b].filePos = before.header.archiveSize;
    blocks[b].compressedSize = 1;
    EXPECT_EQ(refusal(blocks, before.header, {a, b}), outside);
    // An archive that ends inside its last block, its tables moved to its front.
    blocks = before.blockTable;
    std::uint32_t last = a;
    for (std::uint32_t i = 0; i < blocks.size(); ++i)
        if (blocks[i].filePos > blocks[last].filePos) last = i;
    mpq::Header shorter = before.header;
    shorter.archiveSize = blocks[last].filePos + blocks[last].compressedSize - 1;
    shorter.hashTablePos = shorter.blockTablePos = mpq::HeaderSizeV1;
    ASSERT_LE(mpq::HeaderSizeV1 + mpq::TableBytes(before.hashTable.size()), shorter.archiveSize);
    ASSERT_NE(last, a);
    EXPECT_EQ(refusal(blocks, shorter, {a}), outside) << "the archive ends earlier";
}

}  // namespace
}  // namespace quorvane
