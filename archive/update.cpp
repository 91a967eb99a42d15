// The update calls: one update's state, the choice of its way, and each way's commit.

#include "update.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "compactedcopy.h"
#include "copying.h"
#include "librarycopy.h"
#include "errors.h"
#include "inplace.h"
#include "interrupt.h"
#include "replacement.h"
#include "snapshot.h"
#include "reader.h"

namespace quorvane {

namespace {

// The live entries of the hash table.
std::size_t LiveEntries(const ArchiveSnapshot& s) { return s.Slots()->liveSlots; }

// An entry the update adds: a reader asking for its locale must find the bytes of the file at
// `sourcePath` afterwards. They are read when they are needed, one entry at a time, so that an
// update of many entries holds one of them at once.
struct AddedEntry {
    std::string name;
    std::uint16_t locale = 0;
    std::string sourcePath;
};

// How many entries the result of an update may hold, worked out from the archive before it and
// what the calls asked.
struct EntryCount {
    std::size_t least = 0, most = 0;
    // Counted by StormLib in what it reads of the result, as ArchiveSnapshot::ReadableEntries
    // counts: for an update that keeps every entry, whose result's structure may be what the
    // writer knows it wrote. Otherwise counted in the result's hash table, parsed anew.
    bool byLibrary = false;
};

void CheckCount(std::size_t entries, EntryCount expected) {
    if (entries < expected.least)
        throw EMpqCloseUpdatedArchive(WithDetail(VerifyArchiveError, "entries were lost"));
    if (entries > expected.most)
        throw EMpqCloseUpdatedArchive(WithDetail(VerifyArchiveError, "entries were added"));
}

// Reads the archive at `file` back: its structure (`parse`: the file parsed again, or what the
// writer knows it wrote) must pass the update's checks (`check`), StormLib must open it and read
// every added entry as it was added, it must hold as many entries as `expected` allows, and it
// must pass the caller's own read (`checkResult`). Raises EMpqCloseUpdatedArchive with what is
// wrong.
void ReadBack(RandomAccessFile& file, const std::function<ArchiveSnapshot()>& parse,
              const std::function<void(const ArchiveSnapshot&)>& check,
              const std::vector<AddedEntry>& added, EntryCount expected,
              const std::function<void(const ArchiveHandle&)>& checkResult) {
    try {
        auto result = std::make_shared<const ArchiveSnapshot>(parse());
        check(*result);
        if (!expected.byLibrary) CheckCount(LiveEntries(*result), expected);
        ArchiveHandle check = OpenArchiveForReadBack(file, result);
        if (expected.byLibrary) CheckCount(check.LibraryEntryCount(), expected);
        for (const AddedEntry& entry : added)
            if (ExtractArchiveFileToStream(check, entry.name, 0, entry.locale) !=
                ReadFileToString(entry.sourcePath))
                throw EMpqCloseUpdatedArchive(
                    WithDetail(VerifyArchiveError, "the new entry reads back wrong"));
        if (checkResult) checkResult(check);
    } catch (const EMpqCloseUpdatedArchive&) {
        throw;
    } catch (const EInterrupted&) {
        throw;
    } catch (const Exception& e) {
        throw EMpqCloseUpdatedArchive(WithDetail(VerifyArchiveError, e.Message()));
    }
}

}  // namespace

// The state of one update: the archive's file, held for this update from the open to the end,
// its parse, and what the calls asked for.
class UpdatedArchive {
  public:
    UpdatedArchive(std::string target, UpdateOptions options)
        : target_(std::move(target)), options_(std::move(options)) {}

    void Open(std::uint32_t maximumFiles);
    void Delete(const std::string& name, std::uint16_t locale);
    void Add(const std::string& sourcePath, const std::string& name, std::uint32_t flags,
             std::uint16_t locale);
    void Compact() { compact_ = true; }
    void Commit();

  private:
    // The way chosen, the way taken instead when the chosen one's copy cannot be made or does
    // not read back (None when there is none: a compacted copy has the replacement in place),
    // and what they need: the replacement's preparation and its plan in place, when the calls ask
    // for a replacement.
    struct Choice {
        WayTaken taken;
        UpdateWay fallback = UpdateWay::None;
        std::optional<PreparedReplacement> prepared;
        InPlacePlan plan;
    };

    bool BlockSharedWithOtherName(const std::string& name, std::uint16_t locale) const;
    bool IsReplacement() const;
    Choice ChooseWay() const;
    WayTaken InPlaceOrCompacted(const InPlacePlan& plan) const;
    void CommitInPlace(InPlacePlan plan, WayReason reason);
    WayReason CommitCompacted(const PreparedReplacement& prepared);
    void CommitWithLibrary(WayReason reason);
    EntryCount EntriesAfterLibrary() const;
    void Taken(WayTaken taken) {
        if (options_.wayTaken) *options_.wayTaken = taken;
    }
    void LeftUncompacted(std::uint64_t bytes) {
        if (options_.uncompactedSpace) *options_.uncompactedSpace = bytes;
    }

    std::string target_;
    UpdateOptions options_;
    std::unique_ptr<RandomAccessFile> file_;
    std::shared_ptr<const ArchiveSnapshot> snapshot_;
    std::uint32_t maximumFiles_ = 0;
    std::vector<LibraryStep> steps_;
    bool compact_ = false;
    std::vector<AddedEntry> added_;
};

void UpdatedArchive::Open(std::uint32_t maximumFiles) {
    // StormLib keeps paths in MAX_PATH characters and cuts longer ones; it reads the result back
    // by this path.
    if (target_.empty() || PathTooLongForLibrary(target_))
        throw EMpqOpenArchiveForUpdate::Because(PathTooLongReason);
    try {
        file_ = OpenFileForUpdate(target_, options_.lockWait);
    } catch (const EFileInUse& e) {
        throw EMpqOpenArchiveForUpdate::Because(e.HeldBy() == EFileInUse::By::Writer
                                                    ? "another update of it is running"
                                                    : "the archive is in use by another program");
    }
    // Held for this update, the folder may hold copies that stopped earlier updates left.
    RemoveStaleReplacements(ResolveLinks(target_));
    if (options_.wrapFile) file_ = options_.wrapFile(std::move(file_));
    // The parse a reader made stands for the file only when the file has not changed since.
    if (options_.snapshot && options_.snapshot->identity == file_->Identity())
        snapshot_ = options_.snapshot;
    else if (options_.snapshot && options_.madeFromSnapshot)
        throw EArchiveChanged();
    else
        snapshot_ = std::make_shared<const ArchiveSnapshot>(ParseArchive(*file_));
    try {
        CheckForUpdate(*snapshot_);
    } catch (const ECheckArchiveForUpdate& e) {
        throw EMpqOpenArchiveForUpdate::Because(e.Reason());
    }
    maximumFiles_ = maximumFiles;
}

void UpdatedArchive::Delete(const std::string& name, std::uint16_t locale) {
    // StormLib would take the neutral copy for a locale the archive lacks.
    const std::vector<std::uint16_t> locales = snapshot_->LocalesOf(name);
    if (std::find(locales.begin(), locales.end(), locale) == locales.end())
        throw EMpqDeleteFile(WithDetail(DeleteFileError, name + ": the archive has no such entry"));
    // Every way of replacing the entry changes or frees its block, and with it what an entry of
    // another name that leads to the same block holds.
    if (BlockSharedWithOtherName(name, locale))
        throw EMpqDeleteFile(WithDetail(
            DeleteFileError, name + ": an entry of another name shares its stored bytes"));
    steps_.push_back({LibraryStep::Kind::Delete, name, locale, {}, Compression::None});
}

bool UpdatedArchive::BlockSharedWithOtherName(const std::string& name, std::uint16_t locale) const {
    const std::vector<std::uint32_t> own = snapshot_->SlotsOf(name);
    const SharedTable<mpq::HashEntry>& hash = snapshot_->hashTable;
    const std::shared_ptr<const SlotSummary> slots = snapshot_->Slots();
    for (std::uint32_t slot : own) {
        if (hash[slot].locale != locale || hash[slot].platform != 0) continue;
        const std::uint32_t block = hash[slot].blockIndex;
        auto names = [&](std::uint32_t i) { return hash[i].blockIndex == block; };
        // The summary counts the slots that lead to the block: with no slot beyond the block
        // table (which the update's checks make sure of), those that name it.
        if (!slots->beyondBlockTable && block < slots->slotsPerBlock.size()) {
            if (slots->slotsPerBlock[block] >
                static_cast<std::size_t>(std::count_if(own.begin(), own.end(), names)))
                return true;
            continue;
        }
        for (std::uint32_t i = 0; i < hash.size(); ++i)
            if (names(i) && std::find(own.begin(), own.end(), i) == own.end()) return true;
    }
    return false;
}

void UpdatedArchive::Add(const std::string& sourcePath, const std::string& name,
                         std::uint32_t flags, std::uint16_t locale) {
    const std::uint32_t known = MAFA_EXISTS | MAFA_COMPRESS | MAFA_REPLACE_EXISTING;
    if ((flags & ~known) != 0 || (flags & MAFA_EXISTS) == 0)
        throw EMpqAddFileToArchive(WithDetail(AddFileError, name + ": unsupported flags"));
    OpenFileForReading(sourcePath);  // raises now when it cannot be read
    added_.push_back({name, locale, sourcePath});
    const Compression compression =
        (flags & MAFA_COMPRESS) != 0 ? UpdateCompression : Compression::None;
    steps_.push_back({LibraryStep::Kind::Add, name, locale, sourcePath, compression});
}

// Removing an entry and adding it again, compressed, is what the in-place transaction makes.
bool UpdatedArchive::IsReplacement() const {
    return steps_.size() == 2 && steps_[0].kind == LibraryStep::Kind::Delete &&
           steps_[1].kind == LibraryStep::Kind::Add && steps_[0].name == steps_[1].name &&
           steps_[0].locale == 0 && steps_[1].locale == 0 &&
           steps_[1].compression != Compression::None;
}

// The one place where an update's way is chosen. A replacement goes in place unless the archive
// has a shape the transaction does not write, and anything else through StormLib on a copy.
// Raises EMpqOpenArchiveForUpdate when the way is that copy and none may replace the archive.
UpdatedArchive::Choice UpdatedArchive::ChooseWay() const {
    Choice c;
    if (!IsReplacement()) {
        c.taken = {UpdateWay::LibraryCopy, WayReason::NotAReplacement};
    } else if (maximumFiles_ > snapshot_->header.hashTableSize) {
        c.taken = {UpdateWay::LibraryCopy, WayReason::LargerHashTable};
    } else {
        c.prepared = PrepareReplacement(
            *file_, *snapshot_,
            {added_[0].name, ReadFileToString(added_[0].sourcePath), steps_[1].compression});
        c.plan = PlanInPlace(*file_, *snapshot_, *c.prepared);
        c.taken = c.plan.refusal != WayReason::None
                      ? WayTaken{UpdateWay::LibraryCopy, c.plan.refusal}
                      : InPlaceOrCompacted(c.plan);
        if (c.taken.way == UpdateWay::CompactedCopy) c.fallback = UpdateWay::InPlace;
    }
    if (c.taken.way == UpdateWay::LibraryCopy && CopyWouldSplitLinks(*file_))
        throw EMpqOpenArchiveForUpdate::Because(
            "the archive has more than one hard link, which a copy would split");
    return c;
}

// For a replacement the transaction makes: in place, or compacted once a signed archive's unused
// space has outgrown its bound (the plan tells) and a copy may replace it.
WayTaken UpdatedArchive::InPlaceOrCompacted(const InPlacePlan& plan) const {
    if (!plan.outgrown) return {UpdateWay::InPlace, WayReason::Replacement};
    if (plan.bytesPastEnd) return {UpdateWay::InPlace, WayReason::BytesPastEnd};
    if (!compact_) return {UpdateWay::InPlace, WayReason::CompactNotAsked};
    if (CopyWouldSplitLinks(*file_)) return {UpdateWay::InPlace, WayReason::CopyWouldSplitLinks};
    return {UpdateWay::CompactedCopy, WayReason::SpaceOutgrown};
}

// Takes the way chosen; when that is a copy that cannot be made, the choice's fallback, for the
// reason the copy gives.
void UpdatedArchive::Commit() {
    ThrowIfInterrupted();
    Choice c = ChooseWay();
    if (c.taken.way == UpdateWay::LibraryCopy) return CommitWithLibrary(c.taken.reason);
    if (c.taken.way == UpdateWay::CompactedCopy) {
        const WayReason failed = CommitCompacted(*c.prepared);
        if (failed == WayReason::None) return Taken(c.taken);
        c.taken = {c.fallback, failed};
    }
    c.prepared.reset();  // the plan holds what goes in place; the read-back needs the memory
    CommitInPlace(std::move(c.plan), c.taken.reason);
}

void UpdatedArchive::CommitInPlace(InPlacePlan plan, WayReason reason) {
    const std::size_t entries = snapshot_->ReadableEntries();
    // The signature must hold at every moment, so its covered bytes are never reused in place:
    // without a copy, the space stays. (A copy could not keep bytes past the archive's end.)
    const std::uint64_t unused =
        plan.outgrown && reason != WayReason::BytesPastEnd ? plan.deadAfter : 0;
    // The result's structure is what the plan wrote: StormLib, reading the file itself, is the
    // second reader that must find the new entry there.
    const mpq::Header header = mpq::DecodeHeader(plan.header);
    std::vector<mpq::BlockEntry> blocks = std::move(plan.blockTable);
    auto written = [&] {
        return SnapshotAfter(*snapshot_, header, std::move(blocks), file_->Identity());
    };
    // What the plan did not write is what the archive's checks passed: the rest is checked.
    auto check = [&, rewritten = std::move(plan.rewrittenBlocks)](const ArchiveSnapshot& result) {
        CheckUpdateResult(*snapshot_, result, rewritten);
    };
    WriteInPlace(
        *file_, *snapshot_, std::move(plan),
        [&] {
            ReadBack(*file_, written, check, added_, {entries, entries, true},
                     options_.checkResult);
        },
        options_.progress);
    Taken({UpdateWay::InPlace, reason});
    if (unused > 0) LeftUncompacted(unused);
}

// Writes the compacted copy and lets it replace the archive; returns None then, or why no copy
// could be made here, the archive then untouched: the entries may not be laid out again
// (WriteCompactedCopy's reasons), the copy may not be written (the folder may not be writable,
// the owner not kept, the disk may lack room for a second archive: CopyNotWritten), or it may
// not read back as asked (CopyReadsWrong).
WayReason UpdatedArchive::CommitCompacted(const PreparedReplacement& prepared) {
    const std::string real = ResolveLinks(target_);
    std::optional<ReplacementFile> copy;
    RandomAccessFile* out = nullptr;
    try {
        copy.emplace(real);
        copy->KeepMetadataOf(real);
        out = options_.wrapCopy ? &options_.wrapCopy(copy->File()) : &copy->File();
        const WayReason refusal =
            WriteCompactedCopy(*file_, *snapshot_, prepared, *out, options_.progress);
        if (refusal != WayReason::None) return refusal;
        out->Flush();
    } catch (const EInterrupted&) {
        throw;
    } catch (const Exception&) {
        return WayReason::CopyNotWritten;
    }
    try {
        const std::size_t entries = snapshot_->ReadableEntries();
        ReadBack(
            *out, [out] { return ParseArchive(*out); }, CheckForUpdate, added_,
            {entries, entries, true}, options_.checkResult);
    } catch (const EMpqCloseUpdatedArchive&) {
        return WayReason::CopyReadsWrong;
    }
    ThrowIfInterrupted();
    // The archive stays held through its replacement where the system allows it.
    copy->Commit(std::move(file_));
    return WayReason::None;
}

// The entries StormLib's result may hold: those before, less the ones removed, and at most those
// added and the library's own that the archive lacks (it may write a listfile and (attributes)).
EntryCount UpdatedArchive::EntriesAfterLibrary() const {
    const std::size_t before = LiveEntries(*snapshot_);
    std::size_t deletes = 0, adds = 0, own = 0;
    for (const LibraryStep& step : steps_)
        ++(step.kind == LibraryStep::Kind::Delete ? deletes : adds);
    for (const char* name : {mpq::ListfileName, mpq::AttributesName, mpq::SignatureName})
        own += snapshot_->SlotsOf(name).empty();
    return {before - std::min(before, deletes), before + adds + own};
}

// StormLib's way, on a copy: for everything the in-place transaction does not make.
void UpdatedArchive::CommitWithLibrary(WayReason reason) {
    const std::string real = ResolveLinks(target_);
    ReplacementFile copy(real);
    copy.KeepMetadataOf(real);
    WriteLibraryCopy(*file_, *snapshot_, copy, steps_, maximumFiles_, options_.progress);
    ReadBack(
        copy.File(), [&] { return ParseArchive(copy.File()); }, CheckForUpdate, added_,
        EntriesAfterLibrary(), options_.checkResult);
    ThrowIfInterrupted();
    copy.Commit(std::move(file_));
    Taken({UpdateWay::LibraryCopy, reason});
}

UpdateHandle::UpdateHandle() noexcept = default;
UpdateHandle::UpdateHandle(std::unique_ptr<UpdatedArchive> archive) noexcept
    : archive_(std::move(archive)) {}
UpdateHandle::UpdateHandle(UpdateHandle&&) noexcept = default;
UpdateHandle& UpdateHandle::operator=(UpdateHandle&&) noexcept = default;
UpdateHandle::~UpdateHandle() = default;

namespace {
UpdatedArchive& Require(UpdateHandle& handle, const char* what) {
    if (handle.get() == nullptr) throw EMpqOpenArchiveForUpdate(WithDetail(what, "no archive"));
    return *handle.get();
}
}  // namespace

UpdateHandle MpqOpenArchiveForUpdate(const std::string& path, std::uint32_t flags,
                                     std::uint32_t maximumFiles, const UpdateOptions& options) {
    if ((flags & MOAU_OPEN_EXISTING) == 0 ||
        (flags & ~(MOAU_OPEN_EXISTING | MOAU_MAINTAIN_LISTFILE)) != 0)
        throw EMpqOpenArchiveForUpdate::Because("unsupported flags");
    auto archive = std::make_unique<UpdatedArchive>(path, options);
    archive->Open(maximumFiles);
    return UpdateHandle(std::move(archive));
}

void MpqDeleteFile(UpdateHandle& archive, const std::string& name, std::uint16_t locale) {
    Require(archive, DeleteFileError).Delete(name, locale);
}

void MpqAddFileToArchive(UpdateHandle& archive, const std::string& sourcePath,
                         const std::string& name, std::uint32_t flags, std::uint16_t locale) {
    Require(archive, AddFileError).Add(sourcePath, name, flags, locale);
}

void MpqCompactArchive(UpdateHandle& archive) { Require(archive, CompactArchiveError).Compact(); }

void MpqCloseUpdatedArchive(UpdateHandle& archive, std::uint32_t reserved) {
    (void)reserved;
    Require(archive, WriteArchiveError).Commit();
    archive = UpdateHandle();
}

}  // namespace quorvane
