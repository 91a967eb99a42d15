/*
 * Describes the main window as constant data and derives from it what a front end needs to build
 * it. Find and TabOrder walk the form's control table and return pointers to its entries, so
 * callers share the table instead of copying it. FilterPairs splits a dialog filter such as
 * BrowseFilter into its pairs. The icon takes its own path: IconPicture passes the compiled-in XPM
 * lines to DecodeXpm once and keeps the result.
 */
#include "form.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <string>

#include "quorvane.xpm"

namespace quorvane::form {

namespace {

// A tab order of -1 keeps a control out of TabOrder; the focusable ones run from 0 to 3.
constexpr Control kMainFormControls[] = {
    {"Label1", Kind::Label, 40, 24, 156, 12, "War3Patch.MPQ文件位置：", true, -1, Handler::None,
     true},
    {"Edit1", Kind::Edit, 40, 40, 297, 20, "", false, 0, Handler::None},
    {"Button1", Kind::Button, 336, 40, 41, 17, "浏览", true, 1, Handler::Button1Click},
    {"OpenDialog1", Kind::OpenDialog, 0, 0, 0, 0, "", false, -1, Handler::None},
    {"Label2", Kind::Label, 40, 64, 78, 12, "新游戏名字：", true, -1, Handler::None, true},
    {"Edit2", Kind::Edit, 40, 80, 337, 20, "当地局域网内的游戏 (%s)", false, 2, Handler::None},
    {"Button2", Kind::Button, 176, 120, 65, 25, "确定", true, 3, Handler::Button2Click},
};

}  // namespace

const Form MainForm = {
    "Form1",
    "Quorvane(Quorvane)",
    Border::ToolWindow,
    267,
    191,
    417,
    171,
    0xFFFFFF,
    {"MS Sans Serif", -11, Charset::Default, false},
    {"宋体", -12, Charset::Ansi, false},
    kMainFormControls,
};

const char* const ApplicationTitle = "Quorvane";
const char* const OkButtonText = "确定";
const char* const BrowseFilter = "War3Patch.MPQ|War3Patch.MPQ";
const char* const ProgressText = "正在修改War3Patch.MPQ，请稍候……";
const char* const* const IconXpm = quorvane_xpm;

Font Form::FontOf(const Control& control) const {
    Font font = controlFont;
    font.bold = control.bold;
    return font;
}

const Control* Form::Find(std::string_view controlName) const {
    for (const Control& control : controls) {
        if (controlName == control.name) return &control;
    }
    return nullptr;
}

// For MainForm this gives Edit1, Button1, Edit2, Button2; controls with equal numbers would keep
// their table order.
std::vector<const Control*> Form::TabOrder() const {
    std::vector<const Control*> stops;
    for (const Control& control : controls) {
        if (control.tabOrder >= 0) stops.push_back(&control);
    }
    std::stable_sort(stops.begin(), stops.end(),
                     [](const Control* a, const Control* b) { return a->tabOrder < b->tabOrder; });
    return stops;
}

// "a|b|c" gives the single pair (a, b), since an unpaired last part is dropped; an empty filter
// gives no pairs.
std::vector<FilterPair> FilterPairs(std::string_view filter) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t bar = filter.find('|');
        parts.push_back(filter.substr(0, bar));
        if (bar == std::string_view::npos) break;
        filter.remove_prefix(bar + 1);
    }
    std::vector<FilterPair> pairs;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) pairs.push_back({parts[i], parts[i + 1]});
    return pairs;
}

namespace {

// Reads `count` positive decimal numbers with optional spaces before each; zero or a negative
// number fails, and text after the last number is ignored.
bool ParseInts(std::string_view text, int* values, int count) {
    const char* p = text.data();
    const char* end = p + text.size();
    for (int i = 0; i < count; ++i) {
        while (p < end && *p == ' ') ++p;
        const auto [next, error] = std::from_chars(p, end, values[i]);
        if (error != std::errc() || values[i] <= 0) return false;
        p = next;
    }
    return true;
}

}  // namespace

// The array holds the header, one line per colour, then one line per pixel row. It must be as long
// as the header promises or have a null pointer at the first missing line.
std::optional<Picture> DecodeXpm(const char* const* xpm) {
    if (xpm == nullptr || xpm[0] == nullptr) return std::nullopt;
    int header[4];  // width, height, colours, characters per pixel
    if (!ParseInts(xpm[0], header, 4)) return std::nullopt;
    const int width = header[0], height = header[1], colours = header[2], chars = header[3];
    // These bounds also keep `width * chars` at 512 or less.
    if (width > 256 || height > 256 || colours > 256 || chars > 2) return std::nullopt;

    Picture picture;
    picture.width = width;
    picture.height = height;
    std::map<std::string, int> indices;
    for (int i = 0; i < colours; ++i) {
        const char* line = xpm[1 + i];
        if (line == nullptr || std::strlen(line) < static_cast<std::size_t>(chars)) {
            return std::nullopt;
        }
        const std::string key(line, static_cast<std::size_t>(chars));
        const std::string_view rest =
            std::string_view(line).substr(static_cast<std::size_t>(chars));
        // The search starts after the key, so a key made of spaces or the letter c cannot be taken
        // for the colour marker.
        const std::size_t c = rest.find(" c ");
        if (c == std::string_view::npos) return std::nullopt;
        std::string_view value = rest.substr(c + 3);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        // A transparent colour gets index -1 and no palette entry, so the palette can be shorter
        // than the colour count.
        if (value == "None") {
            indices[key] = -1;
            continue;
        }
        std::uint32_t rgb = 0;
        if (value.size() != 7 || value[0] != '#') return std::nullopt;
        const auto [next, error] = std::from_chars(value.data() + 1, value.data() + 7, rgb, 16);
        // Parsing stops at the first non-hexadecimal character, so "#12G456" ends early and is
        // refused.
        if (error != std::errc() || next != value.data() + 7) return std::nullopt;
        // The index is the palette size before the push: the first opaque colour gets 0.
        indices[key] = static_cast<int>(picture.palette.size());
        picture.palette.push_back(rgb);
    }
    for (int y = 0; y < height; ++y) {
        const char* row = xpm[1 + colours + y];
        // The exact length keeps every key read below inside the row: 16 pixels of 2 characters
        // need 32.
        if (row == nullptr || std::strlen(row) != static_cast<std::size_t>(width * chars)) {
            return std::nullopt;
        }
        for (int x = 0; x < width; ++x) {
            const auto found =
                indices.find(std::string(row + x * chars, static_cast<std::size_t>(chars)));
            if (found == indices.end()) return std::nullopt;
            picture.pixels.push_back(found->second);
        }
    }
    return picture;
}

const Picture& IconPicture() {
    // Decoded on the first call; an XPM that fails to decode yields a default Picture instead of
    // an error.
    static const Picture picture = DecodeXpm(IconXpm).value_or(Picture{});
    return picture;
}

}  // namespace quorvane::form
