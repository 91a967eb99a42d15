#include "messageboxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QProgressDialog>
#include <QScreen>
#include <QShowEvent>

#include "form.h"
#include "sessionend.h"

namespace form = quorvane::form;

namespace {

// The window manager's frame around a top-level window, as one that is on the screen shows it:
// the active window, else any visible one. None where no window shows a frame.
QMargins FrameMargins() {
    QWidgetList windows = QApplication::topLevelWidgets();
    if (QWidget* active = QApplication::activeWindow()) windows.prepend(active);
    for (const QWidget* window : windows) {
        if (!window->isVisible()) continue;
        const QRect outer = window->frameGeometry();
        const QRect inner = window->geometry();
        if (outer == inner) continue;
        return QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                        outer.right() - inner.right(), outer.bottom() - inner.bottom());
    }
    return QMargins();
}

// A message box that places itself at the centre of the screen (the one the active window is
// on, else the primary one) once it knows its size, whatever window is active. The window
// manager's frame is not known before the box is shown; that of another window stands in.
class TCentredMessageBox : public QMessageBox {
  public:
    using QMessageBox::QMessageBox;

  protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);  // gives the box its final size
        QScreen* screen = nullptr;
        if (QWidget* active = QApplication::activeWindow()) screen = active->screen();
        if (screen == nullptr) screen = QGuiApplication::primaryScreen();
        if (screen == nullptr) return;
        const QMargins frame = FrameMargins();
        QRect outer = QRect(QPoint(0, 0), size()) + frame;
        outer.moveCenter(screen->availableGeometry().center());
        // The client area's place, which does not depend on how the frame is counted.
        setGeometry(outer - frame);
    }
};

}  // namespace

void ShowMessageBox(const QString& text, const TMessageBoxLook& look) {
    // The session is ending: nobody is there to read it, and its loop would not run.
    if (sessionend::Ending()) return;
    TCentredMessageBox box(look.icon, look.title, text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    // Qt's own text follows the system's language; the window's is Chinese everywhere.
    box.button(QMessageBox::Ok)->setText(QString::fromUtf8(form::OkButtonText));
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

TMessageBoxReporter::TMessageBoxReporter(const QString& title)
    : TMessageBoxReporter(title, std::chrono::milliseconds(form::ProgressDelayMilliseconds)) {}

TMessageBoxReporter::TMessageBoxReporter(const QString& title, std::chrono::milliseconds delay)
    : title_(title), delay_(delay), start_(std::chrono::steady_clock::now()) {}

TMessageBoxReporter::~TMessageBoxReporter() { CloseProgress(); }

void TMessageBoxReporter::ShowMessage(quorvane::Outcome, const std::string& text) {
    CloseProgress();
    ShowMessageBox(QString::fromStdString(note_.empty() ? text : text + "\n\n" + note_), {title_});
}

void TMessageBoxReporter::ShowNote(const std::string& text) { note_ = text; }

void TMessageBoxReporter::ShowProgress(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return;
    if (!progress_) {
        if (std::chrono::steady_clock::now() - start_ < delay_) return;
        progress_ =
            std::make_unique<QProgressDialog>(QString::fromUtf8(form::ProgressText), QString(), 0,
                                              form::ProgressSteps, QApplication::activeWindow());
        progress_->setWindowTitle(title_);
        progress_->setCancelButton(nullptr);  // the work cannot be stopped half-way
        progress_->setWindowModality(Qt::ApplicationModal);
        progress_->setMinimumDuration(0);
        progress_->setAutoClose(false);
        progress_->setAutoReset(false);
        progress_->show();
    }
    progress_->setValue(static_cast<int>(done * form::ProgressSteps / total));
    // The work runs on this thread: let the dialog paint, but take no input meanwhile. The
    // session's end arrives here too.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TMessageBoxReporter::CloseProgress() {
    if (!progress_) return;
    progress_->close();
    progress_.reset();
}
