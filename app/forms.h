#pragma once

// Our thin stand-ins, over Qt Widgets, for the component-library pieces that have no plain Qt
// counterpart: the form, the push button and the file-open dialog component. Labels and edit
// boxes are Qt's own widgets.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "form.h"

// A font of the description as Qt shows it: the family, or where that is absent its Latin name
// ("SimSun" for "宋体"), then for the ANSI character set (the Chinese one on the systems the tool
// is made for) WenQuanYi Zen Hei; the height in pixels. It resolves to the same font whatever
// the locale.
QFont DesignedFont(const quorvane::form::Font& font);

// A top-level window in the tool-window style: a small caption with a close button only, a
// client area of a fixed size that the user cannot change, no menu. It is a plain window, not a
// dialog, so Enter in a box and Escape press no button.
class TForm : public QWidget {
    Q_OBJECT

  public:
    // A form with the description's name, caption, place, client area, colour and font (its
    // controls are the derived form's).
    explicit TForm(const quorvane::form::Form& description, QWidget* parent = nullptr);

    // Places the window's outer top-left corner at (left, top) on the screen, where the window
    // manager allows, and fixes its client area at clientWidth x clientHeight.
    void SetBounds(int left, int top, int clientWidth, int clientHeight);

    // Fills the client area with `color`.
    void SetColor(const QColor& color);

  signals:
    // The window has been closed (its close was accepted).
    void Closed();

  protected:
    void closeEvent(QCloseEvent* event) override;
};

// A push button as the platform has it: a click, Space or Enter while it has the focus presses
// it. It is neither a default nor a cancel button, so Enter elsewhere and Escape do not.
class TButton : public QPushButton {
    Q_OBJECT

  public:
    explicit TButton(QWidget* parent = nullptr);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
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
    // separated by ';'. "War3Patch.MPQ|War3Patch.MPQ" lists only files of that name.
    void SetFilter(const QString& filter);
    QString Filter() const { return filter_; }

    void SetFileName(const QString& fileName);
    QString FileName() const { return fileName_; }

    // Shows the dialog and waits for the user. True when a file was chosen: FileName() is then
    // its full path. False when the user cancelled: FileName() is unchanged.
    bool Execute();

  private:
    QWidget* owner_;
    QString filter_;
    QString fileName_;
};
