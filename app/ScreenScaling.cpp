// SPDX-License-Identifier: MIT
#include "ScreenScaling.h"

#include <QByteArray>
#include <QtGlobal>

namespace app {

void leaveScreenScalingToTheForm() {
  // A variable that is set but empty also counts as set and is kept.
  if (!qEnvironmentVariableIsSet("QT_ENABLE_HIGHDPI_SCALING"))
    qputenv("QT_ENABLE_HIGHDPI_SCALING", QByteArrayLiteral("0"));
}

}  // namespace app
