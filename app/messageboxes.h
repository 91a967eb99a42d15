#pragma once

// The message boxes of the window: the rename operation's messages and the error display. Each
// is application-modal, centred on the screen, captioned with the application's title, and
// shows its text as plain text with one OK button.

#include <QMessageBox>
#include <QString>

#include "rename.h"

// The title that captions the boxes: the application object's title.
QString ApplicationTitle();

// Shows `text` in a box of the given icon and waits until the user presses OK.
void ShowMessageBox(const QString& text, QMessageBox::Icon icon = QMessageBox::NoIcon);

// The rename operation's reporter for the window: each outcome's message in a plain message
// box. Progress is not shown yet; one reporter lives for one click, so it is the place for a
// modal progress dialog without a cancel button when long work should be shown.
class TMessageBoxReporter : public quorvane::Reporter {
  public:
    void ShowMessage(quorvane::Outcome outcome, const std::string& text) override;
};
