/*
 * Builds a test archive around one definitions entry and, the other way, cuts the quoted GAMENAME
 * value out of that entry by its exact text layout.
 */
#include "game_archive.h"

#include <gtest/gtest.h>

#include "archives.h"
#include "rename.h"

namespace quorvane::test {

void WriteGameArchive(const std::string& path, const std::string& value) {
    ArchiveSpec spec;
    spec.entries.push_back({DefinitionsEntryName, DefinitionsText(value)});
    // A failure here returns from this function only; the caller runs on.
    ASSERT_TRUE(BuildArchive(path, spec));
}

std::string GameNameIn(const std::string& archivePath) {
    const auto entries = ReadEntries(archivePath, {DefinitionsEntryName});
    const auto entry = entries.find(DefinitionsEntryName);
    if (entry == entries.end()) return "<none>";
    const std::string& text = entry->second.data;
    // The leading line break keeps a longer key that ends in GAMENAME from matching.
    const std::string prefix = "\r\n    GAMENAME" + std::string(24, ' ') + "\"";
    const std::size_t start = text.find(prefix);
    if (start == std::string::npos) return "<none>";
    const std::size_t value = start + prefix.size();
    // Ending at quote, comma and line break lets a value hold quotes: a"b",\r\n gives a"b.
    const std::size_t end = text.find("\",\r\n", value);
    if (end == std::string::npos) return "<none>";
    return text.substr(value, end - value);
}

}  // namespace quorvane::test
