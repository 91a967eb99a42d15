#include "messageboxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>

#include "form.h"
#include "forms.h"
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
    const QPointer<QWidget> focus =
        look.focus.isNull() ? QPointer<QWidget>(QApplication::focusWidget()) : look.focus;
    box.exec();
    // Where it was, so that Enter and Space work on the window again at once.
    RestoreFocus(focus);
}
