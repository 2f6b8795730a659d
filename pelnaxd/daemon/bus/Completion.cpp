// SPDX-License-Identifier: MIT
// How an operation the service runs for a call finishes: its answer, and the events it caused
// fired after the answer or, with eventsBeforeReply, before it.
#include "GatewayDaemon.h"

#include "DaemonShared.h"
#include "automation/HResult.h"

namespace pelnax {

using namespace shared;
namespace wire = remote::wire;
using sdbus::Message;

Completion GatewayDaemon::completion(const Message& call, bool withResult) {
  // The answer waits here when the events go first.
  auto held = std::make_shared<Message>();
  auto slot = std::make_shared<HeldCall>(heldCalls_, std::string(field(sd_bus_message_get_sender(call.get()))));
  auto answer = [this, call, withResult, held, slot](Answer a) {
    Message message;
    if (automation::succeeded(a.status)) {
      message = methodReturn(call.get());
      if (withResult) {
        try {
          sdbus::appendVariant(message.get(), a.result);
        } catch (const sdbus::TextRefused&) {
          a.status = automation::E_FAIL;
          a.error = automation::ErrorInfo{std::u16string(sdbus::kGatewayErrorSource),
                                          u"The result holds a text the bus cannot carry", u"", 0};
        }
      }
    }
    if (automation::failed(a.status)) {
      send(sdbus::failureReply(call.get(), wire::Failure{a.status, std::move(a.error)}));
      slot->release();
      announceChanges();
      return;
    }
    if (options_.eventsBeforeReply) {
      *held = std::move(message);
    } else {
      send(message);
      slot->release();
    }
    announceChanges();
  };
  auto settle = [this, held, slot](std::vector<GatewayEvent> events) {
    if (!*held) {
      fanOut_.fireLater(std::move(events));
      return;
    }
    // The answer once every subscriber has answered every event the call caused.
    fanOut_.fireThen(std::move(events), [this, answer = std::move(*held), slot] {
      send(answer);
      slot->release();
    });
    *held = Message();
  };
  return Completion{std::move(answer), std::move(settle)};
}

}  // namespace pelnax
