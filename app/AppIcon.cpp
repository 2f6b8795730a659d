// SPDX-License-Identifier: MIT
#include "AppIcon.h"

#include <QImageReader>
#include <QPixmap>

namespace app {

// Built in as a Qt resource (app/CMakeLists.txt). Qt reads XPM itself; told the format and not
// to guess it from the content, the reader loads no image format plugins at start-up.
QImage applicationIconImage() {
  QImageReader reader(QStringLiteral(":/icons/window-icon-32.xpm"), "xpm");
  reader.setAutoDetectImageFormat(false);
  return reader.read();
}

QIcon applicationIcon() { return QIcon(QPixmap::fromImage(applicationIconImage())); }

}  // namespace app
