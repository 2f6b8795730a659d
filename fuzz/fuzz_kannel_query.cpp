// SPDX-License-Identifier: MIT
// Any bytes as the query of a callback from Kannel: decoded or refused, nothing else; and any
// text encoded for a sendsms request decodes back to itself.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "FormQuery.h"
#include "SmsLength.h"

using pelnax::kannel::decodeQuery;
using pelnax::kannel::encodeQuery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  static_cast<void>(decodeQuery(bytes));

  const QString text = QString::fromUtf8(bytes);
  const QByteArray encoded = encodeQuery({{QStringLiteral("text"), text}});
  for (const char c : encoded)
    if (c == '+' || c == '&' || c == ' ' || c == '#') __builtin_trap();  // left unescaped
  const auto decoded = decodeQuery(encoded);
  if (!decoded || decoded->at(QStringLiteral("text")) != text.toUtf8()) __builtin_trap();

  const std::u16string units = text.toStdU16String();
  if (pelnax::smsLength(units).parts < 1) __builtin_trap();
  return 0;
}
