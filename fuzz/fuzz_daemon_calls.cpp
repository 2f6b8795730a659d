// SPDX-License-Identifier: MIT
// Arbitrary calls into the gateway daemon: any member name, interface, path, sender, signature
// and argument values, in sequences, to a daemon (simulator backend) that lives across inputs as
// a real one does. No bus: an sd-bus peer connection of the fuzzer's talks to the daemon over a
// socket pair in this process. Every call that asks for an answer must get one (a reply or an
// error) from the daemon; a call it leaves unanswered aborts, as would a crash or a hang.
// Two daemons: one answers first and fires the events after, the other (--events-before-reply)
// holds each answer until its events are out. Between the calls come the bus daemon's
// NameOwnerChanged signals for the senders, which end their subscriptions.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BusFuzzInput.h"
#include "BusValues.h"
#include "Contract.h"
#include "GatewayDaemon.h"
#include "Handles.h"
#include "Pump.h"

namespace sdbus = remote::sdbus;

namespace {

using busvalues::append;

// Arguments of the shapes the daemon's methods take, so that calls get past the signature check.
void appendShaped(BusFuzzInput& in, sd_bus_message* m) {
  static const char* const shapes[] = {"vv", "o", "u", "ss", "isi", "uu", "s", "ss", "ssv"};
  const std::string shape = shapes[in.byte() % std::size(shapes)];
  for (char c : shape) append(in, m, std::string(1, c), 2);
}

const char* pick(BusFuzzInput& in, std::initializer_list<const char*> names) {
  return names.begin()[in.byte() % names.size()];
}

struct Peer {
  sdbus::Bus daemonEnd;
  sdbus::Bus fuzzerEnd;
};

Peer connectedPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) < 0) std::abort();
  sd_bus* server = nullptr;
  sd_bus* client = nullptr;
  sd_id128_t id;
  if (sd_bus_new(&server) < 0 || sd_bus_new(&client) < 0 || sd_id128_randomize(&id) < 0) std::abort();
  Peer peer{sdbus::Bus::adopt(server), sdbus::Bus::adopt(client)};
  if (sd_bus_set_fd(server, fds[0], fds[0]) < 0 || sd_bus_set_server(server, 1, id) < 0 ||
      sd_bus_set_anonymous(server, 1) < 0 || sd_bus_start(server) < 0)
    std::abort();
  if (sd_bus_set_fd(client, fds[1], fds[1]) < 0 || sd_bus_set_anonymous(client, 1) < 0 || sd_bus_start(client) < 0)
    std::abort();
  return peer;
}

int takeEvent(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, "i", 0); }

// One daemon and the fuzzer's end of its connection.
struct Served {
  explicit Served(bool eventsBeforeReply) {
    Peer peer = connectedPair();
    fuzzer = std::move(peer.fuzzerEnd);
    fuzzerPump = std::make_unique<sdbus::Pump>(fuzzer);
    // The sinks of the fuzzer's subscriptions take every event, as a window does: incoming
    // messages then leave the simulator instead of piling up to its cap.
    if (sd_bus_add_fallback(fuzzer.get(), sinks.out(), "/", &takeEvent, nullptr) < 0) std::abort();
    pelnax::DaemonOptions options;
    options.callbackTimeoutMs = 2000;
    options.eventsBeforeReply = eventsBeforeReply;
    options.limits.unreadBytesPerConnection = 64 * 1024;
    // A small store in memory, so that inputs reach its retention (and the deletion behind it)
    // and a long run stays quick; the limits themselves are what the daemon's tests check.
    pelnax::StoreOptions kept;
    kept.retention.messages = 2000;
    daemon = std::make_unique<pelnax::GatewayDaemon>(std::move(peer.daemonEnd), options, nullptr,
                                                     std::make_unique<pelnax::MessageStore>(kept));
    // Claiming the name fails without a bus daemon, but the match on NameOwnerChanged that it
    // sets up first is in place.
    QString why;
    daemon->publish(&why);
  }
  sdbus::Bus fuzzer;
  sdbus::Slot sinks;
  std::unique_ptr<sdbus::Pump> fuzzerPump;
  std::unique_ptr<pelnax::GatewayDaemon> daemon;
};

struct World {
  World() {
    static int argc = 1;
    static char name[] = "fuzz_daemon_calls";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QCoreApplication>(argc, argv);
    served[0] = std::make_unique<Served>(false);
    served[1] = std::make_unique<Served>(true);
  }
  std::unique_ptr<QCoreApplication> app;
  std::unique_ptr<Served> served[2];
};

// The bus daemon's word that `name` changed owner (gone, when `after` is empty).
void nameOwnerChanged(sd_bus* bus, const std::string& name, const std::string& before, const std::string& after) {
  sdbus::Message signal;
  if (sd_bus_message_new_signal(bus, signal.out(), "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameOwnerChanged") < 0)
    std::abort();
  sd_bus_message_set_sender(signal.get(), "org.freedesktop.DBus");
  sd_bus_message_append(signal.get(), "sss", name.c_str(), before.c_str(), after.c_str());
  sd_bus_send(bus, signal.get(), nullptr);
}

int unanswered = 0;
QEventLoop* waiting = nullptr;

int answered(sd_bus_message* reply, void*, sd_bus_error*) {
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  // sd-bus's own answer when the daemon said nothing within the call's timeout.
  if (error && error->name && std::strcmp(error->name, SD_BUS_ERROR_NO_REPLY) == 0) {
    std::fprintf(stderr, "the daemon left a call unanswered\n");
    std::abort();
  }
  if (--unanswered == 0 && waiting) waiting->quit();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  BusFuzzInput in(data, size, BusFuzzInput::Shape{24, true, 'A', 10, false});
  sd_bus* bus = world.served[in.byte() % 2]->fuzzer.get();
  for (int calls = 1 + in.byte() % 6; calls > 0 && !in.done(); --calls) {
    if (in.byte() % 6 == 0) {
      // A sender leaves the bus (or, less often, a well-known name changes hands).
      const std::string name = in.byte() % 4 != 0 ? ":1." + std::to_string(in.byte() % 4) : in.name();
      nameOwnerChanged(bus, name, name, in.byte() % 4 != 0 ? std::string() : ":1.9");
      continue;
    }
    const std::string path = in.byte() % 4 != 0 ? std::string(sdbus::kObjectPath) : in.path();
    const std::string someInterface = "org." + in.name() + "." + in.name();
    const char* interface =
        pick(in, {nullptr, sdbus::kGatewayInterface, "org.telvra.Pelnax1.Simulation", "org.telvra.Pelnax1.Daemon",
                  "org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Peer",
                  someInterface.c_str()});
    const std::string someMember = in.name();
    const char* member =
        pick(in, {"StartServer", "StopServer", "SendSms", "Advise", "Unadvise", "DeliverIncoming", "RaiseError",
                  "Outbox", "ClearOutbox", "Status", "Get", "GetAll", "Set", "Introspect", "Ping", someMember.c_str()});
    sdbus::Message call;
    if (sd_bus_message_new_method_call(bus, call.out(), nullptr, path.c_str(), interface, member) < 0) std::abort();
    // Subscriptions belong to senders: a few, as a bus would name them.
    const std::string sender = ":1." + std::to_string(in.byte() % 4);
    if (in.byte() % 8 != 0) sd_bus_message_set_sender(call.get(), sender.c_str());
    if (in.byte() % 2 == 0) {
      appendShaped(in, call.get());
    } else {
      for (int n = in.byte() % 4; n > 0; --n) append(in, call.get(), in.anyType(3), 3);
    }
    const bool wantsAnswer = in.byte() % 8 != 0;
    if (!wantsAnswer) {
      sd_bus_message_set_expect_reply(call.get(), 0);
      // A message the fuzzer's own end refuses to build (sd-bus checks as it seals) never
      // reaches the daemon.
      sd_bus_send(bus, call.get(), nullptr);
      continue;
    }
    if (sd_bus_call_async(bus, nullptr, call.get(), &answered, nullptr, 5 * 1000 * 1000) >= 0) ++unanswered;
  }
  // Runs both ends until every call has its answer (the call timeout above catches a daemon
  // that leaves one unanswered).
  if (unanswered > 0) {
    QEventLoop loop;
    waiting = &loop;
    loop.exec();
    waiting = nullptr;
  }
  return 0;
}
