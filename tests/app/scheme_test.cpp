// The window in the colour schemes and styles people use: the form stays white, its labels read
// on it in every scheme (in the scheme's own window-text colour where that reads on white),
// boxes and buttons keep the scheme's colours, and the buttons' texts show whole in every style
// that Debian's Qt 6 packages install.

#include <algorithm>
#include <cmath>
#include <string>

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include <gtest/gtest.h>

#include "Unit1.h"
#include "gui_support.h"

namespace quorvane::test {
namespace {

// The WCAG contrast ratio, counted here on its own: 1 for equal luminance, 21 for black on
// white; text reads from 4.5.
double Luminance(const QColor& color) {
    const auto linear = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) +
           0.0722 * linear(color.blueF());
}
double Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The ink of the text in `area` of a screenshot: the pixel that stands out most from
// `background`.
QColor InkIn(const QImage& image, const QRect& area, const QColor& background) {
    QColor ink = background;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (Contrast(pixel, background) > Contrast(ink, background)) ink = pixel;
        }
    }
    return ink;
}

QImage Screenshot(QWidget& widget) { return widget.grab().toImage(); }

// A dark scheme as desktops give it (qt6ct's "darker", GTK's Adwaita:dark): light text on dark
// windows, boxes and buttons.
QPalette DarkScheme() {
    QPalette dark;
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        dark.setColor(group, QPalette::Window, QColor(0x35, 0x35, 0x35));
        dark.setColor(group, QPalette::WindowText, QColor(0xee, 0xee, 0xec));
        dark.setColor(group, QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
        dark.setColor(group, QPalette::AlternateBase, QColor(0x42, 0x42, 0x42));
        dark.setColor(group, QPalette::Text, QColor(0xee, 0xee, 0xec));
        dark.setColor(group, QPalette::Button, QColor(0x45, 0x45, 0x45));
        dark.setColor(group, QPalette::ButtonText, QColor(0xee, 0xee, 0xec));
        dark.setColor(group, QPalette::Highlight, QColor(0x15, 0x53, 0x9e));
        dark.setColor(group, QPalette::HighlightedText, Qt::white);
    }
    return dark;
}

QPalette WithWindowText(QPalette palette, const QColor& text) {
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::WindowText, text);
    return palette;
}

// What a form shows in the scheme in force: white where nothing is drawn, labels that read,
// and boxes and buttons in the scheme's colours (a button as it shows on its own).
void ExpectReadable(TForm1& form, const QPalette& scheme, bool schemeTextReads) {
    const QImage image = Screenshot(form);
    const QColor white(Qt::white);
    EXPECT_EQ(image.pixelColor(5, 5), white);
    EXPECT_EQ(image.pixelColor(image.width() - 5, image.height() - 5), white);
    for (QLabel* label : {form.Label1, form.Label2}) {
        SCOPED_TRACE(label->objectName().toStdString());
        const QColor ink = InkIn(image, label->geometry(), white);
        EXPECT_GE(Contrast(ink, white), 4.5) << ink.name().toStdString();
        // The scheme's own colour where it reads: the design's window-text colour.
        if (schemeTextReads) {
            EXPECT_EQ(ink, scheme.color(QPalette::Active, QPalette::WindowText))
                << ink.name().toStdString();
        }
    }
    // The empty path box shows the scheme's box colour; the name box's text reads on it.
    const QRect edit1 = form.Edit1->geometry();
    const QColor base = scheme.color(QPalette::Active, QPalette::Base);
    EXPECT_EQ(image.pixelColor(edit1.center()), base);
    const QColor text = InkIn(image, form.Edit2->geometry().adjusted(4, 4, -4, -4), base);
    EXPECT_GE(Contrast(text, base), 4.5);
    // The same button in a window of the scheme's own, both windows active in turn.
    QWidget window;
    TButton lone(&window);
    lone.setFont(form.Button2->font());
    lone.setText(form.Button2->text());
    lone.setGeometry(form.Button2->geometry());
    lone.setFocusPolicy(Qt::NoFocus);
    ShowAndActivate(&window);
    const QImage alone = Screenshot(lone);
    ShowAndActivate(&form);
    EXPECT_FALSE(form.Button2->hasFocus());
    EXPECT_EQ(Screenshot(*form.Button2), alone) << "the button is not the scheme's";
}

TEST(Scheme, LabelsReadOnTheWhiteFormBoxesAndButtonsKeepTheSchemesColours) {
    const QPalette light = QApplication::style()->standardPalette();
    const struct {
        const char* what;
        QPalette scheme;
        bool schemeTextReads;
    } schemes[] = {
        {"the style's own light scheme", light, true},
        {"a light scheme with dark blue text", WithWindowText(light, QColor(0x1a, 0x23, 0x7e)),
         true},
        {"a dark scheme", DarkScheme(), false},
        {"a light scheme whose text would not read on white",
         WithWindowText(light, QColor(0xbb, 0xbb, 0xbb)), false},
        {"light again", light, true},
    };
    // One form lives through every change of the scheme; another is made in each.
    TForm1 shown;
    ShowAndActivate(&shown);
    for (const auto& s : schemes) {
        SCOPED_TRACE(s.what);
        QApplication::setPalette(s.scheme);
        QTest::qWait(20);
        {
            SCOPED_TRACE("a form made in the scheme");
            TForm1 form;
            ShowAndActivate(&form);
            ExpectReadable(form, s.scheme, s.schemeTextReads);
        }
        {
            SCOPED_TRACE("a form that was shown when the scheme changed");
            ExpectReadable(shown, s.scheme, s.schemeTextReads);
        }
    }
}

// Where the text of a button shows: the pixels that differ from the same button without text.
QRect TextInk(QPushButton& button) {
    const QString text = button.text();
    const QImage with = Screenshot(button);
    button.setText(QString());
    const QImage without = Screenshot(button);
    button.setText(text);
    QRect ink;
    for (int y = 0; y < with.height(); ++y) {
        for (int x = 0; x < with.width(); ++x) {
            if (with.pixel(x, y) != without.pixel(x, y)) ink |= QRect(x, y, 1, 1);
        }
    }
    return ink;
}

// Debian's Qt 6 packages install these styles: Fusion and Windows (qt6-base) and the four of
// adwaita-qt6 (scripts/deps.sh installs it). In each, the labels read on the white form, and each
// button's text shows whole: as much of it as on a button with room to spare.
TEST(Scheme, TextsShowWholeAndReadInEveryInstalledStyle) {
    const QStringList installed = QStyleFactory::keys();
    for (const char* style : {"Fusion", "Windows", "Adwaita", "Adwaita-Dark",
                              "Adwaita-HighContrast", "Adwaita-HighContrastInverse"}) {
        EXPECT_TRUE(installed.contains(QString::fromLatin1(style), Qt::CaseInsensitive))
            << style << " is not installed (adwaita-qt6, scripts/deps.sh)";
    }
    for (const QString& key : installed) {
        SCOPED_TRACE(key.toStdString());
        // With its own colours, as `-style` gives it where the desktop gives none: the dark ones
        // of Adwaita-Dark, say.
        QStyle* style = QStyleFactory::create(key);
        QApplication::setStyle(style);
        QApplication::setPalette(style->standardPalette());
        TForm1 form;
        ShowAndActivate(&form);
        const QImage image = Screenshot(form);
        for (QLabel* label : {form.Label1, form.Label2}) {
            const QColor ink = InkIn(image, label->geometry(), Qt::white);
            EXPECT_GE(Contrast(ink, Qt::white), 4.5)
                << label->objectName().toStdString() << ": " << ink.name().toStdString();
        }
        for (TButton* button : {form.Button1, form.Button2}) {
            SCOPED_TRACE(button->objectName().toStdString());
            TButton roomy;
            roomy.setFont(button->font());
            roomy.setText(button->text());
            roomy.resize(button->width() + 100, button->height() + 60);
            EXPECT_EQ(TextInk(*button).size(), TextInk(roomy).size());
            // It grew, where it must, from its designed top-left corner.
            EXPECT_EQ(button->pos(), button->DesignedBounds().topLeft());
        }
    }
}

}  // namespace
}  // namespace quorvane::test
