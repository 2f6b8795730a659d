// SPDX-License-Identifier: MIT
// Window tests run on Qt's offscreen platform unless another one is asked for, and start Qt
// as Project1 does.
#include <QApplication>

#include "ScreenScaling.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  app::leaveScreenScalingToTheForm();
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
