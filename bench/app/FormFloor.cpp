// SPDX-License-Identifier: MIT
// The floor for start-up: Qt alone building and showing the window's controls from the same form
// description, its font at the window's 11 pixels, and nothing of the program around them (no
// gateway client, icon, label sizing, status bar height or command wiring).
#include <QApplication>
#include <QMainWindow>

#include "ui_Unit1.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QMainWindow window;
  Ui::TForm1 form;
  form.setupUi(&window);
  QFont font = window.font();
  font.setPixelSize(11);
  window.setFont(font);
  window.move(216, 117);
  window.show();
  return application.exec();
}
