// SPDX-License-Identifier: MIT
// Project1: the Telvra SMS Demo window. The objects below live in start-up order and go in
// reverse: the form (and Pelnax1 with it) before the gateway runtime, the apartment last.
#include <QApplication>

#include "AppIcon.h"
#include "ErrorBox.h"
#include "GatewayOverSessionBus.h"
#include "ScreenScaling.h"
#include "Unit1.h"
#include "automation/Apartment.h"

int main(int argc, char* argv[]) {
  // The form scales itself by the screen's resolution; Qt must not scale it a second time.
  app::leaveScreenScalingToTheForm();
  QApplication application(argc, argv);
  application.setWindowIcon(app::applicationIcon());
  application.setDesktopFileName(QStringLiteral("org.telvra.SmsDemo"));

  // A failed start is remembered, not fatal: lookups then fail and the first command shows it.
  automation::ApartmentScope apartment;
  // The gateway is the daemon on the session bus, started on demand by the first command.
  remote::GatewayOverSessionBus gateway;
  // Errors raised in gateway event handlers appear in the error box after the call returns.
  app::QueuedEventErrorBox eventErrors(&application);

  TForm1 Form1;
  Form1.show();
  return application.exec();
}
