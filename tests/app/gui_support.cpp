#include "gui_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

namespace quorvane::test {

namespace {

// Whether the window manager frames windows at all: some other visible window has a frame.
// Only tells whether to wait for the dialog's own frame; the dialog's place is measured on the
// dialog alone.
bool OthersFramed(const QWidget* dialog) {
    for (const QWidget* window : QApplication::topLevelWidgets()) {
        if (window == dialog || !window->isVisible() || window->windowHandle() == nullptr) continue;
        if (!window->windowHandle()->frameMargins().isNull()) return true;
    }
    return false;
}

// False while the window manager frames windows but has not yet framed the dialog (its frame
// arrives after it is exposed).
bool FrameKnown(const QWidget* dialog) {
    return dialog->frameGeometry() != dialog->geometry() || !OthersFramed(dialog);
}

ModalSeen Describe(QWidget* dialog) {
    ModalSeen seen;
    seen.kind = QString::fromLatin1(dialog->metaObject()->className());
    seen.parent = dialog->parentWidget();
    seen.modality = dialog->windowModality();
    seen.client = dialog->geometry();
    seen.frame = dialog->frameGeometry();
    seen.title = dialog->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        seen.text = box->text();
        seen.textFormat = box->textFormat();
        seen.icon = box->icon();
        for (QAbstractButton* button : box->buttons()) {
            seen.buttons.append(box->standardButton(button));
            seen.buttonTexts.append(button->text());
        }
    }
    if (auto* files = qobject_cast<QFileDialog*>(dialog)) {
        seen.nameFilters = files->nameFilters();
        seen.fileMode = files->fileMode();
        seen.acceptMode = files->acceptMode();
        seen.options = files->options();
        if (auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            seen.typedName = name->text();
        if (auto* types = files->findChild<QComboBox*>(QStringLiteral("fileTypeCombo")))
            seen.filterShown = types->currentText();
    }
    return seen;
}

void CloseAnyhow(QWidget* dialog) {
    if (auto* d = qobject_cast<QDialog*>(dialog)) {
        d->reject();
    } else {
        dialog->close();
    }
}

}  // namespace

Answer PressOk() {
    return [](QWidget* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        ASSERT_NE(box, nullptr) << "not a message box but a " << dialog->metaObject()->className();
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        ASSERT_NE(ok, nullptr) << "the message box has no OK button";
        QTest::mouseClick(ok, Qt::LeftButton);
    };
}

Answer Cancel() {
    return [](QWidget* dialog) {
        auto* d = qobject_cast<QDialog*>(dialog);
        ASSERT_NE(d, nullptr) << "not a dialog";
        d->reject();
    };
}

Answer ChooseFile(const QString& path) {
    return [path](QWidget* dialog) {
        auto* files = qobject_cast<QFileDialog*>(dialog);
        ASSERT_NE(files, nullptr) << "not a file dialog";
        // As a user does: go to the folder, wait until it is listed, pick the file, press Open.
        const QFileInfo file(path);
        files->setDirectory(file.absolutePath());
        auto* list = files->findChild<QListView*>(QStringLiteral("listView"));
        ASSERT_NE(list, nullptr) << "the file dialog has no file list";
        const auto listed = [&] {
            QAbstractItemModel* model = list->model();
            const QModelIndex root = list->rootIndex();
            for (int row = 0; row < model->rowCount(root); ++row) {
                const QModelIndex index = model->index(row, 0, root);
                if (index.data().toString() == file.fileName()) {
                    list->setCurrentIndex(index);
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(QTest::qWaitFor(listed, 10000)) << "the dialog does not list the file";
        auto* buttons = files->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        ASSERT_NE(buttons, nullptr);
        QPushButton* open = buttons->button(QDialogButtonBox::Open);
        ASSERT_NE(open, nullptr);
        QTest::mouseClick(open, Qt::LeftButton);
    };
}

Answer ListFolder(const QString& folder, QStringList& listed) {
    return [folder, &listed](QWidget* dialog) {
        auto* files = qobject_cast<QFileDialog*>(dialog);
        ASSERT_NE(files, nullptr) << "not a file dialog";
        files->setDirectory(folder);
        auto* list = files->findChild<QListView*>(QStringLiteral("listView"));
        ASSERT_NE(list, nullptr) << "the file dialog has no file list";
        // Listed once the model has read the folder: its root is the folder, and stays so.
        const auto read = [&] {
            const QModelIndex root = list->rootIndex();
            return root.isValid() &&
                   QFileInfo(root.data(QFileSystemModel::FilePathRole).toString()) ==
                       QFileInfo(folder) &&
                   !list->model()->canFetchMore(root);
        };
        ASSERT_TRUE(QTest::qWaitFor(read, 10000)) << "the dialog did not read the folder";
        QTest::qWait(200);  // the model adds what it reads in batches
        const QModelIndex root = list->rootIndex();
        for (int row = 0; row < list->model()->rowCount(root); ++row)
            listed.append(list->model()->index(row, 0, root).data().toString());
        files->reject();
    };
}

Answer TypeFileName(const QString& name) {
    return [name](QWidget* dialog) {
        auto* files = qobject_cast<QFileDialog*>(dialog);
        ASSERT_NE(files, nullptr) << "not a file dialog";
        auto* box = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(box, nullptr) << "the file dialog has no file-name box";
        box->setFocus();
        TypeText(box, name);
        QTest::keyClick(box, Qt::Key_Return);
    };
}

std::vector<ModalSeen> DriveModals(const std::function<void()>& action, std::vector<Answer> answers,
                                   std::chrono::milliseconds deadline) {
    std::vector<ModalSeen> seen;
    std::size_t next = 0;
    QPointer<QWidget> current;     // the dialog last met; null once it is gone
    QPointer<QWidget> waitingFor;  // a dialog waiting for its frame
    QElapsedTimer frameWait;
    QElapsedTimer clock;
    clock.start();
    const auto late = [&] { return clock.elapsed() > deadline.count(); };

    // The poll only looks; answers run from the event loop afterwards, so that a dialog which
    // an answer opens is met by the poll as well.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        // Met once it is on the screen, where the window manager has put it.
        if (dialog == nullptr || !dialog->isVisible()) return;
        if (dialog == ProgressWindow()) return;
        if (dialog->windowHandle() == nullptr || !dialog->windowHandle()->isExposed()) return;
        // Under a window manager, also once its frame is known (it arrives after exposure).
        if (dialog != current && !FrameKnown(dialog)) {
            if (dialog != waitingFor) {
                waitingFor = dialog;
                frameWait.start();
            }
            // A window manager that never frames it: the dialog has no frame.
            if (!frameWait.hasExpired(5000)) return;
        }
        if (dialog == current) {
            if (late()) {
                ADD_FAILURE() << "a " << dialog->metaObject()->className()
                              << " was still open at the deadline";
                CloseAnyhow(dialog);
            }
            return;
        }
        current = dialog;
        seen.push_back(Describe(dialog));
        if (next < answers.size() && !late()) {
            Answer answer = answers[next++];
            QTimer::singleShot(0, dialog, [answer, dialog] { answer(dialog); });
        } else {
            ADD_FAILURE() << "an unexpected " << dialog->metaObject()->className() << " opened: \""
                          << seen.back().text.toStdString() << "\"";
            QTimer::singleShot(0, dialog, [dialog] { CloseAnyhow(dialog); });
        }
    });
    poll.start();
    action();
    // Dialogs that open after the action returns (queued work) are driven too.
    while (next < answers.size() && !late()) QTest::qWait(10);
    QTest::qWait(20);
    poll.stop();
    for (int tries = 0; tries < 10; ++tries) {
        QWidget* left = QApplication::activeModalWidget();
        if (left == nullptr || left == ProgressWindow()) break;
        ADD_FAILURE() << "a " << left->metaObject()->className() << " was left open";
        CloseAnyhow(left);
        QTest::qWait(10);
    }
    EXPECT_EQ(seen.size(), answers.size()) << "dialogs seen and answers given differ";
    return seen;
}

QWidget* ProgressWindow() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible()) continue;
        // Its own bar, not one of a window it owns.
        for (const QProgressBar* bar : window->findChildren<QProgressBar*>()) {
            if (bar->window() == window) return window;
        }
    }
    return nullptr;
}

void TypeText(QLineEdit* box, const QString& text) {
    box->setFocus();
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(box, Qt::Key_Delete);
    qsizetype i = 0;
    while (i < text.size()) {
        const bool ascii = text[i].unicode() < 0x80;
        qsizetype j = i;
        while (j < text.size() && (text[j].unicode() < 0x80) == ascii) ++j;
        const QString run = text.mid(i, j - i);
        if (ascii) {
            QTest::keyClicks(box, run);
        } else {
            QInputMethodEvent commit;
            commit.setCommitString(run);
            QApplication::sendEvent(box, &commit);
        }
        i = j;
    }
}

void ShowAndActivate(QWidget* window) {
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
}

QPoint ScreenCentre() { return QGuiApplication::primaryScreen()->availableGeometry().center(); }

void ExpectBox(const ModalSeen& seen, const QString& text, QMessageBox::Icon icon) {
    EXPECT_EQ(seen.kind, "QMessageBox");
    EXPECT_EQ(seen.title, "Quorvane");
    EXPECT_EQ(seen.text, text);
    EXPECT_EQ(seen.textFormat, Qt::PlainText);
    EXPECT_EQ(seen.icon, icon);
    EXPECT_EQ(seen.buttons, QList<QMessageBox::StandardButton>({QMessageBox::Ok}));
    EXPECT_EQ(seen.buttonTexts, QStringList({QStringLiteral("确定")}));
    EXPECT_EQ(seen.modality, Qt::ApplicationModal);
    EXPECT_LE((seen.frame.center() - ScreenCentre()).manhattanLength(), 2)
        << "frame " << seen.frame.x() << "," << seen.frame.y() << " " << seen.frame.width() << "x"
        << seen.frame.height() << ", client " << seen.client.x() << "," << seen.client.y();
}

}  // namespace quorvane::test
