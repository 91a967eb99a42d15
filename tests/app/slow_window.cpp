// The window program over slow storage, for the tests that end its session from outside:
//   app_slow_window ARCHIVE NAME DELAY_MS
// Starts as the program does, with ARCHIVE and NAME in the boxes and every file call waiting
// DELAY_MS (SlowFilesWhileAlive), prints "clicked" and clicks 确定, and runs until the session
// ends; then it ends as the program does (dead of the signal that ended the session).

#include <cstdio>
#include <string>

#include <QByteArray>
#include <QTimer>
#include <QtGlobal>

#include "Unit1.h"
#include "application.h"
#include "signals.h"
#include "slowfile.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: app_slow_window ARCHIVE NAME DELAY_MS\n", stderr);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const quorvane::test::SlowFilesWhileAlive slow{std::chrono::milliseconds(std::stoi(argv[3]))};
    int code = 0;
    int signal = 0;
    {
        TApplication application(argc, argv);
        application.SetTitle(QStringLiteral("Quorvane"));
        auto* form = application.CreateForm<TForm1>();
        form->Edit1->setText(QString::fromLocal8Bit(argv[1]));
        form->Edit2->setText(QString::fromLocal8Bit(argv[2]));
        QTimer::singleShot(0, form, [form] {
            std::fputs("clicked\n", stdout);
            std::fflush(stdout);
            form->Button2->click();
        });
        code = application.Run();
        signal = application.SessionEndSignal();
    }
    if (signal != 0) quorvane::EndBySignal(signal);
    return code;
}
