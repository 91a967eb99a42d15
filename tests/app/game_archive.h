#pragma once

// The archives that the window tests and the screenshot script work on.

#include <string>

namespace quorvane::test {

// A version-1 archive at `path` whose definitions entry holds the GAMENAME line with `value`.
void WriteGameArchive(const std::string& path, const std::string& value);

// The value of the definitions entry's GAMENAME line, or "<none>" when the entry or its line
// cannot be read.
std::string GameNameIn(const std::string& archivePath);

}  // namespace quorvane::test
