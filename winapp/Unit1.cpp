/*
 * Connects the main window's controls to the program's work. The controls and the dialog are
 * looked up by name during construction, and a click then goes to the handler that the control's
 * description names, with exceptions caught around it. Browsing and dropping files only fill the
 * path box; the OK button reads both boxes and starts the rename, waiting in RunInBackground until
 * it has ended.
 */
#include "Unit1.h"

#include <stdexcept>
#include <string>

#include "application.h"
#include "backgroundwork.h"
#include "icon.h"
#include "messageboxes.h"
#include "paths.h"
#include "rename.h"

namespace quorvane::win {

namespace {

// The control of that name; the form and its description are made together, so a missing one
// is a fault of the program.
TControl* Designed(const TForm& form, const char* name) {
    TControl* control = form.Control(name);
    if (control == nullptr) throw std::logic_error(std::string("no control ") + name);
    return control;
}

// Looks in the description rather than among the form's controls; a name that belongs to another
// kind counts as missing too.
const char* DesignedDialog(const char* name) {
    const form::Control* control = form::MainForm.Find(name);
    if (control == nullptr || control->kind != form::Kind::OpenDialog) {
        throw std::logic_error(std::string("no dialog ") + name);
    }
    return control->name;
}

// The application's window, which owns the forms; none without an application object.
HWND ApplicationWindow() {
    const TApplication* application = TApplication::Current();
    return application != nullptr ? application->Handle() : nullptr;
}

}  // namespace

TForm1::TForm1()
    : TForm(form::MainForm, ApplicationWindow(), CreateQuorvaneIcon()),
      Label1(Designed(*this, "Label1")),
      Edit1(Designed(*this, "Edit1")),
      Button1(Designed(*this, "Button1")),
      OpenDialog1(*this, DesignedDialog("OpenDialog1")),
      Label2(Designed(*this, "Label2")),
      Edit2(Designed(*this, "Edit2")),
      Button2(Designed(*this, "Button2")) {
    AcceptDroppedFiles();
}

void TForm1::Click(const TControl& control) {
    TApplication::Guard([this, &control] {
        switch (control.Description().onClick) {
            case form::Handler::Button1Click:
                Button1Click(control);
                break;
            case form::Handler::Button2Click:
                Button2Click(control);
                break;
            case form::Handler::None:
                break;
        }
    });
}

void TForm1::FilesDropped(const std::vector<std::string>& files) {
    if (!files.empty()) Edit1->SetText(files.front());
}

void TForm1::Button1Click(const TControl&) {
    OpenDialog1.SetFilter(form::BrowseFilter);
    // Execute's result is not used: the name is cleared first, so that a cancelled dialog leaves
    // nothing to copy into Edit1.
    OpenDialog1.SetFileName(std::string());
    OpenDialog1.Execute();
    Edit1->SetText(OpenDialog1.FileName());
}

void TForm1::Button2Click(const TControl&) {
    // Both texts are copied here, on the window's thread. The lambda may hold references to them
    // because RunInBackground joins its thread before it returns or throws.
    const std::string path = PathInBox(Edit1->Text()), name = Edit2->Text();
    TMessageBoxReporter reporter(Handle(), TApplication::CurrentTitle());
    RunInBackground(Handle(), TApplication::CurrentTitle(), reporter,
                    [&path, &name](Reporter& work) { ApplyGameName(path, name, work); });
}

}  // namespace quorvane::win
