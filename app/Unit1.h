#pragma once

// The main window: a path box with a browse button, a name box, and an OK button that runs the
// rename operation on the two boxes. The boxes are the operation's whole input; the form keeps
// no other state. Its settings, controls and texts are those of the shared form description.
// A file dropped onto the window (the boxes included) puts its path into the path box.

#include <QLabel>
#include <QLineEdit>

#include "form.h"
#include "forms.h"

class TForm1 : public TForm {
    Q_OBJECT

  public:
    explicit TForm1(QWidget* parent = nullptr);

    // The components, in the order of the form's description.
    QLabel* const Label1;
    QLineEdit* const Edit1;  // the archive's path
    TButton* const Button1;  // browse
    TOpenDialog* const OpenDialog1;
    QLabel* const Label2;
    QLineEdit* const Edit2;  // the new game name
    TButton* const Button2;  // OK

    // Browse: shows the file-open dialog for War3Patch.MPQ with an empty file name, then puts
    // the chosen full path into Edit1, or empties Edit1 when the user cancels.
    void Button1Click(QObject* Sender);

    // OK: the rename operation on the texts of Edit1 and Edit2, unchanged, run off the window's
    // thread (RunWork) and reported through message boxes. Its exceptions go to the
    // application's error display.
    void Button2Click(QObject* Sender);

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // The boxes' own drops: a file's goes to the path box, text stays theirs.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Takes a drop that carries a local file: true when it did, the path box then holding the
    // file's path.
    bool TakeFileDrop(QEvent* event);
};
