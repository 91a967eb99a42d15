#include "rename.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <new>

#include "fileutil.h"
#include "gamename.h"
#include "interrupt.h"
#include "reader.h"
#include "snapshot.h"
#include "tempfile.h"
#include "update.h"

namespace quorvane {

const char* const DefinitionsEntryName = "UI\\framedef\\globalstrings.fdf";
const char* const DefaultGameName = "当地局域网内的游戏 (%s)";

namespace {
constexpr std::uint32_t kUpdateOpenFlags = MOAU_OPEN_EXISTING | MOAU_MAINTAIN_LISTFILE;  // 5
constexpr std::uint32_t kAddFlags = MAFA_EXISTS | MAFA_COMPRESS | MAFA_REPLACE_EXISTING;

// Characters that would end the value or the line in the game's file.
bool BreaksLineSyntax(const std::string& name) {
    return name.find_first_of(std::string("\"\r\n\0", 4)) != std::string::npos;
}

// One copy of the definitions entry as readers get it: its block, and the locales whose readers
// get that block (copies that share one block are one text, read once and renamed once).
struct DefinitionsCopy {
    std::uint32_t block = 0;
    std::vector<std::uint16_t> locales;  // ascending
};

[[noreturn]] void RefuseCopies(const std::string& reason) {
    throw ECheckArchiveFile(DefinitionsEntryName, reason);
}

// Refuses copies a rename cannot reach as their readers get them, before anything is read of
// them. The update renames each locale by StormLib's remove and add, and its add finds a copy
// by its locale alone: where two slots hold one locale, readers get one of them and the add
// would write over the other, and where a copy for another platform holds a locale readers
// ask for, the add would write the new text there rather than where readers look.
void CheckCopies(const ArchiveSnapshot& s) {
    std::vector<std::uint16_t> readers, others;
    for (std::uint32_t slot : s.LookupSlots(DefinitionsEntryName))
        (s.hashTable[slot].platform == 0 ? readers : others).push_back(s.hashTable[slot].locale);
    std::sort(readers.begin(), readers.end());
    if (std::adjacent_find(readers.begin(), readers.end()) != readers.end())
        RefuseCopies(
            "the entry is held twice in one language, "
            "and a rename would lose one of the two");
    for (std::uint16_t locale : others)
        if (std::binary_search(readers.begin(), readers.end(), locale))
            RefuseCopies(
                "the entry is held for another platform in a language that is renamed, "
                "and a rename would write over that copy");
    if (readers.size() > MaxDefinitionsCopies)
        RefuseCopies("the entry is held in more than " + std::to_string(MaxDefinitionsCopies) +
                     " languages, more than a rename handles");
}

// The copies of the definitions entry that readers get, each block once; nothing when the
// archive holds none, or a locale whose readers find no copy that can be read. Raises
// ECheckArchiveFile (CheckCopies).
std::optional<std::vector<DefinitionsCopy>> FindDefinitions(const ArchiveHandle& archive) {
    CheckCopies(*archive.Snapshot());
    std::vector<DefinitionsCopy> copies;
    for (std::uint16_t locale : ArchiveFileLocales(archive, DefinitionsEntryName)) {
        const std::optional<std::uint32_t> block =
            ArchiveFileBlock(archive, DefinitionsEntryName, locale);
        if (!block) return std::nullopt;
        auto same = std::find_if(copies.begin(), copies.end(),
                                 [&](const DefinitionsCopy& c) { return c.block == *block; });
        if (same == copies.end()) same = copies.insert(copies.end(), {*block, {}});
        same->locales.push_back(locale);
    }
    if (copies.empty()) return std::nullopt;
    return copies;
}

// Whether the copy that readers of `locale` get is one a rename reads: no larger than
// MaxDefinitionsSize. Its structure is checked on the way (OpenArchiveFile).
bool WithinReadSize(const ArchiveHandle& archive, std::uint16_t locale) {
    return GetArchiveFileSize(OpenArchiveFile(archive, DefinitionsEntryName, locale)) <=
           MaxDefinitionsSize;
}

// The text of the definitions entry's copy as readers of `locale` get it; nothing when that copy
// is too large to be read or is not UTF-8 (it could not be written back unchanged). A request to
// stop is heeded before each of its reads.
std::optional<ByteString> ReadDefinitions(const ArchiveHandle& archive, std::uint16_t locale) {
    ThrowIfInterrupted();
    if (!WithinReadSize(archive, locale)) return std::nullopt;
    ThrowIfInterrupted();
    ByteString text = ExtractArchiveFileToStream(archive, DefinitionsEntryName, 0, locale);
    if (!IsUtf8(text)) return std::nullopt;
    return text;
}

// Whether a rename finds the definitions entry and may read each of its copies: the read that
// the next rename makes, without the texts.
bool ReadsAsARenameReads(const ArchiveHandle& archive) {
    const std::optional<std::vector<DefinitionsCopy>> copies = FindDefinitions(archive);
    return copies && std::all_of(copies->begin(), copies->end(), [&](const DefinitionsCopy& c) {
               return WithinReadSize(archive, c.locales[0]);
           });
}

// The copy's text (UTF-8) with `name` in its GAMENAME lines; nothing when no line is replaced,
// or when the line that readers take is not one of those replaced (a line left open after its
// quote matches an empty value that no line in the layout holds): the entry is not what it
// should be, and writing it back would report a success that readers never see.
std::optional<ByteString> Rewritten(ByteString text, const std::string& name) {
    // A leading byte-order mark becomes a space; any other first character stays.
    if (text.starts_with("\xEF\xBB\xBF")) text.replace(0, 3, " ");
    bool replaced = false;
    ByteString rewritten = ReplaceGameName(text, name, replaced);
    if (!replaced || CurrentGameName(rewritten) != name) return std::nullopt;
    return rewritten;
}

// The note beside a success when a signed archive keeps `unused` bytes that nothing uses, more
// than its bound, because no compacted copy could be written beside it.
std::string UncompactedNote(std::uint64_t unused, WayReason why) {
    return "注意：War3Patch.MPQ带有签名，其中未使用的空间已达" +
           std::to_string((unused + 1023) / 1024) + " KB，超过上限，但现在无法压缩（" +
           UncompactedBecause(why) + "）。在此之前，每次改名都会使文件变大。";
}

// The problem with a new name that the operation refuses, if any. A name of more characters
// than the next rename's window holds, or one that begins with a comma (the next rename would
// take the opening quote and that comma for the end of the value), could be written but never
// rewritten again.
std::optional<Outcome> RefusedName(const std::string& newName) {
    if (newName.empty()) return Outcome::EmptyName;
    if (BreaksLineSyntax(newName)) return Outcome::BadName;
    const std::optional<WorkingText> name = DecodeUtf8(newName);
    if (!name) return Outcome::BadEncoding;
    if (name->size() > MaxGameNameLength) return Outcome::NameTooLong;
    if ((*name)[0] == U',') return Outcome::LeadingComma;
    return std::nullopt;
}

}  // namespace

const char* OutcomeMessage(Outcome outcome) {
    switch (outcome) {
        case Outcome::ArchiveNotFound:
            return "找不到War3Patch.MPQ文件。";
        case Outcome::EmptyName:
            return "游戏名称不能为空。";
        case Outcome::BadName:
            return "游戏名称不能包含双引号或换行符。";
        case Outcome::BadEncoding:
            return "游戏名称不是有效的UTF-8文字。";
        case Outcome::NameTooLong:
            return "游戏名称不能超过496个字符。";
        case Outcome::LeadingComma:
            return "游戏名称不能以逗号开头。";
        case Outcome::TextTooLarge:
            return "游戏名称过长，改名后的文件内容将超过4MB。";
        case Outcome::BadContents:
            return "War3Patch.MPQ文件内容错误。";
        case Outcome::Success:
            return "操作成功，建立游戏即可看到效果。";
    }
    return "";
}

namespace {

// What a rename reads: the archive's parse, its hash-table size, and each copy of the
// definitions entry with its new text in a temporary file (`texts`, in the order of `copies`).
struct PreparedRename {
    std::shared_ptr<const ArchiveSnapshot> snapshot;
    std::uint32_t hashTableSize = 0;
    std::vector<DefinitionsCopy> copies;
    std::deque<TemporaryFile> texts;
};

// Reads the archive at `path` and writes the new text of each copy of its definitions entry;
// the outcome when the rename is refused, nothing when it is prepared.
std::optional<Outcome> PrepareRename(const std::string& path, const std::string& name,
                                     PreparedRename& prepared) {
    // StormLib's reading is checked on the result, which it must read as renamed; the read
    // before needs only this tool's own.
    ArchiveHandle archive = OpenArchive(path, EntryReader::ThisLayer);
    // Each language copy is what readers asking for its locale get: all of them are renamed.
    std::optional<std::vector<DefinitionsCopy>> copies = FindDefinitions(archive);
    if (!copies) return Outcome::BadContents;
    for (const DefinitionsCopy& copy : *copies) {
        std::optional<ByteString> text = ReadDefinitions(archive, copy.locales[0]);
        const std::optional<ByteString> rewritten =
            text ? Rewritten(std::move(*text), name) : std::nullopt;
        if (!rewritten) return Outcome::BadContents;
        // The next read would refuse a larger entry, and with it every later rename.
        if (rewritten->size() > MaxDefinitionsSize) return Outcome::TextTooLarge;
        WriteStringToFile(prepared.texts.emplace_back().path(), *rewritten);
    }
    prepared.snapshot = archive.Snapshot();
    prepared.hashTableSize = archive.HashTableSize();
    prepared.copies = std::move(*copies);
    return std::nullopt;
}

// Renames every copy as `prepared` has it, in one update. Raises EArchiveChanged, before
// anything is written, when another program changed the archive since it was read.
void UpdateArchive(const std::string& path, const PreparedRename& prepared, Reporter& reporter,
                   WayTaken& taken, std::uint64_t& uncompacted) {
    UpdateOptions options;
    options.snapshot = prepared.snapshot;
    options.madeFromSnapshot = true;
    options.progress = [&reporter](std::uint64_t done, std::uint64_t total) {
        reporter.ShowProgress(done, total);
    };
    options.uncompactedSpace = &uncompacted;
    options.wayTaken = &taken;
    options.checkResult = [](const ArchiveHandle& result) {
        if (!ReadsAsARenameReads(result))
            throw Exception("the definitions entry does not read back as a rename reads it");
    };
    // Each locale in turn, each with the text of its copy.
    std::vector<std::pair<std::uint16_t, const std::string*>> locales;
    for (std::size_t i = 0; i < prepared.copies.size(); ++i)
        for (std::uint16_t locale : prepared.copies[i].locales)
            locales.emplace_back(locale, &prepared.texts[i].path());
    std::sort(locales.begin(), locales.end());

    ThrowIfInterrupted();
    UpdateHandle update =
        MpqOpenArchiveForUpdate(path, kUpdateOpenFlags, prepared.hashTableSize, options);
    for (const auto& [locale, text] : locales) {
        MpqDeleteFile(update, DefinitionsEntryName, locale);
        MpqAddFileToArchive(update, *text, DefinitionsEntryName, kAddFlags, locale);
    }
    MpqCompactArchive(update);
    MpqCloseUpdatedArchive(update, 0);
}

// How often a rename reads the archive again when another program changed it meanwhile.
constexpr int kReadAttempts = 3;

// A lack of memory, before anything is written and after: the C++ library's own text would not
// tell the user what became of the archive.
const char* const kOutOfMemory = "Out of memory: the archive is as it was";
const char* const kOutOfMemoryRenamed = "Out of memory once the archive was renamed";

}  // namespace

void ApplyGameName(const std::string& archivePath, const std::string& newName, Reporter& reporter) {
    auto show = [&reporter](Outcome outcome) {
        reporter.ShowMessage(outcome, OutcomeMessage(outcome));
    };

    std::optional<PreparedRename> prepared;
    WayTaken taken;
    std::uint64_t uncompacted = 0;
    try {
        // Before the existence test, which could not tell whether a file is there.
        CheckArchivePathLength(archivePath);
        if (!FileExists(archivePath)) return show(Outcome::ArchiveNotFound);
        if (std::optional<Outcome> refused = RefusedName(newName)) return show(*refused);
        // The new texts are made from what the read found: when another program changes the
        // archive before the update holds it, they are made again from what it holds then.
        for (int attempt = 1;; ++attempt) {
            prepared.emplace();
            if (std::optional<Outcome> refused = PrepareRename(archivePath, newName, *prepared))
                return show(*refused);
            try {
                UpdateArchive(archivePath, *prepared, reporter, taken, uncompacted);
                break;
            } catch (const EArchiveChanged&) {
                if (attempt == kReadAttempts) throw;
            }
        }
    } catch (const std::bad_alloc&) {
        throw Exception(kOutOfMemory);
    }

    try {
        // The rename is made: a temporary file that cannot be removed now is left, and said so.
        for (TemporaryFile& text : prepared->texts) {
            try {
                text.Remove();
            } catch (const Exception& e) {
                throw ETemporaryFileLeft(text.path(), archivePath, e);
            }
        }
        if (uncompacted > 0) reporter.ShowNote(UncompactedNote(uncompacted, taken.reason));
        show(Outcome::Success);
    } catch (const std::bad_alloc&) {
        throw Exception(kOutOfMemoryRenamed);
    }
}

std::optional<std::vector<LocaleGameName>> ReadGameNames(const std::string& archivePath,
                                                         Reporter& reporter) {
    auto show = [&reporter](Outcome outcome) {
        reporter.ShowMessage(outcome, OutcomeMessage(outcome));
        return std::nullopt;
    };
    try {
        // Before the existence test, which could not tell whether a file is there.
        CheckArchivePathLength(archivePath);
        if (!FileExists(archivePath)) return show(Outcome::ArchiveNotFound);
        ArchiveHandle archive = OpenArchive(archivePath);
        const std::optional<std::vector<DefinitionsCopy>> copies = FindDefinitions(archive);
        if (!copies) return show(Outcome::BadContents);
        std::vector<LocaleGameName> names;
        for (const DefinitionsCopy& copy : *copies) {
            const std::optional<ByteString> text = ReadDefinitions(archive, copy.locales[0]);
            const std::optional<std::string> value = text ? CurrentGameName(*text) : std::nullopt;
            if (!value) return show(Outcome::BadContents);
            for (std::uint16_t locale : copy.locales) names.push_back({locale, *value});
        }
        std::sort(names.begin(), names.end(), [](const LocaleGameName& a, const LocaleGameName& b) {
            return a.locale < b.locale;
        });
        return names;
    } catch (const std::bad_alloc&) {
        throw Exception(kOutOfMemory);
    }
}

std::optional<std::string> ReadGameName(const std::string& archivePath, Reporter& reporter) {
    std::optional<std::vector<LocaleGameName>> names = ReadGameNames(archivePath, reporter);
    if (!names) return std::nullopt;
    return names->front().name;
}

}  // namespace quorvane
