#include "forms.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QPalette>
#include <QStringList>

namespace form = quorvane::form;

namespace {

// The one family that shows the Chinese texts where the designed family is not installed
// (Debian's fonts-wqy-zenhei). It is named here, not looked up among the installed families,
// because that lookup follows the locale: fontconfig lists a family under its Chinese name in a
// Chinese locale, and the system's preferred fonts differ from one language to the next.
const char* const kChineseFallback = "WenQuanYi Zen Hei";

Qt::WindowFlags BorderFlags(form::Border border) {
    switch (border) {
        case form::Border::ToolWindow:
            break;
    }
    return Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
}

}  // namespace

QFont DesignedFont(const form::Font& designed) {
    const QString family = QString::fromUtf8(designed.family);
    QStringList families{family};
    if (family == QStringLiteral("宋体")) families.append(QStringLiteral("SimSun"));
    if (designed.charset == form::Charset::Ansi)
        families.append(QString::fromUtf8(kChineseFallback));
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(designed.height < 0 ? -designed.height : designed.height);
    font.setBold(designed.bold);
    return font;
}

TForm::TForm(const form::Form& description, QWidget* parent)
    : QWidget(parent, BorderFlags(description.border)) {
    // Qt takes the quit-on-close mark from tool windows; the application decides by itself
    // which form ends the program (its main form).
    setAttribute(Qt::WA_QuitOnClose, false);
    setObjectName(QString::fromLatin1(description.name));
    setWindowTitle(QString::fromUtf8(description.caption));
    SetBounds(description.left, description.top, description.clientWidth, description.clientHeight);
    SetColor(QColor::fromRgb(description.color));
    setFont(DesignedFont(description.font));
}

void TForm::SetBounds(int left, int top, int clientWidth, int clientHeight) {
    setFixedSize(clientWidth, clientHeight);
    move(left, top);
}

void TForm::SetColor(const QColor& color) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, color);
    setPalette(palette);
    setAutoFillBackground(true);
}

void TForm::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted()) emit Closed();
}

TButton::TButton(QWidget* parent) : QPushButton(parent) {
    setAutoDefault(false);
    setDefault(false);
}

void TButton::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // (With Alt held, Enter is a system key there, which no button takes.)
    if (enter && !(event->modifiers() & Qt::AltModifier)) {
        // One press per key press, as the platform's dialog manager does on key down.
        if (!event->isAutoRepeat()) click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

namespace {

// The component library's "description|pattern|description|pattern" filter as Qt name filters.
// A pair whose description is its pattern becomes the bare pattern, so the dialog shows it as
// the component library does ("War3Patch.MPQ", not "War3Patch.MPQ (War3Patch.MPQ)").
QStringList NameFilters(const QString& filter) {
    const std::string utf8 = filter.toStdString();
    QStringList result;
    for (const form::FilterPair& pair : form::FilterPairs(utf8)) {
        const QString description = QString::fromUtf8(
            pair.description.data(), static_cast<qsizetype>(pair.description.size()));
        QString patterns =
            QString::fromUtf8(pair.patterns.data(), static_cast<qsizetype>(pair.patterns.size()));
        patterns.replace(u';', u' ');
        result.append(description == patterns
                          ? patterns
                          : description + QStringLiteral(" (") + patterns + QLatin1Char(')'));
    }
    return result;
}

}  // namespace

TOpenDialog::TOpenDialog(QWidget* owner) : QObject(owner), owner_(owner) {}

void TOpenDialog::SetFilter(const QString& filter) { filter_ = filter; }

void TOpenDialog::SetFileName(const QString& fileName) { fileName_ = fileName; }

bool TOpenDialog::Execute() {
    QFileDialog dialog(owner_);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Any name may be typed, including that of a file that does not exist.
    dialog.setFileMode(QFileDialog::AnyFile);
    const QStringList nameFilters = NameFilters(filter_);
    if (!nameFilters.isEmpty()) dialog.setNameFilters(nameFilters);
    if (!fileName_.isEmpty()) dialog.selectFile(fileName_);
    if (dialog.exec() != QDialog::Accepted) return false;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return false;
    fileName_ = QDir::toNativeSeparators(chosen.first());
    return true;
}
