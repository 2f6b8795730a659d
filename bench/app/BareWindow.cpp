// SPDX-License-Identifier: MIT
// The yardstick for start-up: a bare QApplication with an empty QMainWindow of the same size.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QMainWindow window;
  window.move(216, 117);
  window.resize(331, 466);
  window.show();
  return application.exec();
}
