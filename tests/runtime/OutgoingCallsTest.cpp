// SPDX-License-Identifier: MIT
// Work deferred while outgoing calls wait runs once, when the last of them has ended.
#include <gtest/gtest.h>

#include "automation/OutgoingCalls.h"

using namespace automation;

namespace {

TEST(OutgoingCalls, DeferredWorkRunsWhenTheLastWaitEnds) {
  int ran = 0;
  whenNoOutgoingCall([&] { ++ran; });
  EXPECT_EQ(ran, 1) << "nothing waits: runs at once";
  {
    OutgoingCallScope outer;
    {
      OutgoingCallScope inner;
      EXPECT_TRUE(outgoingCallInProgress());
      whenNoOutgoingCall([&] { ++ran; });
    }
    EXPECT_EQ(ran, 1);
  }
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(outgoingCallInProgress());
}

TEST(OutgoingCalls, WorkThatStartsAnotherWaitIsDeferredAgain) {
  int ran = 0;
  {
    OutgoingCallScope first;
    whenNoOutgoingCall([&] {
      OutgoingCallScope second;
      whenNoOutgoingCall([&] { ++ran; });
      EXPECT_EQ(ran, 0);
    });
  }
  EXPECT_EQ(ran, 1);
}

}  // namespace
