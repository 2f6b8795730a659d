// SPDX-License-Identifier: MIT
// A test fixture over one real ModemManager with one simulated, enabled modem for the whole
// suite; each test starts with no SMS on the modem.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ModemManagerRig.h"

namespace modemsim {

class ModemManagerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ModemManagerRig::installed()) return;
    rig_ = std::make_unique<ModemManagerRig>();
    // As on a desktop, the modem is enabled already unless a test says otherwise.
    if (rig_->attachModem()) rig_->setModemEnabled(true);
  }
  static void TearDownTestSuite() { rig_.reset(); }

  // Skips without ModemManager; fails when the rig did not come up.
  void SetUp() override {
    if (!ModemManagerRig::installed()) GTEST_SKIP() << "ModemManager is not installed (package modemmanager)";
    ASSERT_TRUE(rig_->failure().isEmpty()) << rig_->failure().toStdString();
    rig_->deleteAllSms();
  }

  static inline std::unique_ptr<ModemManagerRig> rig_;
};

}  // namespace modemsim
