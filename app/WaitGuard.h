// SPDX-License-Identifier: MIT
// While a gateway call waits (the gateway being started, or a call waiting for its answer) the
// window goes on painting and shows a busy cursor, but takes no clicks or keys: a command given
// then would start inside the waiting one, or be carried out twice. A close asked for meanwhile
// is carried out once the call, and the command that made it, are over.
#pragma once

#include <QObject>
#include <QPointer>

#include "ErrorBox.h"
#include "automation/OutgoingCalls.h"

class QWidget;

namespace app {

class WaitGuard : public QObject {
 public:
  // Guards `window` and every widget inside it.
  explicit WaitGuard(QWidget* window);
  ~WaitGuard() override;

  // Runs `command` as app::runCommand does, unless a gateway call is waiting: then the command
  // is refused without a trace (it would start inside the waiting one).
  template <class Command>
  void runCommand(Command&& command) {
    if (automation::outgoingCallInProgress()) return;
    ++commands_;
    app::runCommand(command);
    --commands_;
    closeIfAsked();
  }

  // Whether a gateway call is waiting now.
  bool waiting() const { return waiting_; }
  // Whether a close was asked for during a wait and is still to be carried out.
  bool closePending() const { return closePending_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void waitChanged(bool waiting);
  void closeIfAsked();
  bool insideWindow(QObject* target) const;

  QPointer<QWidget> window_;
  bool waiting_ = false;
  bool closePending_ = false;
  int commands_ = 0;
  automation::OutgoingWaitWatch watch_;
};

}  // namespace app
