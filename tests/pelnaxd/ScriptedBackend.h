// SPDX-License-Identifier: MIT
// A backend whose reports the test makes by hand, recording every call the service makes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automation/Text.h"
#include "backends/Backend.h"

namespace testing_support {

// Turns calls from the service into strings in `calls`, and turns calls from the test into reports
// to the listener. The two directions are not connected: start() or send() reports nothing until
// the test calls ready(), sent() or another report method. Reports run directly inside the test's
// call, without an event loop. They go through listener() unchecked, so a listener must be
// attached first.
class ScriptedBackend final : public pelnax::Backend {
 public:
  std::u16string name() const override { return u"scripted"; }
  void start() override { calls.push_back("start"); }
  void stop() override { calls.push_back("stop"); }
  // The UTF-16 arguments become UTF-8 so that a test can compare the whole call with one plain
  // string literal.
  void send(std::int32_t id, std::u16string recipient, std::u16string text) override {
    calls.push_back("send " + std::to_string(id) + " " + automation::toUtf8(recipient) + " " +
                    automation::toUtf8(text));
  }
  void acknowledge(std::uint64_t token) override { calls.push_back("acknowledge " + std::to_string(token)); }
  void release(std::uint64_t token) override { calls.push_back("release " + std::to_string(token)); }
  void offerPending() override { calls.push_back("offerPending"); }
  std::u16string describeState() const override { return u"scripted: " + state; }
  void recover(std::int32_t id, const std::string& handle) override {
    calls.push_back("recover " + std::to_string(id) + " " + handle);
  }

  // The reports, as the real system's events would cause them.
  void ready() { listener()->backendReady(); }
  // The braces build the failure from its reason alone; the other reports that carry a reason do
  // the same.
  void startFailed(std::u16string reason) { listener()->backendStartFailed({std::move(reason)}); }
  void sent(std::int32_t id) { listener()->messageSent(id); }
  void failed(std::int32_t id, std::u16string reason) { listener()->messageFailed(id, {std::move(reason)}); }
  void deferred(std::int32_t id, std::u16string reason) { listener()->messageDeferred(id, {std::move(reason)}); }
  void uncertain(std::int32_t id, std::u16string reason) { listener()->messageUncertain(id, {std::move(reason)}); }
  void handle(std::int32_t id, std::string handle) { listener()->messageHandle(id, std::move(handle)); }
  void delivered(std::int32_t id) { listener()->messageDelivered(id); }
  void notDelivered(std::int32_t id, std::u16string reason) {
    listener()->messageNotDelivered(id, {std::move(reason)});
  }
  // The test picks the token, and the same number comes back in "acknowledge 7" or "release 7",
  // which ties the answer to the message.
  void received(std::uint64_t token, std::u16string sender, std::u16string text) {
    listener()->messageReceived({token, std::move(sender), std::move(text)});
  }
  void lost(std::u16string reason) { listener()->backendLost({std::move(reason)}); }

  // Every call so far: "start", "send 1 +4930 hi", "acknowledge 7", ...
  std::vector<std::string> calls;
  // What describeState() says after "scripted: ".
  std::u16string state = u"idle";
};

}  // namespace testing_support
