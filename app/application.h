#pragma once

// The application object: its title, the forms it owns and its main form, the message loop,
// the error display for an exception that leaves an event handler, and the end of the session.
// Qt's own texts (those of the file dialog, the boxes' menus) are in the user's language, from
// Qt's translations (qtbase_<locale>) where they are installed.

#include <memory>
#include <utility>
#include <vector>

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QWidget>

#include "forms.h"

class TApplication : public QApplication {
    Q_OBJECT

  public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // The running application object, or nullptr when the QApplication is not ours.
    static TApplication* Current();

    // The title labels the message boxes and the error display (and names the application to
    // the platform). Empty until set.
    void SetTitle(const QString& title);
    QString Title() const { return title_; }
    // The running application object's title; where the QApplication is not ours, the name it
    // gives the platform. What the message boxes are captioned with.
    static QString CurrentTitle();

    // Creates a form owned by the application. The first form created becomes the main form.
    template <class Form, class... Args>
    Form* CreateForm(Args&&... args) {
        auto form = std::make_unique<Form>(std::forward<Args>(args)...);
        Form* result = form.get();
        AdoptForm(std::move(form));
        return result;
    }
    TForm* MainForm() const { return mainForm_; }

    // Shows the main form and runs the message loop until the main form is closed or the
    // session ends (at once when it ended before). Returns the process's exit code. Afterwards
    // SessionEndSignal tells whether a signal ended it, and no session end is pending any more.
    int Run();

    // Runs `handler`; an exception that leaves it is shown in the error display instead of
    // entering Qt's event loop, and the focus then goes back to the control that had it when
    // the handler began. Click handlers are connected through it. When the session ends
    // meanwhile, nothing is shown: whatever left the handler came of the session's end.
    template <class Handler>
    static void Guard(Handler&& handler) noexcept {
        const QPointer<QWidget> focus = QApplication::focusWidget();
        try {
            std::forward<Handler>(handler)();
        } catch (...) {
            if (!SessionEnding()) HandleException(focus);
        }
    }

    // The session ends (the user logs out, the system shuts down): SIGTERM or SIGHUP arrived, or
    // the session manager asks the program to save its data before it ends. The running work is
    // asked to stop at its next safe point (quorvane::RequestInterrupt with `reason`), the live
    // temporary files are removed at once, and the message loop and every dialog end; no further
    // message box is shown. The signals call it through the event loop, after their handler has
    // already made the request and removed the files.
    void EndSession(int reason);
    // True from a session end until Run returns.
    static bool SessionEnding();
    // The signal that ended the session, 0 when none did.
    int SessionEndSignal() const { return sessionEndSignal_; }

    // Called inside a catch block: shows the exception being handled in the error display, a
    // modal message box with the stop icon and one OK button, captioned with the title. The text
    // is the exception's message with a full stop added when its last character has a greater
    // code than the full stop. Afterwards `focus` gets the focus, by default the control that
    // has it when the box opens.
    static void HandleException(const QPointer<QWidget>& focus = {}) noexcept;

    // The last line of defence for event handlers that are not guarded: an exception leaving
    // one is shown in the error display, and the event counts as not handled.
    bool notify(QObject* receiver, QEvent* event) override;

  private:
    void AdoptForm(std::unique_ptr<TForm> form);
    void LoadQtTranslation();
    void InstallSessionEndSignals();
    void RestoreSessionEndSignals();
    void ReadSessionEndSignals();

    QString title_;
    std::vector<std::unique_ptr<TForm>> forms_;
    TForm* mainForm_ = nullptr;
    int sessionEndSignal_ = 0;
    QSocketNotifier* signalNotifier_ = nullptr;
};
