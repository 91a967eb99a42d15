#include "update.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "copy.h"
#include "errors.h"
#include "inplace.h"
#include "interrupt.h"
#include "replacement.h"
#include "snapshot.h"
#include "storm.h"

namespace quorvane {

using namespace mpq;

namespace {

const char* const kOpenError = "Error opening archive for update";

// The live entries of the hash table.
std::size_t LiveEntries(const ArchiveSnapshot& s) {
    std::size_t n = 0;
    for (const HashEntry& e : s.hashTable)
        n += e.blockIndex != HASH_ENTRY_FREE && e.blockIndex != HASH_ENTRY_DELETED;
    return n;
}

// An entry the update adds: a reader asking for its locale must find these bytes afterwards.
struct AddedEntry {
    std::string name;
    std::uint16_t locale = 0;
    ByteString data;
};

// Reads the archive at `file` back: it must pass the update's checks, StormLib must open it and
// read every added entry as it was added, it must hold `entries` entries, and it must pass the
// caller's own read (`checkResult`). Raises EMpqCloseUpdatedArchive with what is wrong.
void ReadBack(RandomAccessFile& file, const std::vector<AddedEntry>& added, std::size_t entries,
              const std::function<void(const ArchiveHandle&)>& checkResult) {
    try {
        auto result = std::make_shared<const ArchiveSnapshot>(ParseArchive(file));
        CheckForUpdate(*result);
        if (LiveEntries(*result) != entries)
            throw EMpqCloseUpdatedArchive("Error verifying archive: entries were lost");
        ArchiveHandle check = OpenArchiveForReadBack(file, result);
        for (const AddedEntry& entry : added)
            if (ExtractArchiveFileToStream(check, entry.name, 0, entry.locale) != entry.data)
                throw EMpqCloseUpdatedArchive(
                    "Error verifying archive: the new entry reads back wrong");
        if (checkResult) checkResult(check);
    } catch (const EMpqCloseUpdatedArchive&) {
        throw;
    } catch (const EInterrupted&) {
        throw;
    } catch (const Exception& e) {
        throw EMpqCloseUpdatedArchive("Error verifying archive: " + e.Message());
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
    bool IsReplacement() const;
    bool CommitCompacted(const PreparedReplacement& prepared);
    void CommitWithLibrary();
    void Taken(UpdateWay way) {
        if (options_.wayTaken) *options_.wayTaken = way;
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
    if (target_.empty() || ToSystemPath(target_).size() > MaxArchivePathLength())
        throw EMpqOpenArchiveForUpdate(std::string(kOpenError) + ": the path is too long");
    try {
        file_ = OpenFileForUpdate(target_);
    } catch (const EFileInUse& e) {
        throw EMpqOpenArchiveForUpdate(std::string(kOpenError) +
                                       (e.HeldBy() == EFileInUse::By::Writer
                                            ? ": another update of it is running"
                                            : ": the archive is in use by another program"));
    }
    // Held for this update, the folder may hold copies that stopped earlier updates left.
    RemoveStaleReplacements(ResolveLinks(target_));
    if (options_.wrapFile) file_ = options_.wrapFile(std::move(file_));
    // The parse a reader made stands for the file only when the file has not changed since.
    if (options_.snapshot && options_.snapshot->identity == file_->Identity())
        snapshot_ = options_.snapshot;
    else
        snapshot_ = std::make_shared<const ArchiveSnapshot>(ParseArchive(*file_));
    try {
        CheckForUpdate(*snapshot_);
    } catch (const ECheckArchiveForUpdate& e) {
        throw EMpqOpenArchiveForUpdate(e.Message());
    }
    maximumFiles_ = maximumFiles;
}

void UpdatedArchive::Delete(const std::string& name, std::uint16_t locale) {
    // StormLib would take the neutral copy for a locale the archive lacks.
    const std::vector<std::uint16_t> locales = snapshot_->LocalesOf(name);
    if (std::find(locales.begin(), locales.end(), locale) == locales.end())
        throw EMpqDeleteFile("Error deleting file: " + name + ": the archive has no such entry");
    steps_.push_back({LibraryStep::Kind::Delete, name, locale, {}, false});
}

void UpdatedArchive::Add(const std::string& sourcePath, const std::string& name,
                         std::uint32_t flags, std::uint16_t locale) {
    const std::uint32_t known = MAFA_EXISTS | MAFA_COMPRESS | MAFA_REPLACE_EXISTING;
    if ((flags & ~known) != 0 || (flags & MAFA_EXISTS) == 0)
        throw EMpqAddFileToArchive("Error adding file: " + name + ": unsupported flags");
    added_.push_back({name, locale, ReadFileToString(sourcePath)});
    steps_.push_back(
        {LibraryStep::Kind::Add, name, locale, sourcePath, (flags & MAFA_COMPRESS) != 0});
}

// Removing an entry and adding it again, compressed, is what the in-place transaction makes.
bool UpdatedArchive::IsReplacement() const {
    return maximumFiles_ <= snapshot_->header.hashTableSize && steps_.size() == 2 &&
           steps_[0].kind == LibraryStep::Kind::Delete &&
           steps_[1].kind == LibraryStep::Kind::Add && steps_[0].name == steps_[1].name &&
           steps_[0].locale == 0 && steps_[1].locale == 0 && steps_[1].compress;
}

void UpdatedArchive::Commit() {
    ThrowIfInterrupted();
    if (IsReplacement()) {
        const PreparedReplacement prepared =
            PrepareReplacement(*file_, *snapshot_, {added_[0].name, added_[0].data});
        InPlacePlan plan = PlanInPlace(*file_, *snapshot_, prepared);
        if (plan.refusal.empty()) {
            // A signed archive's new bytes go past its end: once the space nothing uses would
            // outgrow two replacements, the archive is written compacted where a copy may be.
            const bool outgrown = plan.signedArchive && !plan.bytesPastEnd &&
                                  plan.deadAfter > 2 * plan.bytes.size() + InPlaceSlack;
            if (outgrown && compact_ && CopyRefusal(*file_).empty() && CommitCompacted(prepared))
                return;
            const std::size_t entries = LiveEntries(*snapshot_);
            const std::uint64_t unused = plan.deadAfter;
            WriteInPlace(
                *file_, *snapshot_, std::move(plan),
                [&] { ReadBack(*file_, added_, entries, options_.checkResult); },
                options_.progress);
            Taken(UpdateWay::InPlace);
            // The signature must hold at every moment, so its covered bytes are never reused in
            // place: without a copy, the space stays.
            if (outgrown) LeftUncompacted(unused);
            return;
        }
    }
    CommitWithLibrary();
}

// Writes the compacted copy and lets it replace the archive; false, with the archive untouched,
// when no copy can be made here (the folder may not be writable, the owner not kept, the disk may
// lack room for a second archive): the update then goes in place.
bool UpdatedArchive::CommitCompacted(const PreparedReplacement& prepared) {
    const std::string real = ResolveLinks(target_);
    std::optional<ReplacementFile> copy;
    try {
        copy.emplace(real);
        copy->KeepMetadataOf(real);
        if (!WriteCompactedCopy(*file_, *snapshot_, prepared, copy->File(), options_.progress)
                 .empty())
            return false;
        copy->File().Flush();
        ReadBack(copy->File(), added_, LiveEntries(*snapshot_), options_.checkResult);
    } catch (const EInterrupted&) {
        throw;
    } catch (const Exception&) {
        return false;
    }
    ThrowIfInterrupted();
    // The archive stays held through its replacement where the system allows it.
    copy->Commit(std::move(file_));
    Taken(UpdateWay::CompactedCopy);
    return true;
}

// StormLib's way, on a copy: for everything the in-place transaction does not make.
void UpdatedArchive::CommitWithLibrary() {
    const std::string refusal = CopyRefusal(*file_);
    if (!refusal.empty()) throw EMpqOpenArchiveForUpdate(std::string(kOpenError) + ": " + refusal);
    const std::string real = ResolveLinks(target_);
    ReplacementFile copy(real);
    copy.KeepMetadataOf(real);
    WriteLibraryCopy(*file_, *snapshot_, copy, steps_, maximumFiles_, options_.progress);
    std::size_t deletes = 0, adds = 0;
    for (const LibraryStep& step : steps_)
        ++(step.kind == LibraryStep::Kind::Delete ? deletes : adds);
    // StormLib's own entries may come and go; what was asked must hold.
    const std::size_t before = LiveEntries(*snapshot_);
    auto result = std::make_shared<const ArchiveSnapshot>(ParseArchive(copy.File()));
    if (LiveEntries(*result) + deletes < before)
        throw EMpqCloseUpdatedArchive("Error verifying archive: entries were lost");
    ReadBack(copy.File(), added_, LiveEntries(*result), options_.checkResult);
    ThrowIfInterrupted();
    copy.Commit(std::move(file_));
    Taken(UpdateWay::LibraryCopy);
}

UpdateHandle::UpdateHandle() noexcept = default;
UpdateHandle::UpdateHandle(std::unique_ptr<UpdatedArchive> archive) noexcept
    : archive_(std::move(archive)) {}
UpdateHandle::UpdateHandle(UpdateHandle&&) noexcept = default;
UpdateHandle& UpdateHandle::operator=(UpdateHandle&&) noexcept = default;
UpdateHandle::~UpdateHandle() = default;

namespace {
UpdatedArchive& Require(UpdateHandle& handle, const char* what) {
    if (handle.get() == nullptr) throw EMpqOpenArchiveForUpdate(std::string(what) + ": no archive");
    return *handle.get();
}
}  // namespace

UpdateHandle MpqOpenArchiveForUpdate(const std::string& path, std::uint32_t flags,
                                     std::uint32_t maximumFiles, const UpdateOptions& options) {
    if ((flags & MOAU_OPEN_EXISTING) == 0 ||
        (flags & ~(MOAU_OPEN_EXISTING | MOAU_MAINTAIN_LISTFILE)) != 0)
        throw EMpqOpenArchiveForUpdate(std::string(kOpenError) + ": unsupported flags");
    auto archive = std::make_unique<UpdatedArchive>(path, options);
    archive->Open(maximumFiles);
    return UpdateHandle(std::move(archive));
}

void MpqDeleteFile(UpdateHandle& archive, const std::string& name, std::uint16_t locale) {
    Require(archive, "Error deleting file").Delete(name, locale);
}

void MpqAddFileToArchive(UpdateHandle& archive, const std::string& sourcePath,
                         const std::string& name, std::uint32_t flags, std::uint16_t locale) {
    Require(archive, "Error adding file").Add(sourcePath, name, flags, locale);
}

void MpqCompactArchive(UpdateHandle& archive) {
    Require(archive, "Error compacting archive").Compact();
}

void MpqCloseUpdatedArchive(UpdateHandle& archive, std::uint32_t reserved) {
    (void)reserved;
    Require(archive, "Error writing archive").Commit();
    archive = UpdateHandle();
}

}  // namespace quorvane
