#include "Unit1.h"

#include <QFontDatabase>
#include <QStringList>

#include "application.h"
#include "icon.h"
#include "messageboxes.h"
#include "rename.h"

namespace {

// Families with Chinese glyphs to use when neither 宋体 nor SimSun is installed, best first.
const char* const kChineseFallbacks[] = {
    "WenQuanYi Zen Hei", "Noto Serif CJK SC",   "Noto Sans CJK SC",
    "AR PL UMing CN",    "Source Han Serif SC", "Source Han Sans SC",
};

// The first installed family of the fallbacks, else any installed family that writes
// Simplified Chinese, else nothing.
QString InstalledChineseFamily() {
    const QStringList installed = QFontDatabase::families();
    for (const char* family : kChineseFallbacks) {
        if (installed.contains(QString::fromUtf8(family), Qt::CaseInsensitive)) {
            return QString::fromUtf8(family);
        }
    }
    const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    return chinese.isEmpty() ? QString() : chinese.first();
}

QLabel* MakeLabel(QWidget* form, const char* name, const QRect& bounds, const char* text) {
    auto* label = new QLabel(form);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(bounds);
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromUtf8(text));
    label->setFont(ControlFont(true));
    return label;
}

QLineEdit* MakeEdit(QWidget* form, const char* name, const QRect& bounds, const char* text) {
    auto* edit = new QLineEdit(form);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setGeometry(bounds);
    edit->setText(QString::fromUtf8(text));
    edit->setFont(ControlFont(false));
    return edit;
}

QPushButton* MakeButton(QWidget* form, const char* name, const QRect& bounds, const char* text) {
    auto* button = new QPushButton(form);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(bounds);
    button->setText(QString::fromUtf8(text));
    button->setFont(ControlFont(true));
    // Neither a default nor a cancel button: Enter and Escape do not press it.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

TOpenDialog* MakeOpenDialog(QWidget* form, const char* name) {
    auto* dialog = new TOpenDialog(form);
    dialog->setObjectName(QString::fromLatin1(name));
    return dialog;
}

}  // namespace

QFont ControlFont(bool bold) {
    QStringList families{QStringLiteral("宋体"), QStringLiteral("SimSun")};
    const QString fallback = InstalledChineseFamily();
    if (!fallback.isEmpty()) families.append(fallback);
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(12);
    font.setBold(bold);
    return font;
}

TForm1::TForm1(QWidget* parent)
    : TForm(parent),
      Label1(MakeLabel(this, "Label1", {40, 24, 156, 12}, "War3Patch.MPQ文件位置：")),
      Edit1(MakeEdit(this, "Edit1", {40, 40, 297, 20}, "")),
      Button1(MakeButton(this, "Button1", {336, 40, 41, 17}, "浏览")),
      OpenDialog1(MakeOpenDialog(this, "OpenDialog1")),
      Label2(MakeLabel(this, "Label2", {40, 64, 78, 12}, "新游戏名字：")),
      Edit2(MakeEdit(this, "Edit2", {40, 80, 337, 20}, quorvane::DefaultGameName)),
      Button2(MakeButton(this, "Button2", {176, 120, 65, 25}, "确定")) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Quorvane(Quorvane)"));
    setWindowIcon(QuorvaneIcon());
    SetBounds(267, 191, 417, 171);
    SetColor(Qt::white);
    QFont formFont(QStringLiteral("MS Sans Serif"));
    formFont.setPixelSize(11);
    setFont(formFont);
    // Creation order already gives this tab order; stating it keeps it when controls move.
    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, Edit2);
    setTabOrder(Edit2, Button2);

    connect(Button1, &QPushButton::clicked, this,
            [this] { TApplication::Guard([this] { Button1Click(Button1); }); });
    connect(Button2, &QPushButton::clicked, this,
            [this] { TApplication::Guard([this] { Button2Click(Button2); }); });
}

void TForm1::Button1Click(QObject*) {
    OpenDialog1->SetFilter(QStringLiteral("War3Patch.MPQ|War3Patch.MPQ"));
    OpenDialog1->SetFileName(QString());
    OpenDialog1->Execute();
    Edit1->setText(OpenDialog1->FileName());
}

void TForm1::Button2Click(QObject*) {
    TMessageBoxReporter reporter;
    quorvane::ApplyGameName(Edit1->text().toStdString(), Edit2->text().toStdString(), reporter);
}
