// SPDX-License-Identifier: MIT
// The application's own icon: 32 by 32 pixels in 16 colours, compiled into the program.
#pragma once

#include <QIcon>
#include <QImage>

namespace app {

// The icon's picture.
QImage applicationIconImage();
// The icon, for the application and (as the form names none of its own) the window.
QIcon applicationIcon();

}  // namespace app
