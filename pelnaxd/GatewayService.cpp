// SPDX-License-Identifier: MIT
#include "GatewayService.h"

#include <limits>
#include <string>

#include "Sendsms_TLB.h"

namespace pelnax {

using automation::ErrorInfo;
using automation::OleVariant;

namespace {

SendOutcome invalid(std::u16string why) {
  SendOutcome out;
  out.status = automation::E_INVALIDARG;
  out.error = ErrorInfo{std::u16string(kErrorSource), std::move(why), u"", 0};
  return out;
}

// The limit counts UTF-16 units, which a person sees as characters with emoji counting double.
std::u16string textTooLong(std::size_t units) {
  const std::string why = "The message text is too long: it counts as " + std::to_string(units) +
                          " characters and at most " + std::to_string(kMaxTextLength) +
                          " are allowed (most emoji count as two or more). Shorten it by " +
                          std::to_string(units - kMaxTextLength) +
                          (units - kMaxTextLength == 1 ? " character." : " characters.");
  return std::u16string(why.begin(), why.end());
}

}  // namespace

std::optional<std::u16string> recipientProblem(const OleVariant& recipient) {
  const std::u16string* text = recipient.textIf();
  if (!text) return u"The recipient must be a phone number given as text.";
  if (text->empty()) return u"The recipient is empty: enter a phone number such as +15550100123.";
  std::u16string_view digits(*text);
  if (digits.front() == u'+') digits.remove_prefix(1);
  if (digits.empty()) return u"The recipient \"+\" has no digits.";
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9')
      return u"The recipient is not a phone number: use digits only, optionally after a leading "
             u"\"+\".";
  }
  if (digits.size() > kMaxRecipientDigits)
    return u"The recipient is not a phone number: it has more than 15 digits.";
  return std::nullopt;
}

std::vector<GatewayEvent> GatewayService::startServer() {
  started_ = true;
  return {GatewayEvent{pelnax_events::ServerStarted, {}}};
}

std::vector<GatewayEvent> GatewayService::stopServer() {
  started_ = false;
  return {GatewayEvent{pelnax_events::ServerStopped, {}}};
}

SendOutcome GatewayService::sendSms(const OleVariant& recipient, const OleVariant& messagetext) {
  if (auto why = recipientProblem(recipient)) return invalid(std::move(*why));
  if (messagetext.isNull()) return invalid(u"The message text is missing (null).");
  const std::u16string text = messagetext.toText();
  if (text.size() > kMaxTextLength) return invalid(textTooLong(text.size()));

  SendOutcome out;
  if (!started_) {
    out.events.push_back(error(kErrorServiceNotStarted, std::u16string(kServiceNotStartedText), 0));
    return out;
  }
  if (nextId_ == 0) {
    // Ids are never reused while the gateway lives.
    out.status = automation::E_FAIL;
    out.error = ErrorInfo{std::u16string(kErrorSource),
                          u"The gateway has used up its message ids; restart it.", u"", 0};
    return out;
  }
  const std::int32_t id = nextId_;
  nextId_ = id == std::numeric_limits<std::int32_t>::max() ? 0 : id + 1;
  const std::u16string& to = *recipient.textIf();
  outbox_.push_back(OutboxEntry{id, to, text});
  out.result = OleVariant(id);
  out.events.push_back(GatewayEvent{pelnax_events::MessageSent, {OleVariant(id)}});
  if (to == kLoopbackNumber) out.events.push_back(incoming(to, text));
  return out;
}

GatewayEvent GatewayService::incoming(std::u16string sender, std::u16string text) {
  return GatewayEvent{pelnax_events::MessageReceived,
                      {OleVariant(std::move(sender)), OleVariant(std::move(text))}};
}

GatewayEvent GatewayService::error(std::int32_t code, std::u16string text, std::int32_t param) {
  return GatewayEvent{pelnax_events::Error,
                      {OleVariant(code), OleVariant(std::move(text)), OleVariant(param)}};
}

void GatewayService::clearOutbox() {
  outbox_.clear();
  outbox_.shrink_to_fit();
}

}  // namespace pelnax
