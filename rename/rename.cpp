#include "rename.h"

#include <algorithm>
#include <deque>

#include "fileutil.h"
#include "gamename.h"
#include "interrupt.h"
#include "reader.h"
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

bool HasUsableDefinitions(const ArchiveHandle& archive, std::uint16_t locale) {
    if (!ArchiveFileExists(archive, DefinitionsEntryName, locale)) return false;
    ArchiveFileHandle file = OpenArchiveFile(archive, DefinitionsEntryName, locale);
    return GetArchiveFileSize(file) <= MaxDefinitionsSize;
}

// Whether a rename finds the definitions entry and may read each of its language copies.
bool ReadsAsARenameReads(const ArchiveHandle& archive) {
    const std::vector<std::uint16_t> locales = ArchiveFileLocales(archive, DefinitionsEntryName);
    return !locales.empty() &&
           std::all_of(locales.begin(), locales.end(), [&archive](std::uint16_t locale) {
               return HasUsableDefinitions(archive, locale);
           });
}

// The text of the definitions entry's copy in `locale`; nothing when that copy is too large to
// be read or is not UTF-8 (it could not be written back unchanged). A request to stop is heeded
// before each of its reads.
std::optional<WorkingText> ReadDefinitions(const ArchiveHandle& archive, std::uint16_t locale) {
    ThrowIfInterrupted();
    if (!HasUsableDefinitions(archive, locale)) return std::nullopt;
    ThrowIfInterrupted();
    return DecodeUtf8(ExtractArchiveFileToStream(archive, DefinitionsEntryName, 0, locale));
}

// The copy's text with `name` in its GAMENAME lines; nothing when no line is replaced, which
// means the entry is not what it should be: writing it back would report a success that did not
// happen.
std::optional<ByteString> Rewritten(WorkingText text, const WorkingText& name) {
    // A leading byte-order mark becomes a space; any other first character stays.
    if (!text.empty() && text[0] == U'\uFEFF') text[0] = U' ';
    bool replaced = false;
    WorkingText rewritten = ReplaceGameName(text, name, replaced);
    if (!replaced) return std::nullopt;
    return EncodeUtf8(rewritten);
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

void ApplyGameName(const std::string& archivePath, const std::string& newName, Reporter& reporter) {
    auto show = [&reporter](Outcome outcome) {
        reporter.ShowMessage(outcome, OutcomeMessage(outcome));
    };

    // Before the existence test, which could not tell whether a file is there.
    CheckArchivePathLength(archivePath);
    if (!FileExists(archivePath)) return show(Outcome::ArchiveNotFound);
    if (std::optional<Outcome> refused = RefusedName(newName)) return show(*refused);
    const WorkingText name = *DecodeUtf8(newName);

    // StormLib's reading is checked on the result, which it must read as renamed; the read
    // before needs only this tool's own.
    ArchiveHandle archive = OpenArchive(archivePath, EntryReader::ThisLayer);
    // Each language copy is what readers asking for its locale get: all of them are renamed.
    const std::vector<std::uint16_t> locales = ArchiveFileLocales(archive, DefinitionsEntryName);
    if (locales.empty()) return show(Outcome::BadContents);
    std::deque<TemporaryFile> temps;
    for (std::uint16_t locale : locales) {
        const std::optional<WorkingText> text = ReadDefinitions(archive, locale);
        const std::optional<ByteString> rewritten = text ? Rewritten(*text, name) : std::nullopt;
        if (!rewritten) return show(Outcome::BadContents);
        // The next read would refuse a larger entry, and with it every later rename.
        if (rewritten->size() > MaxDefinitionsSize) return show(Outcome::TextTooLarge);
        WriteStringToFile(temps.emplace_back().path(), *rewritten);
    }

    // The update takes the parse the read made; the read handle goes first, so that nothing of
    // this process holds the file while it is written.
    const std::uint32_t hashTableSize = archive.HashTableSize();
    UpdateOptions options;
    options.snapshot = archive.Snapshot();
    options.progress = [&reporter](std::uint64_t done, std::uint64_t total) {
        reporter.ShowProgress(done, total);
    };
    std::uint64_t uncompacted = 0;
    options.uncompactedSpace = &uncompacted;
    WayTaken taken;
    options.wayTaken = &taken;
    options.checkResult = [](const ArchiveHandle& result) {
        if (!ReadsAsARenameReads(result))
            throw Exception("the definitions entry does not read back as a rename reads it");
    };
    archive.Close();

    ThrowIfInterrupted();
    UpdateHandle update =
        MpqOpenArchiveForUpdate(archivePath, kUpdateOpenFlags, hashTableSize, options);
    for (std::size_t i = 0; i < locales.size(); ++i) {
        MpqDeleteFile(update, DefinitionsEntryName, locales[i]);
        MpqAddFileToArchive(update, temps[i].path(), DefinitionsEntryName, kAddFlags, locales[i]);
    }
    MpqCompactArchive(update);
    MpqCloseUpdatedArchive(update, 0);

    // The rename is made: a temporary file that cannot be removed now is left, and said so.
    for (TemporaryFile& temp : temps) {
        try {
            temp.Remove();
        } catch (const Exception& e) {
            throw ETemporaryFileLeft(temp.path(), archivePath, e);
        }
    }
    if (uncompacted > 0) reporter.ShowNote(UncompactedNote(uncompacted, taken.reason));
    show(Outcome::Success);
}

std::optional<std::vector<LocaleGameName>> ReadGameNames(const std::string& archivePath,
                                                         Reporter& reporter) {
    auto show = [&reporter](Outcome outcome) {
        reporter.ShowMessage(outcome, OutcomeMessage(outcome));
        return std::nullopt;
    };
    // Before the existence test, which could not tell whether a file is there.
    CheckArchivePathLength(archivePath);
    if (!FileExists(archivePath)) return show(Outcome::ArchiveNotFound);
    ArchiveHandle archive = OpenArchive(archivePath);
    std::vector<LocaleGameName> names;
    for (std::uint16_t locale : ArchiveFileLocales(archive, DefinitionsEntryName)) {
        const std::optional<WorkingText> text = ReadDefinitions(archive, locale);
        const std::optional<WorkingText> value = text ? CurrentGameName(*text) : std::nullopt;
        if (!value) return show(Outcome::BadContents);
        names.push_back({locale, EncodeUtf8(*value)});
    }
    if (names.empty()) return show(Outcome::BadContents);
    return names;
}

std::optional<std::string> ReadGameName(const std::string& archivePath, Reporter& reporter) {
    std::optional<std::vector<LocaleGameName>> names = ReadGameNames(archivePath, reporter);
    if (!names) return std::nullopt;
    return names->front().name;
}

}  // namespace quorvane
