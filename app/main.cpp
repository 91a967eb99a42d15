// Start-up: --help and --version, which need no display; else the application object, the main
// form with the command line's path, and the message loop until the main form closes or the
// session ends.

#include <cstdio>

#include "application.h"
#include "heap.h"
#include "signals.h"
#include "startup.h"

int main(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    const TCommandLine asked = ReadCommandLine(arguments);
    if (asked.action != TCommandLine::Action::Window) {
        const QString text =
            asked.action == TCommandLine::Action::Help ? HelpText() : VersionText();
        std::fputs(text.toLocal8Bit().constData(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    quorvane::PrepareHeapForBursts();
    int code = 0;
    int signal = 0;
    {
        TApplication Application(argc, argv);
        // The arguments again, without the options Qt took for itself.
        StartUp(Application, ReadCommandLine(Application.arguments().mid(1)));
        code = Application.Run();
        signal = Application.SessionEndSignal();
    }
    // Ended by a signal: end as the signal's default action would, so that whoever sent it
    // sees it.
    if (signal != 0) quorvane::EndBySignal(signal);
    return code;
}
