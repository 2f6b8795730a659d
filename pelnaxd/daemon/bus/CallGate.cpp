// SPDX-License-Identifier: MIT
#include "CallGate.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "Codec.h"
#include "ErrorTexts.h"

namespace pelnax::bus {

namespace sdbus = remote::sdbus;

namespace {

// Decides, before a method call reaches the vtables, whether it is answered here. check() hands
// Properties calls to checkProperties() and matches the others against the exported vtables by
// interface, member and signature. The result is one of three: an answer to send, a method that
// the caller gives to run(), or neither, which leaves the call to sd-bus. Nothing is kept from one
// call to the next.
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
constexpr const char* kPeerInterface = "org.freedesktop.DBus.Peer";

// The bus allows names of at most 255 bytes; a longer one names nothing here.
constexpr std::size_t kMaxNameBytes = 255;

// An absent header field is null, from which no string_view may be built; as an empty view it can
// be compared, and check() recognises a call without an interface by it.
std::string_view field(const char* value) { return value ? std::string_view(value) : std::string_view(); }

// These are no entries of `exported`, yet a Properties call may name them: GetAll on the Peer
// interface gets an empty set, and Get an unknown property, not an unknown interface.
bool isStandard(std::string_view interface) {
  return interface == kPropertiesInterface || interface == kIntrospectableInterface || interface == kPeerInterface;
}

// The entries of `vtable` of `type` named `member` (the first), or null.
const sd_bus_vtable* entry(const sd_bus_vtable* vtable, char type, std::string_view member) {
  for (const sd_bus_vtable* v = vtable; v->type != _SD_BUS_VTABLE_END; ++v) {
    // The type is tested before the member because `x` is a union: x.method means something only
    // in a method entry, and x.property only in a property entry.
    if (v->type == type && type == _SD_BUS_VTABLE_METHOD && member == v->x.method.member) return v;
    if (v->type == type && type == _SD_BUS_VTABLE_PROPERTY && member == v->x.property.member) return v;
  }
  return nullptr;
}

bool hasProperties(const sd_bus_vtable* vtable) {
  for (const sd_bus_vtable* v = vtable; v->type != _SD_BUS_VTABLE_END; ++v)
    if (v->type == _SD_BUS_VTABLE_PROPERTY || v->type == _SD_BUS_VTABLE_WRITABLE_PROPERTY) return true;
  return false;
}

// The next "s" argument as a name: nothing when it is no string, and `tooLong` (unread) when it
// is longer than any name.
std::optional<std::string_view> readName(sd_bus_message* call, bool* tooLong) {
  *tooLong = false;
  const char* s = nullptr;
  // A read gives 0 at the end of the arguments and a negative value on another type; both count as
  // no name.
  if (sd_bus_message_read_basic(call, 's', &s) <= 0 || !s) return std::nullopt;
  const std::string_view name(s);
  *tooLong = name.size() > kMaxNameBytes;
  // The view points into the message's own memory, so it holds only as long as `call` does.
  return name;
}

QString text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

Checked answer(sdbus::Message message) { return Checked{std::move(message), nullptr}; }

// sd-bus answers this call itself; it reads the arguments again from the start.
Checked pass(sd_bus_message* call) {
  sd_bus_message_rewind(call, 1);
  return Checked{};
}

Checked checkProperties(sd_bus_message* call, std::span<const Exported> exported, void* userdata) {
  const std::string_view member = field(sd_bus_message_get_member(call));
  // This also tells whether the member exists: "Set" gives "ssv", while an unknown member gives
  // null and is refused below.
  const char* signature = member == "Get" ? "ss" : member == "GetAll" ? "s" : member == "Set" ? "ssv" : nullptr;
  if (!signature)
    return answer(sdbus::errorReply(
        call, SD_BUS_ERROR_UNKNOWN_METHOD,
        QStringLiteral("No method %1 in interface %2")
            .arg(echoed(sd_bus_message_get_member(call)), QString::fromLatin1(kPropertiesInterface))));
  // The whole signature is compared before anything is read, so the reads below meet the strings
  // they expect.
  if (std::strcmp(sd_bus_message_get_signature(call, 1), signature) != 0)
    return answer(invalidArgsReply(call, signature));
  bool tooLong = false;
  const auto interface = readName(call, &tooLong);
  if (!interface) return answer(invalidArgsReply(call, signature));
  // Never echoed back when it cannot be a name.
  if (tooLong)
    return answer(sdbus::errorReply(
        call, SD_BUS_ERROR_UNKNOWN_INTERFACE,
        QStringLiteral("The object has no interface by that name (an interface name has at most %1 bytes)")
            .arg(kMaxNameBytes)));
  // An empty name means "whichever interface has it".
  const Exported* of = nullptr;
  for (const Exported& e : exported)
    if (*interface == e.interface) of = &e;
  // `of` stays null for an empty name and for a standard interface as well, so both are let
  // through here and handled further down.
  if (!of && !interface->empty() && !isStandard(*interface))
    return answer(sdbus::errorReply(call, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                                    QStringLiteral("The object has no interface \"%1\"").arg(text(*interface))));
  if (member == "GetAll") {
    // Only an interface known to have properties, or the empty name, is left to sd-bus; the others
    // get the empty set built below.
    if (interface->empty() || (of && hasProperties(of->vtable))) return pass(call);
    // An interface without properties has an empty set of them.
    sdbus::Message reply;
    sdbus::check(sd_bus_message_new_method_return(call, reply.out()), "creating a reply");
    sdbus::check(sd_bus_message_append(reply.get(), "a{sv}", 0), "appending no properties");
    return answer(std::move(reply));
  }
  const auto name = readName(call, &tooLong);
  if (!name) return answer(invalidArgsReply(call, signature));
  if (tooLong)
    return answer(sdbus::errorReply(
        call, SD_BUS_ERROR_UNKNOWN_PROPERTY,
        QStringLiteral("No property by that name in interface \"%1\" (a property name has at most %2 bytes)")
            .arg(text(*interface))
            .arg(kMaxNameBytes)));
  const sd_bus_vtable* property = nullptr;
  for (const Exported& e : exported) {
    // A named interface is searched alone. With an empty name the interfaces are tried in export
    // order, and the first that has the property wins.
    if (!property && (interface->empty() || &e == of)) property = entry(e.vtable, _SD_BUS_VTABLE_PROPERTY, *name);
    // For an empty name this records where the property was found, since the getter is told its
    // interface; once set, `of` no longer changes.
    if (property && !of) of = &e;
  }
  if (!property)
    return answer(
        sdbus::errorReply(call, SD_BUS_ERROR_UNKNOWN_PROPERTY,
                          QStringLiteral("No property \"%1\" in interface \"%2\"").arg(text(*name), text(*interface))));
  // entry() matches only properties declared without write access, so each one that gets this far
  // is read-only. Unknown names were refused before, and so get their own error.
  if (member == "Set")
    return answer(sdbus::errorReply(call, SD_BUS_ERROR_PROPERTY_READ_ONLY,
                                    QStringLiteral("The property \"%1\" is read-only").arg(text(*name))));
  if (!interface->empty()) return pass(call);
  // sd-bus looks a property up by its interface's name: the value of an unnamed one comes from
  // its getter here.
  sdbus::Message reply;
  sdbus::check(sd_bus_message_new_method_return(call, reply.out()), "creating a reply");
  // The getter appends the bare value; the variant that Get must return is opened around it here,
  // with the signature the vtable declares.
  sdbus::check(sd_bus_message_open_container(reply.get(), 'v', property->x.property.signature),
               "opening a property value");
  sdbus::BusError error;
  const std::string member0(*name);
  const int r = property->x.property.get(sd_bus_message_get_bus(call), sd_bus_message_get_path(call), of->interface,
                                         member0.c_str(), reply.get(), userdata, error.get());
  // On failure the half-filled reply is left unsent. An error the getter has set goes before its
  // return code, as it carries a name and a text.
  if (r < 0 || sd_bus_error_is_set(error.get())) {
    sdbus::Message failed;
    if (sd_bus_error_is_set(error.get()))
      sdbus::check(sd_bus_message_new_method_error(call, failed.out(), error.get()), "creating an error");
    else
      sdbus::check(sd_bus_message_new_method_errno(call, failed.out(), r, nullptr), "creating an error");
    return answer(std::move(failed));
  }
  sdbus::check(sd_bus_message_close_container(reply.get()), "closing a property value");
  return answer(std::move(reply));
}

}  // namespace

Checked check(sd_bus_message* call, std::span<const Exported> exported, void* userdata) {
  const std::string_view interface = field(sd_bus_message_get_interface(call));
  const std::string_view member = field(sd_bus_message_get_member(call));
  const char* signature = sd_bus_message_get_signature(call, 1);
  if (interface == kPropertiesInterface) return checkProperties(call, exported, userdata);
  if (interface == kIntrospectableInterface && member == "Introspect") {
    // Introspect takes no arguments. Another member of this interface falls through to the search
    // below.
    if (std::strcmp(signature, "") != 0) return answer(invalidArgsReply(call, ""));
    return Checked{};
  }
  // Peer's calls never get here: sd-bus answers them before it looks for an object.
  const sd_bus_vtable* method = nullptr;
  // Without an interface, the first exported one that has the member is taken, and only that one's
  // signature is compared: a later method of the same name is not tried.
  for (const Exported& e : exported) {
    if (method) break;
    if (interface.empty() || interface == e.interface) method = entry(e.vtable, _SD_BUS_VTABLE_METHOD, member);
  }
  if (!method)
    return answer(
        sdbus::errorReply(call, SD_BUS_ERROR_UNKNOWN_METHOD,
                          QStringLiteral("No method %1 in interface \"%2\" of %3")
                              .arg(echoed(sd_bus_message_get_member(call)), echoed(sd_bus_message_get_interface(call)),
                                   echoed(sd_bus_message_get_path(call)))));
  if (std::strcmp(signature, method->x.method.signature) != 0)
    return answer(invalidArgsReply(call, method->x.method.signature));
  // Only a call without an interface is given back with its method; for one that names its
  // interface, sd-bus finds the same entry itself.
  if (interface.empty()) return Checked{{}, method};
  return Checked{};
}

void run(const sd_bus_vtable& method, sd_bus_message* call, void* userdata) {
  sdbus::BusError error;
  // A result of 0 or more with no error set sends nothing here: the handler has then seen to the
  // reply itself. An error that was set wins over a negative result, which is otherwise sent as an
  // errno.
  const int r = method.x.method.handler(call, userdata, error.get());
  if (sd_bus_error_is_set(error.get()))
    sd_bus_reply_method_error(call, error.get());
  else if (r < 0)
    sd_bus_reply_method_errno(call, r, nullptr);
}

}  // namespace pelnax::bus
