// SPDX-License-Identifier: MIT
#include "PhoneMessage.h"

#include <QDBusArgument>
#include <QDBusVariant>

namespace pelnax::kdeconnect {

// Unwraps at most one variant level, checks the signature, then reads strictly in its order;
// kPhoneMessageSignature and the reads below must change together.
std::optional<PhoneMessage> phoneMessageFrom(const QVariant& argument) {
  QVariant inner = argument;
  if (inner.canConvert<QDBusVariant>() && inner.metaType() == QMetaType::fromType<QDBusVariant>())
    inner = qvariant_cast<QDBusVariant>(inner).variant();
  if (inner.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
  const QDBusArgument arg = inner.value<QDBusArgument>();
  // Anything but the exact struct is refused before it is read: QDBusArgument's readers do not
  // check types.
  if (arg.currentSignature() != QLatin1String(kPhoneMessageSignature)) return std::nullopt;
  PhoneMessage m;
  // These locals have the exact wire types, x as qint64 and i as int; uid is 32-bit on the bus and
  // widened only when stored in m.
  qint64 date = 0, thread = 0, subId = 0;
  int uid = 0;
  arg.beginStructure();
  arg >> m.event >> m.body;
  arg.beginArray();
  while (!arg.atEnd()) {
    QString address;
    // Each address is a one-string struct, the (s) in a(s), so it needs its own begin and end.
    arg.beginStructure();
    arg >> address;
    arg.endStructure();
    m.addresses << address;
  }
  arg.endArray();
  arg >> date >> m.type >> m.read >> thread >> uid >> subId;
  arg.beginArray();
  while (!arg.atEnd()) {
    // Attachment fields are read to step through the array, then dropped; m keeps none of them.
    qint64 partId = 0;
    QString mime, thumbnail, unique;
    arg.beginStructure();
    arg >> partId >> mime >> thumbnail >> unique;
    arg.endStructure();
  }
  arg.endArray();
  arg.endStructure();
  m.dateMs = date;
  m.threadId = thread;
  m.uid = uid;
  m.subId = subId;
  return m;
}

QString plainNumber(const QString& number) {
  QString plain;
  plain.reserve(number.size());
  // Only these five characters go; a leading plus, letters and other kinds of whitespace stay.
  for (QChar c : number) {
    if (c == QLatin1Char(' ') || c == QLatin1Char('-') || c == QLatin1Char('.') || c == QLatin1Char('(') ||
        c == QLatin1Char(')'))
      continue;
    plain += c;
  }
  return plain;
}

}  // namespace pelnax::kdeconnect
