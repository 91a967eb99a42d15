#pragma once

// The window's start-up: what its command line asks for, and the main form made from it.

#include <QString>
#include <QStringList>

class TApplication;
class TForm1;

// What the command line asks for. Qt's own options (-style, -platform, ...) are Qt's: the
// application object takes them out first.
struct TCommandLine {
    enum class Action {
        Window,   // the window, with `path` in its path box
        Help,     // print HelpText and end
        Version,  // print VersionText and end
    };
    Action action = Action::Window;
    QString path;  // empty when none was given
};

// Reads the arguments after the program's name: "--help" or "--version" as the first asks for
// that text; otherwise the first argument (after a "--" that ends the options, so that a path
// may begin with "-") is the path for the path box, a file:// URL as its local path. Nothing
// else is read: a file manager's "open with" and a file dropped onto the program give one path.
TCommandLine ReadCommandLine(const QStringList& arguments);

// What --help and --version print, each ending in a new line.
QString HelpText();
QString VersionText();

// Start-up once the application object exists: its title and icon, the main form created (the
// first form, so the main one) and the command line's path put into its path box.
TForm1* StartUp(TApplication& application, const TCommandLine& commandLine);
