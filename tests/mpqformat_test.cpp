// The format module's codecs, checked against the format's own definitions: the stored sector
// table, the per-unit key, the sector checksum that stands for none, the version-2 header's
// fields, and the tables' sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mpqformat.h"

namespace quorvane {
namespace {

std::string Bytes32(const std::vector<std::uint32_t>& values) {
    std::string bytes(4 * values.size(), '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::string Encrypted(std::string bytes, std::uint32_t key) {
    mpq::EncryptBlock(bytes.data(), bytes.size(), key);
    return bytes;
}

// The two keys the format derives from names: the tables' keys are the file key of their names.
TEST(MpqFormat, TableKeysAreTheHashesOfTheirNames) {
    EXPECT_EQ(mpq::HashString("(hash table)", mpq::HashType::FileKey), mpq::HashTableKey);
    EXPECT_EQ(mpq::HashString("(block table)", mpq::HashType::FileKey), mpq::BlockTableKey);
}

// A sector table is its offsets as little-endian words, encrypted with the entry's key less one.
TEST(MpqFormat, SectorTableRoundTrip) {
    const struct {
        const char* label;
        std::vector<std::uint32_t> offsets;
        bool encrypted;
        std::uint32_t key;
    } cases[] = {
        {"plain, one sector", {8, 100}, false, 0},
        {"plain, with checksums", {16, 400, 900, 912}, false, 0x12345678},
        {"encrypted", {12, 300, 700}, true, 0x9ABCDEF0},
        {"encrypted with key 0 (the table's key wraps)", {12, 300, 700}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string stored = mpq::EncodeSectorTable(c.offsets, c.encrypted, c.key);
        EXPECT_EQ(stored,
                  c.encrypted ? Encrypted(Bytes32(c.offsets), c.key - 1) : Bytes32(c.offsets));
        EXPECT_EQ(mpq::DecodeSectorTable(stored, c.encrypted, c.key), c.offsets);
        // Bytes past the last whole offset are no offset.
        EXPECT_EQ(mpq::DecodeSectorTable(stored + "ab", c.encrypted, c.key), c.offsets);
    }
}

// A stored entry is its sector table (where it has one) and its units, unit i encrypted with the
// entry's key plus i.
TEST(MpqFormat, StoredUnitsTakeTheKeyOfTheirIndex) {
    const std::vector<std::string> units = {std::string(40, 'a'), "bcdefgh", std::string(9, 'z')};
    const std::uint32_t key = 0x0BADF00D;
    mpq::BlockEntry block{};
    const struct {
        const char* label;
        std::uint32_t flags;
        bool table, encrypted;
    } cases[] = {
        {"sectored, encrypted", mpq::FlagExists | mpq::FlagCompress | mpq::FlagEncrypted, true,
         true},
        {"sectored", mpq::FlagExists | mpq::FlagCompress, true, false},
        {"stored as it is, encrypted", mpq::FlagExists | mpq::FlagEncrypted, false, true},
        {"one unit, encrypted",
         mpq::FlagExists | mpq::FlagCompress | mpq::FlagSingleUnit | mpq::FlagEncrypted, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        block.flags = c.flags;
        const std::string stored = mpq::StoreUnits(block, units, key);
        std::size_t at = 0;
        if (c.table) {
            const std::uint64_t tableBytes = mpq::SectorTableBytes(units.size(), false);
            const std::vector<std::uint32_t> offsets =
                mpq::DecodeSectorTable(stored.substr(0, tableBytes), c.encrypted, key);
            ASSERT_EQ(offsets.size(), units.size() + 1);
            EXPECT_EQ(offsets.front(), tableBytes);
            EXPECT_EQ(offsets.back(), stored.size());
            at = tableBytes;
        }
        for (std::size_t i = 0; i < units.size(); ++i) {
            std::string unit = stored.substr(at, units[i].size());
            at += unit.size();
            if (c.encrypted) {
                std::string byBlock = unit;
                mpq::DecryptBlock(byBlock.data(), byBlock.size(),
                                  key + static_cast<std::uint32_t>(i));
                mpq::DecryptUnit(unit, key, i);
                EXPECT_EQ(unit, byBlock);
            }
            EXPECT_EQ(unit, units[i]) << "unit " << i;
        }
        EXPECT_EQ(at, stored.size());
    }
}

// The cipher's forms agree at every length, whole rounds of four words and the words and bytes
// after them: encrypting into another buffer, and moving bytes from one key to another in one
// pass, give what decrypting and encrypting in place give; it runs as a stream, so that a prefix
// encrypts as the whole does; a tail of fewer than 4 bytes stays as it is.
TEST(MpqFormat, CipherFormsAgree) {
    std::string plain;
    for (int i = 0; i < 70; ++i) plain.push_back(static_cast<char>(i * 37 + 11));
    const std::uint32_t from = 0x0BADF00D, to = mpq::BlockTableKey;
    const std::string whole = Encrypted(plain, from);
    for (std::size_t length = 0; length <= plain.size(); ++length) {
        SCOPED_TRACE(length);
        const std::string in = plain.substr(0, length);
        const std::string stored = Encrypted(in, from);
        EXPECT_EQ(stored.substr(0, length / 4 * 4), whole.substr(0, length / 4 * 4));
        EXPECT_EQ(stored.substr(length / 4 * 4), in.substr(length / 4 * 4));
        std::string back = stored;
        mpq::DecryptBlock(back.data(), back.size(), from);
        EXPECT_EQ(back, in);
        std::string into(length, '\x5A');
        mpq::EncryptInto(into.data(), in.data(), in.size(), from);
        EXPECT_EQ(into, stored);
        std::string moved(length, '\x5A');
        mpq::Rekey(moved.data(), stored.data(), stored.size(), from, to);
        EXPECT_EQ(moved, Encrypted(in, to));
        std::string inPlace = stored;
        mpq::Rekey(inPlace.data(), inPlace.data(), inPlace.size(), from, to);
        EXPECT_EQ(inPlace, moved);
    }
}

// Adler-32 seeded with 0 (not 1); 0 and 0xFFFFFFFF stand for no checksum.
TEST(MpqFormat, SectorChecksumRule) {
    const struct {
        std::uint32_t checksum;
        std::string unit;
        bool holds;
    } cases[] = {
        {0x00610061, "a", true},   // a = 0 + 0x61, b = 0 + a
        {0x00620062, "a", false},  // Adler-32 with its own seed of 1
        {0x00610062, "a", false},
        {0, "a", true},
        {0xFFFFFFFF, "a", true},
        {0xFFFFFFFE, "a", false},
        {mpq::Adler32("sector", 6), "sector", true},
        {mpq::Adler32("sector", 6), "sectoR", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.checksum << " " << c.unit);
        EXPECT_EQ(mpq::SectorChecksumHolds(c.checksum, c.unit.data(), c.unit.size()), c.holds);
    }
}

// A version-2 header adds the high-part table's position (64 bits) and the tables' high 16 bits.
TEST(MpqFormat, VersionTwoHeaderFields) {
    auto header = [](std::uint16_t version, std::uint32_t size) {
        mpq::Header h;
        h.formatVersion = version;
        h.headerSize = size;
        return h;
    };
    std::string fields = Bytes32({0x89ABCDEF, 0x01234567});
    fields += std::string("\x22\x11\x44\x33", 4);
    const struct {
        const char* label;
        mpq::Header header;
        std::size_t bytes;
        bool present;
    } cases[] = {
        {"version 2", header(mpq::FormatVersion2, mpq::HeaderSizeV2), 44, true},
        {"a later version", header(3, 208), 44, true},
        {"version 1", header(mpq::FormatVersion1, mpq::HeaderSizeV2), 44, false},
        {"version 2 with a short header", header(mpq::FormatVersion2, mpq::HeaderSizeV1), 44,
         false},
        {"version 2, fewer bytes than the fields", header(mpq::FormatVersion2, 44), 43, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string bytes = (mpq::EncodeHeader(c.header) + fields).substr(0, c.bytes);
        const std::optional<mpq::HeaderV2> v2 = mpq::DecodeHeaderV2(c.header, bytes);
        ASSERT_EQ(v2.has_value(), c.present);
        if (!v2) continue;
        EXPECT_EQ(v2->hiBlockTablePos, 0x0123456789ABCDEFull);
        EXPECT_EQ(v2->hashTablePosHi, 0x1122);
        EXPECT_EQ(v2->blockTablePosHi, 0x3344);
    }
}

// The version-1 header and the user-data header, field by field in the order the format gives.
TEST(MpqFormat, HeadersDecodeTheirFields) {
    const std::string bytes = Bytes32({mpq::MpqId, 32, 0x1000, 0x00030000, 0x200, 0x300, 16, 5});
    const mpq::Header h = mpq::DecodeHeader(bytes);
    EXPECT_EQ(h.id, mpq::MpqId);
    EXPECT_EQ(h.headerSize, 32u);
    EXPECT_EQ(h.archiveSize, 0x1000u);
    EXPECT_EQ(h.formatVersion, mpq::FormatVersion1);
    EXPECT_EQ(h.sectorShift, 3);
    EXPECT_EQ(h.hashTablePos, 0x200u);
    EXPECT_EQ(h.blockTablePos, 0x300u);
    EXPECT_EQ(h.hashTableSize, 16u);
    EXPECT_EQ(h.blockTableSize, 5u);
    EXPECT_EQ(mpq::EncodeHeader(h), bytes);

    const mpq::UserDataHeader u =
        mpq::DecodeUserDataHeader(Bytes32({mpq::UserDataId, 0x100, 0x200, 0x10}) + "more");
    EXPECT_EQ(u.id, mpq::UserDataId);
    EXPECT_EQ(u.userDataSize, 0x100u);
    EXPECT_EQ(u.headerOffset, 0x200u);
    EXPECT_EQ(u.userDataHeaderSize, 0x10u);
}

TEST(MpqFormat, TableSizes) {
    EXPECT_EQ(mpq::TableBytes(0), 0u);
    EXPECT_EQ(mpq::TableBytes(3), 48u);
    EXPECT_EQ(mpq::TableBytes(mpq::MaxTableEntries), 4ull << 20);
    EXPECT_EQ(mpq::EncodeBlockTable(std::vector<mpq::BlockEntry>(3)).size(), mpq::TableBytes(3));
    EXPECT_EQ(mpq::SectorTableBytes(3, false), 16u);
    EXPECT_EQ(mpq::SectorTableBytes(3, true), 20u);
}

// The sector size a shift gives, up to the largest one read; version-1 positions added to the
// header's place in 32 bits, as StormLib adds them; the most a version-1 archive holds.
TEST(MpqFormat, SectorSizesAndVersionOnePositions) {
    const struct {
        std::uint16_t shift;
        std::uint32_t size;
    } sectors[] = {
        {0, 512}, {3, 4096},  {mpq::MaxSectorShift, 16u << 20}, {mpq::MaxSectorShift + 1, 0},
        {23, 0},  {0xFFFF, 0}};
    for (const auto& c : sectors) {
        SCOPED_TRACE(c.shift);
        EXPECT_EQ(mpq::SectorSizeOf(c.shift), c.size);
    }
    const struct {
        std::uint64_t headerOffset;
        std::uint32_t position;
        std::uint64_t inFile;
    } positions[] = {
        {0, 32, 32},
        {512, 0x1000, 0x1200},
        {0x200, 0xFFFFFF00, 0x100},       // past 4 GiB: wraps to the start
        {0xFFFFFE00, 0x400, 0x200},       // likewise from a header far on
        {0x1'0000'0200ull, 0x10, 0x210},  // a header past 4 GiB: its 32 bits only
    };
    for (const auto& c : positions) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(mpq::FilePositionV1(c.headerOffset, c.position), c.inFile);
    }
    EXPECT_EQ(mpq::MaxArchiveSizeV1, (1ull << 32) - 1);
}

}  // namespace
}  // namespace quorvane
