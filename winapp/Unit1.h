#pragma once

// The main window: a path box with a browse button, a name box, and an OK button that runs the
// rename operation on the two boxes. The boxes are the operation's whole input; the form keeps
// no other state. Its settings, controls and texts are those of the shared form description; it
// is owned by the application's window and shows the program's icon.

#include "forms.h"

namespace quorvane::win {

class TForm1 : public TForm {
  public:
    TForm1();

    // The components, in the order of the form's description.
    TControl* const Label1;
    TControl* const Edit1;    // the archive's path
    TControl* const Button1;  // browse
    TOpenDialog OpenDialog1;
    TControl* const Label2;
    TControl* const Edit2;    // the new game name
    TControl* const Button2;  // OK

    // Browse: shows the file-open dialog for War3Patch.MPQ with an empty file name, then puts
    // the chosen full path into Edit1, or empties Edit1 when the user cancels.
    void Button1Click(const TControl& Sender);

    // OK: the rename operation on the path Edit1 names (PathInBox: without the quotes that a
    // copied path comes in) and the text of Edit2, unchanged, off the window's thread
    // (backgroundwork.h), reporting through message boxes modal to the form and
    // captioned with the application's title. Its exceptions go to the application's error
    // display.
    void Button2Click(const TControl& Sender);

  protected:
    void Click(const TControl& control) override;
    // A file dropped onto the form or any of its controls: its path goes into Edit1 (the first
    // one's, when several are dropped).
    void FilesDropped(const std::vector<std::string>& files) override;
};

}  // namespace quorvane::win
