// SPDX-License-Identifier: MIT
#include "OtherPaths.h"

#include <QtGlobal>

#include <string>
#include <string_view>

#include "Codec.h"
#include "Contract.h"
#include "ErrorTexts.h"

namespace pelnax::bus {

namespace sdbus = remote::sdbus;

namespace {

// sd-bus returns null for a header field the message lacks, and a string_view must not be built
// from null, so such a field reads as empty.
std::string_view field(const char* value) { return value ? std::string_view(value) : std::string_view(); }

bool is(const char* field, const char* name) { return field && std::string_view(field) == name; }

// Serves both the fallback at "/" and the exact registrations on the ancestors, so it tells from
// the path which case it has. Returning 0 passes the message on to sd-bus's other handlers, 1 ends
// its handling.
int onOtherPath(sd_bus_message* call, void*, sd_bus_error*) {
  std::uint8_t type = 0;
  if (sd_bus_message_get_type(call, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  const std::string_view path = field(sd_bus_message_get_path(call));
  const std::string_view object = sdbus::kObjectPath;
  // The object itself is answered by its own vtables.
  if (path == object) return 0;
  // An ancestor: "/" or a prefix of the object's path that ends before one of its slashes.
  const bool ancestor = path == "/" || (path.size() < object.size() && object.substr(0, path.size()) == path &&
                                        object[path.size()] == '/');
  // sd-bus calls this from C code, which no exception may cross: a failure while building the
  // reply ends in the warning below.
  try {
    sdbus::Message reply;
    if (!ancestor) {
      // Siblings and descendants of the object land here: for an object at /a/b/c, both /a/x and
      // /a/b/c/d.
      reply = sdbus::errorReply(call, SD_BUS_ERROR_UNKNOWN_OBJECT,
                                QStringLiteral("No such object path '%1'").arg(echoed(sd_bus_message_get_path(call))));
    } else if (is(sd_bus_message_get_member(call), "Introspect") &&
               (!sd_bus_message_get_interface(call) ||
                is(sd_bus_message_get_interface(call), "org.freedesktop.DBus.Introspectable"))) {
      // Finds the next path element towards the object. With the object at /a/b/c, "/" gives start
      // 1 and child "a", and "/a" gives start 3 and child "b". After "/a/b" no slash follows: find
      // returns npos, and substr stops at the end, giving "c".
      const std::size_t start = path == "/" ? 1 : path.size() + 1;
      const std::string_view child = object.substr(start, object.find('/', start) - start);
      sdbus::check(sd_bus_message_new_method_return(call, reply.out()), "creating a reply");
      // As bus tools have always seen these nodes.
      const QString document = QStringLiteral(
                                   "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                                   "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
                                   "<node>\n"
                                   "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
                                   "    <method name=\"Introspect\">\n"
                                   "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
                                   "    </method>\n"
                                   "  </interface>\n"
                                   "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
                                   "    <method name=\"Ping\"/>\n"
                                   "    <method name=\"GetMachineId\">\n"
                                   "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
                                   "    </method>\n"
                                   "  </interface>\n"
                                   "  <node name=\"%1\"/>\n"
                                   "</node>\n")
                                   .arg(QString::fromUtf8(child.data(), static_cast<qsizetype>(child.size())));
      sdbus::appendText(reply.get(), document);
    } else {
      // Introspect comes here too when it names another interface.
      reply = sdbus::errorReply(
          call, SD_BUS_ERROR_UNKNOWN_INTERFACE,
          QStringLiteral("No such interface '%1' at object path '%2'")
              .arg(echoed(sd_bus_message_get_interface(call)), echoed(sd_bus_message_get_path(call))));
    }
    if (sd_bus_send(nullptr, reply.get(), nullptr) < 0) qWarning("pelnaxd: could not send an answer");
  } catch (const std::exception&) {
    qWarning("pelnaxd: could not answer a call");
  }
  // Ends the handling after a failure as well, so sd-bus does not go on to answer in its own
  // words.
  return 1;
}

}  // namespace

OtherPaths::OtherPaths(sd_bus* bus) {
  // Covers "/" itself and the paths below it, once handlers on longer matching paths have had
  // their turn.
  sdbus::check(sd_bus_add_fallback(bus, fallback_.out(), "/", &onOtherPath, nullptr), "answering for the other paths");
  const std::string_view object = sdbus::kObjectPath;
  // Starts past the leading slash, as "/" is left to the fallback. With /a/b/c it finds the
  // slashes at 2 and 4 and registers /a and /a/b, not the object.
  for (std::size_t slash = object.find('/', 1); slash != std::string_view::npos; slash = object.find('/', slash + 1)) {
    // Copied because sd-bus needs a NUL-terminated path, which a prefix view is not.
    const std::string ancestor(object.substr(0, slash));
    sdbus::check(sd_bus_add_object(bus, ancestors_.emplace_back().out(), ancestor.c_str(), &onOtherPath, nullptr),
                 "answering for the object's ancestors");
  }
}

}  // namespace pelnax::bus
