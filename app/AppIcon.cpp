// SPDX-License-Identifier: MIT
#include "AppIcon.h"

#include <QPixmap>

namespace {
// The picture's XPM source, compiled in as data. Qt reads the array itself: no image reader,
// so start-up neither opens a resource nor scans the image format plugins for a handler.
#include "icons/window-icon-32.xpm"
}  // namespace

namespace app {

QImage applicationIconImage() { return QImage(telvra_sms_demo); }

QIcon applicationIcon() { return QIcon(QPixmap::fromImage(applicationIconImage())); }

}  // namespace app
