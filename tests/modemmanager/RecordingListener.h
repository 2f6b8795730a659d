// SPDX-License-Identifier: MIT
// A BackendListener that records every report, for tests that wait for them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Backend.h"

namespace modemsim {

class RecordingListener : public pelnax::BackendListener {
 public:
  int ready = 0;
  std::vector<std::u16string> startFailures;
  std::vector<std::int32_t> sent;
  std::vector<std::pair<std::int32_t, std::u16string>> failed;
  std::vector<pelnax::IncomingSms> received;
  std::vector<std::u16string> lost;
  std::vector<std::string> order;  // "ready", "received", ... as they came

  // Records the start's success.
  void backendReady() override {
    ++ready;
    order.push_back("ready");
  }
  // Records the start's failure.
  void backendStartFailed(pelnax::BackendFailure failure) override {
    startFailures.push_back(std::move(failure.reason));
  }
  // Records a sent message's id.
  void messageSent(std::int32_t id) override { sent.push_back(id); }
  // Records a failed message's id and reason.
  void messageFailed(std::int32_t id, pelnax::BackendFailure failure) override {
    failed.emplace_back(id, std::move(failure.reason));
  }
  // Records a received message.
  void messageReceived(pelnax::IncomingSms sms) override {
    received.push_back(std::move(sms));
    order.push_back("received");
  }
  // Records the loss of the backend's system.
  void backendLost(pelnax::BackendFailure failure) override { lost.push_back(std::move(failure.reason)); }
};

}  // namespace modemsim
