// SPDX-License-Identifier: MIT
// Records what a backend reports, and answers incoming messages as a test tells it to.
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Backend.h"

namespace kannel_testing {

class RecordingListener : public pelnax::BackendListener {
 public:
  // What happens to an incoming message when it is reported.
  enum class Incoming { Acknowledge, Release, Keep };

  void backendReady() override { ++ready; }
  void backendStartFailed(pelnax::BackendFailure failure) override {
    startFailures.push_back(std::move(failure.reason));
  }
  void messageSent(std::int32_t id) override { sent.push_back(id); }
  void messageFailed(std::int32_t id, pelnax::BackendFailure failure) override {
    failed.emplace_back(id, std::move(failure.reason));
  }
  void messageReceived(pelnax::IncomingSms sms) override {
    received.push_back(sms);
    if (backend == nullptr) return;
    if (onIncoming == Incoming::Acknowledge) backend->acknowledge(sms.token);
    if (onIncoming == Incoming::Release) backend->release(sms.token);
  }
  void backendLost(pelnax::BackendFailure failure) override {
    lost.push_back(std::move(failure.reason));
  }

  // Incoming messages with this text, counting repeats.
  std::size_t receivedWithText(const std::u16string& text) const {
    std::size_t count = 0;
    for (const auto& sms : received) count += sms.text == text ? 1 : 0;
    return count;
  }

  pelnax::Backend* backend = nullptr;
  Incoming onIncoming = Incoming::Acknowledge;
  int ready = 0;
  std::vector<std::u16string> startFailures;
  std::vector<std::int32_t> sent;
  std::vector<std::pair<std::int32_t, std::u16string>> failed;
  std::vector<pelnax::IncomingSms> received;
  std::vector<std::u16string> lost;
};

inline QString toQString(const std::u16string& text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

}  // namespace kannel_testing
