#include "icon.h"

#include <QPixmap>

#include "quorvane.xpm"

QIcon QuorvaneIcon() { return QIcon(QPixmap(quorvane_xpm)); }
