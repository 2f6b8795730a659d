// SPDX-License-Identifier: MIT
#include "AppIcon.h"

#include <QPixmap>

namespace {
// The picture as XPM source, compiled in as data: read straight from the array, it needs no
// image reader, so start-up loads no image format plugins to find one.
#include "icons/window-icon-32.xpm"
}  // namespace

namespace app {

QImage applicationIconImage() { return QImage(telvra_sms_demo); }

QIcon applicationIcon() { return QIcon(QPixmap::fromImage(applicationIconImage())); }

}  // namespace app
