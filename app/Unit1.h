#pragma once

// The main window: a path box with a browse button, a name box, and an OK button that runs the
// rename operation on the two boxes. The boxes are the operation's whole input; the form keeps
// no other state.

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "forms.h"

class TForm1 : public TForm {
    Q_OBJECT

  public:
    explicit TForm1(QWidget* parent = nullptr);

    // The components, in the order of the form's description; their tab order is this order.
    QLabel* const Label1;
    QLineEdit* const Edit1;      // the archive's path
    QPushButton* const Button1;  // browse
    TOpenDialog* const OpenDialog1;
    QLabel* const Label2;
    QLineEdit* const Edit2;      // the new game name
    QPushButton* const Button2;  // OK

    // Browse: shows the file-open dialog for War3Patch.MPQ with an empty file name, then puts
    // the chosen full path into Edit1, or empties Edit1 when the user cancels.
    void Button1Click(QObject* Sender);

    // OK: the rename operation on the texts of Edit1 and Edit2, unchanged, reporting through
    // message boxes. Its exceptions go to the application's error display.
    void Button2Click(QObject* Sender);
};

// The font of the window's controls: "宋体" at a 12-pixel character height, or where that family
// is absent "SimSun", then an installed family that carries Chinese glyphs.
QFont ControlFont(bool bold);
