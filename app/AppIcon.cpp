// SPDX-License-Identifier: MIT
#include "AppIcon.h"

#include <QPixmap>

// The same file is installed for the desktop; compiled in, it needs no image plugin at start-up.
#include "telvra-sms-demo.xpm"

namespace app {

QImage applicationIconImage() { return QImage(telvra_sms_demo); }

QIcon applicationIcon() { return QIcon(QPixmap::fromImage(applicationIconImage())); }

}  // namespace app
