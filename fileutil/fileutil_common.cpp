// The parts of the file utilities that are the same on every system.
#include <cstdio>

#include "fileio.h"
#include "fileutil.h"
#include "fileutil_internal.h"

namespace quorvane {

namespace {

FileOpenHook& OpenHook() {
    static FileOpenHook hook;
    return hook;
}

FolderOpHook& FolderHook() {
    static FolderOpHook hook;
    return hook;
}

// A 64-bit FNV-1a hash: what ties a short replacement name to its target's name.
std::uint64_t NameHash(const std::string& name) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::string Hex16(std::uint64_t value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return digits;
}

// Whether `name` is `lead` followed by exactly 16 lowercase hexadecimal digits.
bool LeadAndHex16(const std::string& name, const std::string& lead) {
    return name.size() == lead.size() + 16 && name.compare(0, lead.size(), lead) == 0 &&
           name.find_first_not_of("0123456789abcdef", lead.size()) == std::string::npos;
}

const std::string kReplacementMark = ".quorvane-";

}  // namespace

void SetFileOpenHook(FileOpenHook hook) { OpenHook() = std::move(hook); }

void SetFolderOpHook(FolderOpHook hook) { FolderHook() = std::move(hook); }

unsigned long BeforeFolderOp(const FolderOp& op) { return FolderHook() ? FolderHook()(op) : 0; }

const char* const NoDescriptorPathsReason =
    "/proc is not mounted: without /proc/self/fd the archive library cannot be handed the very "
    "file opened here, and a path could lead it to another";

std::string ReplacementName(const std::string& targetName, std::uint64_t random, bool readable) {
    if (readable) return "." + targetName + kReplacementMark + Hex16(random);
    return kReplacementMark + Hex16(NameHash(targetName)) + "." + Hex16(random);
}

bool IsReplacementName(const std::string& name, const std::string& targetName) {
    return LeadAndHex16(name, "." + targetName + kReplacementMark) ||
           LeadAndHex16(name, kReplacementMark + Hex16(NameHash(targetName)) + ".");
}

std::unique_ptr<RandomAccessFile> ThroughFileOpenHook(std::unique_ptr<RandomAccessFile> file) {
    return OpenHook() ? OpenHook()(std::move(file)) : std::move(file);
}

void ThrowInOutError(unsigned long systemCode, const std::string& path) {
    throw EInOutError(InOutErrorCode(systemCode), AbsolutePath(path));
}

std::string QuotedReason(const std::string& lead, const std::string& path, unsigned long code) {
    return lead + "\"" + AbsolutePath(path) + "\". " + SystemErrorText(code);
}

std::string TrimSystemText(std::string text) {
    while (!text.empty()) {
        unsigned char c = static_cast<unsigned char>(text.back());
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '.')
            text.pop_back();
        else
            break;
    }
    return text;
}

bool IsSeparator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

namespace {

// Where the name part of a path begins: after its last separator or, on Windows, after the colon
// of a drive ("C:name").
std::size_t NameStart(const std::string& path) {
    std::size_t i = path.size();
    while (i > 0 && !IsSeparator(path[i - 1])) {
#ifdef _WIN32
        if (path[i - 1] == ':') break;
#endif
        --i;
    }
    return i;
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
    std::size_t start = NameStart(path);
    if (start == 0) return ".";
    std::size_t end = start;
    while (end > 0 && IsSeparator(path[end - 1])) --end;
    // A root keeps its separator: without it "/" would become "" and "C:\" the drive's current
    // folder "C:".
    if (end == 0) return path.substr(0, 1);
#ifdef _WIN32
    if (path[end - 1] == ':') return path.substr(0, end < start ? end + 1 : end);
#endif
    return path.substr(0, end);
}

std::string FileNameOf(const std::string& path) { return path.substr(NameStart(path)); }

std::string DriveOf(const std::string& path) {
#ifdef _WIN32
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // "\\server\share": up to the separator after the share's name.
        std::size_t i = 2;
        int separators = 0;
        while (i < path.size()) {
            if (IsSeparator(path[i]) && ++separators == 2) break;
            ++i;
        }
        return path.substr(0, i);
    }
#else
    (void)path;
#endif
    return {};
}

std::string ReadBytesAt(RandomAccessFile& file, std::uint64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    if (count > 0) file.ReadAt(offset, bytes.data(), count);
    return bytes;
}

EFileInUse::EFileInUse(const std::string& path, By by)
    : Exception("Cannot open file \"" + AbsolutePath(path) + "\". " +
                (by == By::Writer ? "Another process is changing it"
                                  : "It is in use by another program")),
      by_(by) {}

EFolderNotFlushed::EFolderNotFlushed(const std::string& target, unsigned long error)
    : Exception("Cannot flush folder \"" + AbsolutePath(DirectoryOf(target)) + "\": \"" +
                AbsolutePath(target) + "\" was replaced, but a power cut may undo the change. " +
                SystemErrorText(error)) {}

}  // namespace quorvane
