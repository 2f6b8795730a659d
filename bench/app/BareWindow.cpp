// SPDX-License-Identifier: MIT
// The yardstick for start-up: a bare QApplication with an empty QMainWindow of the same size.
// Built a second time with BARE_WITH_TEXT, it shows one line of text, which is what makes the
// font system start up.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QMainWindow window;
  window.move(216, 117);
  window.resize(331, 466);
#ifdef BARE_WITH_TEXT
  QLabel text(QStringLiteral("Start by clicking on this button:"), &window);
  text.move(8, 24);
#endif
  window.show();
  return application.exec();
}
