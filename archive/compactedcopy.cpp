// The compacted copy's writer: where every entry goes, then the copy written piece by piece.

#include "compactedcopy.h"

#include <StormLib.h>

#include <algorithm>
#include <map>
#include <memory>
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

// The names a listfile holds: separated by line breaks or semicolons.
std::vector<std::string> ListfileNames(const std::string& text) {
    std::vector<std::string> names;
    std::string current;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ';' || c == '\0') {
            if (!current.empty()) names.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) names.push_back(current);
    return names;
}

std::uint64_t NameKey(std::uint32_t a, std::uint32_t b) { return std::uint64_t{a} << 32 | b; }
std::uint64_t NameKey(const std::string& name) {
    return NameKey(mpq::HashString(name, mpq::HashType::NameA),
                   mpq::HashString(name, mpq::HashType::NameB));
}

// The names of the blocks whose names the archive tells: the internal entries and what its
// listfile holds.
std::map<std::uint32_t, std::string> BlockNames(RandomAccessFile& file, const ArchiveSnapshot& s) {
    std::map<std::uint64_t, std::string> names;
    for (const char* n : {mpq::ListfileName, mpq::AttributesName, mpq::SignatureName})
        names[NameKey(n)] = n;
    for (std::uint32_t slot : s.SlotsOf(mpq::ListfileName)) {
        const StoredEntry listfile =
            ReadStoredEntry(file, s, s.hashTable[slot].blockIndex, mpq::ListfileName);
        for (const std::string& n : ListfileNames(DecodeEntry(listfile, mpq::ListfileName)))
            names.emplace(NameKey(n), n);
    }
    std::map<std::uint32_t, std::string> blockNames;
    for (const mpq::HashEntry& e : s.hashTable) {
        if (e.blockIndex >= s.blockTable.size()) continue;
        auto found = names.find(NameKey(e.name1, e.name2));
        if (found != names.end()) blockNames[e.blockIndex] = found->second;
    }
    return blockNames;
}

// An entry that moves and whose key depends on its place, stored with the key of its new block.
std::optional<std::string> Reencrypted(RandomAccessFile& file, const ArchiveSnapshot& s,
                                       std::uint32_t index, const std::string& name,
                                       const mpq::BlockEntry& moved) {
    const StoredEntry e = ReadStoredEntry(file, s, index, name);
    const mpq::BlockEntry& b = e.block;
    if (b.flags & mpq::FlagSectorCrc) return std::nullopt;
    if (mpq::HasSectorTable(b) &&
        (e.offsets.size() != e.units.size() + 1 || e.offsets.back() != b.compressedSize))
        return std::nullopt;
    return mpq::StoreUnits(b, e.units, mpq::FileKey(name, moved));
}

// Where every entry of the compacted archive goes: one after the other in the order they are
// stored, the tables behind them.
struct CompactedLayout {
    WayReason refusal = WayReason::None;
    std::vector<std::uint32_t> order;            // the blocks that exist, as stored
    std::vector<mpq::BlockEntry> blocks;         // the new block table
    std::map<std::uint32_t, std::string> moved;  // key-adjusted blocks that move -> their names
    mpq::Header header;
};

CompactedLayout LayOutCompacted(RandomAccessFile& source, const ArchiveSnapshot& s,
                                const PreparedReplacement& r) {
    CompactedLayout l;
    auto refuse = [&l](WayReason reason) {
        l.refusal = reason;
        return l;
    };
    for (std::uint32_t i = 0; i < s.blockTable.size(); ++i)
        if (s.blockTable[i].flags & mpq::FlagExists) l.order.push_back(i);
    std::stable_sort(l.order.begin(), l.order.end(), [&s](std::uint32_t x, std::uint32_t y) {
        return s.blockTable[x].filePos < s.blockTable[y].filePos;
    });
    for (std::size_t k = 1; k < l.order.size(); ++k) {
        const mpq::BlockEntry& prev = s.blockTable[l.order[k - 1]];
        if (std::uint64_t{prev.filePos} + prev.compressedSize > s.blockTable[l.order[k]].filePos)
            return refuse(WayReason::EntriesShareBytes);
    }
    const std::map<std::uint32_t, std::string> names = BlockNames(source, s);
    l.blocks = s.blockTable;
    l.blocks[r.entryBlock] = r.entry;
    if (r.attributesBlock)
        l.blocks[*r.attributesBlock].compressedSize =
            static_cast<std::uint32_t>(r.StoredAttributesSize());
    std::uint64_t at = mpq::HeaderSizeV1;
    for (std::uint32_t index : l.order) {
        mpq::BlockEntry& b = l.blocks[index];
        b.filePos = static_cast<std::uint32_t>(at);
        const bool generated =
            index == r.entryBlock || index == r.attributesBlock || index == r.signatureBlock;
        if (!generated && (b.flags & mpq::FlagEncrypted) && (b.flags & mpq::FlagFixKey) &&
            b.filePos != s.blockTable[index].filePos && b.fileSize > 0) {
            auto name = names.find(index);
            if (name == names.end()) return refuse(WayReason::KeyedEntryUnnamed);
            l.moved[index] = name->second;
        }
        at += b.compressedSize;
    }
    l.header = s.header;
    l.header.hashTablePos = static_cast<std::uint32_t>(at);
    at += mpq::TableBytes(l.header.hashTableSize);
    l.header.blockTablePos = static_cast<std::uint32_t>(at);
    at += mpq::TableBytes(l.header.blockTableSize);
    if (at > mpq::MaxArchiveSizeV1) return refuse(WayReason::TooLarge);
    l.header.archiveSize = static_cast<std::uint32_t>(at);
    return l;
}

}  // namespace

WayReason WriteCompactedCopy(RandomAccessFile& source, const ArchiveSnapshot& s,
                             const PreparedReplacement& r, RandomAccessFile& out,
                             const ProgressFunction& progress) {
    if (r.refusal != WayReason::None) return r.refusal;
    const CompactedLayout l = LayOutCompacted(source, s, r);
    if (l.refusal != WayReason::None) return l.refusal;
    const std::uint64_t h = s.headerOffset;
    Output output(out, h + l.header.archiveSize, progress);
    const bool isSigned = r.signatureBlock.has_value();
    if (isSigned && s.mapHeader) output.StartHash();
    output.Copy(source, 0, h);
    if (isSigned && !s.mapHeader) output.StartHash();
    output.Write(mpq::EncodeHeader(l.header));
    for (std::uint32_t index : l.order) {
        const mpq::BlockEntry& old = s.blockTable[index];
        if (index == r.entryBlock) {
            output.Write(r.storedEntry);
        } else if (index == r.attributesBlock) {
            output.Write(r.StoreAttributes(l.blocks[index]));
        } else if (index == r.signatureBlock) {
            output.Write(std::string(mpq::WeakSignatureSize, '\0'));
        } else if (auto name = l.moved.find(index); name != l.moved.end()) {
            std::optional<std::string> stored =
                Reencrypted(source, s, index, name->second, l.blocks[index]);
            if (!stored || stored->size() != old.compressedSize)
                return WayReason::KeyedEntryNotEncrypted;
            output.Write(*stored);
        } else {
            output.Copy(source, s.DataStart(old), old.compressedSize);
        }
    }
    output.Write(mpq::EncodeHashTable(s.hashTable));
    output.Write(mpq::EncodeBlockTable(l.blocks));
    if (isSigned) {
        const std::string signature = mpq::WeakSignature(output.FinishHash());
        out.WriteAt(h + l.blocks[*r.signatureBlock].filePos, signature.data(), signature.size());
    }
    return WayReason::None;
}

}  // namespace quorvane
