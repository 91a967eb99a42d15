#pragma once

// Our stand-ins, over plain Win32 windows, for the component-library pieces the window is made
// of: the form with its controls, and the file-open dialog component. A form builds itself and
// its controls from a form description; texts are UTF-8 at this interface.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "form.h"
#include "handles.h"

namespace quorvane::win {

// A font of the description as the system shows it: the designed family where it is installed,
// else its Latin name ("SimSun" for "宋体"), else, for the ANSI character set of the Chinese
// systems the tool is made for, an installed family that writes Simplified Chinese; the height,
// character set and weight as designed.
// At another DPI than the design's, the height is scaled (winapp/dpi.h).
LOGFONTW DesignedLogFont(const form::Font& font, int dpi = 96);
FontHandle CreateDesignedFont(const form::Font& font, int dpi = 96);

// True when a family of that face name is installed (or the system maps the name to one).
bool FontFamilyInstalled(const std::wstring& face);

// The colours a form paints its client area and its labels' text with. In a high-contrast
// scheme (HighContrast), the system's window colours (COLOR_WINDOW, COLOR_WINDOWTEXT), as the
// system asks of every program; otherwise the designed colour, and the system's window-text
// colour where it reads on that (kReadableContrast), else black.
struct FormColors {
    COLORREF background;
    COLORREF text;
};
FormColors ColorsFor(const form::Form& description);

// The contrast ratio of two colours, from 1 (the same luminance) to 21 (black and white), as
// the accessibility guidelines measure it; text needs kReadableContrast.
double ContrastRatio(COLORREF a, COLORREF b);
constexpr double kReadableContrast = 4.5;

// Whether the user runs a high-contrast scheme (SPI_GETHIGHCONTRAST).
bool HighContrast();

// A test seam: when a query is set, HighContrast answers with it instead of the system (Wine
// has no high-contrast scheme to switch to). The product sets none; an empty query removes it.
using HighContrastQuery = std::function<bool()>;
void SetHighContrastQuery(HighContrastQuery query);

// One visible control of a form: its window and its font, placed and sized at the form's DPI.
// An auto-sized control takes the extent of its text in its font, from its designed top-left
// corner, so that its whole text shows whichever family the system resolved.
class TControl {
  public:
    TControl(HWND parent, const form::Form& owner, const form::Control& description, int id,
             int dpi);
    ~TControl();
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;

    HWND Handle() const { return handle_; }
    const form::Control& Description() const { return description_; }
    int Id() const { return id_; }
    std::string Text() const;
    void SetText(const std::string& text);
    // Places, sizes and fonts the control for `dpi`.
    void ApplyDpi(int dpi);

  private:
    const form::Form& owner_;
    const form::Control& description_;
    int id_;
    FontHandle font_;
    HWND handle_ = nullptr;
};

// A top-level window in the tool-window style: a small caption with a close button only, a
// client area of a fixed size that the user cannot change, no menu, filled with the form's
// colour (ColorsFor: the scheme's in high contrast, again whenever the scheme changes). Its visible
// controls are made from the description, in its order; their tab order is the description's. At 96
// DPI it is exactly as designed; at another DPI every size, place and font is scaled
// (winapp/dpi.h), and it is scaled again when the system moves it to a monitor of another DPI
// (WM_DPICHANGED). It is not a dialog: Enter in a box and Escape press no button, Enter on a
// focused button presses it (the application's message loop applies these rules). The window is
// owned by `owner` (the application's window, which holds the taskbar button) and shows `icon`. The
// control that had the focus when the form was left (for a message box, a dialog, the progress
// window or another program) has it again once the form is active again. While the form is disabled
// (a modal window shows over it, or work it started runs), it takes no clicks and cannot be
// closed.
class TForm {
  public:
    TForm(const form::Form& description, HWND owner, IconHandle icon);
    virtual ~TForm();
    TForm(const TForm&) = delete;
    TForm& operator=(const TForm&) = delete;

    // The form whose window this is; null for any other window.
    static TForm* FromHandle(HWND window);

    HWND Handle() const { return handle_; }
    const form::Form& Description() const { return description_; }
    HFONT Font() const { return font_.get(); }
    HICON Icon() const { return icon_.get(); }
    // The DPI the form is scaled for.
    int Dpi() const { return dpi_; }

    // The control of that name, or of that window; null when the form has none.
    TControl* Control(std::string_view name) const;
    TControl* ControlOf(HWND window) const;

    void Show();
    // Asks the window to close, as its close button does.
    void Close();
    // From now on the message loop ends once the window is destroyed: the main form's rule.
    void QuitWhenDestroyed() { quitWhenDestroyed_ = true; }

    // Presses a push button of the form: its click handler runs, as for a click.
    void Press(const TControl& button);
    // The keyboard rules of the form for a message about to be dispatched: Enter on a focused
    // push button presses it (once per key press), Enter elsewhere in the form and Escape do
    // nothing. True when the message was used up.
    bool HandleKey(const MSG& message);

  protected:
    // Runs the designed click handler for `control`; exceptions stay inside.
    virtual void Click(const TControl& control) = 0;

    // From now on, files dropped anywhere on the form (its controls included) reach
    // FilesDropped, while the form takes input.
    void AcceptDroppedFiles();
    // The files of a drop, in their order; exceptions stay inside.
    virtual void FilesDropped(const std::vector<std::string>& files) { (void)files; }

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l);
    LRESULT Respond(UINT message, WPARAM w, LPARAM l);
    // Scales the form and its controls for `dpi`, the window's outer corner at `left`, `top`.
    void ApplyDpi(int dpi, int left, int top);
    // Takes the colours of the scheme now (ColorsFor) and repaints.
    void ApplyColors();
    // Gives the focus back to the control that had it when the form was last left; false when
    // there is none that can take it.
    bool RestoreFocus();

    const form::Form& description_;
    int dpi_;
    FontHandle font_;
    FormColors colors_ = {};
    BrushHandle brush_;  // of colors_.background
    IconHandle icon_;
    bool quitWhenDestroyed_ = false;
    HWND focused_ = nullptr;  // the control that had the focus when the form was left
    HWND handle_ = nullptr;
    std::vector<std::unique_ptr<TControl>> controls_;
};

// A file-open dialog component: it holds a filter ("description|pattern|...") and a file name,
// and Execute shows the system's dialog modally over its owner with the platform's default
// options: the read-only check box hidden, resizable, no starting folder and no title of its
// own, and no demand that the named file exist.
class TOpenDialog {
  public:
    TOpenDialog(const TForm& owner, const char* name) : owner_(owner), name_(name) {}

    const char* Name() const { return name_; }
    void SetFilter(const std::string& filter) { filter_ = filter; }
    const std::string& Filter() const { return filter_; }
    void SetFileName(const std::string& fileName) { fileName_ = fileName; }
    const std::string& FileName() const { return fileName_; }

    // True when a file was chosen: FileName() is then its full path. False when the user
    // cancelled (or the dialog failed): FileName() is unchanged.
    bool Execute();

  private:
    const TForm& owner_;
    const char* name_;
    std::string filter_;
    std::string fileName_;
};

}  // namespace quorvane::win
