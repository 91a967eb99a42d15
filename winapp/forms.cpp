#include "forms.h"

#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <stdexcept>

#include "dpi.h"
#include "paths.h"
#include "session.h"
#include "wintext.h"

namespace quorvane::win {

namespace {

// Families with Chinese glyphs to use when the designed family is not installed, best first.
const wchar_t* const kChineseFallbacks[] = {
    L"NSimSun",           L"SimHei",           L"Microsoft YaHei",
    L"WenQuanYi Zen Hei", L"Noto Sans CJK SC", L"Noto Serif CJK SC",
    L"AR PL UMing CN",
};

int CALLBACK NoteFamily(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<std::wstring*>(found) = font->lfFaceName;
    return 0;  // the first is enough
}

// The first installed family that carries the character set, else nothing.
std::wstring FamilyWithCharset(BYTE charset) {
    const WindowDc screen(nullptr);
    LOGFONTW query = {};
    query.lfCharSet = charset;
    std::wstring found;
    EnumFontFamiliesExW(screen.get(), &query, NoteFamily, reinterpret_cast<LPARAM>(&found), 0);
    return found;
}

std::wstring ResolveFace(const form::Font& font) {
    const std::wstring designed = Widen(font.family);
    if (FontFamilyInstalled(designed)) return designed;
    if (designed == L"宋体" && FontFamilyInstalled(L"SimSun")) return L"SimSun";
    if (font.charset != form::Charset::Ansi) return designed;
    // The ANSI character set of the systems the tool is made for is the Chinese one.
    for (const wchar_t* family : kChineseFallbacks) {
        if (FontFamilyInstalled(family)) return family;
    }
    const std::wstring chinese = FamilyWithCharset(GB2312_CHARSET);
    return chinese.empty() ? designed : chinese;
}

DWORD FormStyle(form::Border border) {
    switch (border) {
        case form::Border::ToolWindow:
            break;
    }
    // A caption with the close button only, no sizing border.
    return WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
}

DWORD FormExStyle(form::Border border) {
    switch (border) {
        case form::Border::ToolWindow:
            break;
    }
    return WS_EX_TOOLWINDOW;
}

COLORREF ColorOf(std::uint32_t rgb) {
    return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// The relative luminance of a colour on the screen, 0 (black) to 1 (white).
double Luminance(COLORREF color) {
    const auto linear = [](int channel) {
        const double value = channel / 255.0;
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(GetRValue(color)) + 0.7152 * linear(GetGValue(color)) +
           0.0722 * linear(GetBValue(color));
}

HighContrastQuery highContrastQuery;

const wchar_t* ClassOf(form::Kind kind) {
    switch (kind) {
        case form::Kind::Label:
            return L"STATIC";
        case form::Kind::Edit:
            return L"EDIT";
        case form::Kind::Button:
            return L"BUTTON";
        case form::Kind::OpenDialog:
            break;
    }
    return nullptr;
}

DWORD ControlStyle(const form::Control& c) {
    DWORD style = WS_CHILD | WS_VISIBLE;
    if (c.tabOrder >= 0) style |= WS_TABSTOP;
    switch (c.kind) {
        case form::Kind::Label:
            // One line; no accelerators.
            return style | SS_LEFTNOWORDWRAP | SS_NOPREFIX;
        case form::Kind::Edit:
            return style | ES_LEFT | ES_AUTOHSCROLL;
        case form::Kind::Button:
            return style | BS_PUSHBUTTON;  // never BS_DEFPUSHBUTTON
        case form::Kind::OpenDialog:
            break;
    }
    return style;
}

// The base of the control ids; ids of the system's dialog manager (IDOK, IDCANCEL) are below
// it, so that what the dialog manager sends for Enter and Escape reaches no control.
constexpr int kFirstControlId = 100;

ATOM RegisterFormClass(HINSTANCE instance, const wchar_t* name, WNDPROC procedure) {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = name;
    const ATOM atom = RegisterClassExW(&windowClass);
    if (atom == 0 && GetLastError() == ERROR_CLASS_ALREADY_EXISTS) return 1;
    return atom;
}

// The size of `text` drawn on one line in `font` in the window.
SIZE TextExtent(HWND window, HFONT font, const std::wstring& text) {
    const WindowDc dc(window, font);
    SIZE size = {};
    GetTextExtentPoint32W(dc.get(), text.c_str(), static_cast<int>(text.size()), &size);
    return size;
}

}  // namespace

double ContrastRatio(COLORREF a, COLORREF b) {
    const double lighter = std::max(Luminance(a), Luminance(b));
    const double darker = std::min(Luminance(a), Luminance(b));
    return (lighter + 0.05) / (darker + 0.05);
}

void SetHighContrastQuery(HighContrastQuery query) { highContrastQuery = std::move(query); }

bool HighContrast() {
    if (highContrastQuery) return highContrastQuery();
    HIGHCONTRASTW scheme = {};
    scheme.cbSize = sizeof scheme;
    return SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof scheme, &scheme, 0) &&
           (scheme.dwFlags & HCF_HIGHCONTRASTON) != 0;
}

FormColors ColorsFor(const form::Form& description) {
    if (HighContrast()) return {GetSysColor(COLOR_WINDOW), GetSysColor(COLOR_WINDOWTEXT)};
    const COLORREF background = ColorOf(description.color);
    const COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
    return {background, ContrastRatio(text, background) >= kReadableContrast ? text : RGB(0, 0, 0)};
}

bool FontFamilyInstalled(const std::wstring& face) {
    if (face.empty() || face.size() >= LF_FACESIZE) return false;
    const WindowDc screen(nullptr);
    LOGFONTW query = {};
    query.lfCharSet = DEFAULT_CHARSET;
    std::wcscpy(query.lfFaceName, face.c_str());
    std::wstring found;
    EnumFontFamiliesExW(screen.get(), &query, NoteFamily, reinterpret_cast<LPARAM>(&found), 0);
    return !found.empty();
}

LOGFONTW DesignedLogFont(const form::Font& font, int dpi) {
    LOGFONTW result = {};
    result.lfHeight = ScaleToDpi(font.height, dpi);
    result.lfWeight = font.bold ? FW_BOLD : FW_NORMAL;
    result.lfCharSet = font.charset == form::Charset::Ansi ? ANSI_CHARSET : DEFAULT_CHARSET;
    result.lfOutPrecision = OUT_DEFAULT_PRECIS;
    result.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    result.lfQuality = DEFAULT_QUALITY;
    result.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
    const std::wstring face = ResolveFace(font).substr(0, LF_FACESIZE - 1);
    std::wcscpy(result.lfFaceName, face.c_str());
    return result;
}

FontHandle CreateDesignedFont(const form::Font& font, int dpi) {
    const LOGFONTW logFont = DesignedLogFont(font, dpi);
    return FontHandle(CreateFontIndirectW(&logFont));
}

TControl::TControl(HWND parent, const form::Form& owner, const form::Control& description, int id,
                   int dpi)
    : owner_(owner), description_(description), id_(id) {
    const DWORD exStyle = description.kind == form::Kind::Edit ? WS_EX_CLIENTEDGE : 0;
    handle_ = CreateWindowExW(exStyle, ClassOf(description.kind), Widen(description.text).c_str(),
                              ControlStyle(description), 0, 0, 0, 0, parent,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                              GetModuleHandleW(nullptr), nullptr);
    if (handle_ == nullptr) throw std::runtime_error("cannot create the control");
    ApplyDpi(dpi);
}

void TControl::ApplyDpi(int dpi) {
    FontHandle font = CreateDesignedFont(owner_.FontOf(description_), dpi);
    SIZE size = {ScaleToDpi(description_.width, dpi), ScaleToDpi(description_.height, dpi)};
    if (description_.autoSize) size = TextExtent(handle_, font.get(), Widen(description_.text));
    SetWindowPos(handle_, nullptr, ScaleToDpi(description_.left, dpi),
                 ScaleToDpi(description_.top, dpi), size.cx, size.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), TRUE);
    font_ = std::move(font);  // the old font goes once the control no longer uses it
}

// The window goes before the font it shows its text in.
TControl::~TControl() {
    if (handle_ != nullptr && IsWindow(handle_)) DestroyWindow(handle_);
}

std::string TControl::Text() const {
    const int length = GetWindowTextLengthW(handle_);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(handle_, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(copied));
    return Narrow(text);
}

void TControl::SetText(const std::string& text) { SetWindowTextW(handle_, Widen(text).c_str()); }

TForm::TForm(const form::Form& description, HWND owner, IconHandle icon)
    : description_(description),
      dpi_(SystemDpi()),
      font_(CreateDesignedFont(description.font, dpi_)),
      icon_(std::move(icon)) {
    ApplyColors();
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    const std::wstring className = L"T" + Widen(description.name);
    if (RegisterFormClass(instance, className.c_str(), WindowProc) == 0) {
        throw std::runtime_error("cannot register the form's window class");
    }
    const DWORD style = FormStyle(description.border);
    const DWORD exStyle = FormExStyle(description.border);
    const SIZE outer = OuterSize(ScaleToDpi(description.clientWidth, dpi_),
                                 ScaleToDpi(description.clientHeight, dpi_), style, exStyle, dpi_);
    handle_ = CreateWindowExW(exStyle, className.c_str(), Widen(description.caption).c_str(), style,
                              ScaleToDpi(description.left, dpi_), ScaleToDpi(description.top, dpi_),
                              outer.cx, outer.cy, owner, nullptr, instance, this);
    if (handle_ == nullptr) throw std::runtime_error("cannot create the form's window");
    SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
    SendMessageW(handle_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_.get()));
    SendMessageW(handle_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_.get()));

    int id = kFirstControlId;
    try {
        for (const form::Control& control : description.controls) {
            ++id;
            if (!control.Visible()) continue;
            controls_.push_back(
                std::make_unique<TControl>(handle_, description, control, id, dpi_));
        }
    } catch (...) {
        // No destructor runs for a form that was not made: its window goes here.
        controls_.clear();
        SetWindowLongPtrW(handle_, GWLP_USERDATA, 0);
        DestroyWindow(handle_);
        throw;
    }
    // The tab order is the order of the windows: put the tab stops in the description's order
    // (the other controls keep their places).
    HWND previous = nullptr;
    for (const form::Control* stop : description.TabOrder()) {
        TControl* control = Control(stop->name);
        if (control == nullptr) continue;
        if (previous != nullptr) {
            SetWindowPos(control->Handle(), previous, 0, 0, 0, 0,
                         SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        }
        previous = control->Handle();
    }
    // A monitor of its own DPI (per-monitor awareness) scales it at once.
    if (const int dpi = WindowDpi(handle_); dpi != dpi_) {
        ApplyDpi(dpi, ScaleToDpi(description.left, dpi), ScaleToDpi(description.top, dpi));
    }
}

void TForm::ApplyDpi(int dpi, int left, int top) {
    dpi_ = dpi;
    FontHandle font = CreateDesignedFont(description_.font, dpi_);
    SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), FALSE);
    font_ = std::move(font);
    for (const auto& control : controls_) control->ApplyDpi(dpi_);
    const int width = ScaleToDpi(description_.clientWidth, dpi_);
    const int height = ScaleToDpi(description_.clientHeight, dpi_);
    const SIZE outer = OuterSize(width, height, FormStyle(description_.border),
                                 FormExStyle(description_.border), dpi_);
    SetWindowPos(handle_, nullptr, left, top, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    // Where the frame keeps other metrics than the new DPI's (a system that scales only the
    // client area), the client area is still made exact.
    RECT client;
    GetClientRect(handle_, &client);
    if (client.right != width || client.bottom != height) {
        SetWindowPos(handle_, nullptr, 0, 0, outer.cx + width - client.right,
                     outer.cy + height - client.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    InvalidateRect(handle_, nullptr, TRUE);
}

void TForm::AcceptDroppedFiles() { DragAcceptFiles(handle_, TRUE); }

void TForm::ApplyColors() {
    colors_ = ColorsFor(description_);
    brush_.reset(CreateSolidBrush(colors_.background));
    if (handle_ != nullptr) {
        RedrawWindow(handle_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    }
}

bool TForm::RestoreFocus() {
    if (focused_ == nullptr || !IsChild(handle_, focused_) || !IsWindowVisible(focused_) ||
        !IsWindowEnabled(focused_)) {
        return false;
    }
    SetFocus(focused_);
    return true;
}

TForm* TForm::FromHandle(HWND window) {
    if (window == nullptr) return nullptr;
    if (GetWindowLongPtrW(window, GWLP_WNDPROC) != reinterpret_cast<LONG_PTR>(WindowProc)) {
        return nullptr;
    }
    return reinterpret_cast<TForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

TForm::~TForm() {
    controls_.clear();
    if (handle_ != nullptr && IsWindow(handle_)) {
        SetWindowLongPtrW(handle_, GWLP_USERDATA, 0);
        DestroyWindow(handle_);
    }
}

TControl* TForm::Control(std::string_view name) const {
    for (const auto& control : controls_) {
        if (name == control->Description().name) return control.get();
    }
    return nullptr;
}

TControl* TForm::ControlOf(HWND window) const {
    for (const auto& control : controls_) {
        if (control->Handle() == window) return control.get();
    }
    return nullptr;
}

void TForm::Show() {
    ShowWindow(handle_, SW_SHOWNORMAL);
    UpdateWindow(handle_);
    // The first tab stop has the focus, as in a form that has just been shown.
    const auto stops = description_.TabOrder();
    if (!stops.empty()) {
        if (TControl* first = Control(stops.front()->name)) SetFocus(first->Handle());
    }
}

void TForm::Close() { PostMessageW(handle_, WM_CLOSE, 0, 0); }

void TForm::Press(const TControl& button) {
    SendMessageW(handle_, WM_COMMAND, MAKEWPARAM(button.Id(), BN_CLICKED),
                 reinterpret_cast<LPARAM>(button.Handle()));
}

bool TForm::HandleKey(const MSG& message) {
    if (message.message != WM_KEYDOWN) return false;
    if (message.wParam != VK_RETURN && message.wParam != VK_ESCAPE) return false;
    if (message.hwnd != handle_ && !IsChild(handle_, message.hwnd)) return false;
    // A disabled form (while a modal window of it shows) takes no keys.
    if (!IsWindowEnabled(handle_)) return true;
    if (message.wParam == VK_RETURN) {
        const TControl* control = ControlOf(message.hwnd);
        const bool repeated = (message.lParam & (1L << 30)) != 0;
        if (control != nullptr && control->Description().kind == form::Kind::Button &&
            IsWindowEnabled(control->Handle()) && !repeated) {
            Press(*control);
        }
    }
    return true;
}

LRESULT CALLBACK TForm::WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(l);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* form = reinterpret_cast<TForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (form == nullptr || form->handle_ == nullptr) {
        return DefWindowProcW(window, message, w, l);
    }
    return form->Respond(message, w, l);
}

LRESULT TForm::Respond(UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_ERASEBKGND: {
            RECT client;
            GetClientRect(handle_, &client);
            FillRect(reinterpret_cast<HDC>(w), &client, brush_.get());
            return 1;
        }
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN: {
            // Labels and the corners around buttons show the form's colour, the labels' text
            // its text colour. (Boxes and buttons themselves keep the system's colours.)
            auto dc = reinterpret_cast<HDC>(w);
            SetBkColor(dc, colors_.background);
            SetTextColor(dc, colors_.text);
            return reinterpret_cast<LRESULT>(brush_.get());
        }
        case WM_DROPFILES: {
            const auto drop = reinterpret_cast<HDROP>(w);
            const std::vector<std::string> files = DroppedFiles(drop);
            DragFinish(drop);
            // Not while a modal window shows over it or work it started runs.
            if (IsWindowEnabled(handle_)) FilesDropped(files);
            return 0;
        }
        case WM_SYSCOLORCHANGE:
        case WM_THEMECHANGED:
            ApplyColors();
            break;
        case WM_SETTINGCHANGE:
            if (w == SPI_SETHIGHCONTRAST) ApplyColors();
            break;
        case WM_ACTIVATE:
            // The control that has the focus keeps it across a box, a dialog, the progress
            // window or another program: noted when the form is left, given back when it is
            // active again (the system would give the focus to the form itself).
            if (LOWORD(w) == WA_INACTIVE) {
                const HWND focus = GetFocus();
                if (focus != nullptr && IsChild(handle_, focus)) focused_ = focus;
            } else if (HIWORD(w) == 0 && RestoreFocus()) {
                return 0;
            }
            break;
        case WM_SETFOCUS:
            if (RestoreFocus()) return 0;
            break;
        case WM_COMMAND:
            // A disabled form takes no clicks: a key that reaches its focused button while a box
            // shows over it, or work it started runs, presses nothing.
            if (HIWORD(w) == BN_CLICKED && l != 0 && IsWindowEnabled(handle_)) {
                const TControl* control = ControlOf(reinterpret_cast<HWND>(l));
                if (control != nullptr && control->Description().kind == form::Kind::Button) {
                    Click(*control);
                }
            }
            return 0;
        case WM_DPICHANGED: {
            // The system's suggested place; the size is the form's own at the new DPI, so that
            // the client area is exactly the scaled one.
            const auto* suggested = reinterpret_cast<const RECT*>(l);
            ApplyDpi(HIWORD(w), suggested->left, suggested->top);
            return 0;
        }
        case WM_CLOSE:
            // Not while it takes no input: a modal window shows over it, or work it started
            // runs.
            if (IsWindowEnabled(handle_)) DestroyWindow(handle_);
            return 0;
        case WM_DESTROY:
            if (quitWhenDestroyed_) PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    if (const auto answer = session::Answer(message, w)) return *answer;
    return DefWindowProcW(handle_, message, w, l);
}

bool TOpenDialog::Execute() {
    // The filter as the system takes it: each description and pattern ended by a NUL, and one
    // more NUL at the end.
    std::wstring filter;
    for (const form::FilterPair& pair : form::FilterPairs(filter_)) {
        filter += Widen(pair.description);
        filter += L'\0';
        filter += Widen(pair.patterns);
        filter += L'\0';
    }
    filter += L'\0';
    // Room for the longest path the system's wide calls take.
    std::wstring file = Widen(fileName_);
    file.resize(32768, L'\0');

    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner_.Handle();
    dialog.lpstrFilter = filter.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING;
    if (!GetOpenFileNameW(&dialog)) return false;
    fileName_ = Narrow(file.c_str());
    return true;
}

}  // namespace quorvane::win
