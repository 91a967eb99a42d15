// Writes the seed corpus of the fuzz targets: small archives of the layouts the rename must
// handle or refuse (fuzz/corpus/archives) and texts for the rewrite (fuzz/corpus/gamename).
// Usage: make_corpus FOLDER. The archives are kept small, so that mutations reach every part.
#include <StormLib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bignumber.h"
#include "fileio.h"
#include "mpqformat.h"
#include "snapshot.h"

namespace {

// One file to put into a seed archive. The defaults give a zlib-compressed, unencrypted entry
// under the neutral locale 0; flags 0 stores the data as it is.
struct Entry {
    std::string name;
    std::string data;
    DWORD flags = MPQ_FILE_COMPRESS;
    DWORD compression = MPQ_COMPRESSION_ZLIB;
    LCID locale = 0;
};

// What Build needs to create one archive. The seeds fill it by position from the front, so a new
// field belongs at the end, or every braced seed that names a version must change with it.
struct Spec {
    std::vector<Entry> entries;
    DWORD version = 0;        // MPQ_FORMAT_VERSION_*
    DWORD sectorSize = 1024;  // StormLib refuses archives of 512-byte sectors
    DWORD hashTableSize = 16;
    bool listfile = true;
    bool attributes = true;
    bool signature = false;
};

const char* const kEntry = "UI\\framedef\\globalstrings.fdf";

// Builds a small definitions text whose GAMENAME line matches the rewrite's prefix byte for byte:
// CRLF, four spaces, GAMENAME, 24 spaces and a quote. The line before it supplies the position for
// that CRLF, and GAMENAME_TOOLTIP is a near match that the prefix must not hit.
std::string Definitions(const std::string& value, bool bom) {
    std::string text = bom ? "\xEF\xBB\xBF" : "";
    text += "StringList {\r\n    LOCAL_GAMES                     \"本地游戏\",";
    text += "\r\n    GAMENAME" + std::string(24, ' ') + "\"" + value + "\",\r\n";
    text += "    GAMENAME_TOOLTIP                \"%s\",\r\n}\r\n";
    return text;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, and a
// ReadAll that follows sees all the bytes.
void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Creates the archive at path from the spec and returns false if any step fails. Once the archive
// is open, it is closed on success and failure alike.
bool Build(const std::string& path, const Spec& spec) {
    // A second run into the same folder must start without the earlier archive, since this creates
    // a new one and does not update.
    std::filesystem::remove(path);
    SFILE_CREATE_MPQ create{};
    create.cbSize = sizeof create;
    create.dwMpqVersion = spec.version;
    create.dwStreamFlags = STREAM_PROVIDER_FLAT | BASE_PROVIDER_FILE;
    // Flags of 0 leave an internal file out, so the three switches of the spec decide whether the
    // archive gets a listfile, attributes and a signature.
    create.dwFileFlags1 = spec.listfile ? MPQ_FILE_DEFAULT_INTERNAL : 0;
    create.dwFileFlags2 = spec.attributes ? MPQ_FILE_DEFAULT_INTERNAL : 0;
    create.dwFileFlags3 = spec.signature ? MPQ_FILE_DEFAULT_INTERNAL : 0;
    create.dwAttrFlags = spec.attributes ? MPQ_ATTRIBUTE_CRC32 : 0;
    create.dwSectorSize = spec.sectorSize;
    create.dwRawChunkSize = spec.version >= MPQ_FORMAT_VERSION_4 ? 0x4000 : 0;
    create.dwMaxFileCount = spec.hashTableSize;
    HANDLE mpq = nullptr;
    if (!SFileCreateArchive2(path.c_str(), &create, &mpq)) return false;
    bool ok = true;
    for (const Entry& e : spec.entries) {
        HANDLE file = nullptr;
        // The size is declared here and must equal what is written below. Once ok is false, the &&
        // skips the call and the loop ends.
        ok = ok && SFileCreateFile(mpq, e.name.c_str(), 0, static_cast<DWORD>(e.data.size()),
                                   e.locale, e.flags, &file);
        if (!ok) break;
        // An empty entry is only created and finished; there is nothing to write.
        if (!e.data.empty())
            ok = SFileWriteFile(file, e.data.data(), static_cast<DWORD>(e.data.size()),
                                e.compression) &&
                 ok;
        // The call stands before "&& ok" so that the file handle is finished even after a failed
        // write.
        ok = SFileFinishFile(file) && ok;
    }
    if (ok && spec.signature) ok = SFileSignArchive(mpq, SIGNATURE_TYPE_WEAK);
    // Closing comes first in the expression so that it runs even after a failure; it also
    // completes the archive on disk, so its own result counts.
    return SFileCloseArchive(mpq) && ok;
}

// Changes the definitions entry's hash slots of the archive at `path` (decrypted, in probe
// order; a slot added leads to the block of the first), as hand-made archives hold them.
void ChangeSlots(const std::string& path,
                 const std::function<void(std::vector<quorvane::mpq::HashEntry>&,
                                          const std::vector<std::uint32_t>&)>& change) {
    namespace mpq = quorvane::mpq;
    quorvane::ArchiveSnapshot s;
    {
        // The inner block ends the reader's life before the same path is written again below.
        const auto file = quorvane::OpenFileForReading(path);
        s = quorvane::ParseArchive(*file);
    }
    std::vector<mpq::HashEntry> table = s.hashTable;
    change(table, s.SlotsOf(kEntry));
    std::string bytes = ReadAll(path);
    // The new table overwrites the old one in place, so change may edit slots but must not resize
    // the table; otherwise the bytes after it would be overwritten or shifted.
    bytes.replace(s.hashTableStart, mpq::TableBytes(table.size()), mpq::EncodeHashTable(table));
    WriteAll(path, bytes);
}

// More slots of other locales that lead to the definitions entry's first block, in the free
// slots after its own.
void AddSharedSlots(std::vector<quorvane::mpq::HashEntry>& table,
                    const std::vector<std::uint32_t>& slots, int count) {
    // The search starts at the entry's own first slot, which is in use, and goes on from the last
    // slot filled. It wraps at the table's end and needs at least count free slots, or the loop
    // would not end.
    std::uint32_t at = slots[0];
    for (int i = 1; i <= count; ++i) {
        while (table[at].blockIndex != quorvane::mpq::HashEntryFree)
            at = (at + 1) % static_cast<std::uint32_t>(table.size());
        // Copying the whole slot keeps the name hashes and the block index, so only the locale
        // tells the copies apart: 0x401, 0x402 and so on.
        table[at] = table[slots[0]];
        table[at].locale = static_cast<std::uint16_t>(0x400 + i);
    }
}

// The archive behind 512 bytes of other data, or behind a user-data header.
std::string Behind(const std::string& archive, bool userData) {
    // MPQ readers look for the archive header at multiples of 512 bytes, so this length keeps the
    // archive where it can be found.
    std::string front(512, 'x');
    if (userData) {
        // After the signature come three little-endian numbers: 512 bytes of user data, the
        // archive header at offset 512, and 16 bytes of user-data header. The bytes 0, 2, 0, 0 are
        // 0x200, which must stay equal to the length of front.
        const char header[16] = {'M', 'P', 'Q', 0x1B, 0, 2, 0, 0, 0, 2, 0, 0, 16, 0, 0, 0};
        front.replace(0, 16, header, 16);
    }
    return front + archive;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus FOLDER\n");
        return 2;
    }
    quorvane::EnsureBigNumberProvider();
    const std::string root = argv[1];
    const std::string archives = root + "/archives", texts = root + "/gamename";
    std::filesystem::create_directories(archives);
    std::filesystem::create_directories(texts);

    const std::string other = "other entry data, other entry data, other entry data\r\n";
    struct Seed {
        const char* name;
        Spec spec;
        int front = 0;  // 1: 512 bytes in front, 2: a user-data header in front
        // Changes the definitions entry's hash slots after building (ChangeSlots).
        std::function<void(std::vector<quorvane::mpq::HashEntry>&,
                           const std::vector<std::uint32_t>&)>
            slots = nullptr;
    };
    // The definitions entry is second in the list; the code below that lengthens it or rotates the
    // language copies relies on index 1.
    auto entries = [&](DWORD flags, DWORD compression, bool bom = true) {
        return std::vector<Entry>{{"Scripts\\main.j", other + other},
                                  {kEntry, Definitions("old name", bom), flags, compression}};
    };
    std::vector<Seed> seeds = {
        {"plain", {entries(MPQ_FILE_COMPRESS, MPQ_COMPRESSION_ZLIB)}},
        {"no-bom", {entries(MPQ_FILE_COMPRESS, MPQ_COMPRESSION_ZLIB, false)}},
        {"pkware", {entries(MPQ_FILE_COMPRESS, MPQ_COMPRESSION_PKWARE)}},
        {"imploded", {entries(MPQ_FILE_IMPLODE, 0)}},
        {"encrypted", {entries(MPQ_FILE_COMPRESS | MPQ_FILE_ENCRYPTED, MPQ_COMPRESSION_ZLIB)}},
        {"fix-key",
         {entries(MPQ_FILE_COMPRESS | MPQ_FILE_ENCRYPTED | MPQ_FILE_FIX_KEY,
                  MPQ_COMPRESSION_ZLIB)}},
        {"single-unit", {entries(MPQ_FILE_COMPRESS | MPQ_FILE_SINGLE_UNIT, MPQ_COMPRESSION_ZLIB)}},
        {"stored", {entries(0, 0)}},
        {"sector-crc", {entries(MPQ_FILE_COMPRESS | MPQ_FILE_SECTOR_CRC, MPQ_COMPRESSION_ZLIB)}},
        {"lzma", {entries(MPQ_FILE_COMPRESS, MPQ_COMPRESSION_LZMA)}},
        {"bzip2", {entries(MPQ_FILE_COMPRESS, MPQ_COMPRESSION_BZIP2)}},
        {"front-512", {entries(MPQ_FILE_COMPRESS, MPQ_COMPRESSION_ZLIB)}, 1},
        {"user-data", {entries(MPQ_FILE_COMPRESS, MPQ_COMPRESSION_ZLIB)}, 2},
        {"version-2", {entries(MPQ_FILE_COMPRESS, MPQ_COMPRESSION_ZLIB), MPQ_FORMAT_VERSION_2}},
        {"version-4", {entries(MPQ_FILE_COMPRESS, MPQ_COMPRESSION_ZLIB), MPQ_FORMAT_VERSION_4}},
        {"no-definitions", {{{"Scripts\\main.j", other}}}},
    };
    Spec bare{entries(MPQ_FILE_COMPRESS, MPQ_COMPRESSION_ZLIB)};
    bare.listfile = false;
    bare.attributes = false;
    seeds.push_back({"no-listfile", bare});
    Spec signed_{entries(MPQ_FILE_COMPRESS, MPQ_COMPRESSION_ZLIB)};
    signed_.signature = true;
    seeds.push_back({"weak-signature", signed_});
    Spec full{entries(MPQ_FILE_COMPRESS, MPQ_COMPRESSION_ZLIB)};
    full.hashTableSize = 4;
    // Three entries and the listfile make four files, the number asked for; an attributes file
    // would be a fifth.
    full.attributes = false;
    full.entries.push_back({"pad", "p"});
    seeds.push_back({"full-hash-table", full});
    // A definitions entry of several sectors, the way the game's is.
    Spec sectors{entries(MPQ_FILE_COMPRESS | MPQ_FILE_ENCRYPTED, MPQ_COMPRESSION_ZLIB)};
    // Sixty lines of 17 to 19 bytes bring the text to more than 1024 but less than 2048 bytes, so
    // it takes two sectors. The multiplication scatters the numbers (0, 919, 838), which keeps the
    // lines distinct.
    for (int i = 0; i < 60; ++i)
        sectors.entries[1].data += "    LINE_" + std::to_string(i * 7919 % 1000) + " \"x\",\r\n";
    seeds.push_back({"several-sectors", sectors});
    Spec shift{entries(MPQ_FILE_COMPRESS, MPQ_COMPRESSION_ZLIB)};
    // MPQ sector sizes are 512 shifted left by a number in the header; a shift of 5 gives 16384
    // bytes, so the whole entry fits in one sector.
    shift.sectorSize = 512 << 5;
    seeds.push_back({"shift-5", shift});

    // The definitions entry in several languages: the neutral copy first, then Chinese and
    // English (or Chinese first), and as hand-made archives may hold them.
    auto languages = [&](bool neutralFirst, int ownCopies = 2) {
        Spec spec{entries(MPQ_FILE_COMPRESS, MPQ_COMPRESSION_ZLIB)};
        // Leaves room for the 40 slots that the last seed adds to those of its own files.
        spec.hashTableSize = 64;
        const LCID others[] = {0x804, 0x409, 0x407, 0x40C, 0x410, 0x411, 0x412, 0x415,
                               0x416, 0x419, 0x404, 0x405, 0x40A, 0x809, 0x816, 0x80A};
        for (int i = 0; i < ownCopies; ++i)
            spec.entries.push_back({kEntry, Definitions("name " + std::to_string(i), true),
                                    MPQ_FILE_COMPRESS, MPQ_COMPRESSION_ZLIB, others[i]});
        // Moves the neutral copy behind the others: neutral, 0x804, 0x409 becomes 0x804, 0x409,
        // neutral. The entry at index 0 stays in place.
        if (!neutralFirst)
            std::rotate(spec.entries.begin() + 1, spec.entries.begin() + 2, spec.entries.end());
        return spec;
    };
    // Returns a change for ChangeSlots that relabels one slot; which counts the definitions
    // entry's slots in probe order. The values are captured by copy because the function runs long
    // after relocale has returned.
    auto relocale = [](std::size_t which, std::uint16_t locale, std::uint8_t platform) {
        return [=](std::vector<quorvane::mpq::HashEntry>& table,
                   const std::vector<std::uint32_t>& slots) {
            table[slots[which]].locale = locale;
            table[slots[which]].platform = platform;
        };
    };
    seeds.push_back({"languages", languages(true)});
    seeds.push_back({"neutral-twice", languages(true), 0, relocale(1, 0, 0)});
    seeds.push_back({"neutral-twice-other-order", languages(false), 0, relocale(0, 0, 0)});
    seeds.push_back({"chinese-twice", languages(true), 0, relocale(2, 0x804, 0)});
    seeds.push_back({"platform-1", languages(true), 0, relocale(1, 0, 1)});
    seeds.push_back({"platform-1-own-language", languages(true), 0, relocale(2, 0x409, 1)});
    // Many language copies: as many as a rename handles, each its own block; a few locales on
    // one block; and more locales on one block than a rename handles.
    seeds.push_back({"most-languages", languages(true, 15)});
    // With no copies of its own, the neutral block is shared by six locales here, and by 41 in the
    // next seed.
    seeds.push_back({"shared-languages", languages(true, 0), 0,
                     [&](auto& table, const auto& slots) { AddSharedSlots(table, slots, 5); }});
    seeds.push_back({"too-many-languages", languages(true, 0), 0,
                     [&](auto& table, const auto& slots) { AddSharedSlots(table, slots, 40); }});

    int written = 0;
    for (const Seed& s : seeds) {
        const std::string path = archives + "/" + s.name + ".mpq";
        if (!Build(path, s.spec)) {
            std::fprintf(stderr, "cannot build %s: %u\n", s.name, GetLastError());
            return 1;
        }
        // The slots are changed while the archive still starts at the file's first byte; data in
        // front is added last.
        if (s.slots) ChangeSlots(path, s.slots);
        if (s.front) WriteAll(path, Behind(ReadAll(path), s.front == 2));
        ++written;
    }

    // The rewrite's input: a byte giving the name's length, the name, then the text.
    const std::string line = "\r\n    GAMENAME" + std::string(24, ' ') + "\"";
    // The third value fills the rewrite's window exactly: a space, the opening quote, 496
    // characters and the two-character closing mark make 500. In the fourth, the opening quote and
    // the comma after it already read as a closing mark, so no line is replaced. The second holds
    // two equal lines, which are both replaced.
    const std::pair<std::string, std::string> rewrites[] = {
        {"新名字 (%s)", Definitions("当地局域网内的游戏 (%s)", true)},
        {"x", line + "a\",\r\n" + line + "a\",\r\n"},
        {"\",,", line + std::string(496, 'v') + "\",\r\n"},
        {"", line + ",\",\r\n"},
    };
    // The numbering goes on from the archives' count, so the texts are named 30 to 33. The length
    // has to fit in one byte, which limits a name to 255 bytes; the first name, with three Chinese
    // characters and five ASCII ones, gives 14.
    for (const auto& [name, text] : rewrites)
        WriteAll(texts + "/" + std::to_string(written++),
                 std::string(1, static_cast<char>(name.size())) + name + text);
    std::printf("%d seeds in %s\n", written, root.c_str());
    return 0;
}
