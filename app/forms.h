#pragma once

// Our thin stand-ins, over Qt Widgets, for the component-library pieces that have no plain Qt
// counterpart: the form, the push button and the file-open dialog component, with what the
// platform does for them (text colours that read, the focus given back after a dialog, files
// dropped). Labels and edit boxes are Qt's own widgets.

#include <optional>

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "form.h"

// A font of the description as Qt shows it: the family, or where that is absent its Latin name
// ("SimSun" for "宋体"), then for the ANSI character set (the Chinese one on the systems the tool
// is made for) WenQuanYi Zen Hei; the height in pixels. It resolves to the same font whatever
// the locale.
QFont DesignedFont(const quorvane::form::Font& font);

// The colour that text drawn on `background` is shown in: `schemeText` (the colour scheme's own
// window-text colour) where it reads there, else black or white, whichever reads better. Text
// reads where its contrast ratio with the background (as the WCAG count it, from the colours'
// relative luminance) is at least 4.5.
QColor ReadableTextColor(const QColor& background, const QColor& schemeText);

// The contrast ratio of two colours, from 1 (the same luminance) to 21 (black on white).
double ContrastRatio(const QColor& a, const QColor& b);

class QDropEvent;
class QMimeData;

// Gives the focus back to `control`, and activates its window, when it is still there to take
// it: what a window does once a box or dialog over it has gone, so that Enter and Space work on
// it again at once.
void RestoreFocus(const QPointer<QWidget>& control);

// The local path of the first file that a drag carries (as a file:// URL, as file managers give
// it), with the platform's separators; nothing when it carries no local file.
std::optional<QString> DroppedFilePath(const QMimeData* data);

// Accepts a drag or drop of a file as a copy, or as a link where the source offers no copy, but
// never as a move, after which the source would remove the file. False, and nothing accepted,
// when the source offers neither.
bool AcceptFileDrop(QDropEvent* event);

// A top-level window in the tool-window style: a small caption with a close button only, a
// client area of a fixed size that the user cannot change, no menu. It is a plain window, not a
// dialog, so Enter in a box and Escape press no button.
//
// Its colour is its own and stays whatever the colour scheme: the form paints its client area
// with it, and the labels on it (the text drawn on the form itself) show in a colour that reads
// there (ReadableTextColor, from the scheme's window-text colour). Edit boxes and buttons keep
// the scheme's colours. A change of the scheme while the form is shown is followed.
class TForm : public QWidget {
    Q_OBJECT

  public:
    // A form with the description's name, caption, place, client area, colour and font (its
    // controls are the derived form's).
    explicit TForm(const quorvane::form::Form& description, QWidget* parent = nullptr);

    // Places the window's outer top-left corner at (left, top) on the screen, where the window
    // manager allows, and fixes its client area at clientWidth x clientHeight.
    void SetBounds(int left, int top, int clientWidth, int clientHeight);

    // Fills the client area with `color`; the labels' text takes a colour that reads on it.
    void SetColor(const QColor& color);
    QColor Color() const { return color_; }
    // The colour of the labels' text on the form.
    QColor TextColor() const;

  signals:
    // The window has been closed (its close was accepted).
    void Closed();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void childEvent(QChildEvent* event) override;

  private:
    void ShowLabelOnForm(QWidget* label) const;

    QColor color_;
};

// A push button as the platform has it: a click, Space or Enter while it has the focus presses
// it. It is neither a default nor a cancel button, so Enter elsewhere and Escape do not.
//
// Its text shows whole in every style: where the style leaves less room inside the designed
// bounds than the text's ink needs, the button grows from its designed top-left corner by what
// is missing (and shrinks back to the designed size in a style that needs no more).
class TButton : public QPushButton {
    Q_OBJECT

  public:
    explicit TButton(QWidget* parent = nullptr);

    // Places the button at `bounds` (within its parent), or larger where its style needs more
    // room for the text.
    void SetBounds(const QRect& bounds);
    QRect DesignedBounds() const { return designed_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void FitText();

    QRect designed_;
};

// A file-open dialog component: it holds a filter and a file name, and Execute shows the dialog
// modally over its owner with the platform's default options (native where the platform has
// one, resizable, no starting folder or title of its own, and no demand that the named file
// exist).
class TOpenDialog : public QObject {
    Q_OBJECT

  public:
    explicit TOpenDialog(QWidget* owner);

    // Pairs of description and pattern, all separated by '|'; patterns within one pair are
    // separated by ';'. "War3Patch.MPQ|War3Patch.MPQ" lists only files of that name, in any
    // letter case (as Windows lists them), in Qt's own dialog as in the GTK one, which applies
    // patterns letter by letter.
    void SetFilter(const QString& filter);
    QString Filter() const { return filter_; }

    void SetFileName(const QString& fileName);
    QString FileName() const { return fileName_; }

    // Shows the dialog and waits for the user. True when a file was chosen: FileName() is then
    // its full path. False when the user cancelled: FileName() is unchanged. Afterwards the
    // focus is back where it was.
    bool Execute();

  private:
    QWidget* owner_;
    QString filter_;
    QString fileName_;
};

// The component library's "description|pattern|..." filter as the name filters of a QFileDialog:
// "description (pattern pattern ...)", each pattern matching its names in every letter case.
QStringList NameFilters(const QString& filter);

// A file-name pattern that matches what `pattern` matches in any letter case, for a dialog that
// matches letter by letter: each letter becomes the set of its two cases ("a.mpq" becomes
// "[Aa].[Mm][Pp][Qq]"); other characters stay.
QString EveryCasePattern(const QString& pattern);
