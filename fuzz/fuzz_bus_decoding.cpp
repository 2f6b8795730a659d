// SPDX-License-Identifier: MIT
// Arbitrary D-Bus messages into the gateway codec's decoding: event argument lists, variants,
// texts and failure replies, as sd-bus hands them over. No bus: libdbus composes each message
// (another binding's marshalling) and the fuzzer writes its bytes into a socket whose other end
// is an sd-bus connection in this process. Input selects a message shape and supplies its types
// and values (or, in one shape, a whole marshalled message).
#include <dbus/dbus.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "BusFuzzInput.h"
#include "Codec.h"
#include "Handles.h"
#include "Utf.h"

namespace sdbus = remote::sdbus;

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
    case DBUS_TYPE_BYTE: {
      auto v = in.value<std::uint8_t>();
      return dbus_message_iter_append_basic(it, code, &v);
    }
    case DBUS_TYPE_BOOLEAN: {
      dbus_bool_t v = in.byte() % 2;
      return dbus_message_iter_append_basic(it, code, &v);
    }
    case DBUS_TYPE_INT16: {
      auto v = in.value<std::int16_t>();
      return dbus_message_iter_append_basic(it, code, &v);
    }
    case DBUS_TYPE_UINT16: {
      auto v = in.value<std::uint16_t>();
      return dbus_message_iter_append_basic(it, code, &v);
    }
    case DBUS_TYPE_INT32: {
      auto v = in.value<std::int32_t>();
      return dbus_message_iter_append_basic(it, code, &v);
    }
    case DBUS_TYPE_UINT32: {
      auto v = in.value<std::uint32_t>();
      return dbus_message_iter_append_basic(it, code, &v);
    }
    case DBUS_TYPE_INT64: {
      auto v = in.value<std::int64_t>();
      return dbus_message_iter_append_basic(it, code, &v);
    }
    case DBUS_TYPE_UINT64: {
      auto v = in.value<std::uint64_t>();
      return dbus_message_iter_append_basic(it, code, &v);
    }
    case DBUS_TYPE_DOUBLE: {
      auto v = in.value<double>();
      return dbus_message_iter_append_basic(it, code, &v);
    }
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
    default:
      return false;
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
    case 1:
      return appendOf(in, &it, "v", 4) && appendOf(in, &it, "v", 4);  // SendSms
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

// The number of complete arguments from the read position to the end; -1 when they do not parse.
int remaining(sd_bus_message* m) {
  int n = 0;
  while (sd_bus_message_at_end(m, 0) == 0) {
    if (sd_bus_message_skip(m, nullptr) < 0) return -1;
    ++n;
  }
  return n;
}

// Puts the read position before argument `k`; false when there is none.
bool seek(sd_bus_message* m, int k) {
  if (sd_bus_message_rewind(m, 1) < 0) return false;
  for (int i = 0; i < k; ++i)
    if (sd_bus_message_skip(m, nullptr) < 0) return false;
  return sd_bus_message_at_end(m, 0) == 0;
}

// Whether a reader that took argument `k` of `count` left the read position right after it.
bool after(sd_bus_message* m, int k, int count) { return remaining(m) == count - k - 1; }

// Decodes every argument of a call as the bus layer would, checking what must always hold.
void decodeArguments(sd_bus_message* m) {
  if (sd_bus_message_rewind(m, 1) < 0) return;
  const int count = remaining(m);
  for (int k = 0; k >= 0 && k < count; ++k) {
    if (!seek(m, k)) return;
    const auto list = sdbus::readList(m);
    if (list && !after(m, k, count)) __builtin_trap();
    if (!seek(m, k)) return;
    const auto events = sdbus::readEventArguments(m);
    if (events && !after(m, k, count)) __builtin_trap();
    // Event argument lists are never refused for what they hold, and agree with the strict
    // reading wherever that takes them (kinds compared: a NaN equals nothing).
    if (list && (!events || events->size() != list->size())) __builtin_trap();
    for (std::size_t i = 0; list && events && i < list->size(); ++i)
      if ((*list)[i].type() != (*events)[i].type()) __builtin_trap();
    if (!seek(m, k)) return;
    if (sdbus::readVariant(m) && !after(m, k, count)) __builtin_trap();
    // The two text readers agree.
    if (!seek(m, k)) return;
    const auto text = sdbus::readText(m);
    if (text && !after(m, k, count)) __builtin_trap();
    if (!seek(m, k)) return;
    const auto qtext = sdbus::readQString(m);
    if (text.has_value() != qtext.has_value() || (text && std::u16string(sdbus::viewOf(*qtext)) != *text))
      __builtin_trap();
  }
}

// Decodes a failure reply as the client does.
void decodeFailure(sd_bus_message* m) {
  const auto failure = sdbus::readFailure(m);
  if (!failure) return;
  // A short failure's description is its text.
  const sd_bus_error* error = sd_bus_message_get_error(m);
  if (sd_bus_message_has_signature(m, "s") > 0) {
    const auto text = sdbus::fromUtf8(error && error->message ? error->message : "");
    if (!failure->info || !text || failure->info->description != *text) __builtin_trap();
  }
}

// The decoding end (sd-bus, as the daemon and the client use it) and the fuzzer's end, a raw
// socket that libdbus's messages are written to as bytes: what arrives is any D-Bus peer's.
struct Harness {
  Harness() { connect(); }
  ~Harness() { drop(); }

  void connect() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) < 0) std::abort();
    raw = fds[1];
    sd_bus* bus = nullptr;
    sd_id128_t id;
    if (sd_bus_new(&bus) < 0 || sd_id128_randomize(&id) < 0) std::abort();
    decoder = sdbus::Bus::adopt(bus);
    if (sd_bus_set_fd(bus, fds[0], fds[0]) < 0 || sd_bus_set_server(bus, 1, id) < 0 ||
        sd_bus_set_anonymous(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
        sd_bus_add_filter(bus, filter.out(), &Harness::onMessage, this) < 0)
      std::abort();
    // The fuzzer's end authenticates as any client does.
    // (ANONYMOUS with its trace text, hex for "fuzz", given at once.)
    writeAll(std::string("\0AUTH ANONYMOUS 66757a7a\r\n", 26));
    std::string answer;
    while (answer.find("\r\n") == std::string::npos && run()) answer += readSome();
    if (answer.rfind("OK ", 0) != 0) {
      std::fprintf(stderr, "the decoding end refused the fuzzer: %s\n", answer.c_str());
      std::abort();
    }
    writeAll("BEGIN\r\n");
  }

  void drop() {
    filter.reset();
    if (raw >= 0) close(raw);
    raw = -1;
    decoder = sdbus::Bus();
  }

  // Serves the decoding end once; false once its connection has ended.
  bool run() {
    while (sd_bus_process(decoder.get(), nullptr) > 0) {
    }
    if (sd_bus_is_open(decoder.get()) <= 0) return false;
    sd_bus_wait(decoder.get(), 200);
    return true;
  }

  std::string readSome() {
    char buffer[4096];
    const ssize_t n = read(raw, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  void writeAll(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = write(raw, bytes.data() + at, bytes.size() - at);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
      } else if (!run()) {
        return;
      }
      readSome();  // what the decoding end sends is dropped
    }
  }

  // Sends `message` to the decoding end and waits until it has been decoded (or the decoding
  // end has refused it and closed the connection: then a new one is made).
  void deliver(DBusMessage* message) {
    dbus_message_set_serial(message, ++serial);
    char* bytes = nullptr;
    int length = 0;
    if (!dbus_message_marshal(message, &bytes, &length)) return;
    writeAll(std::string(bytes, static_cast<std::size_t>(length)));
    dbus_free(bytes);
    decoded = false;
    bool open = true;
    // Everything is written: a few rounds take it in, or the decoding end dropped it.
    for (int rounds = 0; !decoded && open && rounds < 50; ++rounds) open = run();
    if (!open) {
      drop();
      connect();
    }
  }

  static int onMessage(sd_bus_message* m, void* self, sd_bus_error*) {
    auto& harness = *static_cast<Harness*>(self);
    std::uint64_t cookie = 0;
    if (sd_bus_message_get_cookie(m, &cookie) < 0 || cookie != harness.serial) return 1;
    if (sd_bus_message_is_method_error(m, nullptr) > 0)
      decodeFailure(m);
    else
      decodeArguments(m);
    harness.decoded = true;
    return 1;  // nothing answers: the fuzzer's end reads nothing
  }

  sdbus::Bus decoder;
  sdbus::Slot filter;
  int raw = -1;
  dbus_uint32_t serial = 0;
  bool decoded = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  BusFuzzInput in(data, size, BusFuzzInput::Shape{});
  const int shape = in.byte() % 6;
  if (shape == 5) {
    // A whole marshalled message, as the input spells it.
    if (size < 2) return 0;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* parsed =
        dbus_message_demarshal(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1), &error);
    dbus_error_free(&error);
    if (!parsed) return 0;
    // File descriptors would have to travel beside the message.
    const bool withDescriptors = std::strchr(dbus_message_get_signature(parsed), 'h') != nullptr;
    if (!withDescriptors) harness.deliver(parsed);
    dbus_message_unref(parsed);
    return 0;
  }
  if (shape == 4) {
    // Ours, one in our namespace that is no failure of the gateway's, and another's.
    static const char* const names[] = {
        sdbus::errorNameFor(automation::E_INVALIDARG), sdbus::errorNameFor(automation::CONNECT_E_NOCONNECTION),
        sdbus::errorNameFor(automation::E_FAIL), "org.telvra.Pelnax1.Error.Abandoned", SD_BUS_ERROR_NO_REPLY};
    const char* name = names[in.byte() % std::size(names)];
    const int bodyShape = in.byte() % 3;  // the text alone, the long form, anything
    // An error reply as the gateway would answer a call of the decoding end's.
    DBusMessage* reply = dbus_message_new(DBUS_MESSAGE_TYPE_ERROR);
    if (!reply) return 0;
    bool ok = dbus_message_set_error_name(reply, name) && dbus_message_set_reply_serial(reply, 1);
    if (ok && bodyShape == 0) {
      DBusMessageIter it;
      dbus_message_iter_init_append(reply, &it);
      ok = appendOf(in, &it, "s", 0);
    } else if (ok) {
      ok = appendArguments(in, reply, bodyShape == 1 ? 2 : 3);
    }
    if (ok) harness.deliver(reply);
    dbus_message_unref(reply);
    return 0;
  }
  DBusMessage* message = dbus_message_new_method_call(nullptr, "/decode", nullptr, "Decode");
  if (message && appendArguments(in, message, shape)) harness.deliver(message);
  if (message) dbus_message_unref(message);
  return 0;
}
