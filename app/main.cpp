// Start-up: the application object, its title, the main form, and the message loop until the
// main form closes.

#include "Unit1.h"
#include "application.h"
#include "icon.h"

int main(int argc, char* argv[]) {
    TApplication Application(argc, argv);
    Application.SetTitle(QStringLiteral("Quorvane"));
    Application.setWindowIcon(QuorvaneIcon());
    Application.CreateForm<TForm1>();
    return Application.Run();
}
