// Start-up: the application object, its title, the main form, and the message loop until the
// main form closes or the session ends.

#include <csignal>

#include "Unit1.h"
#include "application.h"
#include "form.h"
#include "heap.h"
#include "icon.h"

int main(int argc, char* argv[]) {
    quorvane::PrepareHeapForBursts();
    int code = 0;
    int signal = 0;
    {
        TApplication Application(argc, argv);
        Application.SetTitle(QString::fromUtf8(quorvane::form::ApplicationTitle));
        Application.setWindowIcon(QuorvaneIcon());
        Application.CreateForm<TForm1>();
        code = Application.Run();
        signal = Application.SessionEndSignal();
    }
    // Ended by a signal: end as the signal's default action would, so that whoever sent it
    // sees it.
    if (signal != 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return code;
}
