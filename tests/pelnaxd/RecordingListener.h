// SPDX-License-Identifier: MIT
// Records what a backend reports, in order, and answers incoming messages as a test tells it to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Backend.h"

namespace testing_support {

class RecordingListener : public pelnax::BackendListener {
 public:
  // What happens to an incoming message when it is reported (with `backend` set).
  enum class Incoming { Acknowledge, Release, Keep };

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
  // Records a message the backend will try again later.
  void messageDeferred(std::int32_t id, pelnax::BackendFailure failure) override {
    deferred.emplace_back(id, std::move(failure.reason));
  }
  // Records a message whose fate the backend cannot tell.
  void messageUncertain(std::int32_t id, pelnax::BackendFailure failure) override {
    uncertain.emplace_back(id, std::move(failure.reason));
  }
  // Records the handle a message is found again by.
  void messageHandle(std::int32_t id, std::string handle) override { handles.emplace_back(id, std::move(handle)); }
  // Records delivery reports.
  void messageDelivered(std::int32_t id) override { delivered.push_back(id); }
  void messageNotDelivered(std::int32_t id, pelnax::BackendFailure failure) override {
    notDelivered.emplace_back(id, std::move(failure.reason));
  }
  // Records a received message, then answers it as `onIncoming` says.
  void messageReceived(pelnax::IncomingSms sms) override {
    received.push_back(sms);
    order.push_back("received");
    if (backend == nullptr) return;
    if (onIncoming == Incoming::Acknowledge) backend->acknowledge(sms.token);
    if (onIncoming == Incoming::Release) backend->release(sms.token);
  }
  // Records the loss of the backend's system.
  void backendLost(pelnax::BackendFailure failure) override { lost.push_back(std::move(failure.reason)); }

  // Records a problem reported while started.
  void backendProblem(pelnax::BackendFailure problem) override { problems.push_back(std::move(problem.reason)); }

  // Incoming messages with this text, counting repeats.
  std::size_t receivedWithText(const std::u16string& text) const {
    std::size_t count = 0;
    for (const auto& sms : received) count += sms.text == text ? 1 : 0;
    return count;
  }

  // The backend that incoming messages are answered to; none: they are only recorded.
  pelnax::Backend* backend = nullptr;
  Incoming onIncoming = Incoming::Acknowledge;
  int ready = 0;
  std::vector<std::u16string> startFailures;
  std::vector<std::int32_t> sent;
  std::vector<std::pair<std::int32_t, std::u16string>> failed;
  std::vector<std::pair<std::int32_t, std::u16string>> deferred;
  std::vector<std::pair<std::int32_t, std::u16string>> uncertain;
  std::vector<std::pair<std::int32_t, std::string>> handles;
  std::vector<std::int32_t> delivered;
  std::vector<std::pair<std::int32_t, std::u16string>> notDelivered;
  std::vector<pelnax::IncomingSms> received;
  std::vector<std::u16string> lost;
  std::vector<std::u16string> problems;
  std::vector<std::string> order;  // "ready", "received", ... as they came
};

}  // namespace testing_support
