// SPDX-License-Identifier: MIT
// The simulated Pelnax gateway hosted in this process: what the tests and the window's developers
// run against when no gateway daemon is wanted. Needs a Qt event loop on the creating thread:
// events are fired from it after the call that caused them has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "GatewayService.h"
#include "automation/ComPtr.h"
#include "automation/Interfaces.h"
#include "automation/ObjectRegistry.h"

namespace pelnax {

class InProcessGateway;

// Runs one simulated gateway for its lifetime: while it lives, creating an instance of
// PelnaxGatewayIdentity.ClassID hands out this gateway's one object (as a running server would).
// When it goes, the registration is revoked and the object disconnects from its clients: later
// calls fail with RPC_E_DISCONNECTED and its subscribers are released.
class InProcessGatewayHost {
 public:
  InProcessGatewayHost();
  ~InProcessGatewayHost();
  InProcessGatewayHost(const InProcessGatewayHost&) = delete;
  InProcessGatewayHost& operator=(const InProcessGatewayHost&) = delete;

  // Simulates an incoming SMS: event 3 to every subscriber, from the event loop.
  void deliverIncoming(std::u16string sender, std::u16string text);
  // Simulates a gateway error: event 4 to every subscriber, from the event loop.
  void raiseError(std::int32_t code, std::u16string text, std::int32_t param);

  // Whether the simulated SMS service is started.
  bool started() const;
  // The messages accepted so far, oldest first.
  std::vector<OutboxEntry> outbox() const;
  // How many event subscriptions the gateway holds.
  std::size_t subscriberCount() const;
  // The gateway object itself (a new reference).
  automation::ComPtr<automation::IUnknown> object() const;

 private:
  automation::ComPtr<InProcessGateway> gateway_;
  automation::Registration registration_;
};

}  // namespace pelnax
