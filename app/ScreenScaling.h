// SPDX-License-Identifier: MIT
// The form adapts itself to the screen's resolution (FormScale.h): its font by dpi/96, its
// controls by the font's text height, its own place and size never. Qt's own high-DPI scaling
// would instead enlarge everything, the window included, and report 96 dpi to the form, so the
// program turns it off before its application object exists.
#pragma once

namespace app {

// Call before the QApplication is made. A person who set QT_ENABLE_HIGHDPI_SCALING themselves
// keeps their choice.
void leaveScreenScalingToTheForm();

}  // namespace app
