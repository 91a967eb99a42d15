#pragma once

// The message boxes of the window: the rename operation's messages and the error display. Each
// is application-modal, centred on the screen, captioned with the application's title, and
// shows its text as plain text with one OK button, which reads "确定" whatever the system's
// language.

#include <QMessageBox>
#include <QString>

#include <chrono>
#include <memory>

#include "rename.h"

// The title that captions the boxes: the application object's title.
QString ApplicationTitle();

// Shows `text` in a box of the given icon and waits until the user presses OK. Shows nothing
// once the session is ending.
void ShowMessageBox(const QString& text, QMessageBox::Icon icon = QMessageBox::NoIcon);

class QProgressDialog;

// The rename operation's reporter for the window: each outcome's message in a plain message
// box. When the work lasts longer than `delay`, a modal progress dialog without a cancel button
// shows it, so that no second click can start a second operation meanwhile; it closes before
// any message. One reporter lives for one click. The default delay is the form description's.
class TMessageBoxReporter : public quorvane::Reporter {
  public:
    TMessageBoxReporter();
    explicit TMessageBoxReporter(std::chrono::milliseconds delay);
    ~TMessageBoxReporter() override;
    void ShowMessage(quorvane::Outcome outcome, const std::string& text) override;
    void ShowProgress(std::uint64_t done, std::uint64_t total) override;
    // The progress dialog while it is shown, else null.
    QProgressDialog* ProgressDialog() const { return progress_.get(); }

  private:
    void CloseProgress();

    std::chrono::milliseconds delay_;
    std::chrono::steady_clock::time_point start_;
    std::unique_ptr<QProgressDialog> progress_;
};
