// SPDX-License-Identifier: MIT
// The object's interfaces as sd-bus vtables, in the words of the interface XML
// (gateway/remote/dbus/org.telvra.Pelnax1.xml, pelnaxd/dbus/org.telvra.Pelnax1.*.xml; a test
// checks the live introspection against them). `H` gives the handlers: the gateway daemon's,
// or the bad-settings daemon's that refuse every call.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>

namespace pelnax::bus {

// Plain C strings, because sd-bus takes NUL-terminated interface names. Callers address the
// interfaces by these exact names, so changing one breaks them.
inline constexpr const char* kSimulationInterface = "org.telvra.Pelnax1.Simulation";
inline constexpr const char* kDaemonInterface = "org.telvra.Pelnax1.Daemon";

// Any connection may call: on a bus opened by address sd-bus would otherwise ask for
// CAP_SYS_ADMIN.
inline constexpr std::uint64_t kOpen = SD_BUS_VTABLE_UNPRIVILEGED;

// `H` must have a static function with sd-bus's handler signature for each method named here, or
// using the table with it does not compile. A handler sends its own reply, even an empty one, or
// returns a negative error. sd-bus keeps a pointer to the table while it is registered, which
// static storage allows. Event is only declared here: EventFanOut::subscribersSignal builds it as
// an int32 and then the arguments, which must stay in step with "iav".
template <class H>
inline constexpr sd_bus_vtable kGatewayVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("StartServer", "", "", "", "", H::startServer, kOpen),
    SD_BUS_METHOD_WITH_NAMES("StopServer", "", "", "", "", H::stopServer, kOpen),
    SD_BUS_METHOD_WITH_NAMES("SendSms", "vv", SD_BUS_PARAM(recipient) SD_BUS_PARAM(messagetext), "v",
                             SD_BUS_PARAM(result), H::sendSms, kOpen),
    SD_BUS_METHOD_WITH_NAMES("Advise", "o", SD_BUS_PARAM(sink), "u", SD_BUS_PARAM(cookie), H::advise, kOpen),
    SD_BUS_METHOD_WITH_NAMES("Unadvise", "u", SD_BUS_PARAM(cookie), "", "", H::unadvise, kOpen),
    SD_BUS_SIGNAL_WITH_NAMES("Event", "iav", SD_BUS_PARAM(dispId) SD_BUS_PARAM(args), 0),
    SD_BUS_VTABLE_END,
};

// Each complete type in a signature needs one SD_BUS_PARAM, in the same order and with no commas
// between them: "a(iss)u" is two values, messages and nextId, and Status returns ten. sd-bus
// checks a call's arguments against the input signature before the handler runs, so a signature
// and the code that reads or appends its values must change together. One H::property serves the
// three read-only properties and tells them apart by the name it is given. EMITS_CHANGE only
// announces that changes are signalled; the daemon must still ask sd-bus to emit them.
template <class H>
inline constexpr sd_bus_vtable kDaemonVtable[] = {
    SD_BUS_VTABLE_START(0),
    // In the order GetAll and PropertiesChanged have always listed them (by name).
    SD_BUS_PROPERTY("Backend", "s", H::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ServiceState", "s", H::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Started", "b", H::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL_WITH_NAMES("MessageReceived", "ss", SD_BUS_PARAM(sender) SD_BUS_PARAM(text), 0),
    SD_BUS_SIGNAL_WITH_NAMES("MessageSent", "i", SD_BUS_PARAM(id), 0),
    SD_BUS_SIGNAL_WITH_NAMES("Error", "isi", SD_BUS_PARAM(code) SD_BUS_PARAM(text) SD_BUS_PARAM(param), 0),
    SD_BUS_SIGNAL_WITH_NAMES("MessageStateChanged", "iss", SD_BUS_PARAM(id) SD_BUS_PARAM(state) SD_BUS_PARAM(reason),
                             0),
    SD_BUS_SIGNAL_WITH_NAMES("ServerStarted", "", "", 0),
    SD_BUS_SIGNAL_WITH_NAMES("ServerStopped", "", "", 0),
    SD_BUS_METHOD_WITH_NAMES("Outbox", "uu", SD_BUS_PARAM(fromId) SD_BUS_PARAM(maxCount), "a(iss)u",
                             SD_BUS_PARAM(messages) SD_BUS_PARAM(nextId), H::outbox, kOpen),
    SD_BUS_METHOD_WITH_NAMES("ClearOutbox", "", "", "", "", H::clearOutbox, kOpen),
    SD_BUS_METHOD_WITH_NAMES("MessageState", "i", SD_BUS_PARAM(id), "sxs",
                             SD_BUS_PARAM(state) SD_BUS_PARAM(changed) SD_BUS_PARAM(reason), H::messageState, kOpen),
    SD_BUS_METHOD_WITH_NAMES("SubscribeMessageStates", "", "", "", "", H::subscribeMessageStates, kOpen),
    SD_BUS_METHOD_WITH_NAMES("UnsubscribeMessageStates", "", "", "", "", H::unsubscribeMessageStates, kOpen),
    SD_BUS_METHOD_WITH_NAMES("Messages", "uu", SD_BUS_PARAM(offset) SD_BUS_PARAM(maxCount), "a(bxsssxs)",
                             SD_BUS_PARAM(messages), H::messages, kOpen),
    SD_BUS_METHOD_WITH_NAMES("Status", "", "", "biua(usou)tsssua(sttt)",
                             SD_BUS_PARAM(started) SD_BUS_PARAM(nextId) SD_BUS_PARAM(outboxSize) SD_BUS_PARAM(
                                 subscriptions) SD_BUS_PARAM(heapInUse) SD_BUS_PARAM(serviceState) SD_BUS_PARAM(backend)
                                 SD_BUS_PARAM(backendState) SD_BUS_PARAM(inFlight) SD_BUS_PARAM(limits),
                             H::status, kOpen),
    SD_BUS_METHOD_WITH_NAMES("Quit", "", "", "", "", H::quit, kOpen),
    SD_BUS_VTABLE_END,
};

// The arguments have the same types and names as the signals of kDaemonVtable: "ss" as in
// MessageReceived and "isi" as in Error. Both methods return no values, and kOpen lets any
// connection call them, as with the other tables' methods.
template <class H>
inline constexpr sd_bus_vtable kSimulationVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("DeliverIncoming", "ss", SD_BUS_PARAM(sender) SD_BUS_PARAM(text), "", "",
                             H::deliverIncoming, kOpen),
    SD_BUS_METHOD_WITH_NAMES("RaiseError", "isi", SD_BUS_PARAM(code) SD_BUS_PARAM(text) SD_BUS_PARAM(param), "", "",
                             H::raiseError, kOpen),
    SD_BUS_VTABLE_END,
};

}  // namespace pelnax::bus
