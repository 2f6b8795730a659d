// SPDX-License-Identifier: MIT
// Work deferred while outgoing calls wait runs once, when the last of them has ended.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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
      // Has to stay pending when inner ends, because outer is still open; ran moves from 1 to 2
      // only once outer is gone.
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
    // This work runs as first ends and opens a wait of its own, so the work it hands over must be
    // held back and not lost, although deferred work is already being carried out.
    whenNoOutgoingCall([&] {
      OutgoingCallScope second;
      whenNoOutgoingCall([&] { ++ran; });
      EXPECT_EQ(ran, 0);
    });
  }
  EXPECT_EQ(ran, 1);
}

TEST(OutgoingCalls, WatchesHearOfTheFirstWaitAndTheLastEndBeforeDeferredWork) {
  std::vector<std::string> heard;
  OutgoingWaitWatch watch([&](bool waiting) { heard.push_back(waiting ? "began" : "ended"); });
  {
    OutgoingCallScope outer;
    whenNoOutgoingCall([&] { heard.push_back("deferred"); });
    { OutgoingCallScope inner; }
    EXPECT_EQ(heard, std::vector<std::string>{"began"}) << "a nested wait is the same wait";
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"began", "ended", "deferred"}));
  { OutgoingCallScope again; }
  // The second wait adds only "began" and "ended" to the three entries; deferred work that has run
  // is not repeated.
  EXPECT_EQ(heard.size(), 5u);
}

TEST(OutgoingCalls, AWatchThatThrowsKeepsNeitherTheWaitNorOtherWatchesFromGoingOn) {
  int others = 0;
  // Registered before counting and throwing on both notices, so counting reaches 2 only if each
  // exception is contained. One that escaped while the scope was being destroyed would end the
  // program, as destructors are noexcept by default.
  OutgoingWaitWatch failing([](bool) { throw std::runtime_error("watcher failed"); });
  OutgoingWaitWatch counting([&](bool) { ++others; });
  {
    OutgoingCallScope waiting;
    EXPECT_TRUE(outgoingCallInProgress());
  }
  EXPECT_EQ(others, 2);
  EXPECT_FALSE(outgoingCallInProgress());
}

TEST(OutgoingCalls, AWatchEndedWhileOthersAreToldHearsNothingMore) {
  int first = 0, second = 0;
  // Declared before ending so that its callback can capture it, and filled afterwards so that
  // ending is registered first. The reset then destroys a watch in the middle of a round of
  // notices; in the second round it finds a null pointer and does nothing.
  std::unique_ptr<OutgoingWaitWatch> later;
  OutgoingWaitWatch ending([&](bool) {
    ++first;
    later.reset();
  });
  later = std::make_unique<OutgoingWaitWatch>([&](bool) { ++second; });
  { OutgoingCallScope waiting; }
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0) << "told after it had gone";
}

}  // namespace
