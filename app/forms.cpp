#include "forms.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QChildEvent>
#include <QCloseEvent>
#include <QDropEvent>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QUrl>
#include <QPainter>
#include <QPalette>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>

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

namespace {

// A colour channel's share of the light, from its sRGB value (the WCAG's relative luminance).
double Linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& color) {
    const QColor rgb = color.toRgb();
    return 0.2126 * Linear(rgb.redF()) + 0.7152 * Linear(rgb.greenF()) +
           0.0722 * Linear(rgb.blueF());
}

// The contrast at which text reads (WCAG's level AA for text of ordinary size).
constexpr double kReadableContrast = 4.5;

}  // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor ReadableTextColor(const QColor& background, const QColor& schemeText) {
    if (ContrastRatio(background, schemeText) >= kReadableContrast) return schemeText;
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    return ContrastRatio(background, black) >= ContrastRatio(background, white) ? black : white;
}

void RestoreFocus(const QPointer<QWidget>& control) {
    if (control.isNull() || !control->isVisible() || !control->isEnabled()) return;
    control->window()->activateWindow();
    control->setFocus(Qt::OtherFocusReason);
}

std::optional<QString> DroppedFilePath(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return std::nullopt;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) return QDir::toNativeSeparators(url.toLocalFile());
    }
    return std::nullopt;
}

bool AcceptFileDrop(QDropEvent* event) {
    const Qt::DropActions offered = event->possibleActions();
    if (offered & Qt::CopyAction) {
        event->setDropAction(Qt::CopyAction);
    } else if (offered & Qt::LinkAction) {
        event->setDropAction(Qt::LinkAction);
    } else {
        return false;
    }
    event->accept();
    return true;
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

// The form paints its own colour rather than putting it into its palette, which its edit boxes
// and buttons would inherit: they keep the scheme's colours.
void TForm::SetColor(const QColor& color) {
    color_ = color;
    setAttribute(Qt::WA_OpaquePaintEvent);
    for (QLabel* label : findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) ShowLabelOnForm(label);
    update();
}

QColor TForm::TextColor() const {
    // The scheme's own colour for a window's text, not the form's (whose palette is the scheme's).
    return ReadableTextColor(color_, QApplication::palette(this).color(QPalette::WindowText));
}

void TForm::ShowLabelOnForm(QWidget* label) const {
    QPalette palette = label->palette();
    const QColor text = TextColor();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, color_);
        palette.setColor(group, QPalette::WindowText, text);
    }
    // A disabled label's text, greyed halfway towards the form's colour.
    const QColor grey =
        QColor::fromRgbF((text.redF() + color_.redF()) / 2, (text.greenF() + color_.greenF()) / 2,
                         (text.blueF() + color_.blueF()) / 2);
    palette.setColor(QPalette::Disabled, QPalette::Window, color_);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, grey);
    label->setPalette(palette);
}

void TForm::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), color_);
}

void TForm::changeEvent(QEvent* event) {
    // The scheme changed (the form's palette is the scheme's): the labels' colour follows its
    // window-text colour.
    if (event->type() == QEvent::PaletteChange) SetColor(color_);
    QWidget::changeEvent(event);
}

void TForm::childEvent(QChildEvent* event) {
    // A label placed on the form takes the form's colours before it is first shown.
    if (event->type() == QEvent::ChildPolished) {
        if (auto* label = qobject_cast<QLabel*>(event->child())) ShowLabelOnForm(label);
    }
    QWidget::childEvent(event);
}

void TForm::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted()) emit Closed();
}

TButton::TButton(QWidget* parent) : QPushButton(parent) {
    setAutoDefault(false);
    setDefault(false);
}

void TButton::SetBounds(const QRect& bounds) {
    designed_ = bounds;
    FitText();
}

// The style draws the text centred in its contents rectangle and cuts it there; that rectangle
// grows with the button, by the style's fixed margins. The text's ink is its tight bounding box
// (its advance where that is wider).
void TButton::FitText() {
    if (designed_.isNull()) return;
    QStyleOptionButton option;
    initStyleOption(&option);
    option.rect = QRect(QPoint(0, 0), designed_.size());
    const QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    const QFontMetrics metrics(font());
    const QRect ink = metrics.tightBoundingRect(text());
    const int inkWidth = std::max(ink.width(), metrics.horizontalAdvance(text()));
    const QSize missing(std::max(0, inkWidth - contents.width()),
                        std::max(0, ink.height() - contents.height()));
    setGeometry(QRect(designed_.topLeft(), designed_.size() + missing));
}

void TButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) FitText();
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

QString EveryCasePattern(const QString& pattern) {
    QString result;
    for (const QChar c : pattern) {
        const QChar lower = c.toLower();
        const QChar upper = c.toUpper();
        if (lower == upper) {
            result += c;
        } else {
            result += QLatin1Char('[') + upper + lower + QLatin1Char(']');
        }
    }
    return result;
}

// The dialog shows each filter by its description alone (HideNameFilterDetails in Qt's own
// dialog; the GTK dialog shows the part before the parenthesis), so the letter sets stay out of
// sight: "War3Patch.MPQ", as the component library shows it.
QStringList NameFilters(const QString& filter) {
    const std::string utf8 = filter.toStdString();
    QStringList result;
    for (const form::FilterPair& pair : form::FilterPairs(utf8)) {
        const QString description = QString::fromUtf8(
            pair.description.data(), static_cast<qsizetype>(pair.description.size()));
        const QString patterns =
            QString::fromUtf8(pair.patterns.data(), static_cast<qsizetype>(pair.patterns.size()));
        QStringList matched;
        for (const QString& pattern : patterns.split(u';', Qt::SkipEmptyParts))
            matched.append(EveryCasePattern(pattern.trimmed()));
        result.append(description + QStringLiteral(" (") + matched.join(u' ') + QLatin1Char(')'));
    }
    return result;
}

TOpenDialog::TOpenDialog(QWidget* owner) : QObject(owner), owner_(owner) {}

void TOpenDialog::SetFilter(const QString& filter) { filter_ = filter; }

void TOpenDialog::SetFileName(const QString& fileName) { fileName_ = fileName; }

bool TOpenDialog::Execute() {
    QFileDialog dialog(owner_);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Any name may be typed, including that of a file that does not exist.
    dialog.setFileMode(QFileDialog::AnyFile);
    const QStringList nameFilters = NameFilters(filter_);
    if (!nameFilters.isEmpty()) {
        dialog.setOption(QFileDialog::HideNameFilterDetails);
        dialog.setNameFilters(nameFilters);
    }
    if (!fileName_.isEmpty()) dialog.selectFile(fileName_);
    const QPointer<QWidget> focus = QApplication::focusWidget();
    const int result = dialog.exec();
    RestoreFocus(focus);
    if (result != QDialog::Accepted) return false;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return false;
    fileName_ = QDir::toNativeSeparators(chosen.first());
    return true;
}
