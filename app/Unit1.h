#pragma once

// The main window: a path box with a browse button, a name box, and an OK button that runs the
// rename operation on the two boxes. The boxes are the operation's whole input; the form keeps
// no other state. Its settings, controls and texts are those of the shared form description.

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

    // OK: the rename operation on the texts of Edit1 and Edit2, unchanged, reporting through
    // message boxes. Its exceptions go to the application's error display.
    void Button2Click(QObject* Sender);
};
