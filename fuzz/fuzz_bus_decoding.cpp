// SPDX-License-Identifier: MIT
// Arbitrary D-Bus messages into the bus protocol's decoding: event argument lists, variants and
// failure replies, as Qt D-Bus hands them over. No bus: a libdbus connection of the fuzzer's
// talks to a Qt D-Bus peer connection in this process over a private socket. Input selects a
// message shape and supplies its types and values (or, in one shape, a whole marshalled message).
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServer>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>

#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "BusFuzzInput.h"
#include "Protocol.h"

namespace wire = remote::wire;
using automation::OleVariant;

namespace {

bool appendValue(BusFuzzInput& in, DBusMessageIter* it, DBusSignatureIter* type, int depth);

// A value of the single complete type `signature`.
bool appendOf(BusFuzzInput& in, DBusMessageIter* it, const std::string& signature, int depth) {
  DBusSignatureIter type;
  dbus_signature_iter_init(&type, signature.c_str());
  return appendValue(in, it, &type, depth);
}

bool appendValue(BusFuzzInput& in, DBusMessageIter* it, DBusSignatureIter* type, int depth) {
  const int code = dbus_signature_iter_get_current_type(type);
  switch (code) {
    case DBUS_TYPE_BYTE: { auto v = in.value<std::uint8_t>(); return dbus_message_iter_append_basic(it, code, &v); }
    case DBUS_TYPE_BOOLEAN: { dbus_bool_t v = in.byte() % 2; return dbus_message_iter_append_basic(it, code, &v); }
    case DBUS_TYPE_INT16: { auto v = in.value<std::int16_t>(); return dbus_message_iter_append_basic(it, code, &v); }
    case DBUS_TYPE_UINT16: { auto v = in.value<std::uint16_t>(); return dbus_message_iter_append_basic(it, code, &v); }
    case DBUS_TYPE_INT32: { auto v = in.value<std::int32_t>(); return dbus_message_iter_append_basic(it, code, &v); }
    case DBUS_TYPE_UINT32: { auto v = in.value<std::uint32_t>(); return dbus_message_iter_append_basic(it, code, &v); }
    case DBUS_TYPE_INT64: { auto v = in.value<std::int64_t>(); return dbus_message_iter_append_basic(it, code, &v); }
    case DBUS_TYPE_UINT64: { auto v = in.value<std::uint64_t>(); return dbus_message_iter_append_basic(it, code, &v); }
    case DBUS_TYPE_DOUBLE: { auto v = in.value<double>(); return dbus_message_iter_append_basic(it, code, &v); }
    case DBUS_TYPE_STRING: {
      const std::string s = in.text();
      const char* p = s.c_str();
      return dbus_message_iter_append_basic(it, code, &p);
    }
    case DBUS_TYPE_OBJECT_PATH: {
      std::string path = "/" + in.name();
      if (in.byte() % 2) path += "/" + in.name();
      const char* p = path.c_str();
      return dbus_message_iter_append_basic(it, code, &p);
    }
    case DBUS_TYPE_SIGNATURE: {
      const std::string s = in.anyType(2);
      const char* p = s.c_str();
      return dbus_message_iter_append_basic(it, code, &p);
    }
    case DBUS_TYPE_VARIANT: {
      const std::string inner = in.anyType(depth > 0 ? 2 : 0);
      DBusMessageIter sub;
      if (!dbus_message_iter_open_container(it, code, inner.c_str(), &sub)) return false;
      const bool ok = appendOf(in, &sub, inner, depth - 1);
      return dbus_message_iter_close_container(it, &sub) && ok;
    }
    case DBUS_TYPE_ARRAY: {
      DBusSignatureIter element;
      dbus_signature_iter_recurse(type, &element);
      char* elementSignature = dbus_signature_iter_get_signature(&element);
      DBusMessageIter sub;
      bool ok = dbus_message_iter_open_container(it, code, elementSignature, &sub);
      for (int n = in.byte() % 5; ok && n > 0; --n) {
        DBusSignatureIter each;
        dbus_signature_iter_recurse(type, &each);
        ok = appendValue(in, &sub, &each, depth - 1);
      }
      dbus_free(elementSignature);
      return dbus_message_iter_close_container(it, &sub) && ok;
    }
    case DBUS_TYPE_DICT_ENTRY:
    case DBUS_TYPE_STRUCT: {
      DBusSignatureIter field;
      dbus_signature_iter_recurse(type, &field);
      DBusMessageIter sub;
      bool ok = dbus_message_iter_open_container(it, code, nullptr, &sub);
      do {
        ok = ok && appendValue(in, &sub, &field, depth - 1);
      } while (ok && dbus_signature_iter_next(&field));
      return dbus_message_iter_close_container(it, &sub) && ok;
    }
    default: return false;
  }
}

// Arguments in one of the shapes the protocol knows, or any.
bool appendArguments(BusFuzzInput& in, DBusMessage* message, int shape) {
  DBusMessageIter it;
  dbus_message_iter_init_append(message, &it);
  switch (shape) {
    case 0: {  // an event call: (i dispId, av args)
      const std::string args = "av";
      return appendOf(in, &it, "i", 0) && appendOf(in, &it, args, 4);
    }
    case 1: return appendOf(in, &it, "v", 4) && appendOf(in, &it, "v", 4);  // SendSms
    case 2: {  // a failure body in its long form, values of any kind
      for (const char* field : {"s", "i", "s", "s", "s", "u", "b"})
        if (!appendOf(in, &it, field, 0)) return false;
      return true;
    }
    default: {
      for (int n = in.byte() % 5; n > 0; --n)
        if (!appendOf(in, &it, in.anyType(3), 4)) return false;
      return true;
    }
  }
}

// Decodes whatever arrives as the bus layer would, checking what must always hold.
class Decoder final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    for (const QVariant& argument : message.arguments()) {
      const auto list = wire::listArgument(argument);
      const auto events = wire::eventArguments(argument);
      // Event argument lists are never refused for what they hold, and agree with the strict
      // reading wherever that takes them (kinds compared: a NaN equals nothing).
      if (list && (!events || events->size() != list->size())) __builtin_trap();
      for (std::size_t i = 0; list && events && i < list->size(); ++i)
        if ((*list)[i].type() != (*events)[i].type()) __builtin_trap();
      if (const auto value = wire::variantArgument(argument)) {
        if (wire::eventValue(argument.value<QDBusVariant>().variant()).type() != value->type())
          __builtin_trap();
      }
    }
    connection.send(message.createReply());
    return true;
  }
};

struct Harness {
  Harness() {
    server = std::make_unique<QDBusServer>(QStringLiteral("unix:tmpdir=/tmp"));
    QObject::connect(server.get(), &QDBusServer::newConnection, server.get(),
                     [this](const QDBusConnection& c) {
                       qt = std::make_unique<QDBusConnection>(c);
                       qt->registerVirtualObject(QStringLiteral("/decode"), &decoder);
                     });
    DBusError error;
    dbus_error_init(&error);
    raw = dbus_connection_open_private(server->address().toUtf8().constData(), &error);
    if (!raw) __builtin_trap();
    dbus_error_free(&error);
    QElapsedTimer waited;
    waited.start();
    while (!qt && waited.elapsed() < 10000) {
      dbus_connection_read_write(raw, 10);
      QCoreApplication::processEvents();
    }
    if (!qt) __builtin_trap();
  }

  // Runs both ends until `done` holds (or a generous time has passed).
  template <class Condition>
  void runUntil(Condition done) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 5000) {
      dbus_connection_read_write(raw, 0);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
  }

  // Sends a call to the decoder and waits for its answer.
  void call(DBusMessage* message) {
    dbus_uint32_t serial = 0;
    if (!dbus_connection_send(raw, message, &serial)) return;
    bool answered = false;
    runUntil([&] {
      while (DBusMessage* in = dbus_connection_pop_message(raw)) {
        answered = answered || dbus_message_get_reply_serial(in) == serial;
        dbus_message_unref(in);
      }
      return answered;
    });
  }

  // Has Qt call this end, answers with an error built by `build`, and decodes the failure.
  template <class Build>
  void failure(Build build) {
    QDBusPendingCall pending = qt->asyncCall(
        QDBusMessage::createMethodCall(QString(), QStringLiteral("/peer"), QString(), QStringLiteral("Fail")),
        5000);
    runUntil([&] {
      while (DBusMessage* in = dbus_connection_pop_message(raw)) {
        if (dbus_message_get_type(in) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
          if (DBusMessage* reply = build(in)) {
            dbus_connection_send(raw, reply, nullptr);
            dbus_message_unref(reply);
          }
        }
        dbus_message_unref(in);
      }
      return pending.isFinished();
    });
    if (!pending.isFinished()) return;
    const QDBusMessage reply = pending.reply();
    if (const auto failure = wire::readFailure(reply)) {
      // A short failure's description is its text.
      if (reply.signature() == QLatin1String("s") &&
          (!failure->info || wire::toQString(failure->info->description) != reply.errorMessage()))
        __builtin_trap();
    }
  }

  std::unique_ptr<QDBusServer> server;
  std::unique_ptr<QDBusConnection> qt;
  Decoder decoder;
  DBusConnection* raw = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  BusFuzzInput in(data, size, BusFuzzInput::Shape{});
  const int shape = in.byte() % 6;
  if (shape == 5) {
    // A whole marshalled message, as the input spells it; only its body is used.
    if (size < 2) return 0;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* parsed =
        dbus_message_demarshal(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1), &error);
    dbus_error_free(&error);
    if (!parsed) return 0;
    // File descriptors would have to travel beside the message.
    const bool withDescriptors = std::strchr(dbus_message_get_signature(parsed), 'h') != nullptr;
    if (!withDescriptors && dbus_message_get_type(parsed) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
        dbus_message_set_path(parsed, "/decode") && dbus_message_set_destination(parsed, nullptr)) {
      dbus_message_set_no_reply(parsed, FALSE);
      harness.call(parsed);
    }
    dbus_message_unref(parsed);
    return 0;
  }
  if (shape == 4) {
    static const char* const names[] = {"org.telvra.Pelnax1.Error.InvalidArgument",
                                        "org.telvra.Pelnax1.Error.NoSubscription",
                                        "org.telvra.Pelnax1.Error.Failed",
                                        "org.telvra.Pelnax1.Error.Abandoned",
                                        "org.freedesktop.DBus.Error.NoReply"};
    const char* name = names[in.byte() % std::size(names)];
    const int bodyShape = in.byte() % 3;  // the text alone, the long form, anything
    harness.failure([&](DBusMessage* call) -> DBusMessage* {
      DBusMessage* reply = dbus_message_new_error(call, name, nullptr);
      if (!reply) return nullptr;
      bool ok = true;
      if (bodyShape == 0) {
        DBusMessageIter it;
        dbus_message_iter_init_append(reply, &it);
        ok = appendOf(in, &it, "s", 0);
      } else {
        ok = appendArguments(in, reply, bodyShape == 1 ? 2 : 3);
      }
      if (!ok) {
        dbus_message_unref(reply);
        return dbus_message_new_error(call, name, "plain");
      }
      return reply;
    });
    return 0;
  }
  DBusMessage* message = dbus_message_new_method_call(nullptr, "/decode", nullptr, "Decode");
  if (message && appendArguments(in, message, shape)) harness.call(message);
  if (message) dbus_message_unref(message);
  return 0;
}
