// SPDX-License-Identifier: MIT
#include "AppIcon.h"

#include <QPixmap>

namespace app {

// Built in as a Qt resource (app/CMakeLists.txt); Qt reads XPM itself, without an image plugin.
QImage applicationIconImage() { return QImage(QStringLiteral(":/icons/window-icon-32.xpm")); }

QIcon applicationIcon() { return QIcon(QPixmap::fromImage(applicationIconImage())); }

}  // namespace app
