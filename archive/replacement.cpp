// Preparing one entry's replacement: its stored bytes, and the (attributes) with its new values.

#include "replacement.h"

#include <algorithm>

#include "mpqformat.h"

namespace quorvane {

namespace {

// A replacement that these writers do not make, for `reason`.
PreparedReplacement NotReplaceable(WayReason reason) {
    PreparedReplacement r;
    r.refusal = reason;
    return r;
}

// The block that holds `name` in the neutral locale, when there is exactly one entry of that
// name. `several` tells that the name is held more than once or in another locale.
std::optional<std::uint32_t> SingleBlock(const ArchiveSnapshot& s, const std::string& name,
                                         bool& several) {
    const std::vector<std::uint32_t> slots = s.SlotsOf(name);
    several = slots.size() > 1;
    if (slots.size() != 1) return std::nullopt;
    const mpq::HashEntry& e = s.hashTable[slots[0]];
    if (e.locale != 0 || e.platform != 0) {
        several = true;
        return std::nullopt;
    }
    return e.blockIndex;
}

// The (attributes) units as they will be stored, into `r`: the changed ones compressed again as
// `compression` says when the entry is compressed, the others as they were, taken from `e`
// (which keeps its block and key, and no units) as it holds them, encrypted or not.
void StoredUnits(StoredEntry& e, const DecodedUnits& plain, Compression compression,
                 PreparedReplacement& r) {
    if ((e.block.flags & mpq::FlagCompress) == 0) compression = Compression::None;
    for (std::size_t i = 0; i < plain.Count(); ++i) {
        const bool changed = plain.Changed(i);
        r.attributesUnits.push_back(changed ? CompressUnit(*plain.Plain(i), compression)
                                            : std::move(e.units[i]));
        r.keptEncrypted.push_back(!changed && e.encrypted);
    }
    e.units.clear();
}

// Puts the replaced entry's checksums and time into the (attributes), and zeroes those of the
// internal entries whose contents are made after them and carry none.
void PutValues(DecodedUnits& units, const mpq::AttributesLayout& layout,
               const PreparedReplacement& r, const std::string& data) {
    const std::uint32_t zero = 0;
    const unsigned char none[16] = {};
    for (std::optional<std::uint32_t> index : {r.attributesBlock, r.signatureBlock}) {
        if (!index || *index >= layout.entries) continue;
        if (layout.flags & mpq::AttributeCrc32) units.Put(layout.CrcOf(*index), &zero, 4);
        if (layout.flags & mpq::AttributeMd5) units.Put(layout.Md5Of(*index), none, 16);
    }
    const std::uint32_t replaced = r.entryBlock;
    // The (attributes) may end before the replaced entry's block: then they keep nothing of it.
    if (replaced >= layout.entries) return;
    if (layout.flags & mpq::AttributeCrc32) {
        const std::uint32_t crc = mpq::Crc32(data);
        units.Put(layout.CrcOf(replaced), &crc, 4);
    }
    if (layout.flags & mpq::AttributeFileTime) {
        const std::uint64_t now = mpq::FileTimeNow();
        units.Put(layout.TimeOf(replaced), &now, 8);
    }
    if (layout.flags & mpq::AttributeMd5) {
        mpq::Md5 md5;
        md5.Update(data.data(), data.size());
        const auto digest = md5.Finish();
        units.Put(layout.Md5Of(replaced), digest.data(), 16);
    }
    if (layout.flags & mpq::AttributePatchBit) {
        const std::size_t at = layout.patchAt + replaced / 8;
        const char bits =
            static_cast<char>(static_cast<unsigned char>(units.At(at)) & ~(1u << (replaced % 8)));
        units.Put(at, &bits, 1);
    }
}

// The (attributes) as the replaced archive stores them: only the units that hold the values put
// are decoded, and only those whose bytes change are compressed again. Returns why that cannot be
// done, or None.
WayReason ChangeAttributes(RandomAccessFile& file, const ArchiveSnapshot& s,
                           const std::string& data, PreparedReplacement& r) {
    r.attributes = ReadStoredAttributes(file, s, *r.attributesBlock);
    const mpq::BlockEntry& b = r.attributes.block;
    if (b.flags & (mpq::FlagImplode | mpq::FlagSectorCrc))
        return WayReason::AttributesStoredOtherwise;
    if (r.attributes.units.empty()) return WayReason::AttributesEmpty;
    DecodedUnits units(r.attributes, mpq::AttributesName);
    const std::optional<mpq::AttributesLayout> layout =
        AttributesLayoutOf(units, b.fileSize, s.header.blockTableSize);
    if (!layout) return WayReason::AttributesLayout;
    PutValues(units, *layout, r, data);
    StoredUnits(r.attributes, units, UpdateCompression, r);
    return WayReason::None;
}

}  // namespace

std::uint64_t PreparedReplacement::StoredAttributesSize() const {
    std::uint64_t size =
        mpq::HasSectorTable(attributes.block) ? 4 * (attributesUnits.size() + 1) : 0;
    for (const std::string& unit : attributesUnits) size += unit.size();
    return size;
}

void PreparedReplacement::StoreAttributesInto(char* out, const mpq::BlockEntry& block) const {
    const bool encrypted = (block.flags & mpq::FlagEncrypted) != 0;
    const std::uint32_t key = encrypted ? mpq::FileKey(mpq::AttributesName, block) : 0;
    if (mpq::HasSectorTable(block)) {
        const std::string table = mpq::SectorTableFor(attributesUnits, encrypted, key);
        out = std::copy(table.begin(), table.end(), out);
    }
    for (std::size_t i = 0; i < attributesUnits.size(); ++i) {
        const std::string& unit = attributesUnits[i];
        const std::uint32_t from = mpq::UnitKey(attributes.key, i), to = mpq::UnitKey(key, i);
        if (keptEncrypted[i] && encrypted && from != to) {
            mpq::Rekey(out, unit.data(), unit.size(), from, to);
        } else if (!keptEncrypted[i] && encrypted) {
            mpq::EncryptInto(out, unit.data(), unit.size(), to);
        } else {
            // Plain, or kept where the key stays the same.
            std::copy(unit.begin(), unit.end(), out);
            if (keptEncrypted[i] && !encrypted) mpq::DecryptBlock(out, unit.size(), from);
        }
        out += unit.size();
    }
}

std::string PreparedReplacement::StoreAttributes(const mpq::BlockEntry& block) const {
    std::string stored(static_cast<std::size_t>(StoredAttributesSize()), '\0');
    StoreAttributesInto(stored.data(), block);
    return stored;
}

PreparedReplacement PrepareReplacement(RandomAccessFile& file, const ArchiveSnapshot& s,
                                       const EntryReplacement& replacement) {
    if (replacement.data.empty()) return NotReplaceable(WayReason::EmptyEntry);
    if (replacement.data.size() > MaxEntrySize) return NotReplaceable(WayReason::EntryTooLarge);
    bool several = false, severalAttributes = false, severalSignatures = false;
    PreparedReplacement r;
    const std::optional<std::uint32_t> entry = SingleBlock(s, replacement.name, several);
    if (!entry) return NotReplaceable(WayReason::EntryInSeveralLocales);
    r.entryBlock = *entry;
    r.attributesBlock = SingleBlock(s, mpq::AttributesName, severalAttributes);
    r.signatureBlock = SingleBlock(s, mpq::SignatureName, severalSignatures);
    if (severalAttributes || severalSignatures)
        return NotReplaceable(WayReason::InternalEntryRepeated);
    if (r.attributesBlock == r.entryBlock || r.signatureBlock == r.entryBlock ||
        (r.attributesBlock && r.attributesBlock == r.signatureBlock))
        return NotReplaceable(WayReason::InternalEntrySharesBlock);
    if (r.signatureBlock) {
        const mpq::BlockEntry& b = s.blockTable[*r.signatureBlock];
        if (b.flags != mpq::FlagExists || b.compressedSize != mpq::WeakSignatureSize ||
            b.fileSize != mpq::WeakSignatureSize)
            return NotReplaceable(WayReason::SignatureNotWeak);
    }
    r.storedEntry = StoreEntry(replacement.data, replacement.compression, s.SectorSize());
    r.entry = s.blockTable[r.entryBlock];
    r.entry.flags = NewEntryFlags(replacement.compression);
    r.entry.fileSize = static_cast<std::uint32_t>(replacement.data.size());
    r.entry.compressedSize = static_cast<std::uint32_t>(r.storedEntry.size());
    if (r.attributesBlock) {
        const WayReason refusal = ChangeAttributes(file, s, replacement.data, r);
        if (refusal != WayReason::None) return NotReplaceable(refusal);
    }
    return r;
}

}  // namespace quorvane
