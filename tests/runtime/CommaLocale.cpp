// SPDX-License-Identifier: MIT
#include "CommaLocale.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testlocale {
namespace {

// A folder of compiled locales that lives as long as the process.
class GeneratedLocales {
 public:
  GeneratedLocales() {
    std::string pattern = (std::filesystem::temp_directory_path() / "telvra-locales-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    dir_ = pattern;
    const std::string target = dir_ + "/" + CommaLocale::kName;
    // localedef exits with 1 for mere warnings; whether the locale exists afterwards decides.
    const std::string command = "localedef -i de_DE -f UTF-8 '" + target + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    if (!std::filesystem::exists(target + "/LC_NUMERIC")) dir_.clear();
  }
  ~GeneratedLocales() {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

bool useCommaLocale() {
  if (std::setlocale(LC_ALL, CommaLocale::kName)) return true;
  static const GeneratedLocales generated;
  if (generated.dir().empty()) return false;
  // glibc looks in LOCPATH first, then in its own folders.
  ::setenv("LOCPATH", generated.dir().c_str(), 1);
  return std::setlocale(LC_ALL, CommaLocale::kName) != nullptr;
}

}  // namespace

CommaLocale::CommaLocale() : previous_(std::setlocale(LC_ALL, nullptr)) {
  if (!useCommaLocale())
    throw std::runtime_error(std::string("the ") + kName +
                             " locale is missing and could not be made with localedef: install "
                             "the locales package (scripts/install-deps.sh)");
  if (std::localeconv()->decimal_point != std::string(","))
    throw std::runtime_error(std::string(kName) + " does not use a decimal comma here");
}

CommaLocale::~CommaLocale() { std::setlocale(LC_ALL, previous_.c_str()); }

}  // namespace testlocale
