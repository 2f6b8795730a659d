// SPDX-License-Identifier: MIT
// Errors as they travel inside the system. Messages are UTF-8.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "HResult.h"

namespace automation {

// Base of every error the system raises; what() is the message a person sees.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// Automation error carrying a status code.
class EOleSysError : public Exception {
 public:
  EOleSysError(const std::string& message, HRESULT code) : Exception(message), code_(code) {}
  HRESULT errorCode() const { return code_; }

 private:
  HRESULT code_;
};

// Automation error reported by an object, with the object's own error information.
class EOleException : public EOleSysError {
 public:
  EOleException(const std::string& message, HRESULT code, std::string source, std::string helpFile,
                std::uint32_t helpContext)
      : EOleSysError(message, code),
        source_(std::move(source)),
        helpFile_(std::move(helpFile)),
        helpContext_(helpContext) {}
  const std::string& source() const { return source_; }
  const std::string& helpFile() const { return helpFile_; }
  std::uint32_t helpContext() const { return helpContext_; }

 private:
  std::string source_;
  std::string helpFile_;
  std::uint32_t helpContext_;
};

// An object lacks an interface the caller needs ("Interface not supported").
class EIntfCastError : public Exception {
 public:
  using Exception::Exception;
};

// A checked assumption did not hold.
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
};

// Variant conversion and operation errors.
class EVariantError : public Exception {
 public:
  using Exception::Exception;
};
class EVariantTypeCastError : public EVariantError {
 public:
  using EVariantError::EVariantError;
};
class EVariantOverflowError : public EVariantError {
 public:
  using EVariantError::EVariantError;
};
class EVariantInvalidOpError : public EVariantError {
 public:
  using EVariantError::EVariantError;
};

// Drops trailing characters of code 32 or below and trailing full stops.
std::string trimMessageEnd(std::string text);

// "OLE error 8XXXXXXX": the code in eight capital hex digits.
std::string oleErrorCodeText(HRESULT code);

// The message for a status code: the system text, trimmed, else oleErrorCodeText().
std::string statusMessage(HRESULT code);

// Throws EOleSysError with statusMessage(code) when `code` is a failure; returns it otherwise.
HRESULT oleCheck(HRESULT code);

// Throws EOleException for a failed object call, taking (and clearing) the thread's pending
// error information. Returns `code` when it is no failure.
HRESULT checkObjectResult(HRESULT code);

}  // namespace automation
