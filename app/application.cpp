#include "application.h"

#include <csignal>
#include <exception>
#include <iterator>
#include <string>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <QLibraryInfo>
#include <QLocale>
#include <QSessionManager>
#include <QTranslator>

#include "errordisplay.h"
#include "exception.h"
#include "interrupt.h"
#include "signals.h"
#include "messageboxes.h"
#include "sessionend.h"
#include "tempfile.h"

namespace {

#ifndef _WIN32
// The signals that end a session (every signal that asks the work to stop), and what the process
// did with them before.
using quorvane::kStopSignals;
struct sigaction previousActions[std::size(kStopSignals)];
// The handler wakes the event loop through this pair: it writes to [1], the loop reads [0].
int signalPipe[2] = {-1, -1};

// Async-signal-safe: the interrupt request, the removal of the temporary files, and one byte
// into the pipe.
void OnSessionEndSignal(int signal) {
    const int savedErrno = errno;
    quorvane::RequestInterrupt(signal);
    quorvane::RemoveLiveTemporaryFiles();
    sessionend::NoteSignal(signal);
    const char byte = 1;
    if (signalPipe[1] >= 0) (void)!::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}
#endif

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // The program ends when its main form closes (Run), not when some last window does.
    setQuitOnLastWindowClosed(false);
    LoadQtTranslation();
    InstallSessionEndSignals();
    // The session manager asks for the data to be saved before the session ends.
    connect(this, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { EndSession(SIGTERM); });
}

// The forms go before the QApplication that their widgets need.
TApplication::~TApplication() {
    RestoreSessionEndSignals();
    forms_.clear();
}

void TApplication::LoadQtTranslation() {
    auto translator = std::make_unique<QTranslator>(this);
    if (translator->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        installTranslator(translator.release());
    }
}

void TApplication::InstallSessionEndSignals() {
#ifndef _WIN32
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return;  // the signals keep their default action: the process ends at once
    }
    signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(signalNotifier_, &QSocketNotifier::activated, this,
            [this] { ReadSessionEndSignals(); });
    struct sigaction action = {};
    action.sa_handler = OnSessionEndSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        sigaction(kStopSignals[i], &action, &previousActions[i]);
    quorvane::IgnoreSignalsOfFailedWrites();
#endif
}

void TApplication::RestoreSessionEndSignals() {
#ifndef _WIN32
    if (signalPipe[0] < 0) return;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        sigaction(kStopSignals[i], &previousActions[i], nullptr);
    delete signalNotifier_;
    signalNotifier_ = nullptr;
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
#endif
}

void TApplication::ReadSessionEndSignals() {
#ifndef _WIN32
    char bytes[16];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (const int signal = sessionend::PendingSignal(); signal != 0) {
        if (sessionEndSignal_ == 0) sessionEndSignal_ = signal;
        EndSession(signal);
    }
#endif
}

void TApplication::EndSession(int reason) {
    quorvane::RequestInterrupt(reason);
    quorvane::RemoveLiveTemporaryFiles();
    sessionend::NoteEnd();
    // Every event loop ends, those of open dialogs included, and none starts again; the work
    // that runs meanwhile stops at its next safe point and unwinds to the main loop's end.
    QCoreApplication::exit(0);
}

bool TApplication::SessionEnding() { return sessionend::Ending(); }

TApplication* TApplication::Current() {
    return qobject_cast<TApplication*>(QCoreApplication::instance());
}

void TApplication::SetTitle(const QString& title) {
    title_ = title;
    setApplicationName(title);
}

void TApplication::AdoptForm(std::unique_ptr<TForm> form) {
    if (mainForm_ == nullptr) {
        mainForm_ = form.get();
        connect(mainForm_, &TForm::Closed, this, [] { QCoreApplication::quit(); });
    }
    forms_.push_back(std::move(form));
}

int TApplication::Run() {
    sessionEndSignal_ = 0;
    int code = 0;
    if (mainForm_ != nullptr && !SessionEnding()) {
        mainForm_->show();
        code = exec();
    }
    // A signal whose byte the loop did not read before it ended.
    if (sessionEndSignal_ == 0) sessionEndSignal_ = sessionend::PendingSignal();
    sessionend::Clear();
    quorvane::ClearInterrupt();
    return code;
}

QString TApplication::CurrentTitle() {
    if (const TApplication* application = Current()) return application->Title();
    return applicationName();
}

void TApplication::HandleException(const QPointer<QWidget>& focus) noexcept {
    const std::string message = quorvane::CurrentExceptionMessage();
    ShowMessageBox(QString::fromStdString(quorvane::ErrorDisplayText(message)),
                   {CurrentTitle(), QMessageBox::Critical, focus});
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        if (!SessionEnding()) HandleException();
        return false;
    }
}
