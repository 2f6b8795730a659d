// SPDX-License-Identifier: MIT
// The simulated SMS gateway's service logic: state, message ids, outbox, input checks and the
// loopback number. No transport and no event loop here: each operation returns the events it
// causes, and whoever hosts the service (in-process object or daemon) fires them afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/ErrorInfo.h"
#include "automation/HResult.h"
#include "automation/OleVariant.h"

namespace pelnax {

// The fictional number (North American 555-01xx range, reserved for fiction) whose messages
// come straight back as incoming messages.
inline constexpr std::u16string_view kLoopbackNumber = u"+15550100123";

// Longest message text the gateway accepts, in UTF-16 code units.
inline constexpr std::size_t kMaxTextLength = 10000;
// A phone number has at most this many digits (E.164).
inline constexpr std::size_t kMaxRecipientDigits = 15;

// Source named in the error information of failed calls.
inline constexpr std::u16string_view kErrorSource = u"Pelnax.Gateway";

// Codes the gateway reports through its error event (event 4).
inline constexpr std::int32_t kErrorServiceNotStarted = 1;
inline constexpr std::u16string_view kServiceNotStartedText = u"The SMS service is not started";

// One event to fire: dispatch number and arguments in handler order (element 0 first).
struct GatewayEvent {
  std::int32_t dispId = 0;
  std::vector<automation::OleVariant> args;
  friend bool operator==(const GatewayEvent&, const GatewayEvent&) = default;
};

// A message the gateway has accepted for sending.
struct OutboxEntry {
  std::int32_t id = 0;
  std::u16string recipient;
  std::u16string text;
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

// What SendSms answers: a status, the result value, error information for a failure, and the
// events the call causes (in the order they are to be fired).
struct SendOutcome {
  automation::HRESULT status = automation::S_OK;
  automation::OleVariant result;
  std::optional<automation::ErrorInfo> error;
  std::vector<GatewayEvent> events;
};

class GatewayService {
 public:
  // Starts the simulated service (again, if it runs already); causes event 6.
  std::vector<GatewayEvent> startServer();
  // Stops the simulated service (again, if it is stopped already); causes event 7.
  std::vector<GatewayEvent> stopServer();
  // Checks the input; while started, records the message under the next id and causes event 8
  // (and event 3 for the loopback number); while stopped, causes event 4 and returns empty.
  SendOutcome sendSms(const automation::OleVariant& recipient,
                      const automation::OleVariant& messagetext);

  // The event for a simulated incoming message.
  static GatewayEvent incoming(std::u16string sender, std::u16string text);
  // The event for a simulated gateway error.
  static GatewayEvent error(std::int32_t code, std::u16string text, std::int32_t param);

  bool started() const { return started_; }
  const std::vector<OutboxEntry>& outbox() const { return outbox_; }
  // Forgets the recorded messages; ids keep counting on.
  void clearOutbox();
  // The id the next accepted message gets (0 once every id has been used).
  std::int32_t nextId() const { return nextId_; }

 private:
  bool started_ = false;
  std::int32_t nextId_ = 1;
  std::vector<OutboxEntry> outbox_;
};

// Why `recipient` is no phone number ("+" and digits, or digits), or nothing when it is one.
std::optional<std::u16string> recipientProblem(const automation::OleVariant& recipient);

}  // namespace pelnax
