#pragma once

// Paths as Windows users give them to the window: typed or pasted into the path box, dropped
// onto the window, or handed to the program on its command line (a file dropped onto
// quorvane.exe, "open with", `quorvane.exe PATH`). Texts are UTF-8.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::win {

// The path the path box's text names: the text without one pair of surrounding double quotes,
// which Explorer's "copy as path" puts around the path it copies (a Windows file name can hold
// no double quote); any other text unchanged.
std::string PathInBox(std::string_view text);

// The files of a drop (WM_DROPFILES), in their order.
std::vector<std::string> DroppedFiles(HDROP drop);

// The path a command line hands the program: its first argument, as the system splits a command
// line (CommandLineToArgvW); nothing when there is none. The rest of the line is not read.
std::optional<std::string> PathFromCommandLine(const wchar_t* commandLine);

}  // namespace quorvane::win
