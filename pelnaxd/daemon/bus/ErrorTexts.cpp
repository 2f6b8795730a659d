// SPDX-License-Identifier: MIT
#include "ErrorTexts.h"

#include <cstring>

#include "Codec.h"

namespace pelnax::bus {

// Builds the texts of error answers about a call, taking absent header fields as empty strings.
QString fieldText(const char* utf8) { return utf8 ? QString::fromUtf8(utf8) : QString(); }

QString echoed(const char* utf8) {
  const std::size_t length = utf8 ? std::strlen(utf8) : 0;
  // A name of 255 bytes is echoed; one of 256 becomes "(256 bytes)".
  if (length <= 255) return fieldText(utf8);
  return QStringLiteral("(%1 bytes)").arg(length);
}

remote::sdbus::Message invalidArgsReply(sd_bus_message* call, const char* expectedSignature) {
  return remote::sdbus::errorReply(
      call, SD_BUS_ERROR_INVALID_ARGS,
      QStringLiteral("%1.%2 takes arguments of type \"%3\", not \"%4\"")
          .arg(fieldText(sd_bus_message_get_interface(call)), fieldText(sd_bus_message_get_member(call)),
               QString::fromLatin1(expectedSignature), fieldText(sd_bus_message_get_signature(call, 1))));
}

}  // namespace pelnax::bus
