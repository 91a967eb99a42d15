#pragma once

#include <QIcon>

// The program's icon: one 32 x 32 picture in 16 colours.
QIcon QuorvaneIcon();
