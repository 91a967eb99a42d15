#pragma once

// Replacing one entry of a version-1 archive in place, in one transaction.
//
// Its cost is the bytes that change. The new entry, the (attributes) that hold its checksums, the
// weak signature and the block table that points at them are written only where no live table
// points: into space inside the archive that earlier replacements left, or past the end of the
// file. They are flushed; then the 32-byte header, which lies inside one 512-byte sector, is
// rewritten in one write and flushed again. Until that write the archive reads exactly as before;
// after it, as replaced.
//
// Bytes past the archive's end are not the archive's: whoever put them there (another program,
// or a stopped run), they are never written over or cut. New bytes that do not fit inside the
// archive go past the end of the file, and the archive then reaches over those bytes; a failure
// cuts only what this run added past the file's old end. The archive never ends earlier than it
// did: what its new bytes leave behind stays inside it as unused space. So the file ends where the
// archive does both before and after the header is written, and a replacement whose bytes fit
// inside the archive never has bytes past its end, which StormLib's verification would take for
// a strong signature that fails.
//
// A signed archive keeps every byte its signature covers until the header is rewritten, so that
// a stopped run leaves a signature that still verifies: its new bytes all go past its end.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fileio.h"
#include "progress.h"
#include "replacement.h"
#include "snapshot.h"
#include "way.h"

namespace quorvane {

// Bytes made to be written, each set before anything reads it: they are not cleared first, so
// that megabytes of table and entry are written once, not twice.
class WriteBuffer {
  public:
    WriteBuffer() = default;
    explicit WriteBuffer(std::size_t size)
        : bytes_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}
    char* data() { return bytes_.get(); }
    const char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

  private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

// Everything a replacement will write, worked out before anything is written.
struct InPlacePlan {
    // Why the archive cannot be changed in place, the plan then void; None when it can.
    WayReason refusal = WayReason::None;

    bool signedArchive = false;
    std::uint64_t position = 0;  // where the new bytes go in the file
    WriteBuffer bytes;           // the new bytes: entry, (attributes), block table, signature
    std::vector<std::size_t> pieceEnds;       // where each of them ends in `bytes`; one write each
    std::uint64_t signatureAt = 0;            // of the signature inside `bytes`, when signed
    std::string header;                       // the new header's 32 bytes
    std::vector<mpq::BlockEntry> blockTable;  // the new block table, as `bytes` holds it
    std::vector<std::uint32_t> rewrittenBlocks;  // its blocks that differ from the archive's
    // The archive's end in the file afterwards: never before its end now, so that the file
    // ends where the archive does at every moment (unless it held bytes past the end before).
    std::uint64_t newEnd = 0;
    // The file holds bytes past the archive's end, which a compacted copy would lose.
    bool bytesPastEnd = false;
    // For a signed archive, the bytes inside it that nothing points at afterwards; and whether
    // they pass the bound that placement keeps an unsigned archive within (about two
    // replacements' bytes): a signed archive's new bytes all go past its end, so its unused
    // space grows with every replacement in place. An unsigned archive stays within the bound,
    // and neither is counted for it (0 and false).
    std::uint64_t deadAfter = 0;
    bool outgrown = false;
};

// Plans where and how the prepared replacement is written in place.
InPlacePlan PlanInPlace(RandomAccessFile& file, const ArchiveSnapshot& archive,
                        const PreparedReplacement& replacement);

// Carries out a plan on `file`, which holds `archive` as planned. For a signed archive it first
// reads the whole archive once to sign the result. After the header is written and flushed it
// calls `verify`; when that raises, the old header is put back (the archive reads as before), then
// the bytes that the new ones overwrote (the file is then as it was), and the exception goes on. A
// request to stop is not heeded once the header is written. Raises EInOutError when the file fails
// (the archive then reads as before, or, when only the flush after the header fails, as before or
// replaced) and EInterrupted when asked to stop before the header is written (the archive reads as
// before).
void WriteInPlace(RandomAccessFile& file, const ArchiveSnapshot& archive, InPlacePlan plan,
                  const std::function<void()>& verify, const ProgressFunction& progress = {});

}  // namespace quorvane
