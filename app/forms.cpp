#include "forms.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QPalette>
#include <QStringList>

TForm::TForm(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
    // Qt takes the quit-on-close mark from tool windows; the application decides by itself
    // which form ends the program (its main form).
    setAttribute(Qt::WA_QuitOnClose, false);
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

namespace {

// The component library's "description|pattern|description|pattern" filter as Qt name filters.
// A pair whose description is its pattern becomes the bare pattern, so the dialog shows it as
// the component library does ("War3Patch.MPQ", not "War3Patch.MPQ (War3Patch.MPQ)").
QStringList NameFilters(const QString& filter) {
    const QStringList parts = filter.split(u'|');
    QStringList result;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString& description = parts[i];
        QString patterns = parts[i + 1];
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
