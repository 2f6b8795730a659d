// SPDX-License-Identifier: MIT
// A TPelnax client whose five handlers record every event as one line, and a wait helper.
#pragma once

#include <QTest>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Sendsms_TLB.h"
#include "automation/Text.h"

namespace testing_support {

// Runs the event loop until `condition` holds or `timeout` passes; returns whether it holds.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return QTest::qWaitFor(condition, static_cast<int>(timeout.count()));
}

// The text form of a variant for event lines: kind letter and value.
inline std::string describe(const OleVariant& v) {
  switch (v.type()) {
    case automation::VarType::Empty:
      return "empty";
    case automation::VarType::Null:
      return "null";
    case automation::VarType::Bool:
      return *v.boolIf() ? "true" : "false";
    case automation::VarType::Int32:
      return "i" + std::to_string(*v.int32If());
    case automation::VarType::Double:
      return "d" + std::to_string(*v.doubleIf());
    case automation::VarType::Text:
      return "'" + automation::toUtf8(*v.textIf()) + "'";
  }
  return "?";
}

// Owns a client and records its events: "started", "stopped", "sent i5",
// "received '+1555..' 'text'", "error i1 'text' i0".
class EventRecorder {
 public:
  EventRecorder() : client(framework::TComponent::createUnowned<TPelnax>()) {
    client->OnServerStarted = [this](TObject*) { lines.push_back("started"); };
    client->OnServerStopped = [this](TObject*) { lines.push_back("stopped"); };
    client->OnMessageSent = [this](TObject*, OleVariant& id) { lines.push_back("sent " + describe(id)); };
    client->OnMessageReceived = [this](TObject*, OleVariant& from, OleVariant& text) {
      lines.push_back("received " + describe(from) + " " + describe(text));
      received.emplace_back(from, text);
    };
    client->OnError = [this](TObject*, std::int32_t code, OleVariant& text, std::int32_t param) {
      lines.push_back("error i" + std::to_string(code) + " " + describe(text) + " i" + std::to_string(param));
    };
  }

  // Waits until at least `count` events have been recorded.
  bool waitForEvents(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitUntil([&] { return lines.size() >= count; }, timeout);
  }

  std::unique_ptr<TPelnax> client;
  std::vector<std::string> lines;
  std::vector<std::pair<OleVariant, OleVariant>> received;
};

}  // namespace testing_support
