/*
 * Builds the main window from the form description and connects its buttons and file drops to the
 * rename operation. The helpers look up a control's description by name and give the widget that
 * same object name, by which the constructor later finds tab stops and click handlers. One click
 * handler fills Edit1 from the file dialog; the other passes the text of both boxes to RunWork.
 * Drags over the window and over the boxes meet in TakeFileDrop.
 */
#include "Unit1.h"

#include <stdexcept>
#include <string>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QStringList>

#include "application.h"
#include "icon.h"
#include "rename.h"
#include "work.h"

namespace form = quorvane::form;

namespace {

// The control of that name in the main form's description; the form and its description are
// made together, so a missing name is a fault of the program.
const form::Control& Designed(const char* name) {
    const form::Control* control = form::MainForm.Find(name);
    if (control == nullptr) throw std::logic_error(std::string("no control ") + name);
    return *control;
}

QRect Bounds(const form::Control& c) { return QRect(c.left, c.top, c.width, c.height); }

void Describe(QWidget* widget, const form::Control& c) {
    widget->setObjectName(QString::fromLatin1(c.name));
    widget->setGeometry(Bounds(c));
    // The font must be set before anything is measured: AutoSize and the button's SetBounds both
    // size by it.
    widget->setFont(DesignedFont(form::MainForm.FontOf(c)));
}

// Gives the label the size of its text in its font, keeping its top-left corner, so that the
// whole text shows whichever font the system resolved.
void AutoSize(QLabel* label) {
    const QFontMetrics metrics(label->font());
    const QSize text(metrics.horizontalAdvance(label->text()), metrics.height());
    // The larger value wins in each dimension: a hint of 78x17 and a text of 80x15 give 80x17.
    label->resize(label->sizeHint().expandedTo(text));
}

QLabel* MakeLabel(QWidget* owner, const char* name) {
    const form::Control& c = Designed(name);
    auto* label = new QLabel(owner);
    Describe(label, c);
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromUtf8(c.text));
    if (c.autoSize) AutoSize(label);
    return label;
}

QLineEdit* MakeEdit(QWidget* owner, const char* name) {
    const form::Control& c = Designed(name);
    auto* edit = new QLineEdit(owner);
    Describe(edit, c);
    edit->setText(QString::fromUtf8(c.text));
    return edit;
}

TButton* MakeButton(QWidget* owner, const char* name) {
    const form::Control& c = Designed(name);
    auto* button = new TButton(owner);
    Describe(button, c);
    button->setText(QString::fromUtf8(c.text));
    // Comes after font and text, since SetBounds fits the button to both; a later setText alone
    // would not refit it.
    button->SetBounds(Bounds(c));
    return button;
}

TOpenDialog* MakeOpenDialog(QWidget* owner, const char* name) {
    auto* dialog = new TOpenDialog(owner);
    dialog->setObjectName(QString::fromLatin1(Designed(name).name));
    return dialog;
}

}  // namespace

TForm1::TForm1(QWidget* parent)
    : TForm(form::MainForm, parent),
      Label1(MakeLabel(this, "Label1")),
      Edit1(MakeEdit(this, "Edit1")),
      Button1(MakeButton(this, "Button1")),
      OpenDialog1(MakeOpenDialog(this, "OpenDialog1")),
      Label2(MakeLabel(this, "Label2")),
      Edit2(MakeEdit(this, "Edit2")),
      Button2(MakeButton(this, "Button2")) {
    setWindowIcon(QuorvaneIcon());
    // The tab order of the description, whatever the order of creation.
    QWidget* previous = nullptr;
    for (const form::Control* stop : form::MainForm.TabOrder()) {
        // Each tab stop must name a widget created above, because the result is used unchecked.
        auto* widget = findChild<QWidget*>(QString::fromLatin1(stop->name));
        widget->setFocusPolicy(Qt::StrongFocus);
        // Stops A, B, C are chained as (A, B), then (B, C).
        if (previous != nullptr) setTabOrder(previous, widget);
        previous = widget;
    }

    // Files may be dropped anywhere on the window; the boxes take text drops as their own.
    setAcceptDrops(true);
    Edit1->installEventFilter(this);
    Edit2->installEventFilter(this);

    // Each button runs the handler that the description names for it.
    for (TButton* button : {Button1, Button2}) {
        const form::Handler handler = Designed(button->objectName().toLatin1().constData()).onClick;
        // Captured by value, since the loop's variables are gone by the time of a click.
        connect(button, &QPushButton::clicked, this, [this, button, handler] {
            TApplication::Guard([this, button, handler] {
                if (handler == form::Handler::Button1Click) Button1Click(button);
                if (handler == form::Handler::Button2Click) Button2Click(button);
            });
        });
    }
}

void TForm1::Button1Click(QObject*) {
    OpenDialog1->SetFilter(QString::fromUtf8(form::BrowseFilter));
    // Execute leaves the name unchanged on cancel, so without this a cancelled dialog would put
    // the previous choice back into Edit1.
    OpenDialog1->SetFileName(QString());
    OpenDialog1->Execute();
    Edit1->setText(OpenDialog1->FileName());
}

void TForm1::Button2Click(QObject*) {
    const std::string path = Edit1->text().toStdString();
    const std::string name = Edit2->text().toStdString();
    // The lambda refers to the two local copies, so the work touches no widget, but it must not
    // run after this method returns.
    RunWork(this, TApplication::CurrentTitle(), [&path, &name](quorvane::Reporter& reporter) {
        quorvane::ApplyGameName(path, name, reporter);
    });
}

bool TForm1::TakeFileDrop(QEvent* event) {
    // Holds for drag-enter and drag-move events too, as both derive from QDropEvent; no other
    // event type may be passed in.
    auto* drop = static_cast<QDropEvent*>(event);
    const std::optional<QString> path = DroppedFilePath(drop->mimeData());
    if (!path || !AcceptFileDrop(drop)) return false;
    // Enter and move events only accept the drag; the box changes on the drop itself.
    if (event->type() == QEvent::Drop) Edit1->setText(*path);
    return true;
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) { TakeFileDrop(event); }
void TForm1::dragMoveEvent(QDragMoveEvent* event) { TakeFileDrop(event); }
void TForm1::dropEvent(QDropEvent* event) { TakeFileDrop(event); }

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            // True keeps the event from the box, so a file dropped on Edit2 still lands in Edit1;
            // false lets the box handle it.
            if (TakeFileDrop(event)) return true;
            break;
        default:
            break;
    }
    return TForm::eventFilter(watched, event);
}
