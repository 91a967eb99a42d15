#pragma once

// The text side of the rename: the GAMENAME line rewrite and the UTF-8 forms of the text.
// Nothing here touches files or archives.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The working text: one position per Unicode character.
using WorkingText = std::u32string;

// CR LF, four spaces, "GAMENAME", twenty-four spaces and the opening double quote.
extern const WorkingText GameNamePrefix;

// Puts `newName` in place of the value of every GAMENAME line of `text` that stands in the exact
// layout (the prefix, the value, a double quote and a comma, CR LF) and carries the same value as
// the first such line, searched left to right without overlap. Pure; never fails.
WorkingText ReplaceGameName(const WorkingText& text, const WorkingText& newName);

// Like ReplaceGameName, and also tells whether any line was replaced. A line whose value already
// equals the new name counts as replaced.
WorkingText ReplaceGameName(const WorkingText& text, const WorkingText& newName, bool& replaced);

// The current value of the first GAMENAME line in the exact layout, or nothing when there is
// no such line (or its value is too long, or holds a double quote followed by a comma).
std::optional<WorkingText> CurrentGameName(const WorkingText& text);

// The same rewrite and value on a text in UTF-8 that is well-formed (IsUtf8), counting
// characters as the working text does: each gives the UTF-8 form of what its namesake gives for
// the decoded text. The rename edits the entry in this form, in which it takes its own size
// once, not four times.
std::string ReplaceGameName(const std::string& text, const std::string& newName, bool& replaced);
std::optional<std::string> CurrentGameName(const std::string& text);

// Whether `bytes` are well-formed UTF-8, as DecodeUtf8 takes them.
bool IsUtf8(std::string_view bytes);

// Strict UTF-8 decoding: nothing for bytes that are not well-formed UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included).
std::optional<WorkingText> DecodeUtf8(const std::string& bytes);

// UTF-8 encoding of a working text.
std::string EncodeUtf8(const WorkingText& text);

}  // namespace quorvane
