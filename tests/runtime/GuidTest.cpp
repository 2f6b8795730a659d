// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "automation/Guid.h"

using automation::Guid;

namespace {

// Checks that a Guid's text form is braced and in capitals, that parsing accepts either case, and
// that formatting and parsing undo each other.
TEST(Guid, FormatsInCapitalsAndParsesBack) {
  const Guid g{0x5b1e2c71, 0x3d4a, 0x4f6b, {0x9a, 0x21, 0x7c, 0x55, 0x0e, 0x13, 0xb8, 0x42}};
  EXPECT_EQ(g.toString(), "{5B1E2C71-3D4A-4F6B-9A21-7C550E13B842}");
  EXPECT_EQ(Guid::parse("{5b1e2c71-3d4a-4f6b-9a21-7c550e13b842}"), g);
  EXPECT_EQ(Guid::parse(g.toString()), g);
}

TEST(Guid, RejectsAnythingButTheBracedForm) {
  // Besides missing braces, the cases are one digit short, one too many, a plus for a hyphen, a G
  // among the digits, and parentheses.
  for (const char* bad : {"", "{}", "5B1E2C71-3D4A-4F6B-9A21-7C550E13B842", "{5B1E2C71-3D4A-4F6B-9A21-7C550E13B84}",
                          "{5B1E2C71-3D4A-4F6B-9A21-7C550E13B8421}", "{5B1E2C71+3D4A-4F6B-9A21-7C550E13B842}",
                          "{5B1E2C71-3D4A-4F6B-9A21-7C550E13B8G2}", "(5B1E2C71-3D4A-4F6B-9A21-7C550E13B842)"}) {
    EXPECT_FALSE(Guid::parse(bad).has_value()) << bad;
  }
}

}  // namespace
