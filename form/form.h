#pragma once

// The main window as one description that every front end reads: the form's settings, its
// controls, their fonts, and the other texts that the window shows. A front end only maps this
// description to its toolkit, so that the windows of different systems cannot drift apart.
// Texts are UTF-8. Nothing here knows a toolkit.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvane::form {

enum class Kind {
    Label,       // a line of text that takes no input and no focus
    Edit,        // a single-line edit box
    Button,      // a push button; neither a default nor a cancel button
    OpenDialog,  // a file-open dialog; not visible in the form
};

enum class Border {
    ToolWindow,  // a small caption with a close button only; not resizable
};

enum class Charset {
    Default,  // the system's default character set
    Ansi,     // the ANSI character set
};

// Which of the form's handlers a click on a control runs.
enum class Handler { None, Button1Click, Button2Click };

struct Font {
    const char* family;
    // Negative: the characters' height in pixels without the font's internal leading.
    int height;
    Charset charset;
    bool bold;
};

struct Control {
    const char* name;  // the component's name, "Edit1"
    Kind kind;
    // Place and size in pixels within the form's client area; all 0 for a control that is not
    // visible.
    int left;
    int top;
    int width;
    int height;
    const char* text;  // the caption of a label or button, the initial text of an edit box
    bool bold;
    int tabOrder;  // from 0; -1 for a control that is not a tab stop
    Handler onClick;
    // The control takes the size of its text in the font it is shown in, from its designed
    // top-left corner, so that its whole text shows whatever font the system resolves; width
    // and height above are its size in the designed font.
    bool autoSize = false;

    bool Visible() const { return kind != Kind::OpenDialog; }
};

struct Form {
    const char* name;
    const char* caption;
    Border border;
    // Where the window's outer top-left corner stands on the screen.
    int left;
    int top;
    int clientWidth;
    int clientHeight;
    std::uint32_t color;                // of the client area, 0xRRGGBB
    Font font;                          // the form's own font
    Font controlFont;                   // every visible control's font, before its own boldness
    std::span<const Control> controls;  // in the order of the form's fields

    // The control of that name; nothing when the form has none.
    const Control* Find(std::string_view controlName) const;
    // The tab stops, first to last.
    std::vector<const Control*> TabOrder() const;
    // The font a visible control shows its text in: the control font, bold where designed.
    Font FontOf(const Control& control) const;
};

// The main window: "Quorvane(Quorvane)", 417 x 171 at 267, 191, two boxes and two buttons.
extern const Form MainForm;

// The application's title: it labels the taskbar, the message boxes and the error display.
extern const char* const ApplicationTitle;

// The text of the message boxes' one button, whatever the system's language.
extern const char* const OkButtonText;

// The browse dialog's filter, pairs of description and pattern separated by '|': one filter
// that lists only files named War3Patch.MPQ.
extern const char* const BrowseFilter;

// One description and its patterns (separated by ';'), as a filter string holds them.
struct FilterPair {
    std::string_view description;
    std::string_view patterns;
};
// The pairs of a filter string; a trailing description without a pattern is dropped.
std::vector<FilterPair> FilterPairs(std::string_view filter);

// The progress dialog for long work: its text, how long the work runs before the dialog shows,
// and the number of steps its bar has.
extern const char* const ProgressText;
constexpr int ProgressDelayMilliseconds = 500;
constexpr int ProgressSteps = 1000;

// The application's icon as an XPM picture (32 x 32, 16 colours and transparency).
extern const char* const* const IconXpm;

// A picture decoded from XPM: a palette of opaque 0xRRGGBB colours and, per pixel row by row,
// an index into it or -1 where the picture is transparent.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> palette;
    std::vector<int> pixels;
    int At(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// Decodes an XPM picture whose colours are given as "#RRGGBB" or "None" (transparent); nothing
// when it is in another form or damaged.
std::optional<Picture> DecodeXpm(const char* const* xpm);

// The icon's picture.
const Picture& IconPicture();

}  // namespace quorvane::form
