// Start-up: the application object, its title, the main form, and the message loop until the
// main form closes or the session ends.

#include <windows.h>

#include "Unit1.h"
#include "application.h"
#include "form.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    try {
        quorvane::win::TApplication Application(instance);
        Application.SetTitle(quorvane::form::ApplicationTitle);
        Application.CreateForm<quorvane::win::TForm1>();
        return Application.Run();
    } catch (...) {
        // The window could not be made: say so in the error display.
        quorvane::win::TApplication::HandleException();
        return 1;
    }
}
