// The replacement in place: where its new bytes go, and the transaction that writes them.

#include "inplace.h"

#include <algorithm>
#include <array>

#include "interrupt.h"
#include "mpqformat.h"

namespace quorvane {

namespace {

// Bytes [begin, end) of the file.
struct ByteRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// The signed range is read in pieces of this size.
constexpr std::size_t kHashPiece = 4u << 20;

// Slack left after a replacement's bytes when they are placed behind the previous ones, so that
// the next replacement fits in front of them again even when it is somewhat larger.
constexpr std::uint64_t kSlack = 16u << 10;

// The space that nothing uses which an archive keeps after a replacement of `length` new bytes:
// placement (PlaceInArchive) keeps an unsigned archive within it.
constexpr std::uint64_t UnusedSpaceBound(std::uint64_t length) { return 2 * length + kSlack; }

// A plan that cannot be carried out in place, for `reason`.
InPlacePlan NotInPlace(WayReason reason) {
    InPlacePlan plan;
    plan.refusal = reason;
    return plan;
}

bool Overlaps(const ByteRange& r, std::uint64_t begin, std::uint64_t end) {
    return r.begin < end && begin < r.end && r.begin < r.end;
}

// Where the new bytes go. A signed archive takes them past its end. Otherwise they go right after
// everything that stays (which ends at `keptEnd`) when the pieces they replace leave that room.
// Else they go behind those pieces, far enough from what stays that the next replacement fits in
// front of them again, even somewhat larger; or, where that would make the archive larger but
// less room in front still clears the pieces, as far back as the archive reaches. So
// replacements take turns between two places, both inside the archive once it has been replaced
// twice (the first replacement of an archive leaves the room in front), a few bytes more or less
// on either side move no end, and the archive stays within about twice one replacement's bytes
// beyond what it holds.
std::uint64_t PlaceInArchive(const ArchiveSnapshot& s, std::uint64_t keptEnd,
                             const std::vector<ByteRange>& dying, std::uint64_t length,
                             bool isSigned) {
    if (isSigned) return s.ArchiveEnd();
    bool clear = true;
    std::uint64_t dyingEnd = keptEnd;
    for (const ByteRange& r : dying) {
        if (Overlaps(r, keptEnd, keptEnd + length)) clear = false;
        dyingEnd = std::max(dyingEnd, r.end);
    }
    if (clear) return keptEnd;
    const std::uint64_t behind = std::max(dyingEnd, keptEnd + length + kSlack);
    if (behind + length > s.ArchiveEnd() && dyingEnd + length <= s.ArchiveEnd())
        return s.ArchiveEnd() - length;
    return behind;
}

// Where the new bytes go, never over the bytes past the archive's end: when they do not fit in
// front of those, past the end of the file.
std::uint64_t Place(const ArchiveSnapshot& s, std::uint64_t keptEnd,
                    const std::vector<ByteRange>& dying, std::uint64_t length, bool isSigned) {
    const std::uint64_t position = PlaceInArchive(s, keptEnd, dying, length, isSigned);
    const ByteRange pastEnd{s.ArchiveEnd(), s.fileSize};
    return Overlaps(pastEnd, position, position + length) ? s.fileSize : position;
}

// The bytes the ranges cover, each counted once.
std::uint64_t Covered(std::vector<ByteRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
    std::uint64_t total = 0, reached = 0;
    for (const ByteRange& r : ranges) {
        const std::uint64_t begin = std::max(r.begin, reached);
        if (r.end > begin) total += r.end - begin;
        reached = std::max(reached, r.end);
    }
    return total;
}

}  // namespace

namespace {

// What a replacement keeps of the archive, and what its new bytes take the place of: the entry,
// the (attributes), the signature and the block table. Placement needs only where the kept
// ranges end; the ranges themselves are kept for a signed archive alone, whose unused space is
// counted.
struct Ranges {
    std::uint64_t keptEnd = 0;
    std::vector<ByteRange> kept, replaced;
};

Ranges RangesOf(const ArchiveSnapshot& s, const PreparedReplacement& r, bool isSigned) {
    Ranges ranges;
    auto keep = [&](ByteRange range) {
        ranges.keptEnd = std::max(ranges.keptEnd, range.end);
        if (isSigned) ranges.kept.push_back(range);
    };
    keep({s.headerOffset, s.headerOffset + mpq::HeaderSizeV1});
    keep({s.hashTableStart, s.hashTableStart + mpq::TableBytes(s.header.hashTableSize)});
    const std::vector<mpq::BlockEntry>& blocks = s.blockTable;
    ranges.replaced.push_back(
        {s.blockTableStart, s.blockTableStart + mpq::TableBytes(blocks.size())});
    // An empty entry takes no bytes, but its place must stay inside the archive.
    auto rangeOf = [&s](const mpq::BlockEntry& b) {
        return ByteRange{s.DataStart(b), s.DataStart(b) + b.compressedSize};
    };
    const std::uint32_t none = static_cast<std::uint32_t>(blocks.size());
    const std::uint32_t entry = r.entryBlock, attributes = r.attributesBlock.value_or(none),
                        signature = r.signatureBlock.value_or(none);
    for (const std::uint32_t i : {entry, attributes, signature})
        if (i < none && (blocks[i].flags & mpq::FlagExists))
            ranges.replaced.push_back(rangeOf(blocks[i]));
    if (isSigned) {
        for (std::uint32_t i = 0; i < none; ++i)
            if ((blocks[i].flags & mpq::FlagExists) && i != entry && i != attributes &&
                i != signature)
                keep(rangeOf(blocks[i]));
        return ranges;
    }
    // For an unsigned archive only the end counts: the blocks between the replaced ones are
    // walked in runs.
    std::array<std::uint32_t, 4> bounds = {entry, attributes, signature, none};
    std::sort(bounds.begin(), bounds.end());
    std::uint64_t end = ranges.keptEnd;
    std::uint32_t from = 0;
    for (const std::uint32_t bound : bounds) {
        for (std::uint32_t i = from; i < bound; ++i)
            if (blocks[i].flags & mpq::FlagExists) end = std::max(end, rangeOf(blocks[i]).end);
        from = std::min(bound + 1, none);
    }
    ranges.keptEnd = end;
    return ranges;
}

// The new block table and the new bytes, one piece after the other from `position`: entry,
// (attributes), block table, signature (zeros until it is made). The (attributes) key may depend
// on its place, so places come first. Returns the block table's place.
std::uint64_t LayOut(const ArchiveSnapshot& s, const PreparedReplacement& r, std::uint64_t length,
                     InPlacePlan& plan) {
    std::vector<mpq::BlockEntry> blocks = s.blockTable;
    std::uint64_t at = plan.position - s.headerOffset;
    blocks[r.entryBlock] = r.entry;
    blocks[r.entryBlock].filePos = static_cast<std::uint32_t>(at);
    at += r.storedEntry.size();
    if (r.attributesBlock) {
        blocks[*r.attributesBlock].filePos = static_cast<std::uint32_t>(at);
        blocks[*r.attributesBlock].compressedSize =
            static_cast<std::uint32_t>(r.StoredAttributesSize());
        at += r.StoredAttributesSize();
    }
    const std::uint64_t tablePos = at;
    at += mpq::TableBytes(blocks.size());
    if (r.signatureBlock) blocks[*r.signatureBlock].filePos = static_cast<std::uint32_t>(at);
    plan.rewrittenBlocks = {r.entryBlock};
    for (const std::optional<std::uint32_t> block : {r.attributesBlock, r.signatureBlock})
        if (block) plan.rewrittenBlocks.push_back(*block);

    // Each piece is made where it is written from.
    plan.bytes = WriteBuffer(static_cast<std::size_t>(length));
    char* const bytes = plan.bytes.data();
    std::size_t end = r.storedEntry.size();
    std::copy(r.storedEntry.begin(), r.storedEntry.end(), bytes);
    plan.pieceEnds.push_back(end);
    if (r.attributesBlock) {
        r.StoreAttributesInto(bytes + end, blocks[*r.attributesBlock]);
        end += static_cast<std::size_t>(r.StoredAttributesSize());
        plan.pieceEnds.push_back(end);
    }
    mpq::EncodeBlockTableInto(bytes + end, blocks);
    end += static_cast<std::size_t>(mpq::TableBytes(blocks.size()));
    plan.pieceEnds.push_back(end);
    plan.blockTable = std::move(blocks);
    if (r.signatureBlock) {
        plan.signatureAt = end;
        std::fill_n(bytes + end, mpq::WeakSignatureSize, '\0');
        end += mpq::WeakSignatureSize;
        plan.pieceEnds.push_back(end);
    }
    return tablePos;
}

}  // namespace

InPlacePlan PlanInPlace(RandomAccessFile& file, const ArchiveSnapshot& s,
                        const PreparedReplacement& r) {
    if (r.refusal != WayReason::None) return NotInPlace(r.refusal);
    const std::uint64_t h = s.headerOffset;
    if (h % mpq::HeaderAlignment + mpq::HeaderSizeV1 > mpq::HeaderAlignment)
        return NotInPlace(WayReason::HeaderAcrossSectors);
    if (s.fileSize >= s.ArchiveEnd() + mpq::StrongSignatureSize) {
        std::uint32_t id = 0;
        file.ReadAt(s.ArchiveEnd(), &id, 4);
        if (id == mpq::StrongSignatureId) return NotInPlace(WayReason::StrongSignature);
    }

    InPlacePlan plan;
    plan.signedArchive = r.signatureBlock.has_value();
    const std::uint64_t length =
        r.storedEntry.size() + (r.attributesBlock ? r.StoredAttributesSize() : 0) +
        mpq::TableBytes(s.blockTable.size()) + (plan.signedArchive ? mpq::WeakSignatureSize : 0);
    Ranges ranges = RangesOf(s, r, plan.signedArchive);
    plan.position = Place(s, ranges.keptEnd, ranges.replaced, length, plan.signedArchive);
    if (plan.position + length - h > mpq::MaxArchiveSizeV1) return NotInPlace(WayReason::TooLarge);
    const std::uint64_t tablePos = LayOut(s, r, length, plan);

    // The archive never ends earlier than it did: what its new bytes leave behind them stays
    // inside it as unused space, which a later replacement takes its turn in. So the file, which
    // ended where the archive did, still does once the header is written (no stop can leave a
    // piece of the old archive past the new end, which StormLib's verification would take for a
    // broken strong signature), and bytes past the archive's end stay past it.
    plan.bytesPastEnd = s.fileSize > s.ArchiveEnd();
    plan.newEnd = std::max({ranges.keptEnd, plan.position + length, s.ArchiveEnd()});
    mpq::Header header = s.header;
    header.archiveSize = static_cast<std::uint32_t>(plan.newEnd - h);
    header.blockTablePos = static_cast<std::uint32_t>(tablePos);
    plan.header = mpq::EncodeHeader(header);
    if (plan.signedArchive) {
        ranges.kept.push_back({plan.position, plan.position + length});
        plan.deadAfter = plan.newEnd - h - Covered(std::move(ranges.kept));
        plan.outgrown = plan.deadAfter > UnusedSpaceBound(length);
    }
    return plan;
}

namespace {

// The weak signature of the archive as the plan leaves it: the digest runs over the signed range
// with the new header in place of the old one and the new bytes past the old end.
std::string SignPlan(RandomAccessFile& file, const ArchiveSnapshot& s, const InPlacePlan& plan,
                     const ProgressFunction& progress) {
    const std::uint64_t begin = mpq::SignedRangeBegin(s.mapHeader, s.headerOffset);
    const std::uint64_t total = plan.newEnd - begin;
    mpq::Md5 md5;
    std::string piece;
    std::uint64_t done = 0;
    auto feed = [&](const void* data, std::size_t length) {
        md5.Update(data, length);
        done += length;
        if (progress) progress(done, total);
    };
    auto feedFile = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t at = from; at < to; at += piece.size()) {
            ThrowIfInterrupted();
            piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kHashPiece, to - at)));
            file.ReadAt(at, piece.data(), piece.size());
            feed(piece.data(), piece.size());
        }
    };
    feedFile(begin, s.headerOffset);
    feed(plan.header.data(), plan.header.size());
    feedFile(s.headerOffset + mpq::HeaderSizeV1, plan.position);
    feed(plan.bytes.data(), plan.bytes.size());  // the signature's place holds zeros yet
    return mpq::WeakSignature(md5.Finish());
}

// Puts the old header back after a failure once the new one may have been written; true when
// that is on the disk.
bool RestoreHeader(RandomAccessFile& file, const ArchiveSnapshot& s) noexcept {
    try {
        file.WriteAt(s.headerOffset, s.headerBytes.data(), s.headerBytes.size());
        file.Flush();
        return true;
    } catch (...) {
        return false;
    }
}

// Puts back the bytes that the new ones took the place of inside the file, after a failure once
// the old header is back: a failed update leaves the file as it was, its unused space too.
void RestoreBytes(RandomAccessFile& file, std::uint64_t position, const std::string& old) noexcept {
    try {
        if (!old.empty()) file.WriteAt(position, old.data(), old.size());
    } catch (...) {
    }
}

// Cuts the file back to `size` when it is longer, after a failure: what lies past `size` is what
// this run added, which nobody reads. A failure to cut it leaves it for a later run.
void CutTo(RandomAccessFile& file, std::uint64_t size) noexcept {
    try {
        if (file.Size() > size) file.Truncate(size);
    } catch (...) {
    }
}

}  // namespace

void WriteInPlace(RandomAccessFile& file, const ArchiveSnapshot& s, InPlacePlan plan,
                  const std::function<void()>& verify, const ProgressFunction& progress) {
    // How far the commit got, which is what a failure undoes: the new bytes may lie in the file
    // (what they add past its old end goes), the new header may be on the disk (the old one goes
    // back first, and the new bytes only when it is back).
    enum class Reached { NewBytes, Header } reached = Reached::NewBytes;
    std::string overwritten;  // what the new bytes take the place of inside the file
    try {
        ThrowIfInterrupted();
        if (plan.signedArchive) {
            const std::string signature = SignPlan(file, s, plan, progress);
            std::copy(signature.begin(), signature.end(),
                      plan.bytes.data() + static_cast<std::size_t>(plan.signatureAt));
        }
        if (plan.position < s.fileSize)
            overwritten = ReadBytesAt(file, plan.position,
                                      static_cast<std::size_t>(std::min<std::uint64_t>(
                                          plan.bytes.size(), s.fileSize - plan.position)));
        std::size_t begin = 0;
        for (std::size_t end : plan.pieceEnds) {
            file.WriteAt(plan.position + begin, plan.bytes.data() + begin, end - begin);
            begin = end;
        }
        file.Flush();
        plan.bytes = WriteBuffer();  // written: the read-back needs the memory
        ThrowIfInterrupted();
        // The one write that makes the change: before it the archive reads as it was, after it
        // as replaced. A request to stop is not heeded past it; a failed read-back undoes it.
        reached = Reached::Header;
        file.WriteAt(s.headerOffset, plan.header.data(), plan.header.size());
        file.Flush();
        if (verify) verify();
    } catch (...) {
        if (reached == Reached::NewBytes || RestoreHeader(file, s)) {
            RestoreBytes(file, plan.position, overwritten);
            CutTo(file, s.fileSize);
        }
        throw;
    }
}

}  // namespace quorvane
