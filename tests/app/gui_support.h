#pragma once

// Driving the real window in the tests: the modal dialogs that a click opens and typing into the
// boxes.

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <QFileDialog>
#include <QMessageBox>
#include <QRect>
#include <QString>
#include <QStringList>

#include "game_archive.h"

class QLineEdit;
class QWidget;

// Texts in test failures as text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace quorvane::test {

// What a modal dialog showed when the driver met it.
struct ModalSeen {
    QString kind;  // the dialog's class: "QMessageBox", "QFileDialog", ...
    QWidget* parent = nullptr;
    Qt::WindowModality modality = Qt::NonModal;
    QRect frame;   // where it stood on the screen, its own frame included (none offscreen)
    QRect client;  // its client area
    QString title;
    // Message boxes.
    QString text;
    Qt::TextFormat textFormat = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QMessageBox::StandardButton> buttons;
    QStringList buttonTexts;  // as the buttons read
    // File dialogs.
    QStringList nameFilters;
    QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
    QFileDialog::AcceptMode acceptMode = QFileDialog::AcceptOpen;
    QFileDialog::Options options;
    QString typedName;    // the file-name box when the dialog opened
    QString filterShown;  // the file-type box, as it reads
    QStringList listed;   // the files it lists, once it has read the folder asked for
};

// Closes a modal dialog in some way; it must leave the dialog closed.
using Answer = std::function<void(QWidget* dialog)>;

Answer PressOk();                          // clicks a message box's OK button
Answer Cancel();                           // rejects the dialog, like its Cancel button
Answer ChooseFile(const QString& path);    // selects the file in a file dialog and opens it
Answer TypeFileName(const QString& name);  // types into a file dialog's name box, then Enter
// Goes to `folder` in a file dialog, notes the files it lists there into `listed`, and cancels.
Answer ListFolder(const QString& folder, QStringList& listed);

// Runs `action` while driving the modal dialogs it opens: each dialog that becomes the active
// modal widget is recorded and then closed by the next answer. The progress window of long work
// (ProgressWindow) is not one of them: it waits for no answer, and closes by itself. The test fails
// when more or fewer dialogs open than there are answers, or when one is still open at the
// deadline; the driver closes every dialog left open, so a test fails instead of hanging.
std::vector<ModalSeen> DriveModals(const std::function<void()>& action, std::vector<Answer> answers,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(30));

// The progress window of long work while it is on the screen: the visible window that shows a
// progress bar. Null when none shows.
QWidget* ProgressWindow();

// Replaces the box's text by `text` as a user types it: select all, then keystrokes for ASCII
// characters and input-method commits for the others (QTest's key clicks take ASCII only).
void TypeText(QLineEdit* box, const QString& text);

// Shows the window and waits until it is exposed and active.
void ShowAndActivate(QWidget* window);

// The screen's centre, to compare a dialog's position with.
QPoint ScreenCentre();

// A box of the rename operation or of the error display as the user sees it: a plain,
// application-modal box centred on the screen, captioned with the title, with the text, the
// icon and one button that reads 确定.
void ExpectBox(const ModalSeen& seen, const QString& text, QMessageBox::Icon icon);

}  // namespace quorvane::test
