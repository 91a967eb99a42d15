#include "paths.h"

#include <shellapi.h>

#include <memory>

#include "wintext.h"

namespace quorvane::win {

namespace {

struct LocalDeleter {
    void operator()(wchar_t** memory) const noexcept { LocalFree(memory); }
};

}  // namespace

std::string PathInBox(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    return std::string(text);
}

std::vector<std::string> DroppedFiles(HDROP drop) {
    std::vector<std::string> files;
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        std::wstring file(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
        file.resize(DragQueryFileW(drop, i, file.data(), static_cast<UINT>(file.size())));
        files.push_back(Narrow(file));
    }
    return files;
}

std::optional<std::string> PathFromCommandLine(const wchar_t* commandLine) {
    int count = 0;
    const std::unique_ptr<wchar_t*, LocalDeleter> arguments(
        CommandLineToArgvW(commandLine, &count));
    if (!arguments || count < 2) return std::nullopt;
    return Narrow(arguments.get()[1]);
}

}  // namespace quorvane::win
