// Makes a benchmark archive: a version-1 archive file of about the given size with thousands of
// entries of realistic sizes, mostly compressed, a few encrypted and key-adjusted, and the
// definitions entry in the game's CRLF layout. ENTRIES (default: one per 40 KiB) is about how
// many entries it gets; it stops adding when the file has reached the size. With "weak" the
// archive gets a weak signature. The same arguments give the same entries, signed or not.
//
//   quorvane-bench-make PATH MEGABYTES [ENTRIES [weak]]
//
// Prints "ENTRIES HASH_TABLE_SIZE": the entries made (the definitions entry, listfile and
// attributes included) and the hash table's slots as the header holds them (StormLib rounds the
// count asked for, with room for its own entries, up to a power of two).
#include <StormLib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bignumber.h"

namespace {

// Text that compresses about as well as the game's scripts and tables.
std::string TextData(std::size_t size, std::mt19937& rng) {
    static const char* const words[] = {"unit",  "ability", "damage",  "armor", "=",
                                        "0.25",  "\r\n",    "Frost",   "call ", "(",
                                        ")",     "local ",  "integer", "set ",  "1200",
                                        "model", "\\",      ".mdx",    "\"",    "endfunction\r\n"};
    std::string s;
    s.reserve(size + 16);
    while (s.size() < size) s += words[rng() % (sizeof words / sizeof words[0])];
    s.resize(size);
    return s;
}

// Bytes that do not compress, like sound and already compressed images.
std::string NoiseData(std::size_t size, std::mt19937& rng) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        std::uint32_t v = rng();
        s[i] = static_cast<char>(v);
        s[i + 1] = static_cast<char>(v >> 8);
        s[i + 2] = static_cast<char>(v >> 16);
        s[i + 3] = static_cast<char>(v >> 24);
    }
    return s;
}

std::string Definitions() {
    std::string t = "\xEF\xBB\xBF// Interface strings\r\nStringList {\r\n";
    for (int i = 0; i < 400; ++i)
        t += "    STRING_" + std::to_string(i) + std::string(20, ' ') + "\"Text " +
             std::to_string(i) + "\",\r\n";
    t += "\r\n    GAMENAME" + std::string(24, ' ') + "\"Local Area Network (%s)\",\r\n";
    t += "    GAMENAME_TOOLTIP                \"%s\",\r\n}\r\n";
    return t;
}

bool Add(HANDLE mpq, const std::string& name, const std::string& data, DWORD flags) {
    HANDLE file = nullptr;
    if (!SFileCreateFile(mpq, name.c_str(), 0, static_cast<DWORD>(data.size()), 0, flags, &file))
        return false;
    bool ok = data.empty() || SFileWriteFile(file, data.data(), static_cast<DWORD>(data.size()),
                                             MPQ_COMPRESSION_ZLIB);
    return SFileFinishFile(file) && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PATH MEGABYTES [ENTRIES [weak]]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const std::uint64_t target = std::strtoull(argv[2], nullptr, 10) << 20;
    const std::uint32_t entries =
        argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10))
                 : static_cast<std::uint32_t>(target / (40u << 10));
    const bool weak = argc > 4 && std::string(argv[4]) == "weak";
    std::uint32_t hashSize = 16;
    while (hashSize < entries + entries / 4 + 16) hashSize *= 2;

    quorvane::EnsureBigNumberProvider();
    std::remove(path.c_str());
    SFILE_CREATE_MPQ create{};
    create.cbSize = sizeof create;
    create.dwMpqVersion = MPQ_FORMAT_VERSION_1;
    create.dwFileFlags1 = MPQ_FILE_DEFAULT_INTERNAL;
    create.dwFileFlags2 = MPQ_FILE_DEFAULT_INTERNAL;
    create.dwFileFlags3 = weak ? MPQ_FILE_DEFAULT_INTERNAL : 0;
    create.dwAttrFlags = MPQ_ATTRIBUTE_CRC32 | MPQ_ATTRIBUTE_FILETIME | MPQ_ATTRIBUTE_MD5;
    create.dwSectorSize = 4096;
    create.dwMaxFileCount = hashSize;
    HANDLE mpq = nullptr;
    if (!SFileCreateArchive2(path.c_str(), &create, &mpq)) {
        std::fprintf(stderr, "cannot create %s: %u\n", path.c_str(), GetLastError());
        return 1;
    }
    std::mt19937 rng(12345);
    // Sizes spread from 1 KiB to 8 times the mean. Three in four entries are text, which
    // compresses to under a third; with this mean the stored size reaches the target within a
    // few percent of the wanted number of entries (measured at 100 MB and 1 GB).
    const double mean = 2.2 * static_cast<double>(target) / entries;
    std::exponential_distribution<double> spread(1.0 / mean);
    bool ok = Add(mpq, "UI\\framedef\\globalstrings.fdf", Definitions(), MPQ_FILE_COMPRESS);
    const std::uint32_t limit = hashSize - 16;
    std::uint32_t made = 1;
    for (std::uint32_t i = 0; ok && i < limit; ++i, ++made) {
        if (i % 64 == 0) {
            std::error_code error;
            const std::uintmax_t size = std::filesystem::file_size(path, error);
            if (error) {
                std::fprintf(stderr, "cannot see %s: %s\n", path.c_str(), error.message().c_str());
                ok = false;
                break;
            }
            if (size >= target) break;
        }
        std::size_t size = 1024 + static_cast<std::size_t>(std::min(spread(rng), 8 * mean));
        // One in four entries is sound or images that do not compress.
        bool noise = i % 4 == 3;
        std::string data = noise ? NoiseData(size, rng) : TextData(size, rng);
        DWORD flags = MPQ_FILE_COMPRESS;
        if (i % 200 == 7) flags |= MPQ_FILE_ENCRYPTED;
        if (i % 200 == 11) flags |= MPQ_FILE_ENCRYPTED | MPQ_FILE_FIX_KEY;
        std::string name = (noise ? "Sound\\Music\\track" : "Units\\Data\\table") +
                           std::to_string(i) + (noise ? ".mp3" : ".slk");
        ok = Add(mpq, name, data, flags);
    }
    if (ok && weak && !SFileSignArchive(mpq, SIGNATURE_TYPE_WEAK)) ok = false;
    DWORD slots = 0;
    if (ok && !SFileGetFileInfo(mpq, SFileMpqHashTableSize, &slots, sizeof slots, nullptr))
        ok = false;
    if (!SFileCloseArchive(mpq) || !ok) {
        std::fprintf(stderr, "cannot write %s: %u\n", path.c_str(), GetLastError());
        return 1;
    }
    // The listfile and the attributes are entries too.
    std::printf("%u %u\n", made + 2 + (weak ? 1 : 0), static_cast<unsigned>(slots));
    return 0;
}
