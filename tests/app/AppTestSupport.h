// SPDX-License-Identifier: MIT
// Shared pieces of the window tests: waiting for a condition, recording error boxes instead of
// showing them, and a fixture that builds the window as Project1 does.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ErrorBox.h"
#include "Unit1.h"
#include "automation/Apartment.h"

namespace apptest {

// Runs the event loop until `condition` holds or `timeoutMs` passes; returns the condition.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000);
// Runs the event loop until no posted event is left (queued calls, deferred deletes).
void drainEvents();

struct RecordedBox {
  QString title;
  QString text;
};

// While alive, error boxes are recorded instead of shown.
class ErrorBoxRecorder {
 public:
  ErrorBoxRecorder();
  ~ErrorBoxRecorder();
  ErrorBoxRecorder(const ErrorBoxRecorder&) = delete;
  ErrorBoxRecorder& operator=(const ErrorBoxRecorder&) = delete;
  // Runs whenever a box is recorded (e.g. to see what else is going on at that moment).
  std::function<void(const RecordedBox&)> onBox;
  std::vector<RecordedBox> boxes;

 private:
  app::ErrorPresenter previous_;
};

// The window as Project1 builds it: apartment, queued event errors, then the form, shown.
class FormTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The status text.
  QString status() const;
  // Memo2's text as the system sees it (CR LF).
  QString received() const;

  std::unique_ptr<automation::ApartmentScope> apartment;
  ErrorBoxRecorder boxes;
  std::unique_ptr<app::QueuedEventErrorBox> eventErrors;
  std::unique_ptr<TForm1> form;
};

}  // namespace apptest
