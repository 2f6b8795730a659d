// SPDX-License-Identifier: MIT
// The daemon as it runs when its settings are bad and the bus (or systemd for the bus) started
// it: nobody reads its error output there, so it still takes the gateway's bus name and answers
// every call with the reason, which the window shows in its error box and `pelnaxd status`
// prints. Quit ends it, and so does any change to the settings folder: the next command then
// starts a daemon that reads the settings again.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

#include "Handles.h"
#include "Pump.h"

namespace pelnax {

class BadSettingsDaemon final : public QObject {
  Q_OBJECT

 public:
  // Serves `reason` on `bus`; `settingsDir` is watched (may be empty).
  BadSettingsDaemon(remote::sdbus::Bus bus, QString reason, const QString& settingsDir, QObject* parent = nullptr);
  ~BadSettingsDaemon() override;

  // Claims the bus name without queueing; false, with the reason in `why`, when it cannot.
  bool publish(QString* why);
  const remote::sdbus::Bus& bus() const { return bus_; }
  const QString& reason() const { return reason_; }

 Q_SIGNALS:
  // Quit was called (and answered), the settings changed, or the bus has gone.
  void quitRequested();

 private:
  // The vtables' handlers: every call is told why nothing works, except Quit.
  struct Handlers;
  // Runs before the vtables: answers every call but Introspect, which sd-bus answers from them.
  static int onCall(sd_bus_message* call, void* self, sd_bus_error* error);
  // Whether `call` was answered (the reason, or Quit's answer).
  bool answer(sd_bus_message* call);
  void refuse(sd_bus_message* call);
  void send(const remote::sdbus::Message& reply);

  remote::sdbus::Bus bus_;
  QString reason_;
  QFileSystemWatcher watcher_;
  // After the connection: the registrations go before it.
  std::unique_ptr<remote::sdbus::Pump> pump_;
  remote::sdbus::Slot object_;
  std::vector<remote::sdbus::Slot> interfaces_;
};

// Whether this process was started to provide the gateway's bus name, with nobody at a terminal
// to read its error output: by the bus itself (DBUS_STARTER_*), or as a systemd service whose
// error output goes to the journal (JOURNAL_STREAM naming our standard error).
bool startedForTheBus();

}  // namespace pelnax
