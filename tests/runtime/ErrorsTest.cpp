// SPDX-License-Identifier: MIT
// Message texts for status codes and the thread's pending error information.
#include <gtest/gtest.h>

#include "automation/ErrorInfo.h"
#include "automation/Errors.h"
#include "automation/SystemMessages.h"

using namespace automation;

namespace {

// Checks how a status code becomes readable text and how failure details travel. Known codes get
// the system's message, others a hexadecimal fallback, and oleCheck turns a failing code into an
// exception with that text. Error information is a single pending slot that is emptied by taking
// it. The trimming cases show that only the end is cut: "Done...\r\n" loses five characters, while
// "a. b." keeps its inner stop.
TEST(Errors, TrimmingDropsTrailingControlsBlanksAndFullStops) {
  const std::pair<std::string, std::string> cases[] = {
      {"Done.", "Done"}, {"Done...\r\n", "Done"}, {"a. b.", "a. b"},    {" \t\r\n.", ""},
      {"", ""},          {"(x)", "(x)"},          {"ends\x01", "ends"}, {"ünï.", "ünï"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimMessageEnd(in), out) << in;
}

TEST(Errors, StatusMessageUsesTheSystemTextOrTheCode) {
  EXPECT_EQ(statusMessage(E_INVALIDARG), "The parameter is incorrect");
  // No system text exists for this code, so the number itself is shown, in capitals and padded to
  // eight digits: 0xABCD becomes 0000ABCD.
  EXPECT_EQ(statusMessage(makeHResult(0x80000000)), "OLE error 80000000");
  EXPECT_EQ(statusMessage(makeHResult(0x0000ABCD)), "OLE error 0000ABCD");
  EXPECT_EQ(oleErrorCodeText(makeHResult(0xDEADBEEF)), "OLE error DEADBEEF");
}

TEST(Errors, EveryCodeTheSystemProducesHasAText) {
  for (HRESULT code : {E_NOTIMPL,
                       E_NOINTERFACE,
                       E_POINTER,
                       E_FAIL,
                       E_UNEXPECTED,
                       E_OUTOFMEMORY,
                       E_INVALIDARG,
                       DISP_E_EXCEPTION,
                       DISP_E_BADPARAMCOUNT,
                       DISP_E_TYPEMISMATCH,
                       DISP_E_OVERFLOW,
                       CONNECT_E_NOCONNECTION,
                       CONNECT_E_CANNOTCONNECT,
                       REGDB_E_CLASSNOTREG,
                       MK_E_UNAVAILABLE,
                       CO_E_NOTINITIALIZED,
                       CO_E_SERVER_EXEC_FAILURE,
                       RPC_E_DISCONNECTED,
                       RPC_E_TIMEOUT,
                       RPC_E_SERVER_UNAVAILABLE}) {
    const auto text = systemMessageText(code);
    ASSERT_TRUE(text.has_value()) << oleErrorCodeText(code);
    // A text made only of blanks or stops would pass the check above but leave nothing to show
    // after trimming.
    EXPECT_FALSE(trimMessageEnd(*text).empty());
  }
  EXPECT_FALSE(systemMessageText(makeHResult(0x80041234)).has_value());
}

TEST(Errors, OleCheckPassesSuccessAndRaisesFailure) {
  // S_FALSE is a success code, so it must come back unchanged rather than be raised or turned into
  // S_OK.
  EXPECT_EQ(oleCheck(S_FALSE), S_FALSE);
  try {
    oleCheck(E_NOINTERFACE);
    // Reached only if oleCheck returned, which would otherwise let the test pass without checking
    // anything.
    FAIL();
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.errorCode(), E_NOINTERFACE);
    EXPECT_STREQ(e.what(), "No such interface supported");
  }
}

TEST(ErrorInfo, TakingClearsAndSettingReplaces) {
  // Drops whatever earlier code on this thread may have left pending, so the first take is known
  // to find nothing.
  clearErrorInfo();
  EXPECT_FALSE(takeErrorInfo().has_value());
  setErrorInfo({u"a", u"first", u"", 0});
  setErrorInfo({u"b", u"second", u"h", 2});
  const auto taken = takeErrorInfo();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->description, u"second");
  EXPECT_FALSE(takeErrorInfo().has_value());
}

}  // namespace
