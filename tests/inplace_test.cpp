// The (attributes) of a replacement in place, however the archive stores them: the units that
// hold the replaced entry's values are made anew, the others are kept and take the key of the
// entry's new place; every entry's checksums must still hold for StormLib afterwards.
#include <gtest/gtest.h>

#include <StormLib.h>

#include <string>
#include <vector>

#include "archives.h"
#include "update.h"

namespace quorvane {
namespace {

const std::string kName = "UI\\framedef\\globalstrings.fdf";

// What StormLib's own check of an entry against the (attributes) finds wrong: "" when its CRC32
// and MD5 are both kept and both hold.
std::string ChecksumFault(HANDLE mpq, const std::string& name) {
    const DWORD result =
        SFileVerifyFile(mpq, name.c_str(), SFILE_VERIFY_FILE_CRC | SFILE_VERIFY_FILE_MD5);
    if (result & (VERIFY_OPEN_ERROR | VERIFY_READ_ERROR)) return "cannot be read";
    if (!(result & VERIFY_FILE_HAS_CHECKSUM) || !(result & VERIFY_FILE_HAS_MD5))
        return "has no checksums";
    if (result & (VERIFY_FILE_CHECKSUM_ERROR | VERIFY_FILE_MD5_ERROR)) return "does not match";
    return "";
}

TEST(InPlace, AttributesOfEveryStorageKeepEveryEntrysChecksums) {
    const struct {
        const char* what;
        std::uint32_t flags;  // StormLib's, for the (attributes); 0: its own choice
    } storages[] = {
        {"StormLib's own: compressed, encrypted, key adjusted", 0},
        {"compressed and encrypted, its key the same wherever it lies",
         MPQ_FILE_EXISTS | MPQ_FILE_COMPRESS | MPQ_FILE_ENCRYPTED},
        {"compressed", MPQ_FILE_EXISTS | MPQ_FILE_COMPRESS},
        {"one unit, compressed, encrypted, key adjusted",
         MPQ_FILE_EXISTS | MPQ_FILE_COMPRESS | MPQ_FILE_ENCRYPTED | MPQ_FILE_FIX_KEY |
             MPQ_FILE_SINGLE_UNIT},
        {"stored as it is, encrypted, key adjusted",
         MPQ_FILE_EXISTS | MPQ_FILE_ENCRYPTED | MPQ_FILE_FIX_KEY},
    };
    test::TempDir dir;
    const std::string path = dir / "War3Patch.MPQ", source = dir / "source.txt";
    // Enough entries that each array of values spans several sectors of the (attributes), most of
    // which hold none of the replaced entry's values.
    test::ArchiveSpec spec;
    spec.hashTableSize = 4096;
    for (int i = 0; i < 1500; ++i)
        spec.entries.push_back(
            {"data\\" + std::to_string(i) + ".txt", test::SampleData(40 + i % 7, i, true)});
    spec.entries.insert(spec.entries.begin() + 700, {kName, test::DefinitionsText("old name")});
    std::vector<std::string> names;
    for (const test::Entry& e : spec.entries) names.push_back(e.name);
    for (const auto& storage : storages) {
        SCOPED_TRACE(storage.what);
        spec.attributesFlags = storage.flags;
        ASSERT_TRUE(test::BuildArchive(path, spec));
        // Twice: the second takes the units the first moved.
        for (const char* value : {"first new name", "second new name"}) {
            SCOPED_TRACE(value);
            test::WriteFile(source, test::DefinitionsText(value));
            WayTaken taken;
            UpdateOptions options;
            options.wayTaken = &taken;
            test::ReplaceEntry(path, kName, source, options);
            EXPECT_EQ(taken, (WayTaken{UpdateWay::InPlace, WayReason::Replacement}));
            HANDLE mpq = nullptr;
            ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, MPQ_OPEN_READ_ONLY, &mpq));
            std::vector<std::string> faults;
            for (const std::string& name : names)
                if (const std::string fault = ChecksumFault(mpq, name); !fault.empty())
                    faults.push_back(name + " " + fault);
            SFileCloseArchive(mpq);
            EXPECT_TRUE(faults.empty()) << faults.size() << " entries, the first: " << faults[0];
        }
    }
}

}  // namespace
}  // namespace quorvane
