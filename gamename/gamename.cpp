#include "gamename.h"

#include <algorithm>

namespace quorvane {

namespace {
constexpr std::size_t kValueWindow = 500;
// The window starts at the prefix's last space, two characters before the value: 37 characters
// after the prefix's first. Without a prefix it starts at the text's 37th character.
constexpr std::size_t kWindowOffset = 37;

// What the rewrite needs of a form of the text: its marks in that form, and how far a number of
// characters reaches from a position. The working text holds one character per position; UTF-8
// holds one to four bytes per character, and the marks, all ASCII, are the same bytes in it.
template <typename Text>
struct Form;

template <>
struct Form<WorkingText> {
    static const WorkingText& Prefix() { return GameNamePrefix; }
    static const WorkingText& ClosingMark() {
        static const WorkingText mark = U"\",";
        return mark;
    }
    static const WorkingText& LineEnd() {
        static const WorkingText end = U"\r\n";
        return end;
    }
    // The position `count` characters after `from`, or the text's end.
    static std::size_t Advance(const WorkingText& text, std::size_t from, std::size_t count) {
        return from + std::min(count, text.size() - from);
    }
};

template <>
struct Form<std::string> {
    static const std::string& Prefix() {
        static const std::string prefix = "\r\n    GAMENAME" + std::string(24, ' ') + "\"";
        return prefix;
    }
    static const std::string& ClosingMark() {
        static const std::string mark = "\",";
        return mark;
    }
    static const std::string& LineEnd() {
        static const std::string end = "\r\n";
        return end;
    }
    // Each character begins with a byte that is no continuation byte (10xxxxxx).
    static std::size_t Advance(const std::string& text, std::size_t from, std::size_t count) {
        std::size_t at = from;
        for (; at < text.size(); ++at) {
            if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
            if (count-- == 0) break;
        }
        return at;
    }
};

template <typename Text>
struct Match {
    Text oldLine;                              // prefix, value with its closing mark, line end
    std::size_t valueBegin = 0, valueEnd = 0;  // in oldLine
    bool found = false;
};

// Builds the line to look for from the first prefix in the text. When the value cannot be
// delimited, the line is the prefix followed at once by a line end, which a real GAMENAME line
// never is; the replacement then finds nothing, as it should.
template <typename Text>
Match<Text> FindLine(const Text& text) {
    using F = Form<Text>;
    Match<Text> m;
    const std::size_t i = text.find(F::Prefix());
    // Without a prefix the window starts at the text's 37th character.
    const std::size_t start =
        i == Text::npos ? F::Advance(text, 0, kWindowOffset - 1) : i + kWindowOffset;
    const std::size_t windowEnd =
        start < text.size() ? F::Advance(text, start, kValueWindow) : text.size();
    // The window's second character is the opening quote (one byte in either form); the value
    // begins at its third.
    const Text w = start < text.size() ? text.substr(start, windowEnd - start) : Text();
    const std::size_t j = w.find(F::ClosingMark());  // its characters are ASCII in either form
    Text v;
    if (j != Text::npos && j >= 1 && F::Advance(w, 0, 2) < w.size())
        v = w.substr(2, j);  // the value and the closing mark
    m.oldLine = F::Prefix() + v + F::LineEnd();
    m.found = i != Text::npos && j != Text::npos && j >= 2;
    m.valueBegin = F::Prefix().size();
    m.valueEnd = m.found ? m.valueBegin + j - 2 : m.valueBegin;
    return m;
}

template <typename Text>
Text Replace(const Text& text, const Text& newName, bool& replaced) {
    using F = Form<Text>;
    replaced = false;
    const Text oldLine = FindLine(text).oldLine;
    const Text newLine = F::Prefix() + newName + F::ClosingMark() + F::LineEnd();
    Text result;
    result.reserve(text.size());
    std::size_t from = 0;
    for (;;) {
        std::size_t at = text.find(oldLine, from);
        if (at == Text::npos) break;
        result.append(text, from, at - from);
        result += newLine;
        from = at + oldLine.size();
        replaced = true;
    }
    result.append(text, from, Text::npos);
    return result;
}

template <typename Text>
std::optional<Text> Current(const Text& text) {
    Match<Text> m = FindLine(text);
    if (!m.found || text.find(m.oldLine) == Text::npos) return std::nullopt;
    return m.oldLine.substr(m.valueBegin, m.valueEnd - m.valueBegin);
}

// The length of the well-formed UTF-8 sequence that begins at `i`, and its value; 0 when none
// does (overlong forms, surrogates and values past U+10FFFF included).
std::size_t Utf8Sequence(std::string_view bytes, std::size_t i, char32_t& cp) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    std::size_t len;
    char32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        cp = c & 0x1F, len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        cp = c & 0x0F, len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        cp = c & 0x07, len = 4, min = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

const WorkingText GameNamePrefix = U"\r\n    GAMENAME" + WorkingText(24, U' ') + U"\"";

WorkingText ReplaceGameName(const WorkingText& text, const WorkingText& newName, bool& replaced) {
    return Replace(text, newName, replaced);
}

WorkingText ReplaceGameName(const WorkingText& text, const WorkingText& newName) {
    bool replaced;
    return ReplaceGameName(text, newName, replaced);
}

std::optional<WorkingText> CurrentGameName(const WorkingText& text) { return Current(text); }

std::string ReplaceGameName(const std::string& text, const std::string& newName, bool& replaced) {
    return Replace(text, newName, replaced);
}

std::optional<std::string> CurrentGameName(const std::string& text) { return Current(text); }

bool IsUtf8(std::string_view bytes) {
    char32_t cp;
    for (std::size_t i = 0, len; i < bytes.size(); i += len)
        if ((len = Utf8Sequence(bytes, i, cp)) == 0) return false;
    return true;
}

std::optional<WorkingText> DecodeUtf8(const std::string& bytes) {
    WorkingText out;
    out.reserve(bytes.size());
    char32_t cp;
    for (std::size_t i = 0, len; i < bytes.size(); i += len) {
        if ((len = Utf8Sequence(bytes, i, cp)) == 0) return std::nullopt;
        out.push_back(cp);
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
