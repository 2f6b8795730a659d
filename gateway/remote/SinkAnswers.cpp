// SPDX-License-Identifier: MIT
#include "SinkAnswers.h"

#include "sdbus/Codec.h"

namespace remote::detail {

QString utf8(const char* text) { return text ? QString::fromUtf8(text) : QString(); }

bool expectsReply(sd_bus_message* call) { return sd_bus_message_get_expect_reply(call) > 0; }

// The bus would refuse an answer nobody asked for (every event but an incoming message).
void answerError(sd_bus_message* call, const char* name, const QString& text) {
  if (!expectsReply(call)) return;
  try {
    const sdbus::Message reply = sdbus::errorReply(call, name, text);
    sd_bus_send(nullptr, reply.get(), nullptr);
  } catch (const sdbus::Error&) {
    // The caller then times out; nothing else can be done for it.
  }
}

void answerStatus(sd_bus_message* call, automation::HRESULT status) {
  if (!expectsReply(call)) return;
  sd_bus_reply_method_return(call, "i", static_cast<std::int32_t>(status));
}

void answerNotTaken(sd_bus_message* call) { answerStatus(call, automation::CONNECT_E_NOCONNECTION); }

void answerNoSink(sd_bus_message* call) {
  answerError(call, SD_BUS_ERROR_UNKNOWN_OBJECT,
              QStringLiteral("No event sink at %1").arg(utf8(sd_bus_message_get_path(call))));
}

void answerWrongSignature(sd_bus_message* call, const QString& interface, const QString& member) {
  answerError(call, SD_BUS_ERROR_INVALID_ARGS,
              QStringLiteral("%1.%2 takes arguments of type \"%3\", not \"%4\"")
                  .arg(interface, member, QLatin1String(kSinkSignature), utf8(sd_bus_message_get_signature(call, 1))));
}

}  // namespace remote::detail
