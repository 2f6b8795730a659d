// SPDX-License-Identifier: MIT
#include "Errors.h"

#include <cstdio>

#include "ErrorInfo.h"
#include "SystemMessages.h"
#include "Text.h"

namespace automation {

// Turns failing status codes into exceptions with readable messages. oleCheck uses the code alone;
// checkObjectResult first takes the thread's pending information and falls back to statusMessage
// when that gives no text. statusMessage ends at the hex form, so a thrown message is never empty.
std::string trimMessageEnd(std::string text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.')) text.pop_back();
  return text;
}

std::string oleErrorCodeText(HRESULT code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "OLE error %.8X", static_cast<unsigned>(code));
  return buf;
}

std::string statusMessage(HRESULT code) {
  if (auto text = systemMessageText(code)) {
    std::string trimmed = trimMessageEnd(std::move(*text));
    // A system text made only of blanks and full stops trims to nothing and gives way to the hex
    // form.
    if (!trimmed.empty()) return trimmed;
  }
  return oleErrorCodeText(code);
}

HRESULT oleCheck(HRESULT code) {
  if (failed(code)) throw EOleSysError(statusMessage(code), code);
  return code;
}

HRESULT checkObjectResult(HRESULT code) {
  // Success returns before takeErrorInfo(), so information already pending on the thread stays
  // there.
  if (!failed(code)) return code;
  std::string message;
  std::string source;
  std::string helpFile;
  std::uint32_t helpContext = 0;
  if (auto info = takeErrorInfo()) {
    message = trimMessageEnd(toUtf8(info->description));
    source = toUtf8(info->source);
    helpFile = toUtf8(info->helpFile);
    helpContext = info->helpContext;
  }
  if (message.empty()) message = statusMessage(code);
  throw EOleException(message, code, std::move(source), std::move(helpFile), helpContext);
}

}  // namespace automation
