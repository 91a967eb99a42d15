// The parts of the file utilities that are the same on every system.
#include "fileutil.h"

namespace quorvane {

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

namespace {
bool IsSeparator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}
}  // namespace

std::string DirectoryOf(const std::string& path) {
    std::size_t i = path.size();
    while (i > 0 && !IsSeparator(path[i - 1])) --i;
    if (i == 0) return ".";
    std::size_t end = i;
    while (end > 1 && IsSeparator(path[end - 1])) --end;  // keep a lone root separator
    return path.substr(0, end);
}

std::string FileNameOf(const std::string& path) {
    std::size_t i = path.size();
    while (i > 0 && !IsSeparator(path[i - 1])) --i;
    return path.substr(i);
}

}  // namespace quorvane
