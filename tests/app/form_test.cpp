// The main window as designed: its settings, its controls as one table, its fonts, tab order
// and icon, and the keys that must start nothing.

#include <algorithm>
#include <clocale>
#include <set>
#include <string>

#include <QAction>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLocale>
#include <QMenuBar>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "application.h"
#include "archives.h"
#include "designed_form.h"
#include "gui_support.h"
#include "icon.h"
#include "messageboxes.h"
#include "rename.h"

namespace quorvane::test {
namespace {

QString TextOf(QWidget* control) {
    if (auto* label = qobject_cast<QLabel*>(control)) return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text();
    if (auto* button = qobject_cast<QPushButton*>(control)) return button->text();
    return QStringLiteral("<no text>");
}

// The first of the families that is installed; empty when none is.
QString FirstInstalled(const QStringList& families) {
    for (const QString& family : families) {
        if (QFontDatabase::hasFamily(family)) return family;
    }
    return QString();
}

// The name under which Qt reports an installed family in this locale (fontconfig gives its
// Chinese name in a Chinese locale).
QString InstalledAs(const QString& family) { return QFontInfo(QFont(family)).family(); }

// Where a label or button draws its text.
QRect TextArea(QWidget* control) {
    if (auto* button = qobject_cast<QPushButton*>(control)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        return button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    }
    return control->contentsRect();
}

// The tests run in a Chinese and in a plain locale: a locale that is not installed would make
// both runs the same.
TEST(FormTest, RunsInTheLocaleAskedFor) {
    const QByteArray asked = qgetenv("QUORVANE_TEST_LOCALE");
    if (asked.isEmpty()) GTEST_SKIP() << "no locale asked for";
    EXPECT_EQ(std::string(std::setlocale(LC_CTYPE, nullptr)), asked.toStdString())
        << "missing locale? localedef -i zh_CN -f UTF-8 zh_CN.UTF-8";
}

// Qt's own texts are in the user's language where Qt's translations are installed
// (qt6-translations-l10n, as scripts/deps.sh installs it): the browse dialog of a user in
// zh_CN.UTF-8 says 查找范围 and 取消, not "Look in" and "Cancel"; in C.UTF-8 it speaks English.
TEST(FormTest, QtsOwnTextsAreInTheUsersLanguage) {
    const bool chinese = QLocale().language() == QLocale::Chinese;
    TForm1 form;
    ShowAndActivate(&form);
    QString lookIn;
    QStringList buttons;
    const auto seen = DriveModals([&] { QTest::mouseClick(form.Button1, Qt::LeftButton); },
                                  {[&](QWidget* dialog) {
                                      auto* look = dialog->findChild<QLabel*>("lookInLabel");
                                      ASSERT_NE(look, nullptr);
                                      lookIn = look->text();
                                      for (QPushButton* b : dialog->findChildren<QPushButton*>())
                                          buttons.append(b->text());
                                      qobject_cast<QDialog*>(dialog)->reject();
                                  }});
    ASSERT_EQ(seen.size(), 1u);
    if (chinese) {
        EXPECT_TRUE(lookIn.startsWith(QStringLiteral("查找范围"))) << lookIn.toStdString();
        EXPECT_TRUE(buttons.contains(QStringLiteral("取消"))) << buttons.join(u'|').toStdString();
    } else {
        EXPECT_EQ(lookIn, QStringLiteral("Look in:"));
        EXPECT_TRUE(buttons.contains(QStringLiteral("&Cancel")) ||
                    buttons.contains(QStringLiteral("Cancel")))
            << buttons.join(u'|').toStdString();
    }
}

// The message boxes' one button reads "确定" whatever the system's language; it is still the
// box's OK button.
TEST(FormTest, MessageBoxButtonSaysOkInChinese) {
    for (const QMessageBox::Icon icon : {QMessageBox::NoIcon, QMessageBox::Critical}) {
        SCOPED_TRACE(icon);
        const auto seen = DriveModals(
            [&] {
                ShowMessageBox(QStringLiteral("文字"), {TApplication::CurrentTitle(), icon});
            },
            {PressOk()});
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].buttons, QList<QMessageBox::StandardButton>({QMessageBox::Ok}));
        EXPECT_EQ(seen[0].buttonTexts, QStringList({QString::fromUtf8(designed::kOkButtonText)}));
    }
}

TEST(FormTest, SettingsAreTheDesignedOnes) {
    TForm1 form;
    ShowAndActivate(&form);
    EXPECT_EQ(form.objectName(), designed::kFormName);
    EXPECT_EQ(form.windowTitle(), QString::fromUtf8(designed::kCaption));

    // Tool window: small caption with a close button only.
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    // (Qt adds the system-menu hint that a close button needs, as the platform does.)
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                          Qt::WindowContextHelpButtonHint | Qt::WindowShadeButtonHint));
    EXPECT_FALSE(qobject_cast<QDialog*>(&form) != nullptr);

    // Client area fixed at 417 x 171, the window at 267, 191.
    const QSize client(designed::kClientWidth, designed::kClientHeight);
    EXPECT_EQ(form.size(), client);
    EXPECT_EQ(form.minimumSize(), client);
    EXPECT_EQ(form.maximumSize(), client);
    EXPECT_EQ(form.frameGeometry().topLeft(), QPoint(designed::kLeft, designed::kTop));

    // White client area: the form's own colour, whatever the scheme's.
    EXPECT_EQ(form.Color(), QColor(Qt::white));
    EXPECT_EQ(form.Color().rgb() & 0xFFFFFF, designed::kColor);
    const QImage painted = form.grab().toImage();
    EXPECT_EQ(painted.pixelColor(5, 5), QColor(Qt::white));
    EXPECT_EQ(painted.pixelColor(painted.width() - 5, painted.height() - 5), QColor(Qt::white));

    // The form's own font.
    EXPECT_EQ(form.font().family(), QString::fromUtf8(designed::kFormFont));
    EXPECT_EQ(form.font().pixelSize(), -designed::kFormFontHeight);
    EXPECT_FALSE(form.font().bold());

    // No menu, no accelerators, no default or cancel button.
    EXPECT_TRUE(form.findChildren<QMenuBar*>().isEmpty());
    EXPECT_TRUE(form.findChildren<QShortcut*>().isEmpty());
    EXPECT_TRUE(form.actions().isEmpty());
    for (QPushButton* button : form.findChildren<QPushButton*>()) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_FALSE(button->isDefault());
        EXPECT_FALSE(button->autoDefault());
        EXPECT_FALSE(button->text().contains(u'&'));
    }
    for (QLabel* label : form.findChildren<QLabel*>()) {
        EXPECT_EQ(label->buddy(), nullptr);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
}

TEST(FormTest, ComponentsAreTheFieldsInOrder) {
    TForm1 form;
    QStringList names;
    for (QObject* child : form.children()) names.append(child->objectName());
    EXPECT_EQ(names, QStringList({"Label1", "Edit1", "Button1", "OpenDialog1", "Label2", "Edit2",
                                  "Button2"}));
    EXPECT_EQ(form.findChild<QLabel*>("Label1"), form.Label1);
    EXPECT_EQ(form.findChild<QLineEdit*>("Edit1"), form.Edit1);
    EXPECT_EQ(form.findChild<QPushButton*>("Button1"), form.Button1);
    EXPECT_EQ(form.findChild<TOpenDialog*>("OpenDialog1"), form.OpenDialog1);
    EXPECT_EQ(form.findChild<QLabel*>("Label2"), form.Label2);
    EXPECT_EQ(form.findChild<QLineEdit*>("Edit2"), form.Edit2);
    EXPECT_EQ(form.findChild<QPushButton*>("Button2"), form.Button2);
}

const char* QtKind(designed::Kind kind) {
    switch (kind) {
        case designed::Kind::Label:
            return "QLabel";
        case designed::Kind::Edit:
            return "QLineEdit";
        case designed::Kind::Button:
            return "TButton";
        case designed::Kind::OpenDialog:
            return "TOpenDialog";
    }
    return "";
}

// Every visible control: its place, text, boldness, font and tab order, as the design's table.
TEST(FormTest, ControlsAreTheDesignedOnes) {
    TForm1 form;
    ShowAndActivate(&form);
    std::vector<QWidget*> tabStops(4, nullptr);
    for (const designed::Control& c : designed::kControls) {
        if (c.kind == designed::Kind::OpenDialog) continue;
        SCOPED_TRACE(c.name);
        auto* control = form.findChild<QWidget*>(QString::fromLatin1(c.name));
        ASSERT_NE(control, nullptr);
        EXPECT_STREQ(control->metaObject()->className(), QtKind(c.kind));
        // A label takes its text's size from its designed corner; the others keep their place.
        if (c.autoSize) {
            EXPECT_EQ(control->pos(), QPoint(c.left, c.top));
        } else {
            EXPECT_EQ(control->geometry(), QRect(c.left, c.top, c.width, c.height));
        }
        EXPECT_TRUE(control->isVisible());
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(TextOf(control), text);

        const QFont font = control->font();
        EXPECT_EQ(font.families().value(0), QString::fromUtf8(designed::kControlFont));
        EXPECT_EQ(font.families().value(1), QStringLiteral("SimSun"));
        EXPECT_EQ(font.families().value(2), QStringLiteral("WenQuanYi Zen Hei"));
        EXPECT_EQ(font.pixelSize(), -designed::kControlFontHeight);
        EXPECT_EQ(font.bold(), c.bold);
        // The family in use is the first installed one of the list, whatever the locale, and
        // carries every character of the text itself; it is bold where designed.
        const QFontInfo used(font);
        EXPECT_EQ(used.pixelSize(), 12);
        EXPECT_EQ(used.bold(), c.bold);
        EXPECT_EQ(used.family(), InstalledAs(FirstInstalled(font.families())));
        const QFontMetrics metrics(font);
        for (const QChar ch : text)
            EXPECT_TRUE(metrics.inFont(ch)) << "U+" << std::hex << int(ch.unicode());
        // The whole text shows: its width in that font fits where the control draws it.
        if (c.kind == designed::Kind::Label || c.kind == designed::Kind::Button) {
            EXPECT_LE(metrics.horizontalAdvance(text), TextArea(control).width());
            EXPECT_LE(metrics.boundingRect(text).width(), TextArea(control).width());
        }
        if (c.autoSize) {
            EXPECT_LE(metrics.height(), TextArea(control).height());
            // Sized to its text, not to the designed font's text, which may be wider or not.
            EXPECT_EQ(control->width(), std::max(metrics.horizontalAdvance(text),
                                                 metrics.boundingRect(text).width()));
        }

        if (c.tabOrder >= 0) {
            EXPECT_TRUE(control->focusPolicy() & Qt::TabFocus);
            tabStops[c.tabOrder] = control;
        } else {
            EXPECT_EQ(control->focusPolicy(), Qt::NoFocus);
        }
    }
    // The name box offers the rename operation's default name.
    EXPECT_EQ(form.Edit2->text(), QString::fromUtf8(DefaultGameName));

    // Tab walks the table's order and comes round again; Shift+Tab walks back.
    tabStops[0]->setFocus();
    for (std::size_t i = 1; i <= tabStops.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), tabStops[i % tabStops.size()]) << "after Tab " << i;
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), tabStops.back());
}

TEST(FormTest, IconIsOne32By32PictureIn16Colours) {
    const QIcon icon = QuorvaneIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.availableSizes(), QList<QSize>({QSize(32, 32)}));
    const QImage image = icon.pixmap(32, 32).toImage();
    ASSERT_EQ(image.size(), QSize(32, 32));
    std::set<QRgb> colours;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) == 255)
                colours.insert(pixel);
            else
                EXPECT_EQ(qAlpha(pixel), 0) << "partly transparent at " << x << "," << y;
        }
    }
    EXPECT_LE(colours.size(), 16u);
    EXPECT_GE(colours.size(), 4u);  // a picture, not a blank

    TForm1 form;
    EXPECT_EQ(form.windowIcon().pixmap(32, 32).toImage(), image);
}

// Enter (either key) in either box starts nothing: no message box, no change to the archive.
TEST(FormTest, EnterInABoxStartsNothing) {
    TempDir dir;
    const std::string archive = dir / "War3Patch.MPQ";
    WriteGameArchive(archive, "old name");
    const std::string before = ReadFile(archive);

    TForm1 form;
    ShowAndActivate(&form);
    TypeText(form.Edit1, QString::fromStdString(archive));
    TypeText(form.Edit2, QStringLiteral("新名字"));
    for (QLineEdit* box : {form.Edit1, form.Edit2}) {
        SCOPED_TRACE(box->objectName().toStdString());
        DriveModals(
            [&] {
                box->setFocus();
                QTest::keyClick(box, Qt::Key_Return);
                QTest::keyClick(box, Qt::Key_Enter, Qt::KeypadModifier);
                QTest::keyClick(box, Qt::Key_Escape);
                QTest::qWait(100);
            },
            {});
        EXPECT_TRUE(form.isVisible());
    }
    EXPECT_EQ(form.Edit1->text(), QString::fromStdString(archive));
    EXPECT_EQ(form.Edit2->text(), QStringLiteral("新名字"));
    EXPECT_EQ(ReadFile(archive), before);
}

// Enter (either key) on a focused button presses it, as Space and a click do, once per key
// press; Escape on it presses nothing.
TEST(FormTest, EnterOnAFocusedButtonPressesIt) {
    TempDir dir;
    const std::string archive = dir / "War3Patch.MPQ";
    WriteGameArchive(archive, "old name");

    TForm1 form;
    ShowAndActivate(&form);
    const struct {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {
        {"Return", Qt::Key_Return, Qt::NoModifier},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier},
        {"Space", Qt::Key_Space, Qt::NoModifier},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.what);
        // Browse: the file dialog opens; cancelling it empties the path box.
        form.Edit1->setText(QStringLiteral("/an/earlier/path"));
        form.Button1->setFocus();
        const auto browsed =
            DriveModals([&] { QTest::keyClick(form.Button1, k.key, k.modifiers); }, {Cancel()});
        ASSERT_EQ(browsed.size(), 1u);
        EXPECT_EQ(browsed[0].kind, "QFileDialog");
        EXPECT_EQ(form.Edit1->text(), "");

        // OK: the rename runs on the boxes.
        const QString name = QStringLiteral("回车键的游戏 ") + QString::fromLatin1(k.what);
        form.Edit1->setText(QString::fromStdString(archive));
        form.Edit2->setText(name);
        form.Button2->setFocus();
        const auto renamed =
            DriveModals([&] { QTest::keyClick(form.Button2, k.key, k.modifiers); }, {PressOk()});
        ASSERT_EQ(renamed.size(), 1u);
        EXPECT_EQ(renamed[0].text, QString::fromUtf8(OutcomeMessage(Outcome::Success)));
        EXPECT_EQ(QString::fromStdString(GameNameIn(archive)), name);
    }

    // Escape on a focused button, and Alt+Enter, press nothing.
    const std::string before = ReadFile(archive);
    for (TButton* button : {form.Button1, form.Button2}) {
        SCOPED_TRACE(button->objectName().toStdString());
        button->setFocus();
        DriveModals(
            [&] {
                QTest::keyClick(button, Qt::Key_Escape);
                QTest::keyClick(button, Qt::Key_Return, Qt::AltModifier);
                QTest::qWait(100);
            },
            {});
    }
    EXPECT_EQ(ReadFile(archive), before);
    EXPECT_TRUE(form.isVisible());
}

// Start-up: the first form created is the main form, and closing it ends the message loop.
TEST(FormTest, ClosingTheMainFormEndsTheMessageLoop) {
    TApplication* application = TApplication::Current();
    ASSERT_NE(application, nullptr);
    EXPECT_EQ(application->Title(), "Quorvane");
    TForm1* form = application->CreateForm<TForm1>();
    EXPECT_EQ(application->MainForm(), form);
    QTimer::singleShot(100, form, [form] {
        EXPECT_TRUE(form->isVisible());
        form->close();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        ADD_FAILURE() << "the message loop did not end";
        QCoreApplication::exit(1);
    });
    watchdog.start(10000);
    EXPECT_EQ(application->Run(), 0);
    EXPECT_FALSE(form->isVisible());
}

}  // namespace
}  // namespace quorvane::test
