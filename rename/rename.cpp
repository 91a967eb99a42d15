#include "rename.h"

#include "fileutil.h"
#include "gamename.h"
#include "interrupt.h"
#include "storm.h"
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

// StormLib cuts longer paths, which would open another file; the existence test could not even
// tell whether a file is there.
void CheckPathLength(const std::string& path) {
    if (ToSystemPath(path).size() > MaxArchivePathLength())
        throw ECheckArchive("the path is too long");
}

bool HasUsableDefinitions(const ArchiveHandle& archive) {
    if (!ArchiveFileExists(archive, DefinitionsEntryName)) return false;
    ArchiveFileHandle file = OpenArchiveFile(archive, DefinitionsEntryName);
    return GetArchiveFileSize(file) <= MaxDefinitionsSize;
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

    CheckPathLength(archivePath);
    if (!FileExists(archivePath)) return show(Outcome::ArchiveNotFound);
    if (std::optional<Outcome> refused = RefusedName(newName)) return show(*refused);
    const WorkingText name = *DecodeUtf8(newName);

    ArchiveHandle archive = OpenArchive(archivePath);
    if (!HasUsableDefinitions(archive)) return show(Outcome::BadContents);

    TemporaryFile temp;
    const std::string& tempPath = temp.path();
    ExtractArchiveFileToFile(archive, DefinitionsEntryName, tempPath, 0);
    std::optional<WorkingText> text = DecodeUtf8(ReadFileToString(tempPath));
    // Bytes that are not UTF-8 cannot be rewritten without changing the rest of the entry.
    if (!text) return show(Outcome::BadContents);
    // A leading byte-order mark becomes a space; any other first character stays.
    if (!text->empty() && (*text)[0] == U'\uFEFF') (*text)[0] = U' ';
    bool replaced = false;
    WorkingText rewritten = ReplaceGameName(*text, name, replaced);
    // Nothing to change means the entry is not what it should be; writing it back would report
    // a success that did not happen.
    if (!replaced) return show(Outcome::BadContents);
    const std::string encoded = EncodeUtf8(rewritten);
    // The next read would refuse a larger entry, and with it every later rename.
    if (encoded.size() > MaxDefinitionsSize) return show(Outcome::TextTooLarge);
    WriteStringToFile(tempPath, encoded);

    // The update takes the parse the read made; the read handle goes first, so that nothing of
    // this process holds the file while it is written.
    const std::uint32_t hashTableSize = archive.HashTableSize();
    UpdateOptions options;
    options.snapshot = archive.Snapshot();
    options.progress = [&reporter](std::uint64_t done, std::uint64_t total) {
        reporter.ShowProgress(done, total);
    };
    options.checkResult = [](const ArchiveHandle& result) {
        if (!HasUsableDefinitions(result))
            throw Exception("the definitions entry does not read back as a rename reads it");
    };
    archive.Close();

    ThrowIfInterrupted();
    UpdateHandle update =
        MpqOpenArchiveForUpdate(archivePath, kUpdateOpenFlags, hashTableSize, options);
    MpqDeleteFile(update, DefinitionsEntryName);
    MpqAddFileToArchive(update, tempPath, DefinitionsEntryName, kAddFlags);
    MpqCompactArchive(update);
    MpqCloseUpdatedArchive(update, 0);

    temp.Remove();
    show(Outcome::Success);
}

std::optional<std::string> ReadGameName(const std::string& archivePath, Reporter& reporter) {
    auto show = [&reporter](Outcome outcome) {
        reporter.ShowMessage(outcome, OutcomeMessage(outcome));
    };
    CheckPathLength(archivePath);
    if (!FileExists(archivePath)) {
        show(Outcome::ArchiveNotFound);
        return std::nullopt;
    }
    ArchiveHandle archive = OpenArchive(archivePath);
    std::optional<WorkingText> text;
    if (HasUsableDefinitions(archive))
        text = DecodeUtf8(ExtractArchiveFileToStream(archive, DefinitionsEntryName, 0));
    std::optional<WorkingText> value = text ? CurrentGameName(*text) : std::nullopt;
    if (!value) {
        show(Outcome::BadContents);
        return std::nullopt;
    }
    return EncodeUtf8(*value);
}

}  // namespace quorvane
