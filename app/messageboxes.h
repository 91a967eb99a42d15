#pragma once

// The message boxes of the window: the rename operation's messages and the error display. Each
// is application-modal, centred on the screen, captioned with the title its caller gives (the
// application's), and shows its text as plain text with one OK button, which reads "确定"
// whatever the system's language.

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

// What a box shows besides its text.
struct TMessageBoxLook {
    QString title;  // the caption
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // The control that gets the focus back once the box is gone; when null, the one that has
    // the focus as the box opens.
    QPointer<QWidget> focus = {};
};

// Shows `text` in a box of that look and waits until the user presses OK; then the focus goes
// back to the control that had it before the box (look.focus). Shows nothing once the session
// is ending.
void ShowMessageBox(const QString& text, const TMessageBoxLook& look);
