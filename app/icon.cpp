/*
 * Converts the form description's XPM anew per call; QPixmap needs a live QGuiApplication.
 */
#include "icon.h"

#include <QPixmap>

#include "form.h"

QIcon QuorvaneIcon() { return QIcon(QPixmap(quorvane::form::IconXpm)); }
