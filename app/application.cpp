#include "application.h"

#include <exception>
#include <string>

#include "exception.h"
#include "messageboxes.h"

namespace {

// The message that an exception carries, as UTF-8 text.
std::string CurrentExceptionMessage() {
    try {
        throw;
    } catch (const quorvane::Exception& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // The program ends when its main form closes (Run), not when some last window does.
    setQuitOnLastWindowClosed(false);
}

// The forms go before the QApplication that their widgets need.
TApplication::~TApplication() { forms_.clear(); }

TApplication* TApplication::Current() {
    return qobject_cast<TApplication*>(QCoreApplication::instance());
}

void TApplication::SetTitle(const QString& title) {
    title_ = title;
    setApplicationName(title);
}

void TApplication::AdoptForm(std::unique_ptr<TForm> form) {
    if (mainForm_ == nullptr) mainForm_ = form.get();
    forms_.push_back(std::move(form));
}

int TApplication::Run() {
    if (mainForm_ == nullptr) return 0;
    connect(mainForm_, &TForm::Closed, this, [] { QCoreApplication::quit(); });
    mainForm_->show();
    return exec();
}

void TApplication::HandleException() noexcept {
    const std::string message = CurrentExceptionMessage();
    ShowMessageBox(QString::fromStdString(quorvane::ErrorDisplayText(message)),
                   QMessageBox::Critical);
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException();
        return false;
    }
}
