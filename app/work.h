#pragma once

// Long work off the window's thread. The work runs on a thread of its own and reports through a
// Reporter; the window's thread only shows: it goes on processing its messages, so that the
// windows paint, the progress shows and the session's end is heard wherever the work is, while
// no window takes input.

#include <chrono>
#include <cstdint>
#include <functional>

#include <QDialog>
#include <QString>

#include "rename.h"

class QLabel;
class QProgressBar;
class QWidget;

// What a piece of work does, on the work's thread, reporting through the reporter it is given.
using TWorkBody = std::function<void(quorvane::Reporter& reporter)>;

// Runs `work` on a thread of its own and returns once it has ended and its outcome is shown.
// - While it runs, this thread processes its messages, and no window takes input: keys, the
//   mouse, drops and close requests go nowhere. One work runs at a time: a call while another
//   runs (or once the session is ending) does nothing.
// - Once it has run for form::ProgressDelayMilliseconds, the progress window (TProgressForm)
//   shows over `owner`, captioned with `title`, with the progress the work reports.
// - When it ends, the progress window closes, the focus goes back to the control that had it,
//   and then the message the work reported shows in a message box captioned with `title` (the
//   note under it), or the exception the work raised leaves this function for the error display.
// - When the session ends meanwhile (the work was asked to stop), nothing more is shown: the work
//   has StopGrace to reach its next safe point, and when it has not ended by then, the process
//   ends at once as the signal that ended the session would end it (exit status 0 after the
//   session manager's request), its live temporary files removed first.
void RunWork(QWidget* owner, const QString& title, const TWorkBody& work);

// How long a work that was asked to stop may take to end before the process ends without it.
constexpr std::chrono::milliseconds StopGrace{400};

// Whether a work is running.
bool WorkRunning();

// The progress window: the form description's text and a bar of its steps, application-modal,
// without a close button (the window manager is asked for none), and deaf to the user: it takes
// no key (Escape does not close it), and a close request from the window manager (its close
// button, Alt+F4) is refused. Only the work's end closes it. Until the work reports a total the
// bar shows that it is busy.
class TProgressForm : public QDialog {
    Q_OBJECT

  public:
    TProgressForm(QWidget* owner, const QString& title);

    // `done` of `total` units; a total of 0 shows the bar as busy.
    void SetProgress(std::uint64_t done, std::uint64_t total);
    QString Text() const;
    int Value() const;
    int Maximum() const;

    // The running work's progress window while it shows, else null.
    static TProgressForm* Shown();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  public slots:
    void reject() override;

  private:
    QLabel* label_;
    QProgressBar* bar_;
};
