#include "work.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include "form.h"
#include "forms.h"
#include "messageboxes.h"
#include "sessionend.h"
#include "signals.h"
#include "tempfile.h"

namespace form = quorvane::form;

namespace {

// How often the window's thread looks at the work's progress.
constexpr std::chrono::milliseconds kProgressPoll{50};

bool workRunning = false;
TProgressForm* shownProgress = nullptr;

// While it lives, no window takes input: the events of the keyboard, the mouse, touch, tablets,
// input methods and drops are dropped, and close requests are refused. Every other event (paint,
// timers, the window system's own) goes on.
class TInputBlock : public QObject {
  public:
    TInputBlock() { QCoreApplication::instance()->installEventFilter(this); }
    ~TInputBlock() override { QCoreApplication::instance()->removeEventFilter(this); }
    TInputBlock(const TInputBlock&) = delete;
    TInputBlock& operator=(const TInputBlock&) = delete;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::Shortcut:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::Wheel:
            case QEvent::ContextMenu:
            case QEvent::InputMethod:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TouchCancel:
            case QEvent::TabletPress:
            case QEvent::TabletMove:
            case QEvent::TabletRelease:
            case QEvent::NativeGesture:
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
                return true;
            case QEvent::Close:
                // A close that the event carries is refused; one the filter merely swallowed
                // would still count as accepted.
                if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
                    event->ignore();
                    return true;
                }
                return false;
            default:
                return false;
        }
    }
};

// What the two threads share: the progress as the work reports it, and what the work ended
// with. The work writes the outcome before it marks the end, and the window's thread reads it
// only after it has seen the end (under the mutex) or joined the thread.
struct TWorkState {
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
    std::string message;
    std::string note;
    bool hasMessage = false;
    std::exception_ptr failure;

    std::mutex mutex;
    std::condition_variable endedSignal;
    bool ended = false;

    void End() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        endedSignal.notify_all();
    }
    bool Ended() {
        std::lock_guard lock(mutex);
        return ended;
    }
    bool WaitForEnd(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return endedSignal.wait_for(lock, timeout, [this] { return ended; });
    }
};

// The work's reporter, called on the work's thread: it only records.
class TWorkReporter : public quorvane::Reporter {
  public:
    explicit TWorkReporter(TWorkState& state) : state_(state) {}
    void ShowMessage(quorvane::Outcome, const std::string& text) override {
        state_.message = text;
        state_.hasMessage = true;
    }
    void ShowNote(const std::string& text) override { state_.note = text; }
    void ShowProgress(std::uint64_t done, std::uint64_t total) override {
        state_.total.store(total, std::memory_order_relaxed);
        state_.done.store(done, std::memory_order_relaxed);
    }

  private:
    TWorkState& state_;
};

// The stop signals are blocked while it lives, so that a thread started meanwhile inherits the
// block: the signals then reach the window's thread, whose handler wakes its message loop.
class TStopSignalsBlocked {
  public:
    TStopSignalsBlocked() {
#ifndef _WIN32
        sigset_t block;
        sigemptyset(&block);
        for (int signal : quorvane::kStopSignals) sigaddset(&block, signal);
        pthread_sigmask(SIG_BLOCK, &block, &saved_);
#endif
    }
    ~TStopSignalsBlocked() {
#ifndef _WIN32
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
#endif
    }
    TStopSignalsBlocked(const TStopSignalsBlocked&) = delete;
    TStopSignalsBlocked& operator=(const TStopSignalsBlocked&) = delete;

  private:
#ifndef _WIN32
    sigset_t saved_;
#endif
};

// The session ended and the work did not stop in time: the process ends as the signal would
// have ended it, with the work wherever it is (an update survives that as it survives a kill).
[[noreturn]] void EndProcessNow() {
    quorvane::RemoveLiveTemporaryFiles();
#ifndef _WIN32
    if (const int signal = sessionend::PendingSignal(); signal != 0) quorvane::EndBySignal(signal);
#endif
    std::_Exit(0);
}

}  // namespace

bool WorkRunning() { return workRunning; }

void RunWork(QWidget* owner, const QString& title, const TWorkBody& work) {
    if (workRunning || sessionend::Ending()) return;
    workRunning = true;
    struct Done {
        ~Done() { workRunning = false; }
    } done;
    const QPointer<QWidget> focus = QApplication::focusWidget();

    TWorkState state;
    {
        QEventLoop loop;
        std::unique_ptr<TProgressForm> progress;
        const auto showProgress = [&] {
            if (progress) {
                progress->SetProgress(state.done.load(std::memory_order_relaxed),
                                      state.total.load(std::memory_order_relaxed));
            }
        };
        QTimer delay;
        delay.setSingleShot(true);
        delay.setTimerType(Qt::PreciseTimer);
        QObject::connect(&delay, &QTimer::timeout, [&] {
            progress = std::make_unique<TProgressForm>(owner, title);
            shownProgress = progress.get();
            showProgress();
            progress->show();
        });
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, showProgress);

        TInputBlock block;
        std::jthread thread;
        {
            TStopSignalsBlocked blocked;
            thread = std::jthread([&state, &work, &loop] {
                TWorkReporter reporter(state);
                try {
                    work(reporter);
                } catch (...) {
                    state.failure = std::current_exception();
                }
                state.End();
                QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
            });
        }
        delay.start(std::chrono::milliseconds(form::ProgressDelayMilliseconds));
        poll.start(kProgressPoll);
        // Until the work ends, or the session does (which ends every loop and starts none).
        loop.exec();
        if (!state.Ended() && sessionend::Ending() && !state.WaitForEnd(StopGrace)) EndProcessNow();
        thread.join();
        shownProgress = nullptr;
        progress.reset();
    }
    RestoreFocus(focus);

    if (sessionend::Ending()) return;
    if (state.failure) std::rethrow_exception(state.failure);
    if (state.hasMessage) {
        const std::string text =
            state.note.empty() ? state.message : state.message + "\n\n" + state.note;
        ShowMessageBox(QString::fromStdString(text), {title, QMessageBox::NoIcon, focus});
    }
}

TProgressForm::TProgressForm(QWidget* owner, const QString& title)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      label_(new QLabel(QString::fromUtf8(form::ProgressText), this)),
      bar_(new QProgressBar(this)) {
    setWindowTitle(title);
    setWindowModality(Qt::ApplicationModal);
    setFocusPolicy(Qt::NoFocus);
    label_->setTextFormat(Qt::PlainText);
    bar_->setRange(0, 0);
    bar_->setTextVisible(false);
    bar_->setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_);
    layout->addWidget(bar_);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    bar_->setMinimumWidth(std::max(label_->sizeHint().width(), 240));
}

void TProgressForm::SetProgress(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return;
    if (bar_->maximum() != form::ProgressSteps) bar_->setRange(0, form::ProgressSteps);
    const double share = static_cast<double>(std::min(done, total)) / static_cast<double>(total);
    bar_->setValue(static_cast<int>(share * form::ProgressSteps));
}

QString TProgressForm::Text() const { return label_->text(); }
int TProgressForm::Value() const { return bar_->value(); }
int TProgressForm::Maximum() const { return bar_->maximum(); }

TProgressForm* TProgressForm::Shown() { return shownProgress; }

void TProgressForm::keyPressEvent(QKeyEvent* event) { event->accept(); }

void TProgressForm::closeEvent(QCloseEvent* event) { event->ignore(); }

void TProgressForm::reject() {}
