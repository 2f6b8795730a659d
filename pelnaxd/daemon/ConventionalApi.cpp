// SPDX-License-Identifier: MIT
#include "ConventionalApi.h"

#include <cstring>
#include <optional>
#include <vector>

#include "Codec.h"
#include "Contract.h"
#include "Sendsms_TLB.h"
#include "SimulationTypes.h"

namespace pelnax {

namespace sdbus = remote::sdbus;

namespace {

// Turns the daemon's state and events into plain D-Bus messages that callers send; nothing is sent
// here. Get, GetAll and Set calls pass through one function, which checks member, signature,
// interface and property name in that order and answers the first mismatch with a D-Bus error.
// Replies and PropertiesChanged draw on the same property list and value writer, so both show a
// property with the same type. Events take a separate path, chosen by their dispatch id, and no
// state is kept between calls.
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// One property value, named, in the order generic tools have always seen them (by name).
struct Property {
  // `isText` decides which of the other two members counts: `text` when true, `flag` when false.
  // `text` is null for a boolean, so test `isText` before dereferencing it.
  const char* name;
  bool isText;
  bool flag;
  const QString* text;
};

// The entries point at the strings inside `p` instead of copying them, so `p` must outlive the
// list. The number and order of entries never depend on the values, which lets
// propertiesChangedSignal compare two lists index by index.
std::vector<Property> propertyList(const DaemonProperties& p) {
  return {{"Backend", true, false, &p.backend},
          {"ServiceState", true, false, &p.serviceState},
          {"Started", false, p.started, nullptr}};
}

// Writes the value as a D-Bus variant, whose content type must be declared on opening: "s" for
// text, "b" for a flag. A new kind of property needs its own branch here and in sameValue.
void appendValue(sd_bus_message* m, const Property& p) {
  if (p.isText) {
    sdbus::check(sd_bus_message_open_container(m, 'v', "s"), "opening a property value");
    sdbus::appendText(m, *p.text);
  } else {
    sdbus::check(sd_bus_message_open_container(m, 'v', "b"), "opening a property value");
    // sd-bus reads a 'b' argument through a pointer to int, so the bool is widened first; a
    // pointer to the bool itself would have it read past a single byte.
    const int b = p.flag ? 1 : 0;
    sdbus::check(sd_bus_message_append_basic(m, 'b', &b), "appending a property value");
  }
  sdbus::check(sd_bus_message_close_container(m), "closing a property value");
}

// Names are not compared: both arguments must be the same property from two snapshots, since only
// `a.isText` picks the member to look at.
bool sameValue(const Property& a, const Property& b) {
  return a.isText ? *a.text == *b.text : a.flag == b.flag;
}

sdbus::Message error(sd_bus_message* call, const char* name, const QString& text) {
  return sdbus::errorReply(call, name, text);
}

QString textOf(const automation::OleVariant& value) {
  const std::u16string text = value.toText();
  // The explicit size keeps embedded null characters, and this constructor copies the characters,
  // so the result outlives the local string.
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

// A variant that holds no 32-bit integer yields 0, which the receiver cannot tell from a real 0.
std::int32_t intOf(const automation::OleVariant& value) {
  const std::int32_t* n = value.int32If();
  return n ? *n : 0;
}

// The bus allows names of at most 255 bytes; a longer one names nothing here.
constexpr std::size_t kMaxNameBytes = 255;

// The next "s" argument as a name: nothing when it is no string, and `tooLong` (undecoded) when
// it is longer than any name.
std::optional<QString> readName(sd_bus_message* call, bool* tooLong) {
  *tooLong = false;
  const char* s = nullptr;
  // The read returns 0 at the end of the arguments and a negative value on a type mismatch; both
  // become nullopt. On success `s` points into the message, which keeps ownership.
  if (sd_bus_message_read_basic(call, 's', &s) <= 0 || !s) return std::nullopt;
  const std::size_t length = std::strlen(s);
  if (length > kMaxNameBytes) {
    *tooLong = true;
    // An empty string here is only a placeholder: 255 bytes are decoded, 256 end up here. Callers
    // must test `tooLong` before using the value, because an empty interface name has a meaning of
    // its own in propertiesReply.
    return QString();
  }
  return QString::fromUtf8(s, static_cast<qsizetype>(length));
}

}  // namespace

QString fieldText(const char* utf8) { return utf8 ? QString::fromUtf8(utf8) : QString(); }

// The interface header is optional in a D-Bus method call, so it may be null; such a call does not
// count as a Properties call.
bool isPropertiesCall(sd_bus_message* call) {
  const char* interface = sd_bus_message_get_interface(call);
  return interface && std::strcmp(interface, kPropertiesInterface) == 0;
}

sdbus::Message invalidArgsReply(sd_bus_message* call, const char* expectedSignature) {
  return error(call, SD_BUS_ERROR_INVALID_ARGS,
               QStringLiteral("%1.%2 takes arguments of type \"%3\", not \"%4\"")
                   .arg(fieldText(sd_bus_message_get_interface(call)),
                        fieldText(sd_bus_message_get_member(call)), QString::fromLatin1(expectedSignature),
                        fieldText(sd_bus_message_get_signature(call, 1))));
}

sdbus::Message propertiesReply(sd_bus_message* call, const DaemonProperties& values,
                               const QStringList& otherInterfaces) {
  const QString member = fieldText(sd_bus_message_get_member(call));
  const char* signature = member == QLatin1String("Get")      ? "ss"
                          : member == QLatin1String("GetAll") ? "s"
                          : member == QLatin1String("Set")    ? "ssv"
                                                              : nullptr;
  if (!signature)
    return error(call, SD_BUS_ERROR_UNKNOWN_METHOD,
                 QStringLiteral("No method %1 in interface %2")
                     .arg(member, QString::fromLatin1(kPropertiesInterface)));
  // The whole signature must match exactly, so a Get with only "s" is refused before any argument
  // is read.
  if (std::strcmp(sd_bus_message_get_signature(call, 1), signature) != 0)
    return invalidArgsReply(call, signature);
  bool tooLong = false;
  const auto interface = readName(call, &tooLong);
  if (!interface) return invalidArgsReply(call, signature);
  // Never echoed back when it cannot be a name.
  if (tooLong)
    return error(call, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                 QStringLiteral("The object has no interface by that name (an interface name has at most %1 bytes)")
                     .arg(kMaxNameBytes));
  // An empty name means "whichever interface has it": only ours has properties.
  const bool ours = interface->isEmpty() || *interface == daemonInterface();
  if (!ours && !otherInterfaces.contains(*interface))
    return error(call, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                 QStringLiteral("The object has no interface \"%1\"").arg(*interface));
  // For another known interface the list is empty: GetAll then answers with an empty dictionary,
  // while Get and Set end in the unknown-property error.
  const std::vector<Property> all = ours ? propertyList(values) : std::vector<Property>{};
  sdbus::Message reply;
  if (member == QLatin1String("GetAll")) {
    sdbus::check(sd_bus_message_new_method_return(call, reply.out()), "creating a reply");
    sd_bus_message* m = reply.get();
    sdbus::check(sd_bus_message_open_container(m, 'a', "{sv}"), "opening the properties");
    for (const Property& p : all) {
      sdbus::check(sd_bus_message_open_container(m, 'e', "sv"), "opening a property");
      sdbus::check(sd_bus_message_append_basic(m, 's', p.name), "appending a property name");
      appendValue(m, p);
      sdbus::check(sd_bus_message_close_container(m), "closing a property");
    }
    sdbus::check(sd_bus_message_close_container(m), "closing the properties");
    return reply;
  }
  // Only Get and Set reach this second read; GetAll has a single argument and has already
  // returned.
  const auto name = readName(call, &tooLong);
  if (!name) return invalidArgsReply(call, signature);
  if (tooLong)
    return error(call, SD_BUS_ERROR_UNKNOWN_PROPERTY,
                 QStringLiteral("No property by that name in interface \"%1\" (a property name has at most %2 bytes)")
                     .arg(*interface)
                     .arg(kMaxNameBytes));
  const Property* found = nullptr;
  for (const Property& p : all)
    if (*name == QLatin1String(p.name)) found = &p;
  // Passing both strings to one arg() call substitutes them in a single pass, so a requested name
  // such as "%2" is shown as typed and not replaced by the interface.
  if (!found)
    return error(call, SD_BUS_ERROR_UNKNOWN_PROPERTY,
                 QStringLiteral("No property \"%1\" in interface \"%2\"").arg(*name, *interface));
  // Checked after the lookup, so Set on an unknown name reports that instead of read-only. The
  // value sent along is never read.
  if (member == QLatin1String("Set"))
    return error(call, SD_BUS_ERROR_PROPERTY_READ_ONLY,
                 QStringLiteral("The property \"%1\" is read-only").arg(*name));
  sdbus::check(sd_bus_message_new_method_return(call, reply.out()), "creating a reply");
  appendValue(reply.get(), *found);
  return reply;
}

// Builds the standard body "sa{sv}as": interface, changed values, invalidated names. With equal
// snapshots it still returns a signal, with an empty dictionary, so the caller decides whether
// there is anything to announce.
sdbus::Message propertiesChangedSignal(sd_bus* bus, const DaemonProperties& before,
                                       const DaemonProperties& after) {
  sdbus::Message signal;
  sdbus::check(sd_bus_message_new_signal(bus, signal.out(), sdbus::kObjectPath, kPropertiesInterface,
                                         "PropertiesChanged"),
               "creating PropertiesChanged");
  sd_bus_message* m = signal.get();
  sdbus::appendText(m, daemonInterface());
  const std::vector<Property> old = propertyList(before);
  const std::vector<Property> now = propertyList(after);
  sdbus::check(sd_bus_message_open_container(m, 'a', "{sv}"), "opening the changes");
  for (std::size_t i = 0; i < now.size(); ++i) {
    // Going from "starting" and false to "started" and true with the same backend skips index 0
    // and writes ServiceState and Started.
    if (sameValue(old[i], now[i])) continue;
    sdbus::check(sd_bus_message_open_container(m, 'e', "sv"), "opening a change");
    sdbus::check(sd_bus_message_append_basic(m, 's', now[i].name), "appending a property name");
    appendValue(m, now[i]);
    sdbus::check(sd_bus_message_close_container(m), "closing a change");
  }
  sdbus::check(sd_bus_message_close_container(m), "closing the changes");
  // The 0 is the element count of an empty array: each change above carries its new value, so no
  // name needs to be listed for refetching.
  sdbus::check(sd_bus_message_append(m, "as", 0), "appending the invalidated properties");
  return signal;
}

// Each case checks the argument count before creating anything, so a malformed event gives an
// empty message, not a half-filled signal. The order of the append calls fixes the signature
// receivers see: "ss" for MessageReceived, "i" for MessageSent, "isi" for Error.
sdbus::Message eventSignal(sd_bus* bus, const GatewayEvent& event, const sdbus::EncodedList& encoded) {
  sdbus::Message signal;
  const auto& a = event.args;
  // Fills the outer `signal` and returns a borrowed pointer to it, valid while `signal` holds the
  // message.
  auto make = [&](const char* name) {
    const QByteArray interface = daemonInterface().toLatin1();
    sdbus::check(sd_bus_message_new_signal(bus, signal.out(), sdbus::kObjectPath, interface.constData(), name),
                 "creating an event signal");
    return signal.get();
  };
  // A text argument as converted once for every message of the event; another kind as text.
  auto appendTextOf = [&](sd_bus_message* m, std::size_t i) {
    // The same index addresses `event.args` and `encoded`, so the two must list the arguments in
    // the same order.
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
    case pelnax_events::ServerStarted: make("ServerStarted"); return signal;
    case pelnax_events::ServerStopped: make("ServerStopped"); return signal;
    // An id with no signal gives an empty message, which GatewayDaemon::send passes over silently.
    default: return {};
  }
}

}  // namespace pelnax
