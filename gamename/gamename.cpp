#include "gamename.h"

namespace quorvane {

namespace {
const WorkingText kClosingMark = U"\",";
const WorkingText kLineEnd = U"\r\n";
constexpr std::size_t kValueWindow = 500;
// The window starts at the prefix's last space, two characters before the value: 37 characters
// after the prefix's first. Without a prefix it starts at the text's 37th character.
constexpr std::size_t kWindowOffset = 37;

struct Match {
    WorkingText oldLine;  // prefix, value with its closing mark, line end
    std::size_t valueLength = 0;
    bool found = false;
};

// Builds the line to look for from the first prefix in the text. When the value cannot be
// delimited, the line is the prefix followed at once by a line end, which a real GAMENAME line
// never is; the replacement then finds nothing, as it should.
Match FindLine(const WorkingText& text) {
    Match m;
    std::size_t i = text.find(GameNamePrefix);
    std::size_t start = i == WorkingText::npos ? kWindowOffset - 1 : i + kWindowOffset;
    WorkingText w = start < text.size() ? text.substr(start, kValueWindow) : WorkingText();
    std::size_t j = w.find(kClosingMark);  // 0-based; the mark's position in W is j + 1
    WorkingText v;
    if (j != WorkingText::npos && j >= 1 && w.size() > 2) v = w.substr(2, j);  // j - 1 + 1 chars
    m.oldLine = GameNamePrefix + v + kLineEnd;
    m.found = i != WorkingText::npos && j != WorkingText::npos && j >= 2;
    m.valueLength = m.found ? j - 2 : 0;
    return m;
}
}  // namespace

const WorkingText GameNamePrefix = U"\r\n    GAMENAME" + WorkingText(24, U' ') + U"\"";

WorkingText ReplaceGameName(const WorkingText& text, const WorkingText& newName, bool& replaced) {
    replaced = false;
    const WorkingText oldLine = FindLine(text).oldLine;
    const WorkingText newLine = GameNamePrefix + newName + kClosingMark + kLineEnd;
    WorkingText result;
    result.reserve(text.size());
    std::size_t from = 0;
    for (;;) {
        std::size_t at = text.find(oldLine, from);
        if (at == WorkingText::npos) break;
        result.append(text, from, at - from);
        result += newLine;
        from = at + oldLine.size();
        replaced = true;
    }
    result.append(text, from, WorkingText::npos);
    return result;
}

WorkingText ReplaceGameName(const WorkingText& text, const WorkingText& newName) {
    bool replaced;
    return ReplaceGameName(text, newName, replaced);
}

std::optional<WorkingText> CurrentGameName(const WorkingText& text) {
    Match m = FindLine(text);
    if (!m.found || text.find(m.oldLine) == WorkingText::npos) return std::nullopt;
    return m.oldLine.substr(GameNamePrefix.size(), m.valueLength);
}

std::optional<WorkingText> DecodeUtf8(const std::string& bytes) {
    WorkingText out;
    out.reserve(bytes.size());
    std::size_t i = 0, n = bytes.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        char32_t cp;
        std::size_t len;
        char32_t min;
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F, len = 2, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F, len = 3, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07, len = 4, min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (n - i < len) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string EncodeUtf8(const WorkingText& text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace quorvane
