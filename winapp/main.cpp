// Start-up: the application object, its title, the main form (its path box holding the path
// the command line hands the program, if any: a file dropped onto the program, "open with"),
// and the message loop until the main form closes or the session ends.

#include <windows.h>

#include "Unit1.h"
#include "application.h"
#include "form.h"
#include "paths.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    try {
        quorvane::win::TApplication Application(instance);
        Application.SetTitle(quorvane::form::ApplicationTitle);
        auto* form = Application.CreateForm<quorvane::win::TForm1>();
        if (const auto path = quorvane::win::PathFromCommandLine(GetCommandLineW())) {
            form->Edit1->SetText(*path);
        }
        return Application.Run();
    } catch (...) {
        // The window could not be made: say so in the error display.
        quorvane::win::TApplication::HandleException();
        return 1;
    }
}
