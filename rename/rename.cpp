#include "rename.h"

#include "fileutil.h"
#include "gamename.h"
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

// The definitions entry of a real archive is a few hundred kilobytes. A size far beyond that is
// damage, and reading it would take memory in proportion to what the tables claim.
constexpr std::uint32_t kMaxDefinitionsSize = 4u << 20;

bool HasUsableDefinitions(const ArchiveHandle& archive) {
    if (!ArchiveFileExists(archive, DefinitionsEntryName)) return false;
    ArchiveFileHandle file = OpenArchiveFile(archive, DefinitionsEntryName);
    return GetArchiveFileSize(file) <= kMaxDefinitionsSize;
}

// The temporary file holding the entry; removed on every way out of the operation. The normal
// end removes it with a checked call of its own.
class TempFile {
  public:
    TempFile() : path_(MakeTempFileName()) {}
    ~TempFile() {
        try {
            DeleteFileIfExists(path_);
        } catch (...) {
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};
}  // namespace

const char* OutcomeMessage(Outcome outcome) {
    switch (outcome) {
        case Outcome::ArchiveNotFound:
            return "找不到War3Patch.MPQ文件。";
        case Outcome::EmptyName:
            return "游戏名称不能为空。";
        case Outcome::BadName:
            return "游戏名称不能包含双引号或换行符。";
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

    if (!FileExists(archivePath)) return show(Outcome::ArchiveNotFound);
    if (newName.empty()) return show(Outcome::EmptyName);
    if (BreaksLineSyntax(newName)) return show(Outcome::BadName);
    std::optional<WorkingText> name = DecodeUtf8(newName);
    if (!name) throw Exception("The game name is not valid UTF-8 text");

    ArchiveHandle archive = OpenArchive(archivePath);
    if (!HasUsableDefinitions(archive)) return show(Outcome::BadContents);

    const TempFile temp;
    const std::string& tempPath = temp.path();
    ExtractArchiveFileToFile(archive, DefinitionsEntryName, tempPath, 0);
    std::optional<WorkingText> text = DecodeUtf8(ReadFileToString(tempPath));
    // Bytes that are not UTF-8 cannot be rewritten without changing the rest of the entry.
    if (!text) return show(Outcome::BadContents);
    // A leading byte-order mark becomes a space; any other first character stays.
    if (!text->empty() && (*text)[0] == U'\uFEFF') (*text)[0] = U' ';
    bool replaced = false;
    WorkingText rewritten = ReplaceGameName(*text, *name, replaced);
    // Nothing to change means the entry is not what it should be; writing it back would report
    // a success that did not happen.
    if (!replaced) return show(Outcome::BadContents);
    WriteStringToFile(tempPath, EncodeUtf8(rewritten));

    const std::uint32_t hashTableSize = archive.HashTableSize();
    archive.Close();

    UpdateHandle update =
        MpqOpenArchiveForUpdate(archivePath, kUpdateOpenFlags, hashTableSize,
                                [&reporter](std::uint64_t done, std::uint64_t total) {
                                    reporter.ShowProgress(done, total);
                                });
    MpqDeleteFile(update, DefinitionsEntryName);
    MpqAddFileToArchive(update, tempPath, DefinitionsEntryName, kAddFlags);
    MpqCompactArchive(update);
    MpqCloseUpdatedArchive(update, 0);

    DeleteFileIfExists(tempPath);
    show(Outcome::Success);
}

std::optional<std::string> ReadGameName(const std::string& archivePath, Reporter& reporter) {
    auto show = [&reporter](Outcome outcome) {
        reporter.ShowMessage(outcome, OutcomeMessage(outcome));
    };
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
