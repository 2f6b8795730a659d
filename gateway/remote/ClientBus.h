// SPDX-License-Identifier: MIT
// The gateway client's connection to a bus over sd-bus: made on first use, served from the Qt
// event loop of the thread that uses it, and the one place where that thread waits for answers.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdbus/Handles.h"
#include "sdbus/Pump.h"

namespace remote {

// One connection for the thread that creates it. What arrives is dispatched by sd-bus from the
// event loop, but the work it asks for (event handlers, the end of a wait) runs afterwards, in
// the order the messages came, outside sd-bus's own dispatch: a handler may then call the
// gateway and wait for its answer while the connection goes on being served.
class ClientBus {
 public:
  // The session bus the environment names.
  static std::shared_ptr<ClientBus> session();
  // The bus at `address` (a private bus, in tests).
  static std::shared_ptr<ClientBus> at(const QString& address);
  ~ClientBus();
  ClientBus(const ClientBus&) = delete;
  ClientBus& operator=(const ClientBus&) = delete;

  // The connection, made on the first call; null while no bus can be reached (tried again on
  // the next call) or once the connection has ended.
  sd_bus* connection();
  // Whether a connection was made and is still open (connects nothing).
  bool connected() const;
  // This connection's unique name on the bus; empty before it is made.
  QString uniqueName() const;

  // Runs `work` from this thread's event loop after all work queued before it.
  void later(std::function<void()> work);

  // How a wait for an answer ended.
  enum class Outcome {
    Answered,   // `reply` is the answer (a return or an error)
    NoAnswer,   // the bus never reported back within the timeout and its grace
    Abandoned,  // the application quit the event loop meanwhile
    NotSent,    // the call could not be sent (`error` says why)
  };
  // The end of one wait.
  struct Result {
    Outcome outcome = Outcome::NotSent;
    sdbus::Message reply;
    int error = 0;  // the negative errno when NotSent
  };
  // Sends `call` and waits for its answer while this thread's event loop runs (user input
  // included, for a window to refuse), serving event calls meanwhile. sd-bus answers with an
  // error after `timeout`; should it never do so, the wait still ends a second later.
  Result callAndWait(const sdbus::Message& call, std::chrono::milliseconds timeout);
  // As above, but an answer that comes after the wait has given up is not lost: `late` gets it
  // from the event loop (for a call whose late effect must be undone). The wait ends after
  // `timeout` on its own; the bus gives the answer up to kLateAnswerLimit more.
  Result callAndWait(const sdbus::Message& call, std::chrono::milliseconds timeout,
                     std::function<void(sd_bus_message* answer)> late);
  static constexpr std::chrono::minutes kLateAnswerLimit{10};
  // Asks the bus daemon itself (org.freedesktop.DBus) `member` about bus name `name`; it answers
  // at once, so the event loop is not run. The answer, or nothing when none came.
  std::optional<sdbus::Message> askBus(const char* member, const std::string& name);

 private:
  struct Waiting;
  static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* error);

  explicit ClientBus(std::function<sdbus::Bus()> connect);
  void serveSoon();
  void serve();

  std::function<sdbus::Bus()> connect_;
  sdbus::Bus bus_;
  std::unique_ptr<sdbus::Pump> pump_;
  bool lost_ = false;
  // Work for the event loop, in arrival order; it holds messages and slots of the connection,
  // so it goes before the connection does.
  std::deque<std::function<void()>> queue_;
  // Calls whose wait gave up and whose late answer is still awaited; they hold slots of the
  // connection too.
  std::vector<std::shared_ptr<Waiting>> late_;
  bool scheduled_ = false;
  QObject context_;
};

// Watches `name` leave `bus` (NameOwnerChanged with no new owner): `callback` gets that signal
// with `userdata`. Throws sdbus::Error.
sdbus::Slot watchNameLeaving(sd_bus* bus, const std::string& name, sd_bus_message_handler_t callback, void* userdata);

}  // namespace remote
