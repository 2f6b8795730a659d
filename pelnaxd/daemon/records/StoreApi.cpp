// SPDX-License-Identifier: MIT
// The message store on the bus: Outbox, MessageState, Messages and MessageStateChanged.
#include <limits>
#include <optional>

#include "GatewayDaemon.h"

#include "DaemonShared.h"
#include "bus/ErrorTexts.h"
#include "bus/Vtables.h"

namespace pelnax {

using namespace shared;
namespace wire = remote::wire;
using sdbus::Message;

// Answers bus calls about stored messages and signals state changes to those who watch for them.
// Each reply method reads its arguments, asks the store behind service_ and builds one return
// message; a StoreError becomes a D-Bus error reply instead. Opens, appends and closes must follow
// the declared signature in order, because sd-bus checks each append against the container that is
// open. The two listings page differently: outboxReply starts from an id and hands back the next
// one, while messagesReply takes an offset.
Message GatewayDaemon::outboxReply(sd_bus_message* call, std::size_t* bytes) const {
  *bytes = kMessageOverhead;
  std::uint32_t from = 0, asked = 0;
  if (sd_bus_message_read(call, "uu", &from, &asked) < 0) return bus::invalidArgsReply(call, "uu");
  const DaemonLimits& limits = options_.limits;
  // Zero asks for a full page, and a larger number is cut to one: with a page of 500 records, 0
  // and 800 both give 500, and 20 gives 20.
  const std::size_t count =
      asked == 0 ? limits.outboxPageRecords : std::min<std::size_t>(asked, limits.outboxPageRecords);
  Message reply = methodReturn(call);
  sd_bus_message* m = reply.get();
  // Stays 0 when `from` is above 2147483647: the store is then not asked, and the caller gets an
  // empty array.
  std::uint32_t next = 0;
  sdbus::check(sd_bus_message_open_container(m, 'a', "(iss)"), "opening the outbox");
  // Ids are positive 32-bit integers: nothing lies beyond the largest.
  if (from <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    OutboxPage page;
    try {
      page = service_->store().page(static_cast<std::int32_t>(from), count, limits.outboxPageUnits);
    } catch (const StoreError& e) {
      // The reply already has an open array here; it is dropped and the error goes out in its
      // place.
      return sdbus::errorReply(call, SD_BUS_ERROR_FAILED, QString::fromUtf8(e.what()));
    }
    // Each record adds to the size estimate: a 12-unit recipient with a 100-unit text adds 16 + 2
    // * 112 = 240 bytes.
    for (const auto& entry : page.entries) {
      sdbus::check(sd_bus_message_open_container(m, 'r', "iss"), "opening an outbox record");
      sdbus::check(sd_bus_message_append_basic(m, 'i', &entry.id), "appending an id");
      sdbus::appendText(m, entry.recipient, sdbus::Uncarried::Replace);
      sdbus::appendText(m, entry.text, sdbus::Uncarried::Replace);
      sdbus::check(sd_bus_message_close_container(m), "closing an outbox record");
      // UTF-8 takes up to 3 bytes a unit; most texts are nearer one.
      *bytes += 16 + 2 * (entry.recipient.size() + entry.text.size());
    }
    next = static_cast<std::uint32_t>(page.nextId);
  }
  sdbus::check(sd_bus_message_close_container(m), "closing the outbox");
  sdbus::check(sd_bus_message_append_basic(m, 'u', &next), "appending the next id");
  return reply;
}

// Builds nothing when nobody watches. A signal that cannot be created is given up silently;
// messageStateReply still answers with the stored state.
void GatewayDaemon::announceState(const OutgoingMessage& message) {
  if (stateWatchers_.empty()) return;
  Message signal;
  if (sd_bus_message_new_signal(bus_.get(), signal.out(), sdbus::kObjectPath, bus::kDaemonInterface,
                                "MessageStateChanged") < 0)
    return;
  sd_bus_message* m = signal.get();
  const std::int32_t id = message.id;
  sdbus::check(sd_bus_message_append_basic(m, 'i', &id), "appending an id");
  sdbus::appendText(m, std::u16string(stateName(message.state)));
  sdbus::appendText(m, message.reason, sdbus::Uncarried::Replace);
  send(signal);
}

// Asks the store before making the reply, so both error paths leave nothing half built. An unknown
// id has an error name of its own, which lets a caller tell it from a store that failed.
Message GatewayDaemon::messageStateReply(sd_bus_message* call) const {
  std::int32_t id = 0;
  if (sd_bus_message_read(call, "i", &id) < 0) return bus::invalidArgsReply(call, "i");
  std::optional<OutgoingMessage> found;
  try {
    found = service_->store().outgoing(id);
  } catch (const StoreError& e) {
    return sdbus::errorReply(call, SD_BUS_ERROR_FAILED, QString::fromUtf8(e.what()));
  }
  if (!found)
    return sdbus::errorReply(call, "org.telvra.Pelnax1.Error.NoSuchMessage",
                             QStringLiteral("The message store holds no message with id %1.").arg(id));
  Message reply = methodReturn(call);
  sd_bus_message* m = reply.get();
  sdbus::appendText(m, std::u16string(stateName(found->state)));
  sdbus::check(sd_bus_message_append_basic(m, 'x', &found->updatedAt), "appending a time");
  sdbus::appendText(m, found->reason, sdbus::Uncarried::Replace);
  return reply;
}

Message GatewayDaemon::messagesReply(sd_bus_message* call) const {
  std::uint32_t offset = 0, asked = 0;
  if (sd_bus_message_read(call, "uu", &offset, &asked) < 0) return bus::invalidArgsReply(call, "uu");
  constexpr std::uint32_t kPage = 1000;
  std::vector<ListedMessage> listed;
  try {
    // 0 and anything above 1000 give a page of 1000; 250 stays 250.
    listed = service_->store().list(offset, asked == 0 || asked > kPage ? kPage : asked);
  } catch (const StoreError& e) {
    return sdbus::errorReply(call, SD_BUS_ERROR_FAILED, QString::fromUtf8(e.what()));
  }
  Message reply = methodReturn(call);
  sd_bus_message* m = reply.get();
  sdbus::check(sd_bus_message_open_container(m, 'a', "(bxsssxs)"), "opening the messages");
  for (const ListedMessage& l : listed) {
    sdbus::check(sd_bus_message_open_container(m, 'r', "bxsssxs"), "opening a message");
    // For 'b' sd-bus takes an int from the variable arguments, then the id as 'x'.
    const int outgoing = l.outgoing ? 1 : 0;
    sdbus::check(sd_bus_message_append(m, "bx", outgoing, l.id), "appending a message");
    sdbus::appendText(m, l.peer, sdbus::Uncarried::Replace);
    sdbus::appendText(m, l.text, sdbus::Uncarried::Replace);
    sdbus::appendText(m, l.state);
    sdbus::check(sd_bus_message_append_basic(m, 'x', &l.at), "appending a time");
    sdbus::appendText(m, l.reason, sdbus::Uncarried::Replace);
    sdbus::check(sd_bus_message_close_container(m), "closing a message");
  }
  sdbus::check(sd_bus_message_close_container(m), "closing the messages");
  return reply;
}

}  // namespace pelnax
