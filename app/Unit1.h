// SPDX-License-Identifier: MIT
// The main window: four bands (start, compose, incoming, stop) and the status bar, the three
// button commands, and the display of the gateway's events.
#pragma once

#include <QMainWindow>

#include <cstdint>
#include <memory>

#include "Component.h"
#include "FormScale.h"
#include "Sendsms_TLB.h"
#include "WaitGuard.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class SinglePanelStatusBar;

namespace Ui {
class TForm1;
}

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  // Builds the window from its form description and creates Pelnax1 (not connected).
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // The form's objects, in the order the form declares them; each is owned by the form.
  TPelnax* Pelnax1;
  QPushButton* Button1;
  QPushButton* Button2;
  QPlainTextEdit* Memo1;
  QFrame* Bevel1;
  QFrame* Bevel2;
  QPushButton* Button3;
  QLineEdit* Edit1;
  QLabel* Label1;
  QPlainTextEdit* Memo2;
  QFrame* Bevel3;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  SinglePanelStatusBar* StatusBar1;

  // "Start Telvra SMS": starts the gateway's service. Errors go to the caller.
  void Button1Click(QObject* Sender);
  // "Stop Telvra SMS": stops the gateway's service. Errors go to the caller.
  void Button3Click(QObject* Sender);
  // "Send Message": sends Memo1's text to the recipient in Edit1. Errors go to the caller.
  void Button2Click(QObject* Sender);

  // The gateway delivered an SMS: appends "<sender> <text>" to Memo2.
  void Pelnax1MessageReceived(TObject* Sender, OleVariant& senderPhoneNum, OleVariant& messagetext);
  // The gateway reported an error: the status text becomes its message.
  void Pelnax1Error(TObject* Sender, std::int32_t errorCode, OleVariant& errorMessage, std::int32_t errorparam);
  // The gateway's service started: status "Server started".
  void Pelnax1ServerStarted(TObject* Sender);
  // The gateway's service stopped: status "Server stopped".
  void Pelnax1ServerStopped(TObject* Sender);
  // The gateway sent a message: status "Message sent (id:<n>)".
  void Pelnax1MessageSent(TObject* Sender, OleVariant& messageId);

  // How the layout was adapted to the screen (font size and control scaling).
  const app::FormScale& formScale() const { return scale_; }
  // The scroll area that reaches controls a smaller window hides.
  QScrollArea* scrollArea() const;
  // What keeps the commands out while a gateway call waits.
  const app::WaitGuard& waitGuard() const { return waitGuard_; }

 private:
  void applyScreenScale();

  std::unique_ptr<Ui::TForm1> ui_;
  // Keeps commands out while a gateway call waits; outlives Pelnax1, whose closing may wait.
  app::WaitGuard waitGuard_{this};
  // Owner of the form's non-visual components; destroys Pelnax1 before the widgets go.
  framework::TComponent components_{nullptr};
  app::FormScale scale_;
};
