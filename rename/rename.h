#pragma once

// The rename operation: puts a new game name into the GAMENAME line of the archive's
// definitions entry and writes the archive back, all or nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// The archive entry that holds the game's interface strings.
extern const char* const DefinitionsEntryName;

// The name the window offers by default.
extern const char* const DefaultGameName;

// The ways the operation can end without an exception, each with its message.
enum class Outcome {
    ArchiveNotFound,  // "找不到War3Patch.MPQ文件。"
    EmptyName,        // "游戏名称不能为空。"
    BadName,          // "游戏名称不能包含双引号或换行符。"
    BadEncoding,      // "游戏名称不是有效的UTF-8文字。"
    NameTooLong,      // "游戏名称不能超过496个字符。"
    LeadingComma,     // "游戏名称不能以逗号开头。"
    TextTooLarge,     // "游戏名称过长，改名后的文件内容将超过4MB。"
    BadContents,      // "War3Patch.MPQ文件内容错误。"
    Success,          // "操作成功，建立游戏即可看到效果。"
};

// The message shown for an outcome, in UTF-8.
const char* OutcomeMessage(Outcome outcome);

// How the operation reaches the user. Each front end implements it: the window with message
// boxes, the command line with its output streams, tests with a recorder.
class Reporter {
  public:
    virtual ~Reporter() = default;
    // Shows the outcome's message; called exactly once for an operation that ends normally.
    virtual void ShowMessage(Outcome outcome, const std::string& text) = 0;
    // A remark the user should know beside a success, in UTF-8; called before ShowMessage.
    virtual void ShowNote(const std::string& text) { (void)text; }
    // Long work in progress: `done` of `total` units. Called from the operation's own thread,
    // often; a front end shows it only when the work lasts long enough to be noticed.
    virtual void ShowProgress(std::uint64_t done, std::uint64_t total) {
        (void)done;
        (void)total;
    }
};

// The longest name the rewrite can find again in the next rename, in characters.
constexpr std::size_t MaxGameNameLength = 496;

// The largest definitions entry the operation reads; a real one is about 70 KB, and a size far
// beyond that is damage whose reading would take memory in proportion to what the tables claim.
// The operation writes none larger either (TextTooLarge), and reads every result back with this
// check: what it writes, it can read again.
constexpr std::uint32_t MaxDefinitionsSize = 4u << 20;

// The most language copies of the definitions entry that a rename handles: every locale the
// game is made in, and more. Real archives hold a handful; the format allows 65,535, and each
// costs a rename its read, its text and its write. An archive with more is refused, by `show`
// too, before anything of it is read.
constexpr std::size_t MaxDefinitionsCopies = 16;

// Puts `newName` into the archive at `archivePath`. Both are used unchanged (UTF-8). Every
// language copy of the definitions entry is renamed, in one update: the operation succeeds only
// when each holds a GAMENAME line in the exact layout (else BadContents, and nothing changes).
// Copies that share a block are one text, read and written once. Every normal end is reported
// through `reporter`; failures raise an Exception whose message the error display shows. The
// archive is either fully renamed or reads as it was. When a signed archive's unused space
// exceeds its bound and cannot be compacted, a note says so beside the success. A path longer
// than MaxArchivePathLength bytes is an error ("Error opening archive: the path is too long").
// Copies the update could not keep apart (the entry twice in one locale, or a copy for another
// platform in a locale readers get), and more than MaxDefinitionsCopies locales, are refused
// with ECheckArchiveFile before anything is written. When another program changes the archive
// between the read and the update, the archive is read again (a few times, then the update's
// EArchiveChanged goes out). A lack of memory raises Exception ("Out of memory: the archive is
// as it was", or once the change is made "Out of memory once the archive was renamed"). When
// the operation is asked to stop (interrupt.h) before the archive is changed, it undoes what it
// did and raises EInterrupted; once the change is made it finishes.
void ApplyGameName(const std::string& archivePath, const std::string& newName, Reporter& reporter);

// The game name in one language copy of the definitions entry: the locale a reader asks for to
// get it (0: the neutral copy, which readers of every other locale get), and its value.
struct LocaleGameName {
    std::uint16_t locale = 0;
    std::string name;
    bool operator==(const LocaleGameName&) const = default;
};

// Reads the current value of the GAMENAME line of every language copy of the definitions entry,
// ordered by locale (the neutral first), without changing anything. When there is no archive at
// the path, no copy, or a copy without a line in the exact layout, reports ArchiveNotFound or
// BadContents and returns nothing. Failures raise as for ApplyGameName, and so do the copies it
// refuses: each copy is checked as the rename checks it.
std::optional<std::vector<LocaleGameName>> ReadGameNames(const std::string& archivePath,
                                                         Reporter& reporter);

// The first name ReadGameNames finds: the one every copy holds when they agree.
std::optional<std::string> ReadGameName(const std::string& archivePath, Reporter& reporter);

}  // namespace quorvane
