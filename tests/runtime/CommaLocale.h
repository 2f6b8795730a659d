// SPDX-License-Identifier: MIT
// A process locale whose decimal separator is a comma (German), for tests of texts that must
// not depend on the locale.
#pragma once

#include <string>

namespace testlocale {

// While alive, the C library's locale is de_DE.UTF-8: the system's when it has one, otherwise
// made once from the `locales` package's sources into a temporary folder. Throws
// std::runtime_error saying what is missing when neither works.
class CommaLocale {
 public:
  CommaLocale();
  ~CommaLocale();
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  // The locale's name, for messages.
  static constexpr const char* kName = "de_DE.UTF-8";

 private:
  std::string previous_;
};

}  // namespace testlocale
