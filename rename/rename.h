#pragma once

// The rename operation: puts a new game name into the GAMENAME line of the archive's
// definitions entry and writes the archive back, all or nothing.

#include <cstdint>
#include <optional>
#include <string>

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
    // Long work in progress: `done` of `total` units. Called from the operation's own thread,
    // often; a front end shows it only when the work lasts long enough to be noticed.
    virtual void ShowProgress(std::uint64_t done, std::uint64_t total) {
        (void)done;
        (void)total;
    }
};

// Puts `newName` into the archive at `archivePath`. Both are used unchanged (UTF-8). Every
// normal end is reported through `reporter`; failures raise an Exception whose message the error
// display shows. The archive is either fully renamed or left byte for byte as it was.
void ApplyGameName(const std::string& archivePath, const std::string& newName, Reporter& reporter);

// Reads the current value of the archive's GAMENAME line without changing anything. When there
// is no archive at the path, or no line in the exact layout, reports ArchiveNotFound or
// BadContents and returns nothing. Failures raise as for ApplyGameName.
std::optional<std::string> ReadGameName(const std::string& archivePath, Reporter& reporter);

}  // namespace quorvane
