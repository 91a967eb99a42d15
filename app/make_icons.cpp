// Writes the program's icon as PNG files for the desktop's icon theme, from the form
// description's picture, so that the menu shows the picture the window shows:
//   quorvane_make_icons OUT_DIR SIZE...
// Each size goes to OUT_DIR/SIZExSIZE/apps/quorvane.png. The 32 x 32 picture is enlarged by
// repeating pixels, which keeps its hard edges, and reduced smoothly.

#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>

#include "form.h"

int main(int argc, char** argv) {
    const QImage picture(quorvane::form::IconXpm);
    if (argc < 3 || picture.isNull()) {
        std::fprintf(stderr, "usage: quorvane_make_icons OUT_DIR SIZE...\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0) return 2;
        const Qt::TransformationMode mode =
            size >= picture.width() ? Qt::FastTransformation : Qt::SmoothTransformation;
        const QString folder =
            QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
        if (!QDir().mkpath(folder)) return 1;
        const QImage icon = picture.convertToFormat(QImage::Format_ARGB32)
                                .scaled(size, size, Qt::IgnoreAspectRatio, mode);
        if (!icon.save(folder + QStringLiteral("/quorvane.png"), "PNG")) {
            std::fprintf(stderr, "quorvane_make_icons: cannot write %s\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}
