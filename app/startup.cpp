#include "startup.h"

#include <QDir>
#include <QUrl>

#include "Unit1.h"
#include "application.h"
#include "form.h"
#include "icon.h"
#include "version.h"

TCommandLine ReadCommandLine(const QStringList& arguments) {
    TCommandLine result;
    if (arguments.isEmpty()) return result;
    const QString& first = arguments.first();
    if (first == QStringLiteral("--help")) {
        result.action = TCommandLine::Action::Help;
        return result;
    }
    if (first == QStringLiteral("--version")) {
        result.action = TCommandLine::Action::Version;
        return result;
    }
    QString path = first;
    if (first == QStringLiteral("--")) path = arguments.value(1);
    const QUrl url(path);
    if (path.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive) && url.isLocalFile())
        path = QDir::toNativeSeparators(url.toLocalFile());
    result.path = path;
    return result;
}

QString HelpText() {
    return QStringLiteral(
        "Usage: quorvane [PATH]\n"
        "Opens the window in which you put a new game name into the game's War3Patch.MPQ.\n"
        "PATH, when given, goes into the window's path box (a file:// URL as its path).\n"
        "\n"
        "  --help     show this help\n"
        "  --version  print the version\n"
        "\n"
        "The same work from a terminal or a script: quorvane-cli --help\n");
}

QString VersionText() {
    return QStringLiteral("quorvane ") + QString::fromLatin1(quorvane::Version) + u'\n';
}

TForm1* StartUp(TApplication& application, const TCommandLine& commandLine) {
    application.SetTitle(QString::fromUtf8(quorvane::form::ApplicationTitle));
    application.setWindowIcon(QuorvaneIcon());
    auto* form = application.CreateForm<TForm1>();
    form->Edit1->setText(commandLine.path);
    return form;
}
