// SPDX-License-Identifier: MIT
// A message as kdeconnectd passes it on from the phone (the struct inside the variant of its
// conversation signals), and the phone's words for a message's box.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <optional>

namespace pelnax::kdeconnect {

// Android's Telephony.TextBasedSmsColumns MESSAGE_TYPE_* values, which the phone passes through.
enum class MessageType : int {
  Inbox = 1,   // MESSAGE_TYPE_INBOX: received
  Sent = 2,    // MESSAGE_TYPE_SENT
  Draft = 3,   // MESSAGE_TYPE_DRAFT
  Outbox = 4,  // MESSAGE_TYPE_OUTBOX: being sent
  Failed = 5,  // MESSAGE_TYPE_FAILED
  Queued = 6,  // MESSAGE_TYPE_QUEUED: to be sent later
};

struct PhoneMessage {
  int event = 0;
  QString body;
  QStringList addresses;  // of an incoming message, the first is the sender
  std::int64_t dateMs = 0;
  int type = 0;
  int read = 0;
  std::int64_t threadId = 0;
  std::int64_t uid = 0;  // the phone's _id
  std::int64_t subId = 0;
};

// The D-Bus signature of the struct.
inline constexpr char kPhoneMessageSignature[] = "(isa(s)xiixixa(xsss))";

// The message a signal argument (a variant holding the struct) carries; nothing when it holds
// anything else.
std::optional<PhoneMessage> phoneMessageFrom(const QVariant& argument);

// A phone number as written by a person or the phone, without the spaces, dashes, dots and
// brackets that do not change it ("+1 (555) 010-0301" -> "+15550100301").
QString plainNumber(const QString& number);

}  // namespace pelnax::kdeconnect
