/*
 * Builds MPQ archives with StormLib in many shapes, changes them through StormLib or straight in
 * their bytes, and reads them back to judge what an update did. BuildKind takes an ArchiveKind
 * through BuildArchive, the removals, the prefix and, behind a prefix, the signature, in that
 * order. ReadAllEntries then records the contents before an update, and StateOf compares a later
 * reading with that record through SameEntries and OnlyEntryChanged. The functions share no state
 * but the file at `path`, which they open and close themselves. Paths are UTF-8 strings, turned by
 * FsPath or ToSystemPath into what the callee takes.
 */
#include "archives.h"

#include <StormLib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <cstring>
#include <set>
#include <sstream>

#include "fileio.h"
#include "fileutil.h"
#include "bignumber.h"
#include "snapshot.h"
#include "reader.h"

namespace quorvane::test {

// Creates the archive `spec` describes and reports each StormLib failure to GoogleTest. After a
// failed entry it goes on with the others, so the handle is still closed and one run shows all the
// failures; the result is then false.
bool BuildArchive(const std::string& path, const ArchiveSpec& spec) {
    EnsureBigNumberProvider();
    // StormLib does not create over an archive that already exists.
    std::filesystem::remove(FsPath(path));
    SFILE_CREATE_MPQ create{};
    create.cbSize = sizeof create;
    // StormLib counts format versions from 0: version 1 of the spec becomes 0, which is
    // MPQ_FORMAT_VERSION_1.
    create.dwMpqVersion = spec.formatVersion - 1;
    create.dwStreamFlags = STREAM_PROVIDER_FLAT | BASE_PROVIDER_FILE;
    // Zero flags mean that StormLib writes no listfile. MPQ_FILE_EXISTS alone stores it
    // uncompressed, so that its lines can be found in the archive's raw bytes, as HideFromListfile
    // needs.
    create.dwFileFlags1 =
        spec.listfile ? (spec.plainListfile ? MPQ_FILE_EXISTS : MPQ_FILE_DEFAULT_INTERNAL) : 0;
    create.dwFileFlags2 =
        spec.attributes ? (spec.plainAttributes ? MPQ_FILE_EXISTS : MPQ_FILE_DEFAULT_INTERNAL) : 0;
    // Flags given outright win over the plain or default choice above, but only when the archive
    // has attributes at all.
    if (spec.attributes && spec.attributesFlags != 0) create.dwFileFlags2 = spec.attributesFlags;
    create.dwFileFlags3 = spec.weakSignature ? MPQ_FILE_DEFAULT_INTERNAL : 0;
    create.dwAttrFlags =
        spec.attributes ? MPQ_ATTRIBUTE_CRC32 | MPQ_ATTRIBUTE_FILETIME | MPQ_ATTRIBUTE_MD5 : 0;
    create.dwSectorSize = spec.sectorSize;
    create.dwRawChunkSize = spec.formatVersion >= 4 ? 0x4000 : 0;
    // A request, not the final size: StormLib adds its own entries to this count before it sizes
    // the table. Asking for 14 gives 16 slots, as ArchiveKinds relies on for its full tables.
    create.dwMaxFileCount = spec.hashTableSize;
    HANDLE mpq = nullptr;
    if (!SFileCreateArchive2(ToSystemPath(path).c_str(), &create, &mpq)) {
        ADD_FAILURE() << "SFileCreateArchive2 failed: " << GetLastError();
        return false;
    }
    bool ok = true;
    for (const Entry& e : spec.entries) {
        HANDLE file = nullptr;
        if (!SFileCreateFile(mpq, e.name.c_str(), 0, static_cast<DWORD>(e.data.size()), e.locale,
                             e.flags, &file)) {
            ADD_FAILURE() << "SFileCreateFile " << e.name << ": " << GetLastError();
            ok = false;
            // No file handle exists here, so there is nothing to write or finish.
            continue;
        }
        // An empty entry gets no write call; finishing it below is enough to create it.
        if (!e.data.empty() && !SFileWriteFile(file, e.data.data(),
                                               static_cast<DWORD>(e.data.size()), e.compression)) {
            ADD_FAILURE() << "SFileWriteFile " << e.name << ": " << GetLastError();
            ok = false;
        }
        if (!SFileFinishFile(file)) {
            ADD_FAILURE() << "SFileFinishFile " << e.name << ": " << GetLastError();
            ok = false;
        }
    }
    if (spec.weakSignature && !SFileSignArchive(mpq, SIGNATURE_TYPE_WEAK)) {
        ADD_FAILURE() << "SFileSignArchive: " << GetLastError();
        ok = false;
    }
    // Closing is what writes out the tables and the internal files, so its failure counts as a
    // failed build.
    if (!SFileCloseArchive(mpq)) {
        ADD_FAILURE() << "SFileCloseArchive: " << GetLastError();
        ok = false;
    }
    return ok;
}

// Signs an archive that already exists, opened for writing. BuildKind uses it for archives whose
// prefix is put on after StormLib has closed them.
bool SignArchive(const std::string& path) {
    EnsureBigNumberProvider();
    HANDLE mpq = nullptr;
    if (!SFileOpenArchive(ToSystemPath(path).c_str(), 0, 0, &mpq)) {
        ADD_FAILURE() << "SFileOpenArchive failed: " << GetLastError();
        return false;
    }
    const bool signedNow = SFileSignArchive(mpq, SIGNATURE_TYPE_WEAK);
    EXPECT_TRUE(signedNow) << GetLastError();
    // The close stands first so that && cannot skip it after a failed signing; otherwise the
    // handle would stay open.
    return SFileCloseArchive(mpq) && signedNow;
}

// Edits the decoded hash and block tables and writes them back over the old ones in the raw file,
// leaving the header and the entries' data as they are. `change` must keep both table sizes: the
// header's counts are not rewritten, and the replaced spans are measured from the sizes after the
// change.
void ChangeTables(const std::string& path, const TableChange& change) {
    ArchiveSnapshot s;
    {
        auto file = OpenFileForReading(path);
        s = ParseArchive(*file);
    }
    std::vector<mpq::HashEntry> hash = s.hashTable;
    std::vector<mpq::BlockEntry> blocks = s.blockTable;
    change(hash, blocks);
    std::string bytes = ReadFile(path);
    bytes.replace(s.hashTableStart, mpq::TableBytes(hash.size()), mpq::EncodeHashTable(hash));
    bytes.replace(s.blockTableStart, mpq::TableBytes(blocks.size()), mpq::EncodeBlockTable(blocks));
    WriteFile(path, bytes);
}

// The first slot found for `name`. Without one it reports a failure and returns 0, which is also a
// valid index, so the caller goes on with slot 0 in a test that has already failed.
std::uint32_t SlotOf(const std::vector<mpq::HashEntry>& hash, const std::string& name) {
    const std::vector<std::uint32_t> slots = mpq::FindSlots(hash, name);
    if (slots.empty()) {
        ADD_FAILURE() << "no slot holds " << name;
        return 0;
    }
    return slots[0];
}

// Replaces or adds the neutral-locale entry with StormLib directly, zlib-compressed, going round
// the update functions that ReplaceEntry uses.
bool WriteEntryAsAnotherProgram(const std::string& path, const std::string& name,
                                const std::string& data) {
    HANDLE mpq = nullptr;
    if (!SFileOpenArchive(ToSystemPath(path).c_str(), 0, 0, &mpq)) {
        ADD_FAILURE() << "SFileOpenArchive failed: " << GetLastError();
        return false;
    }
    HANDLE file = nullptr;
    bool ok =
        SFileCreateFile(mpq, name.c_str(), 0, static_cast<DWORD>(data.size()), 0,
                        MPQ_FILE_COMPRESS | MPQ_FILE_REPLACEEXISTING, &file) &&
        SFileWriteFile(file, data.data(), static_cast<DWORD>(data.size()), MPQ_COMPRESSION_ZLIB);
    // `file` is set only once the entry has been created. It is then finished even when the write
    // failed, which is why the call stands before `ok`.
    if (file != nullptr) ok = SFileFinishFile(file) && ok;
    EXPECT_TRUE(ok) << "StormLib's write failed: " << GetLastError();
    return SFileCloseArchive(mpq) && ok;
}

// Overwrites the name's first line in the raw bytes with as many '~', so no offset in the archive
// moves: "a.txt" becomes "~~~~~". The listfile must be stored uncompressed, or the line is not
// found and the result is false. The entry itself stays and can still be opened by name.
bool HideFromListfile(const std::string& path, const std::string& name) {
    std::string bytes = ReadFile(path);
    const std::string line = name + "\r\n";
    std::size_t at = bytes.find(line);
    if (at == std::string::npos) return false;
    bytes.replace(at, name.size(), std::string(name.size(), '~'));
    WriteFile(path, bytes);
    return true;
}

// Runs one whole update: open, delete the old entry, add `source` under the same name, compact,
// close. It returns the way the update took, read after the close.
UpdateWay ReplaceEntry(const std::string& path, const std::string& name, const std::string& source,
                       UpdateOptions options, std::uint32_t hashTableSize) {
    WayTaken taken;
    // The update reports its way through this pointer. A caller's own WayTaken is filled as well
    // as returned; without one, the local stands in and must outlive the close.
    if (options.wayTaken == nullptr) options.wayTaken = &taken;
    // Zero means that the archive keeps the hash table size it has.
    if (hashTableSize == 0) hashTableSize = OpenArchive(path).HashTableSize();
    UpdateHandle h = MpqOpenArchiveForUpdate(path, 5, hashTableSize, options);
    MpqDeleteFile(h, name);
    MpqAddFileToArchive(h, source, name, 0x80000201);
    MpqCompactArchive(h);
    MpqCloseUpdatedArchive(h, 0);
    return options.wayTaken->way;
}

// As the overload above, with the parsed snapshot handed to `change` too, so that it can look up
// slots by name. The returned string is the file's new contents, which a test can compare with a
// later reading.
std::string ChangeTables(
    const std::string& path,
    const std::function<void(std::vector<mpq::HashEntry>&, std::vector<mpq::BlockEntry>&,
                             const ArchiveSnapshot&)>& change) {
    ArchiveSnapshot s;
    {
        std::unique_ptr<RandomAccessFile> file = OpenFileForReading(path);
        s = ParseArchive(*file);
    }
    std::vector<mpq::HashEntry> hash = s.hashTable;
    std::vector<mpq::BlockEntry> blocks = s.blockTable;
    change(hash, blocks, s);
    std::string bytes = ReadFile(path);
    bytes.replace(s.hashTableStart, mpq::TableBytes(hash.size()), mpq::EncodeHashTable(hash));
    bytes.replace(s.blockTableStart, mpq::TableBytes(blocks.size()), mpq::EncodeBlockTable(blocks));
    WriteFile(path, bytes);
    return bytes;
}

// Passes only the hash table on to `change`; the block table is encoded again from unchanged
// entries.
std::string ChangeHashTable(
    const std::string& path,
    const std::function<void(std::vector<mpq::HashEntry>&, const ArchiveSnapshot&)>& change) {
    return ChangeTables(path, [&](std::vector<mpq::HashEntry>& hash, std::vector<mpq::BlockEntry>&,
                                  const ArchiveSnapshot& s) { change(hash, s); });
}

// Moves one copy of `name` from locale `from` to another locale and platform. The first slot that
// has that locale and platform 0 is changed and the rest are left alone; no such slot is a test
// failure.
std::string ChangeSlotLocale(const std::string& path, const std::string& name, std::uint16_t from,
                             std::uint16_t locale, std::uint8_t platform) {
    return ChangeHashTable(path, [&](std::vector<mpq::HashEntry>& table, const ArchiveSnapshot& s) {
        for (std::uint32_t slot : s.SlotsOf(name)) {
            if (table[slot].locale != from || table[slot].platform != 0) continue;
            table[slot].locale = locale;
            table[slot].platform = platform;
            return;
        }
        ADD_FAILURE() << name << " has no copy in locale " << from;
    });
}

// Gives `name` one more hash slot for each locale, all pointing at the block of its first slot, so
// several locales share the same data.
std::string AddSharedLocaleSlots(const std::string& path, const std::string& name,
                                 const std::vector<std::uint16_t>& locales) {
    return ChangeHashTable(path, [&](std::vector<mpq::HashEntry>& table, const ArchiveSnapshot& s) {
        const std::vector<std::uint32_t> slots = s.SlotsOf(name);
        if (slots.empty()) {
            ADD_FAILURE() << name << " is not in the archive";
            return;
        }
        const mpq::HashEntry neutral = table[slots[0]];
        // Works as a mask because a hash table's size is a power of two: 16 slots give 15, and
        // slot 15 is followed by slot 0.
        const std::uint32_t mask = static_cast<std::uint32_t>(table.size()) - 1;
        // The probe starts where a lookup of the name starts, so the new slots are reachable from
        // there. It is not reset between locales: the slot just filled is in use, and the next
        // search steps past it.
        std::uint32_t at = mpq::HashString(name, mpq::HashType::TableIndex) & mask;
        for (std::uint16_t locale : locales) {
            std::uint32_t tried = 0;
            while (table[at].blockIndex != mpq::HashEntryFree &&
                   table[at].blockIndex != mpq::HashEntryDeleted && tried++ <= mask)
                at = (at + 1) & mask;
            // A full circle leaves `tried` above the mask. With 16 slots in use it passes the test
            // for 0 to 15, fails it at 16 and ends as 17; a slot found on the last step leaves it
            // at 15.
            if (tried > mask) {
                ADD_FAILURE() << "the hash table is full";
                return;
            }
            // Copies the name's hashes and the block index along with the rest; the locale alone
            // then differs from the first slot.
            table[at] = neutral;
            table[at].locale = locale;
        }
    });
}

// The names StormLib's own search finds. An archive that cannot be opened gives an empty list, the
// same as one with no entries.
std::vector<std::string> ListEntries(const std::string& path) {
    std::vector<std::string> names;
    HANDLE mpq = nullptr;
    if (!SFileOpenArchive(ToSystemPath(path).c_str(), 0, MPQ_OPEN_READ_ONLY, &mpq)) return names;
    SFILE_FIND_DATA found;
    HANDLE find = SFileFindFirstFile(mpq, "*", &found, nullptr);
    if (find != nullptr) {
        // The first result is already in `found` when the search opens, so it is stored before the
        // next one is asked for.
        do names.push_back(found.cFileName);
        while (SFileFindNextFile(find, &found));
        SFileFindClose(find);
    }
    SFileCloseArchive(mpq);
    return names;
}

// Reads the given names together with the ones StormLib lists, each once. Names that cannot be
// opened or read whole are left out of the map, so a damaged entry looks the same as a missing
// one.
std::map<std::string, EntryContents> ReadEntries(const std::string& path,
                                                 const std::vector<std::string>& names) {
    std::map<std::string, EntryContents> result;
    std::set<std::string> all(names.begin(), names.end());
    for (const std::string& n : ListEntries(path)) all.insert(n);
    HANDLE mpq = nullptr;
    if (!SFileOpenArchive(ToSystemPath(path).c_str(), 0, MPQ_OPEN_READ_ONLY, &mpq)) return result;
    for (const std::string& name : all) {
        HANDLE file = nullptr;
        if (!SFileOpenFileEx(mpq, name.c_str(), SFILE_OPEN_FROM_MPQ, &file)) continue;
        EntryContents c;
        DWORD size = SFileGetFileSize(file, nullptr);
        c.data.resize(size);
        DWORD read = 0;
        // A short read counts as a failure; an empty entry needs no read.
        bool ok =
            size == 0 || (SFileReadFile(file, c.data.data(), size, &read, nullptr) && read == size);
        SFileGetFileInfo(file, SFileInfoFlags, &c.flags, sizeof c.flags, nullptr);
        SFileCloseFile(file);
        if (ok) result[name] = c;
    }
    SFileCloseArchive(mpq);
    return result;
}

// StormLib's verification result, or 0xFFFFFFFF when the archive does not open at all.
std::uint32_t VerifyArchive(const std::string& path) {
    HANDLE mpq = nullptr;
    if (!SFileOpenArchive(ToSystemPath(path).c_str(), 0, MPQ_OPEN_READ_ONLY, &mpq))
        return 0xFFFFFFFF;
    DWORD result = SFileVerifyArchive(mpq);
    SFileCloseArchive(mpq);
    return result;
}

// A complete GAMENAME line with the line ends on both sides. The key's 8 letters and 24 spaces put
// the value 32 characters after the key's start. The leading line end closes the line before it,
// so DefinitionsText can join this straight after LOCAL_GAMES.
std::string GameNameLine(const std::string& value) {
    return "\r\n    GAMENAME" + std::string(24, ' ') + "\"" + value + "\",\r\n";
}

// A small string table with \r\n line ends and Chinese text around the value, with the three UTF-8
// mark bytes in front when asked. GAMENAME_TOOLTIP begins with the same letters as GAMENAME, so a
// search for the bare key meets both.
std::string DefinitionsText(const std::string& value, bool byteOrderMark) {
    std::string text = byteOrderMark ? "\xEF\xBB\xBF" : "";
    text +=
        "// Interface strings\r\nStringList {\r\n    LOCAL_GAMES                     \"本地游戏\",";
    text += GameNameLine(value);
    text += "    GAMENAME_TOOLTIP                \"%s 的游戏\",\r\n}\r\n";
    return text;
}

// Repeatable filler: the standard fixes mt19937's output for a seed, and no distribution, which
// may differ between libraries, is used. With `text` it picks from a small alphabet and compresses
// well; without it the bytes are random and hardly compress.
std::string SampleData(std::size_t size, std::uint32_t seed, bool text) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    static const char words[] = "the quick brown fox jumps over a lazy dog 0123456789\r\n";
    for (std::size_t i = 0; i < size; ++i)
        s[i] = text ? words[rng() % (sizeof words - 1)] : static_cast<char>(rng() & 0xFF);
    return s;
}

// The char8_t string tells the path that its input is UTF-8. A plain std::string would be read in
// the system's code page on Windows, and names outside it would be lost.
std::filesystem::path FsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The whole file, byte for byte. A file that cannot be opened gives an empty string, like an empty
// file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(FsPath(path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Draws random names until create_directory makes a new folder; false means that the name was
// taken, so no two instances share one. Other errors throw. The path is kept as UTF-8 with forward
// slashes.
TempDir::TempDir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (;;) {
        const std::filesystem::path dir = base / ("quorvane-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(dir)) {
            const std::u8string utf8 = dir.generic_u8string();
            path_.assign(utf8.begin(), utf8.end());
            return;
        }
    }
}

// Errors go to `ec`, since a destructor must not throw. The walk reaches a folder before it enters
// it, so the rights are back by the time its contents are listed.
TempDir::~TempDir() {
    std::error_code ec;
    // A test may have made folders read-only; give them back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(FsPath(path_), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    std::filesystem::permissions(FsPath(path_), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(FsPath(path_), ec);
}

// ReadEntries with the three internal entries asked for by name, because they may be missing from
// StormLib's listing. An internal entry the archive lacks is simply absent from the result.
Contents ReadAllEntries(const std::string& path, const std::vector<std::string>& names) {
    std::vector<std::string> all = names;
    for (const char* internal : {"(listfile)", "(attributes)", "(signature)"})
        all.push_back(internal);
    Contents contents = ReadEntries(path, all);
    // Without a listfile StormLib lists entries by their block ("File00000003.xxx"); those are
    // the named entries again, or ones no name reaches.
    std::erase_if(contents, [](const auto& entry) {
        const std::string& name = entry.first;
        // "File", eight characters and ".xxx" make 4 + 8 + 4 = 16, with the extension starting at
        // 12.
        return name.size() == 16 && name.rfind("File", 0) == 0 && name.substr(12) == ".xxx";
    });
    return contents;
}

// The listfile's names as a set in upper case, so that order, case and repeated names do not
// matter. Line ends and ';' all separate names, and the empty piece inside "\r\n" is dropped. The
// last name needs no line end.
std::set<std::string> ListfileLines(const std::string& text) {
    std::set<std::string> lines;
    std::string current;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ';') {
            if (!current.empty()) lines.insert(current);
            current.clear();
        } else {
            current += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    if (!current.empty()) lines.insert(current);
    return lines;
}

// Counts the two allowed outcomes. Neither is added to no count and fails the test at once.
void StateCount::Add(ArchiveState state) {
    switch (state) {
        case ArchiveState::Original:
            ++original;
            break;
        case ArchiveState::Replaced:
            ++replaced;
            break;
        case ArchiveState::Neither:
            ADD_FAILURE() << "the archive reads neither as it was nor as replaced";
    }
}

::testing::AssertionResult SameEntries(const Contents& before, const Contents& after,
                                       const std::string& except) {
    // Compares the names both ways, first for lost entries and then for new ones, so `except` too
    // must be in both archives or in neither.
    for (const auto& [n, c] : before)
        if (after.count(n) == 0) return ::testing::AssertionFailure() << n << " is gone";
    for (const auto& [n, c] : after) {
        auto was = before.find(n);
        if (was == before.end()) return ::testing::AssertionFailure() << n << " is new";
        // Flags and bytes of this entry may differ; whoever passes it checks them, as
        // OnlyEntryChanged does.
        if (n == except) continue;
        if (c.flags != was->second.flags)
            return ::testing::AssertionFailure() << n << " has other flags";
        // These hold checksums and a signature of the other data, which change with any replaced
        // entry, so their presence and flags are compared but not their bytes.
        if (n == "(attributes)" || n == "(signature)") continue;
        // An update may write the listfile anew in another order; the names in it are what must
        // stay.
        if (n == "(listfile)" ? ListfileLines(c.data) != ListfileLines(was->second.data)
                              : c.data != was->second.data)
            return ::testing::AssertionFailure() << n << " changed";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult OnlyEntryChanged(const Contents& before, const Contents& after,
                                            const std::string& name, const std::string& data) {
    ::testing::AssertionResult same = SameEntries(before, after, name);
    if (!same) return same;
    auto entry = after.find(name);
    // SameEntries has made sure that the entry is in both or in neither. One missing from both
    // passes here; StateOf rules that out before it calls.
    if (entry != after.end() && entry->second.data != data)
        return ::testing::AssertionFailure() << name << " holds other bytes";
    return ::testing::AssertionSuccess();
}

// Decides whether the archive is as it was, fully replaced or something in between. `before` must
// hold `name`, or at() throws, and `data` must differ from the old bytes: with equal ones the
// answer can never be Replaced.
ArchiveState StateOf(const std::string& path, const std::vector<std::string>& names,
                     const Contents& before, const std::string& name, const std::string& data) {
    const Contents now = ReadAllEntries(path, names);
    auto entry = now.find(name);
    if (entry == now.end()) return ArchiveState::Neither;
    if (entry->second.data == before.at(name).data) {
        // As before: every entry as it was, the internal ones included.
        return now == before ? ArchiveState::Original : ArchiveState::Neither;
    }
    return OnlyEntryChanged(before, now, name, data) ? ArchiveState::Replaced
                                                     : ArchiveState::Neither;
}

namespace {

// A user-data header ("MPQ\x1B") that puts the archive 512 bytes further on.
std::string UserDataPrefix() {
    std::string u(512, 'U');
    // On a little-endian machine the first number is stored as the bytes 4D 50 51 1B, "MPQ" and
    // 0x1B. The third is the distance to the archive's header, equal to the length of this prefix.
    const std::uint32_t fields[] = {0x1B51504D, 0x100, 512, 16};
    std::memcpy(u.data(), fields, sizeof fields);
    return u;
}

// A map header ("HM3W") of 512 bytes.
std::string MapHeaderPrefix() {
    std::string m(512, '\0');
    std::memcpy(m.data(), "HM3W", 4);
    // The name takes bytes 8 to 15; the zero at byte 16 ends it.
    std::memcpy(m.data() + 8, "Test map", 8);
    return m;
}

}  // namespace

std::vector<std::string> NamesOf(const ArchiveSpec& spec) {
    std::vector<std::string> names;
    for (const Entry& e : spec.entries) names.push_back(e.name);
    return names;
}

// The archives an update is tried on, each holding `replaced` plus other entries. They differ in
// internal files, signature, prefix, free hash slots, removed entries and sector size. The flags
// at the end, such as kOwnUpdateShape, are read back with ArchiveKind::Has.
std::vector<ArchiveKind> ArchiveKinds(const Entry& replaced) {
    auto spec = [&](std::vector<Entry> others, std::uint32_t sectorSize = 4096) {
        ArchiveSpec s;
        s.sectorSize = sectorSize;
        s.hashTableSize = 64;
        // The replaced entry comes first, so that every other entry would move in a compaction.
        s.entries.push_back(replaced);
        for (Entry& e : others) s.entries.push_back(std::move(e));
        return s;
    };
    // A table of `slots` slots, every one in use: StormLib sizes the table for the count it is
    // given plus its own two entries, so ask for what is left after them and fill up to it.
    auto full = [&](const char* label, std::uint32_t slots) {
        ArchiveKind k{label, spec(OtherEntries()), {}, kFullHashTable};
        // For 16 slots this asks for 14. The replaced entry and the nine of OtherEntries make 10,
        // so four fillers are added, and with the listfile and attributes all 16 are taken.
        // BuildKind checks that count.
        k.spec.hashTableSize = slots - 2;
        for (std::uint32_t i = 0; k.spec.entries.size() + 2 < slots; ++i)
            k.spec.entries.push_back({"fill" + std::to_string(i), SampleData(300, 20 + i)});
        return k;
    };
    std::vector<Entry> withoutKeyAdjusted = OtherEntries();
    // The key of such an entry depends on where its data lies, so moving it means encrypting it
    // anew. This kind goes without one.
    std::erase_if(withoutKeyAdjusted, [](const Entry& e) { return e.flags & MPQ_FILE_FIX_KEY; });
    std::vector<ArchiveKind> kinds;
    kinds.push_back({"listfile and attributes", spec(OtherEntries()), {}, kOwnUpdateShape});
    kinds.push_back({"no listfile, key-adjusted entry", spec(OtherEntries()), {}, kOwnUpdateShape});
    kinds.back().spec.listfile = false;
    kinds.push_back({"no attributes", spec(OtherEntries()), {}, kOwnUpdateShape});
    kinds.back().spec.attributes = false;
    kinds.push_back({"neither listfile nor attributes", spec(withoutKeyAdjusted)});
    kinds.back().spec.listfile = kinds.back().spec.attributes = false;
    kinds.push_back({"weak signature", spec(OtherEntries()), {}, kOwnUpdateShape});
    kinds.back().spec.weakSignature = true;
    {
        // The game reads no single-unit entries in a map, and StormLib follows it there.
        std::vector<Entry> sectored = OtherEntries();
        std::erase_if(sectored, [](const Entry& e) { return e.flags & MPQ_FILE_SINGLE_UNIT; });
        kinds.push_back({"weak signature behind a map header", spec(sectored), MapHeaderPrefix()});
        kinds.back().spec.weakSignature = true;
    }
    // Random bytes stand in front here, with no header that points to the archive; StormLib finds
    // it because it looks at multiples of 512.
    kinds.push_back({"header at offset 512", spec(OtherEntries()), SampleData(512, 99)});
    kinds.push_back({"header at offset 512, signed", spec(OtherEntries()), SampleData(512, 9)});
    kinds.back().spec.weakSignature = true;
    kinds.push_back(
        {"behind a user-data header", spec(OtherEntries()), UserDataPrefix(), kOwnUpdateShape});
    kinds.push_back(full("full hash table of 16 slots", 16));
    kinds.push_back(full("full hash table of 256 slots", 256));
    {
        ArchiveKind k{"thousands of entries removed by StormLib", spec(OtherEntries())};
        k.spec.hashTableSize = 4096;
        for (int i = 0; i < 2500; ++i) {
            k.spec.entries.push_back(
                {"gone\\" + std::to_string(i), SampleData(64 + i % 200, 100 + i, true)});
            k.removed.push_back(k.spec.entries.back().name);
        }
        kinds.push_back(k);
    }
    {
        // A table of 4096 slots of which only a few hundred are still free.
        ArchiveKind k{"thousands of entries removed as smpq removes them", spec(OtherEntries())};
        // Two less than 4096 leaves room for StormLib's own entries. With 3500 pads, the ten
        // others and those two, 3512 slots are taken before the removal and 584 have never been
        // used.
        k.spec.hashTableSize = 4096 - 2;
        for (int i = 0; i < 3500; ++i) {
            k.spec.entries.push_back({"pad\\" + std::to_string(i), "pad " + std::to_string(i)});
            // The last 100 pads stay, so live entries remain among the deleted slots.
            if (i < 3400) k.removed.push_back(k.spec.entries.back().name);
        }
        k.compactedAfterRemoval = true;
        kinds.push_back(k);
    }
    // The sector size is 512 shifted left: 1 gives 1024 bytes, 5 gives 16384, 7 gives 65536 and 15
    // gives 16 MiB, larger than any entry here.
    kinds.push_back({"sector shift 1", spec(OtherEntries(), 512u << 1)});
    kinds.push_back({"sector shift 5", spec(OtherEntries(), 512u << 5)});
    kinds.push_back({"sector shift 7", spec(OtherEntries(), 512u << 7)});
    kinds.push_back({"sector shift 15", spec(OtherEntries(), 512u << 15)});
    return kinds;
}

namespace {

// Removes `names` from the archive at `path` with StormLib, and compacts it when asked.
void RemoveWithStormLib(const std::string& path, const std::vector<std::string>& names,
                        bool compact) {
    HANDLE mpq = nullptr;
    EXPECT_TRUE(SFileOpenArchive(ToSystemPath(path).c_str(), 0, 0, &mpq));
    // EXPECT_TRUE does not end the function, so a failed open has to return before the handle is
    // used.
    if (mpq == nullptr) return;
    for (const std::string& name : names)
        EXPECT_TRUE(SFileRemoveFile(mpq, name.c_str(), 0)) << name;
    if (compact) {
        EXPECT_TRUE(SFileCompactArchive(mpq, nullptr, false)) << GetLastError();
    }
    EXPECT_TRUE(SFileCloseArchive(mpq));
}

// Removes the kind's removed entries from the archive at `path`, as the kind says.
void RemoveEntries(const ArchiveKind& kind, const std::string& path) {
    if (kind.removed.empty()) return;
    // Taken before the removal, to show at the end that neither removing nor compacting resized
    // the table.
    const std::uint32_t slots = OpenArchive(path).HashTableSize();
    RemoveWithStormLib(path, kind.removed, kind.compactedAfterRemoval);
    if (kind.compactedAfterRemoval) {
        // The block table short, the data moved together: nothing lies between the header and
        // the hash table but the blocks still in use.
        auto file = OpenFileForReading(path);
        const ArchiveSnapshot s = ParseArchive(*file);
        // With 3510 entries and 3400 removed the bound is 110 + 50 = 160, far below what a table
        // that kept the removed blocks would hold. The 50 leaves room for internal entries.
        EXPECT_LT(s.header.blockTableSize, kind.spec.entries.size() - kind.removed.size() + 50);
        std::uint64_t used = 0;
        for (const mpq::BlockEntry& b : s.blockTable) used += b.compressedSize;
        EXPECT_EQ(s.hashTableStart, s.headerOffset + s.header.headerSize + used);
    }
    // Removal leaves deleted slots; the table keeps its size.
    EXPECT_EQ(OpenArchive(path).HashTableSize(), slots);
}

}  // namespace

void RemoveAsSmpq(const std::string& path, const std::vector<std::string>& names) {
    RemoveWithStormLib(path, names, true);
}

// Makes the archive of `kind` at `path`, checks that it has the shape the kind promises, and
// returns its final bytes for later comparison.
std::string BuildKind(const ArchiveKind& kind, const std::string& path) {
    ArchiveSpec spec = kind.spec;
    // Without a prefix BuildArchive signs as it creates the archive. With one, the signature is
    // made last, on the file in its final form, and verified at once.
    const bool signLater = spec.weakSignature && !kind.prefix.empty();
    if (signLater) spec.weakSignature = false;
    EXPECT_TRUE(BuildArchive(path, spec));
    RemoveEntries(kind, path);
    // The old contents are read whole before WriteFile truncates the file, as the argument is
    // built before the call.
    if (!kind.prefix.empty()) WriteFile(path, kind.prefix + ReadFile(path));
    if (signLater) {
        EXPECT_TRUE(SignArchive(path));
        EXPECT_EQ(VerifyArchive(path), 2u);  // ERROR_WEAK_SIGNATURE_OK
    }
    std::uint32_t slots = 0;
    {
        const ArchiveHandle archive = OpenArchive(path);
        EXPECT_EQ(archive.SectorSize(), kind.spec.sectorSize);
        slots = archive.HashTableSize();
    }
    if (kind.Has(kFullHashTable)) {
        EXPECT_EQ(ListEntries(path).size(), slots);
    }
    return ReadFile(path);
}

// The entries expected after BuildKind, in the spec's order: the ones not named in `removed`.
std::vector<Entry> KeptEntries(const ArchiveKind& kind) {
    const std::set<std::string> removed(kind.removed.begin(), kind.removed.end());
    std::vector<Entry> kept;
    for (const Entry& e : kind.spec.entries)
        if (removed.count(e.name) == 0) kept.push_back(e);
    return kept;
}

// Names of files an update left beside the archive. For "a.mpq" both ".a.mpq1" and "a.mpq.tmp"
// count, as does whatever IsReplacementName accepts; "a.mpq" itself matches neither prefix. A
// folder that cannot be listed gives an empty result.
std::vector<std::string> StrayFiles(const std::string& archive) {
    const std::filesystem::path path = FsPath(archive);
    const std::string name = path.filename().string();
    std::vector<std::string> stray;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path(), ec)) {
        const std::string other = e.path().filename().string();
        if (other.rfind("." + name, 0) == 0 || other.rfind(name + ".", 0) == 0 ||
            IsReplacementName(other, name))
            stray.push_back(other);
    }
    return stray;
}

// An archive for stopping an update partway: one small text entry and 40 uncompressed ones of 2
// MiB, so that a rewrite has over 80 MiB to copy. It also keeps what StateOf needs to judge the
// result.
StoppableArchive BuildStoppableArchive(const std::string& path, const std::string& name) {
    ArchiveSpec spec;
    spec.hashTableSize = 256;
    spec.weakSignature = true;
    spec.entries = {{name, DefinitionsText("old value")}};
    for (int i = 0; i < 40; ++i)
        spec.entries.push_back({"data" + std::to_string(i), SampleData(2 << 20, i), 0, 0});
    StoppableArchive a;
    // After a failed build the members stay empty; the failure has already been reported.
    if (!BuildArchive(path, spec)) return a;
    a.original = ReadFile(path);
    for (const Entry& e : spec.entries) a.names.push_back(e.name);
    a.before = ReadAllEntries(path, a.names);
    // Differs from the old text in its value, in the leading space and in having no byte order
    // mark, so StateOf can tell the two apart.
    a.renamed = " " + DefinitionsText("新名字", false);
    return a;
}

ArchiveState StoppableArchive::StateOf(const std::string& path, const std::string& name) const {
    // The qualification is needed: inside the class the member's name hides the free function.
    return test::StateOf(path, names, before, name, renamed);
}

// One entry for each way of storing data the tests cover: three compressions, stored, imploded,
// encrypted, key-adjusted, empty and single-unit. The fixed seeds make the bytes the same in each
// run. Single.txt has 5000 bytes, so with sectors of 4096 it would take two if it were not one
// unit.
std::vector<Entry> OtherEntries() {
    return {
        {"Scripts\\main.j", SampleData(30000, 1, true), MPQ_FILE_COMPRESS, MPQ_COMPRESSION_ZLIB},
        {"Units\\UnitData.slk", SampleData(70000, 2, true), MPQ_FILE_COMPRESS,
         MPQ_COMPRESSION_PKWARE},
        {"Sound\\Music.mp3", SampleData(50000, 3), MPQ_FILE_COMPRESS, MPQ_COMPRESSION_BZIP2},
        {"Stored.bin", SampleData(9000, 4), 0, 0},
        {"Imploded.txt", SampleData(12000, 5, true), MPQ_FILE_IMPLODE, 0},
        {"Secret.txt", SampleData(20000, 6, true), MPQ_FILE_COMPRESS | MPQ_FILE_ENCRYPTED,
         MPQ_COMPRESSION_ZLIB},
        {"Keyed.txt", SampleData(15000, 7, true),
         MPQ_FILE_COMPRESS | MPQ_FILE_ENCRYPTED | MPQ_FILE_FIX_KEY, MPQ_COMPRESSION_ZLIB},
        {"Empty.txt", "", MPQ_FILE_COMPRESS, MPQ_COMPRESSION_ZLIB},
        {"Single.txt", SampleData(5000, 8, true), MPQ_FILE_COMPRESS | MPQ_FILE_SINGLE_UNIT,
         MPQ_COMPRESSION_ZLIB},
    };
}

}  // namespace quorvane::test
