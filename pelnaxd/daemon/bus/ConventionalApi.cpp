// SPDX-License-Identifier: MIT
#include "ConventionalApi.h"

#include "Codec.h"
#include "Contract.h"
#include "Sendsms_TLB.h"
#include "SimulationTypes.h"

namespace pelnax {

namespace sdbus = remote::sdbus;

namespace {

// Turns a gateway event into the typed D-Bus signal that announces it. eventSignal() picks the
// signal by the event's dispId, checks the argument count and appends the arguments in order, so
// MessageSent with the one argument 7 becomes a signal holding the integer 7. An unknown event, or
// one with another count, gives an empty message.
QString textOf(const automation::OleVariant& value) {
  const std::u16string text = value.toText();
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

// An argument that is no 32-bit integer is sent as 0; the signal is not given up for it.
std::int32_t intOf(const automation::OleVariant& value) {
  const std::int32_t* n = value.int32If();
  return n ? *n : 0;
}

}  // namespace

sdbus::Message eventSignal(sd_bus* bus, const GatewayEvent& event, const sdbus::EncodedList& encoded) {
  sdbus::Message signal;
  const auto& a = event.args;
  // Fills `signal` and returns a borrowed pointer to it for appending; `signal` remains the owner.
  auto make = [&](const char* name) {
    const QByteArray interface = daemonInterface().toLatin1();
    sdbus::check(sd_bus_message_new_signal(bus, signal.out(), sdbus::kObjectPath, interface.constData(), name),
                 "creating an event signal");
    return signal.get();
  };
  // A text argument as converted once for every message of the event; another kind as text.
  auto appendTextOf = [&](sd_bus_message* m, std::size_t i) {
    if (const std::string* utf8 = encoded.text(i)) {
      sdbus::appendUtf8(m, *utf8);
    } else {
      sdbus::appendText(m, textOf(a[i]), sdbus::Uncarried::Replace);
    }
  };
  auto appendInt = [](sd_bus_message* m, std::int32_t n) {
    sdbus::check(sd_bus_message_append_basic(m, 'i', &n), "appending an integer");
  };
  switch (event.dispId) {
    case pelnax_events::MessageReceived: {
      // The count is checked before make(), so a mismatch returns before a message exists and a[0]
      // and a[1] are there to read.
      if (a.size() != 2) return {};
      sd_bus_message* m = make("MessageReceived");
      appendTextOf(m, 0);
      appendTextOf(m, 1);
      return signal;
    }
    case pelnax_events::MessageSent: {
      if (a.size() != 1) return {};
      appendInt(make("MessageSent"), intOf(a[0]));
      return signal;
    }
    case pelnax_events::Error: {
      if (a.size() != 3) return {};
      sd_bus_message* m = make("Error");
      appendInt(m, intOf(a[0]));
      appendTextOf(m, 1);
      appendInt(m, intOf(a[2]));
      return signal;
    }
    case pelnax_events::ServerStarted:
      make("ServerStarted");
      return signal;
    case pelnax_events::ServerStopped:
      make("ServerStopped");
      return signal;
    default:
      return {};
  }
}

}  // namespace pelnax
