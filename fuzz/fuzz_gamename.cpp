// The GAMENAME rewrite on arbitrary text and names. Besides not crashing, the rewrite must keep
// its promises: nothing replaced means the text comes back unchanged; a replacement puts the new
// line in; the UTF-8 coding round-trips; and on UTF-8 the rewrite of the UTF-8 form gives what
// the working text's gives.
#include <algorithm>
#include <cstdlib>

#include "gamename.h"

using quorvane::WorkingText;

namespace {
WorkingText AnyText(const std::string& bytes) {
    if (auto decoded = quorvane::DecodeUtf8(bytes)) {
        if (quorvane::EncodeUtf8(*decoded) != bytes) std::abort();
        return *decoded;
    }
    // Not UTF-8: take the bytes as characters, so that every input still reaches the rewrite.
    return WorkingText(bytes.begin(), bytes.end());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One byte gives the length of the name, which follows; the rest is the text.
    if (size == 0) return 0;
    const std::size_t nameSize = std::min<std::size_t>(data[0], size - 1);
    const char* bytes = reinterpret_cast<const char*>(data) + 1;
    const WorkingText name = AnyText(std::string(bytes, nameSize));
    const WorkingText text = AnyText(std::string(bytes + nameSize, size - 1 - nameSize));

    bool replaced = false;
    const WorkingText result = quorvane::ReplaceGameName(text, name, replaced);
    if (quorvane::ReplaceGameName(text, name) != result) std::abort();
    const WorkingText prefix = U"\r\n    GAMENAME" + WorkingText(24, U' ') + U"\"";
    if (!replaced && result != text) std::abort();
    if (replaced && result.find(prefix + name + U"\",\r\n") == WorkingText::npos) std::abort();
    if (text.find(prefix) == WorkingText::npos && replaced) std::abort();
    if (auto current = quorvane::CurrentGameName(text); current && !replaced) std::abort();
    (void)quorvane::EncodeUtf8(result);

    // On UTF-8 text and names, the rewrite in UTF-8 gives what the working text's gives.
    const std::string nameBytes(bytes, nameSize), textBytes(bytes + nameSize, size - 1 - nameSize);
    if (quorvane::IsUtf8(nameBytes) != quorvane::DecodeUtf8(nameBytes).has_value() ||
        quorvane::IsUtf8(textBytes) != quorvane::DecodeUtf8(textBytes).has_value())
        std::abort();
    if (quorvane::IsUtf8(nameBytes) && quorvane::IsUtf8(textBytes)) {
        bool replacedUtf8 = !replaced;
        if (quorvane::ReplaceGameName(textBytes, nameBytes, replacedUtf8) !=
                quorvane::EncodeUtf8(result) ||
            replacedUtf8 != replaced)
            std::abort();
        const auto current = quorvane::CurrentGameName(text);
        const auto currentUtf8 = quorvane::CurrentGameName(textBytes);
        if (current.has_value() != currentUtf8.has_value() ||
            (current && quorvane::EncodeUtf8(*current) != *currentUtf8))
            std::abort();
    }
    return 0;
}
