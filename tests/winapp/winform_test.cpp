// The Win32 main window as designed: its settings, its controls as one table, their fonts, the
// tab order, the icon, and the keys: Enter on a focused button presses it, Enter in a box and
// Escape press nothing.

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "application.h"
#include "archives.h"
#include "designed_form.h"
#include "form.h"
#include "icon.h"
#include "paths.h"
#include "rename.h"
#include "win_support.h"
#include "wintext.h"

namespace quorvane::test {
namespace {

using win::TApplication;
using win::TControl;
using win::TForm1;
using win::Widen;

const char* Win32Class(designed::Kind kind) {
    switch (kind) {
        case designed::Kind::Label:
            return "Static";
        case designed::Kind::Edit:
            return "Edit";
        case designed::Kind::Button:
            return "Button";
        case designed::Kind::OpenDialog:
            break;
    }
    return "";
}

LOGFONTW FontOf(HFONT font) {
    LOGFONTW logFont = {};
    GetObjectW(font, sizeof logFont, &logFont);
    return logFont;
}

// A memory picture of what `paint` draws into a device context the size of the window.
COLORREF PixelPainted(HWND window, int x, int y, UINT message, WPARAM* brushOut = nullptr) {
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 64, 64);
    HGDIOBJ old = SelectObject(memory, bitmap);
    RECT all = {0, 0, 64, 64};
    FillRect(memory, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    const LRESULT result = SendMessageW(window, message, reinterpret_cast<WPARAM>(memory), 0);
    if (brushOut != nullptr) *brushOut = static_cast<WPARAM>(result);
    const COLORREF pixel = GetPixel(memory, x, y);
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return pixel;
}

// The extent of a control's text drawn on one line in the font the control shows it in.
SIZE TextExtentIn(HWND control) {
    const auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    HDC dc = GetDC(control);
    const HGDIOBJ old = SelectObject(dc, font);
    const std::wstring text = Widen(WindowText(control));
    SIZE extent = {};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return extent;
}

// A control at its designed place scaled to `dpi`, where the whole of a label's or button's
// text shows in the font it is drawn in. A fixed-size control keeps its designed size scaled;
// an auto-sized one takes its text's extent, whatever size the designed font would give it.
void ExpectPlaced(const TForm1& form, const designed::Control& c, int dpi) {
    const auto scaled = [dpi](int designed) { return MulDiv(designed, dpi, 96); };
    const TControl* control = form.Control(c.name);
    ASSERT_NE(control, nullptr);
    RECT bounds;
    GetWindowRect(control->Handle(), &bounds);
    MapWindowPoints(nullptr, form.Handle(), reinterpret_cast<POINT*>(&bounds), 2);
    EXPECT_EQ(bounds.left, scaled(c.left));
    EXPECT_EQ(bounds.top, scaled(c.top));
    const SIZE text = TextExtentIn(control->Handle());
    if (c.autoSize) {
        EXPECT_EQ(bounds.right - bounds.left, text.cx);
        EXPECT_EQ(bounds.bottom - bounds.top, text.cy);
    } else {
        EXPECT_EQ(bounds.right - bounds.left, scaled(c.width));
        EXPECT_EQ(bounds.bottom - bounds.top, scaled(c.height));
    }
    if (c.kind == designed::Kind::Label || c.kind == designed::Kind::Button) {
        RECT client;
        GetClientRect(control->Handle(), &client);
        EXPECT_LE(text.cx, client.right) << "the text is cut";
        EXPECT_LE(text.cy, client.bottom) << "the text is cut";
    }
}

// The form and its controls as designed, each size, place and font height scaled to `dpi` as
// MulDiv rounds.
void ExpectScaledTo(const TForm1& form, int dpi) {
    const auto scaled = [dpi](int designed) { return MulDiv(designed, dpi, 96); };
    EXPECT_EQ(form.Dpi(), dpi);
    RECT client;
    GetClientRect(form.Handle(), &client);
    EXPECT_EQ(client.right, scaled(designed::kClientWidth));
    EXPECT_EQ(client.bottom, scaled(designed::kClientHeight));
    EXPECT_EQ(FontOf(form.Font()).lfHeight, scaled(designed::kFormFontHeight));
    for (const designed::Control& c : designed::kControls) {
        if (c.kind == designed::Kind::OpenDialog) continue;
        SCOPED_TRACE(c.name);
        const TControl* control = form.Control(c.name);
        ASSERT_NE(control, nullptr);
        const auto font =
            reinterpret_cast<HFONT>(SendMessageW(control->Handle(), WM_GETFONT, 0, 0));
        EXPECT_EQ(FontOf(font).lfHeight, scaled(designed::kControlFontHeight));
        EXPECT_EQ(FontOf(font).lfWeight, c.bold ? FW_BOLD : FW_NORMAL);
        ExpectPlaced(form, c, dpi);
    }
}

// The form's outer corner is at (left, top) on the screen.
void ExpectPlacedAt(const TForm1& form, int left, int top) {
    RECT outer;
    GetWindowRect(form.Handle(), &outer);
    EXPECT_EQ(outer.left, left);
    EXPECT_EQ(outer.top, top);
}

// The DPI the run is made at (the window's tests run at 96 DPI and, for the scaling, at 144).
int ExpectedDpi() {
    const char* dpi = std::getenv("QUORVANE_EXPECT_DPI");
    return dpi != nullptr ? std::atoi(dpi) : 96;
}

// At the system's DPI the form is scaled as a designed form is: at 96 DPI exactly as designed,
// at 144 DPI a client area of 626 x 257, its outer corner at the scaled place.
TEST(WinFormDpiTest, ScaledToTheSystemDpi) {
    TForm1 form;
    form.Show();
    Pump(std::chrono::milliseconds(50));
    const int dpi = ExpectedDpi();
    ExpectScaledTo(form, dpi);
    ExpectPlacedAt(form, MulDiv(designed::kLeft, dpi, 96), MulDiv(designed::kTop, dpi, 96));
    if (dpi == 144) {
        RECT client;
        GetClientRect(form.Handle(), &client);
        EXPECT_EQ(client.right, 626);
        EXPECT_EQ(client.bottom, 257);
    }
}

// Moved to a monitor of another DPI, the form is scaled again from the design, to the place the
// system suggests; back at the first DPI it is as it was.
TEST(WinFormDpiTest, ScaledAgainWhenTheDpiChanges) {
    TForm1 form;
    form.Show();
    Pump(std::chrono::milliseconds(50));
    const int first = form.Dpi();
    for (int dpi : {144, 120, 192, first}) {
        SCOPED_TRACE(dpi);
        RECT suggested = {40, 30, 40 + 10, 30 + 10};  // the size is the form's own
        SendMessageW(form.Handle(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                     reinterpret_cast<LPARAM>(&suggested));
        Pump(std::chrono::milliseconds(20));
        ExpectScaledTo(form, dpi);
        ExpectPlacedAt(form, 40, 30);
    }
}

TEST(WinFormTest, SettingsAreTheDesignedOnes) {
    TForm1 form;
    form.Show();
    Pump(std::chrono::milliseconds(50));
    const HWND window = form.Handle();
    EXPECT_EQ(WindowText(window), designed::kCaption);
    EXPECT_EQ(ClassName(window), std::string("T") + designed::kFormName);

    // Tool window: small caption with a close button only, not resizable, no menu.
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    const LONG exStyle = GetWindowLongW(window, GWL_EXSTYLE);
    EXPECT_TRUE(exStyle & WS_EX_TOOLWINDOW);
    EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_FALSE(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
    EXPECT_FALSE(exStyle & WS_EX_CONTEXTHELP);
    EXPECT_EQ(GetMenu(window), nullptr);

    // Client area 417 x 171; the window's outer corner at 267, 191.
    RECT client, outer;
    GetClientRect(window, &client);
    GetWindowRect(window, &outer);
    EXPECT_EQ(client.right - client.left, designed::kClientWidth);
    EXPECT_EQ(client.bottom - client.top, designed::kClientHeight);
    EXPECT_EQ(outer.left, designed::kLeft);
    EXPECT_EQ(outer.top, designed::kTop);
    // The user cannot size it: the frame offers no sizing edge.
    EXPECT_EQ(SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(outer.right - 1, outer.bottom - 1)),
              HTBORDER);

    // White client area, and labels and the corners of buttons on white.
    const COLORREF white = RGB((designed::kColor >> 16) & 0xFF, (designed::kColor >> 8) & 0xFF,
                               designed::kColor & 0xFF);
    EXPECT_EQ(PixelPainted(window, 5, 5, WM_ERASEBKGND), white);
    for (TControl* control : {form.Label1, form.Button1}) {
        HDC screen = GetDC(nullptr);
        const auto brush = reinterpret_cast<HBRUSH>(SendMessageW(
            window, control == form.Label1 ? WM_CTLCOLORSTATIC : WM_CTLCOLORBTN,
            reinterpret_cast<WPARAM>(screen), reinterpret_cast<LPARAM>(control->Handle())));
        ReleaseDC(nullptr, screen);
        LOGBRUSH logBrush = {};
        ASSERT_NE(GetObjectW(brush, sizeof logBrush, &logBrush), 0);
        EXPECT_EQ(logBrush.lbColor, white);
    }

    // The form's own font.
    const LOGFONTW formFont = FontOf(form.Font());
    EXPECT_EQ(win::Narrow(formFont.lfFaceName), designed::kFormFont);
    EXPECT_EQ(formFont.lfHeight, designed::kFormFontHeight);
    EXPECT_EQ(formFont.lfWeight, FW_NORMAL);
    EXPECT_EQ(formFont.lfCharSet, DEFAULT_CHARSET);

    // Owned by the application's window, whose taskbar button carries the title.
    const HWND application = TApplication::Current()->Handle();
    EXPECT_EQ(GetWindow(window, GW_OWNER), application);
    EXPECT_EQ(WindowText(application), designed::kTitle);
    EXPECT_FALSE(GetWindowLongW(application, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
}

// The system's colours for a while, and the high-contrast flag the form reads; both back as
// they were afterwards. The colours belong to the Wine session, which the next test programs
// share: they are put back however the test ends.
class SchemeWhileAlive {
  public:
    SchemeWhileAlive(bool highContrast, const std::vector<std::pair<int, COLORREF>>& colours) {
        std::vector<INT> indexes;
        std::vector<COLORREF> values;
        for (const auto& [index, colour] : colours) {
            saved_.push_back({index, GetSysColor(index)});
            indexes.push_back(index);
            values.push_back(colour);
        }
        if (!indexes.empty())
            SetSysColors(static_cast<int>(indexes.size()), indexes.data(), values.data());
        win::SetHighContrastQuery([highContrast] { return highContrast; });
    }
    ~SchemeWhileAlive() {
        std::vector<INT> indexes;
        std::vector<COLORREF> values;
        for (const auto& [index, colour] : saved_) {
            indexes.push_back(index);
            values.push_back(colour);
        }
        if (!indexes.empty())
            SetSysColors(static_cast<int>(indexes.size()), indexes.data(), values.data());
        win::SetHighContrastQuery({});
    }
    SchemeWhileAlive(const SchemeWhileAlive&) = delete;
    SchemeWhileAlive& operator=(const SchemeWhileAlive&) = delete;

  private:
    std::vector<std::pair<int, COLORREF>> saved_;
};

// What `window` shows now: its client area, or with its frame when `frame` is set, as rows of
// colours from the top.
struct Picture {
    int width = 0, height = 0;
    std::vector<COLORREF> pixels;
    COLORREF At(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};
Picture PictureOf(HWND window, bool frame = false) {
    RECT area;
    if (frame) {
        GetWindowRect(window, &area);
        OffsetRect(&area, -area.left, -area.top);
    } else {
        GetClientRect(window, &area);
    }
    Picture picture;
    picture.width = area.right;
    picture.height = area.bottom;
    HDC source = frame ? GetWindowDC(window) : GetDC(window);
    HDC memory = CreateCompatibleDC(source);
    BITMAPINFO header = {};
    header.bmiHeader.biSize = sizeof header.bmiHeader;
    header.bmiHeader.biWidth = picture.width;
    header.bmiHeader.biHeight = -picture.height;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 32;
    header.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(source, &header, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, picture.width, picture.height, source, 0, 0, SRCCOPY);
    GdiFlush();
    const auto* bgra = static_cast<const std::uint32_t*>(bits);
    for (int i = 0; i < picture.width * picture.height; ++i) {
        const std::uint32_t p = bgra[i];
        picture.pixels.push_back(RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF));
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(window, source);
    return picture;
}

// Writes a picture as a 32-bit BMP file.
void WriteBmp(const Picture& picture, const std::string& path) {
    std::string bytes;
    const auto put = [&bytes](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    const std::uint32_t data = static_cast<std::uint32_t>(picture.pixels.size() * 4);
    bytes += "BM";
    put(14 + 40 + data, 4);
    put(0, 4);
    put(14 + 40, 4);
    put(40, 4);
    put(static_cast<std::uint32_t>(picture.width), 4);
    put(static_cast<std::uint32_t>(-picture.height), 4);  // from the top
    put(1, 2);
    put(32, 2);
    put(0, 4);
    put(data, 4);
    put(2835, 4);
    put(2835, 4);
    put(0, 4);
    put(0, 4);
    for (COLORREF c : picture.pixels)
        put((GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c), 4);
    WriteFile(path, bytes);
}

// The form's colours in each scheme: the designed white with text that reads on it, unless the
// user runs a high-contrast scheme, whose window colours it then shows; it follows a change of
// scheme while it is open. What the screen shows is checked: the label's text is drawn in ink
// that contrasts with the background it stands on.
TEST(WinFormTest, ColoursFollowAHighContrastScheme) {
    const COLORREF white = RGB(255, 255, 255), black = RGB(0, 0, 0);
    const std::vector<std::pair<int, COLORREF>> highContrastBlack = {
        {COLOR_WINDOW, black},
        {COLOR_WINDOWTEXT, white},
        {COLOR_BTNFACE, black},
        {COLOR_BTNTEXT, white},
        {COLOR_BTNHIGHLIGHT, white},
        {COLOR_BTNSHADOW, RGB(128, 128, 128)},
        {COLOR_3DDKSHADOW, white},
        {COLOR_3DLIGHT, RGB(192, 192, 192)},
        {COLOR_ACTIVECAPTION, RGB(128, 0, 128)},
        {COLOR_GRADIENTACTIVECAPTION, RGB(128, 0, 128)},
        {COLOR_CAPTIONTEXT, white},
        {COLOR_ACTIVEBORDER, white},
        {COLOR_WINDOWFRAME, white},
        {COLOR_HIGHLIGHT, RGB(26, 235, 255)},
        {COLOR_HIGHLIGHTTEXT, black},
        {COLOR_GRAYTEXT, RGB(63, 242, 63)},
    };
    const struct {
        const char* what;
        bool highContrast;
        std::vector<std::pair<int, COLORREF>> colours;
        COLORREF background, text;  // of the form, and of its labels' text
    } cases[] = {
        {"the default scheme", false, {}, white, black},
        {"high contrast, white on black", true, highContrastBlack, black, white},
        {"high contrast, black on white",
         true,
         {{COLOR_WINDOW, white}, {COLOR_WINDOWTEXT, black}},
         white,
         black},
        {"high contrast, yellow on dark blue",
         true,
         {{COLOR_WINDOW, RGB(0, 0, 96)}, {COLOR_WINDOWTEXT, RGB(255, 255, 0)}},
         RGB(0, 0, 96),
         RGB(255, 255, 0)},
        // Light text on white would not read: the labels are black there.
        {"light window text without high contrast",
         false,
         {{COLOR_WINDOW, black}, {COLOR_WINDOWTEXT, RGB(230, 230, 230)}},
         white,
         black},
        {"back to the default scheme", false, {}, white, black},
    };
    TForm1 form;
    form.Show();
    const char* picture = std::getenv("QUORVANE_HIGH_CONTRAST_PICTURE");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SchemeWhileAlive scheme(c.highContrast, c.colours);
        // What the system sends when the user switches the scheme.
        SendMessageW(form.Handle(), WM_SYSCOLORCHANGE, 0, 0);
        SendMessageW(form.Handle(), WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0);
        RedrawWindow(form.Handle(), nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        Pump(std::chrono::milliseconds(50));

        const Picture client = PictureOf(form.Handle());
        EXPECT_EQ(client.At(5, 5), c.background);
        EXPECT_EQ(client.At(client.width - 5, client.height - 5), c.background);
        for (TControl* label : {form.Label1, form.Label2}) {
            SCOPED_TRACE(label->Description().name);
            const Picture text = PictureOf(label->Handle());
            int background = 0, ink = 0;
            double strongest = 1;
            for (COLORREF pixel : text.pixels) {
                if (pixel == c.background) ++background;
                if (pixel == c.text) ++ink;
                strongest = std::max(strongest, win::ContrastRatio(pixel, c.background));
            }
            EXPECT_GT(background, static_cast<int>(text.pixels.size()) / 3) << "its background";
            EXPECT_GT(ink, 20) << "ink of the text colour";
            EXPECT_GE(strongest, win::kReadableContrast) << "the text reads";
        }
        if (picture != nullptr && c.colours == highContrastBlack) {
            WriteBmp(PictureOf(form.Handle(), true), picture);
        }
    }
}

// Every visible control: its kind, place, text, font and tab order, as the design's table.
TEST(WinFormTest, ControlsAreTheDesignedOnes) {
    TForm1 form;
    form.Show();
    Pump(std::chrono::milliseconds(50));
    std::vector<HWND> tabStops(4, nullptr);
    HDC dc = GetDC(form.Handle());
    for (const designed::Control& c : designed::kControls) {
        SCOPED_TRACE(c.name);
        TControl* control = form.Control(c.name);
        if (c.kind == designed::Kind::OpenDialog) {
            EXPECT_EQ(control, nullptr);
            continue;
        }
        ASSERT_NE(control, nullptr);
        const HWND window = control->Handle();
        EXPECT_EQ(GetParent(window), form.Handle());
        EXPECT_EQ(_stricmp(ClassName(window).c_str(), Win32Class(c.kind)), 0) << ClassName(window);
        ExpectPlaced(form, c, 96);
        EXPECT_TRUE(IsWindowVisible(window));
        EXPECT_EQ(WindowText(window), c.text);
        EXPECT_EQ(control->Text(), c.text);

        const LONG style = GetWindowLongW(window, GWL_STYLE);
        EXPECT_EQ((style & WS_TABSTOP) != 0, c.tabOrder >= 0);
        if (c.tabOrder >= 0) tabStops[c.tabOrder] = window;
        if (c.kind == designed::Kind::Button) {
            EXPECT_EQ(style & BS_TYPEMASK, BS_PUSHBUTTON) << "neither default nor cancel";
        }
        if (c.kind == designed::Kind::Label) {
            EXPECT_TRUE(style & SS_NOPREFIX) << "no accelerator";
        }

        // 宋体 (or, where the system lacks it, a family that writes its Chinese) at a
        // character height of 12 pixels, ANSI character set, bold where designed.
        const auto font = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
        ASSERT_NE(font, nullptr);
        const LOGFONTW logFont = FontOf(font);
        EXPECT_EQ(logFont.lfHeight, designed::kControlFontHeight);
        EXPECT_EQ(logFont.lfWeight, c.bold ? FW_BOLD : FW_NORMAL);
        EXPECT_EQ(logFont.lfCharSet, ANSI_CHARSET);
        const std::wstring face = logFont.lfFaceName;
        if (win::FontFamilyInstalled(Widen(designed::kControlFont))) {
            EXPECT_EQ(face, Widen(designed::kControlFont));
        } else {
            EXPECT_TRUE(win::FontFamilyInstalled(face)) << win::Narrow(face);
        }
        // The font in use is the family asked for, whatever the code page, carries every
        // character of the text, and is bold where designed (the labels and buttons).
        HGDIOBJ old = SelectObject(dc, font);
        wchar_t used[LF_FACESIZE] = {};
        GetTextFaceW(dc, LF_FACESIZE, used);
        EXPECT_EQ(std::wstring(used), face) << win::Narrow(used);
        TEXTMETRICW metrics = {};
        GetTextMetricsW(dc, &metrics);
        EXPECT_EQ(metrics.tmWeight >= FW_BOLD, c.bold);
        if (c.kind == designed::Kind::Label) {
            EXPECT_GE(metrics.tmWeight, FW_BOLD);
        }
        const std::wstring text = Widen(c.text);
        std::vector<WORD> glyphs(text.size());
        GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                         GGI_MARK_NONEXISTING_GLYPHS);
        for (std::size_t i = 0; i < text.size(); ++i)
            EXPECT_NE(glyphs[i], 0xFFFF) << "U+" << std::hex << int(text[i]);
        SelectObject(dc, old);
    }
    ReleaseDC(form.Handle(), dc);
    // The name box offers the rename operation's default name.
    EXPECT_EQ(form.Edit2->Text(), DefaultGameName);

    // Tab walks the table's order and comes round again; Shift+Tab walks back.
    SetFocus(tabStops[0]);
    for (std::size_t i = 1; i <= tabStops.size(); ++i) {
        PressKey(GetFocus(), VK_TAB);
        EXPECT_EQ(GetFocus(), tabStops[i % tabStops.size()]) << "after Tab " << i;
    }
    PressKey(GetFocus(), VK_TAB, true);
    EXPECT_EQ(GetFocus(), tabStops.back());
}

// The icon is the description's 32 x 32 picture in 16 colours, transparent where it is.
void ExpectThePicture(HICON icon) {
    const form::Picture& picture = form::IconPicture();
    ASSERT_NE(icon, nullptr);
    ICONINFO info = {};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAPINFO header = {};
    header.bmiHeader.biSize = sizeof header.bmiHeader;
    header.bmiHeader.biWidth = 32;
    header.bmiHeader.biHeight = -32;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 32;
    header.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint32_t> colour(32 * 32), mask(32 * 32);
    HDC screen = GetDC(nullptr);
    BITMAP size = {};
    GetObjectW(info.hbmColor, sizeof size, &size);
    EXPECT_EQ(size.bmWidth, 32);
    EXPECT_EQ(size.bmHeight, 32);
    EXPECT_EQ(GetDIBits(screen, info.hbmColor, 0, 32, colour.data(), &header, DIB_RGB_COLORS), 32);
    EXPECT_EQ(GetDIBits(screen, info.hbmMask, 0, 32, mask.data(), &header, DIB_RGB_COLORS), 32);
    ReleaseDC(nullptr, screen);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    std::set<std::uint32_t> colours;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * 32 + x);
            const int index = picture.At(x, y);
            const bool transparent = (mask[i] & 0xFFFFFF) != 0;
            ASSERT_EQ(transparent, index < 0) << x << "," << y;
            if (index < 0) continue;
            EXPECT_EQ(colour[i] & 0xFFFFFF, picture.palette[static_cast<std::size_t>(index)])
                << x << "," << y;
            colours.insert(colour[i] & 0xFFFFFF);
        }
    }
    EXPECT_LE(colours.size(), 16u);
}

// On the form, on the application's window (the taskbar's), and in the program file (what
// Explorer shows).
TEST(WinFormTest, IconIsTheDescriptionsPicture) {
    TForm1 form;
    for (HWND window : {form.Handle(), TApplication::Current()->Handle()}) {
        SCOPED_TRACE(WindowText(window));
        ExpectThePicture(reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_BIG, 0)));
    }
    SCOPED_TRACE(QUORVANE_PROGRAM);
    HMODULE program = LoadLibraryExW(Widen(QUORVANE_PROGRAM).c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(program, nullptr);
    auto icon = static_cast<HICON>(
        LoadImageW(program, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR));
    ExpectThePicture(icon);
    if (icon != nullptr) DestroyIcon(icon);
    FreeLibrary(program);
}

struct FoundForm {
    DWORD process;
    HWND window = nullptr;
};

BOOL CALLBACK FindFormOf(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<FoundForm*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != search->process || ClassName(window) != "TForm1" || !IsWindowVisible(window))
        return TRUE;
    search->window = window;
    return FALSE;
}

// The path a command line hands the program (a file dropped onto it, "open with", or typed):
// its first argument, as the system splits the line; nothing else of the line is read. The
// program starts with it in the path box.
TEST(WinFormTest, TheCommandLineNamesThePath) {
    const struct {
        const wchar_t* line;
        std::optional<std::string> path;
    } cases[] = {
        {L"quorvane.exe", std::nullopt},
        {L"\"C:\\Program Files\\Quorvane\\quorvane.exe\"", std::nullopt},
        {L"quorvane.exe C:\\Game\\War3Patch.MPQ", "C:\\Game\\War3Patch.MPQ"},
        {L"\"C:\\Program Files\\Quorvane\\quorvane.exe\" \"C:\\我的 游戏\\War3Patch.MPQ\"",
         "C:\\我的 游戏\\War3Patch.MPQ"},
        {L"quorvane.exe \"C:\\a b\\War3Patch.MPQ\" C:\\other\\War3Patch.MPQ --help",
         "C:\\a b\\War3Patch.MPQ"},
        {L"quorvane.exe \"\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(win::Narrow(c.line));
        EXPECT_EQ(win::PathFromCommandLine(c.line), c.path);
    }

    // The program itself, started as Explorer starts it for a file dropped onto it.
    const std::string path = "C:\\拖到程序上的 文件夹\\War3Patch.MPQ";
    std::wstring line =
        L"\"" + Widen(QUORVANE_PROGRAM) + L"\" \"" + Widen(path) + L"\" C:\\second\\War3Patch.MPQ";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &started));
    FoundForm found{started.dwProcessId};
    for (int tries = 0; tries < 300 && found.window == nullptr; ++tries) {
        Sleep(50);
        EnumWindows(FindFormOf, reinterpret_cast<LPARAM>(&found));
    }
    EXPECT_NE(found.window, nullptr) << "the program's window did not show";
    if (found.window != nullptr) {
        std::vector<std::string> boxes;
        for (HWND child = GetWindow(found.window, GW_CHILD); child != nullptr;
             child = GetWindow(child, GW_HWNDNEXT)) {
            if (_stricmp(ClassName(child).c_str(), "Edit") != 0) continue;
            // Asked of the box itself: GetWindowText does not ask another program's controls.
            wchar_t text[512] = {};
            SendMessageW(child, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text));
            boxes.push_back(win::Narrow(text));
        }
        // In the tab order: the path box, then the name box.
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_EQ(boxes[0], path);
        EXPECT_EQ(boxes[1], DefaultGameName);
        PostMessageW(found.window, WM_CLOSE, 0, 0);
    }
    if (WaitForSingleObject(started.hProcess, 20000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the program did not end";
        TerminateProcess(started.hProcess, 1);
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
}

// Enter in either box, and Escape anywhere, start nothing: no box, no change to the archive.
TEST(WinFormTest, EnterInABoxAndEscapeStartNothing) {
    TempDir dir;
    const std::string archive = dir / "War3Patch.MPQ";
    WriteGameArchive(archive, "old name");
    const std::string before = ReadFile(archive);

    TForm1 form;
    form.Show();
    form.Edit1->SetText(archive);
    form.Edit2->SetText("新名字");
    for (TControl* control : {form.Edit1, form.Edit2, form.Button1, form.Button2}) {
        SCOPED_TRACE(control->Description().name);
        DriveModals(
            [&] {
                SetFocus(control->Handle());
                if (control == form.Edit1 || control == form.Edit2)
                    PressKey(control->Handle(), VK_RETURN);
                PressKey(control->Handle(), VK_ESCAPE);
                Pump(std::chrono::milliseconds(100));
            },
            {});
        EXPECT_TRUE(IsWindowVisible(form.Handle()));
    }
    EXPECT_EQ(form.Edit1->Text(), archive);
    EXPECT_EQ(form.Edit2->Text(), "新名字");
    EXPECT_EQ(ReadFile(archive), before);
}

// Enter on a focused button presses it, as Space and a click do.
TEST(WinFormTest, EnterOnAFocusedButtonPressesIt) {
    TempDir dir;
    const std::string archive = dir / "War3Patch.MPQ";
    WriteGameArchive(archive, "old name");

    TForm1 form;
    form.Show();
    const struct {
        const char* what;
        WPARAM key;
    } keys[] = {{"Enter", VK_RETURN}, {"Space", VK_SPACE}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.what);
        // Browse: the file dialog opens; cancelling it empties the path box.
        form.Edit1->SetText("C:\\an\\earlier\\path");
        const auto browsed = DriveModals(
            [&] {
                SetFocus(form.Button1->Handle());
                PressKey(form.Button1->Handle(), k.key);
            },
            {Cancel()});
        ASSERT_EQ(browsed.size(), 1u);
        EXPECT_TRUE(browsed[0].fileDialog);
        EXPECT_EQ(form.Edit1->Text(), "");

        // OK: the rename runs on the boxes.
        const std::string name = std::string("回车键的游戏 ") + k.what;
        form.Edit1->SetText(archive);
        form.Edit2->SetText(name);
        const auto renamed = DriveModals(
            [&] {
                SetFocus(form.Button2->Handle());
                PressKey(form.Button2->Handle(), k.key);
            },
            {PressOk()});
        ASSERT_EQ(renamed.size(), 1u);
        EXPECT_EQ(renamed[0].text, OutcomeMessage(Outcome::Success));
        EXPECT_EQ(GameNameIn(archive), name);
    }
}

void CALLBACK CloseOnTimer(HWND window, UINT, UINT_PTR id, DWORD) {
    KillTimer(window, id);
    EXPECT_TRUE(IsWindowVisible(window));
    PostMessageW(window, WM_CLOSE, 0, 0);
}

// Start-up: the first form created is the main form, and closing it ends the message loop.
TEST(WinFormTest, ClosingTheMainFormEndsTheMessageLoop) {
    TApplication* application = TApplication::Current();
    TForm1* form = application->CreateForm<TForm1>();
    EXPECT_EQ(application->MainForm(), form);
    SetTimer(form->Handle(), 1, 100, CloseOnTimer);
    EXPECT_EQ(application->Run(), 0);
    EXPECT_FALSE(IsWindow(form->Handle()));
}

}  // namespace
}  // namespace quorvane::test
