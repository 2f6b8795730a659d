// SPDX-License-Identifier: MIT
// A test fixture over one real Kannel for the whole suite, with its two simulated SMS centres
// online and the backend's callback port kept free for it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "Centres.h"
#include "TestKannel.h"

namespace kannel_testing {

class KannelSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!TestKannel::installed()) return;
    httpCentre_ = std::make_unique<HttpCentre>();
    callbackPort_ = freePort();
    // Held from now on, but while a test's backend listens on it: a random port left free
    // while Kannel starts can be picked by another test process running beside this one.
    callbackReservation_.reserve(callbackPort_);
    kannel_ = std::make_unique<TestKannel>(httpCentre_->port(), callbackPort_);
    if (!kannel_->problem().isEmpty()) return;
    fakeCentre_ = std::make_unique<FakeCentre>(kannel_->fakeCentrePort());
    centresOnline_ =
        kannel_->waitForCentreOnline(QStringLiteral("fake")) && kannel_->waitForCentreOnline(QStringLiteral("web"));
  }

  static void TearDownTestSuite() {
    callbackReservation_.release();
    fakeCentre_.reset();
    kannel_.reset();
    httpCentre_.reset();
  }

  // Skips without Kannel; fails when it or its centres are not up. Each test starts with an
  // accepting web centre and the callback port reserved (again, after a test's backend).
  void SetUp() override {
    if (!TestKannel::installed()) GTEST_SKIP() << "Kannel (bearerbox, smsbox) is not installed";
    ASSERT_TRUE(kannel_->problem().isEmpty()) << kannel_->problem().toStdString();
    ASSERT_TRUE(fakeCentre_->connected() && centresOnline_) << "the SMS centres are not online:\n"
                                                            << kannel_->status().toStdString();
    httpCentre_->setAnswer(HttpCentre::Answer::Accept);
    callbackReservation_.reserve(callbackPort_);
  }

  static inline std::unique_ptr<HttpCentre> httpCentre_;
  static inline std::unique_ptr<TestKannel> kannel_;
  static inline std::unique_ptr<FakeCentre> fakeCentre_;
  static inline std::uint16_t callbackPort_ = 0;
  static inline bool centresOnline_ = false;
  static inline PortReservation callbackReservation_;
};

}  // namespace kannel_testing
