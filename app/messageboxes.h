#pragma once

// The message boxes of the window: the rename operation's messages and the error display. Each
// is application-modal, centred on the screen, captioned with the title its caller gives (the
// application's), and shows its text as plain text with one OK button, which reads "确定"
// whatever the system's language.

#include <QMessageBox>
#include <QString>

#include <chrono>
#include <memory>

#include "rename.h"

// What a box shows besides its text.
struct TMessageBoxLook {
    QString title;  // the caption
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Shows `text` in a box of that look and waits until the user presses OK. Shows nothing once
// the session is ending.
void ShowMessageBox(const QString& text, const TMessageBoxLook& look);

class QProgressDialog;

// The rename operation's reporter for the window: each outcome's message in a plain message
// box. When the work lasts longer than `delay`, a modal progress dialog without a cancel button
// shows it, so that no second click can start a second operation meanwhile; it closes before
// any message. The message boxes and the progress dialog are captioned with `title`. One
// reporter lives for one click. The default delay is the form description's.
class TMessageBoxReporter : public quorvane::Reporter {
  public:
    explicit TMessageBoxReporter(const QString& title);
    TMessageBoxReporter(const QString& title, std::chrono::milliseconds delay);
    ~TMessageBoxReporter() override;
    void ShowMessage(quorvane::Outcome outcome, const std::string& text) override;
    // Kept for the success message, under which it shows.
    void ShowNote(const std::string& text) override;
    void ShowProgress(std::uint64_t done, std::uint64_t total) override;
    // The progress dialog while it is shown, else null.
    QProgressDialog* ProgressDialog() const { return progress_.get(); }

  private:
    void CloseProgress();

    QString title_;
    std::chrono::milliseconds delay_;
    std::string note_;
    std::chrono::steady_clock::time_point start_;
    std::unique_ptr<QProgressDialog> progress_;
};
