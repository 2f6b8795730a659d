// SPDX-License-Identifier: MIT
// The simulated SMS system: every message "leaves" at once, the loopback number answers with
// the same text, and incoming messages and gateway errors are made up on request. It keeps
// incoming messages nobody took until a client subscribes, as a modem's storage would.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Backend.h"

namespace pelnax {

class SimulatorBackend final : public Backend {
 public:
  // How the simulator reports to its listener.
  enum class Reporting {
    // From the event loop, after the call that caused the report (as every backend must).
    ThroughEventLoop,
    // Inside the call: for the in-process host, whose operations answer before they return.
    AtOnce,
  };
  // Receives simulated gateway errors (code, text, parameter), in order with the other reports.
  using ErrorSink = std::function<void(std::int32_t, std::u16string, std::int32_t)>;

  explicit SimulatorBackend(Reporting reporting = Reporting::ThroughEventLoop);
  ~SimulatorBackend() override;

  std::u16string name() const override { return u"simulator"; }
  void start() override;
  void stop() override;
  void send(std::int32_t id, std::u16string recipient, std::u16string text) override;
  void acknowledge(std::uint64_t token) override;
  void release(std::uint64_t token) override;
  void offerPending() override;
  std::u16string describeState() const override;

  // Simulates an incoming SMS: it is reported like one that arrived from the network.
  void deliver(std::u16string sender, std::u16string text);
  // Simulates a gateway error: `sink` of setErrorSink() gets it, after what was reported before.
  void raiseError(std::int32_t code, std::u16string text, std::int32_t param);
  // Where simulated errors go.
  void setErrorSink(ErrorSink sink) { errorSink_ = std::move(sink); }

  // Incoming messages kept for a later subscriber (released, not yet offered again).
  std::size_t waitingCount() const { return released_.size(); }

  // At most this many incoming messages are kept; beyond it the oldest waiting one is dropped.
  static constexpr std::size_t kMaxKept = 10000;

 private:
  void report(std::function<void()> what);
  void offer(IncomingSms sms);

  Reporting reporting_;
  bool running_ = false;
  std::uint64_t nextToken_ = 1;
  // Reported, awaiting acknowledge() or release().
  std::map<std::uint64_t, IncomingSms> offered_;
  // Released: offered again at the next subscription, oldest first.
  std::map<std::uint64_t, IncomingSms> released_;
  ErrorSink errorSink_;
  std::unique_ptr<QObject> context_;  // queued reports; those pending die with it
};

}  // namespace pelnax
