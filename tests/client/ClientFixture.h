// SPDX-License-Identifier: MIT
// A fresh client beside a scripted gateway, with the event error reporter captured.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "FakeGateway.h"
#include "automation/Apartment.h"
#include "automation/EventErrorReporter.h"

class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() {
    previousReporter_ =
        automation::setEventErrorReporter([this](std::exception_ptr error) { reportedErrors.push_back(error); });
  }
  ~ClientFixture() override {
    client.reset();
    automation::setEventErrorReporter(std::move(previousReporter_));
  }

  // The messages of the errors handed to the event error reporter, in order.
  std::vector<std::string> reportedMessages() const {
    std::vector<std::string> messages;
    for (const auto& error : reportedErrors) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        messages.emplace_back(e.what());
      }
    }
    return messages;
  }

  automation::ApartmentScope apartment;
  fake::FakeGateway gateway;
  std::unique_ptr<TPelnax> client = framework::TComponent::createUnowned<TPelnax>();
  std::vector<std::exception_ptr> reportedErrors;

 private:
  automation::EventErrorReporter previousReporter_;
};
