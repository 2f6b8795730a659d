// SPDX-License-Identifier: MIT
// The window's own decoding of what a gateway sends it, as it runs: the sink router and the
// peer's event delivery (sdbus::readEventArguments), the Event signal, and the answers to the
// client's calls (sdbus::readFailure, sdbus::readVariant), fed by a scripted gateway on a private
// dbus-daemon (started once per process; the peer asks the bus whether its gateway is still
// there). Sequences of event calls and signals from the gateway and from a stranger, to the live
// sink and to paths of unsubscribed, retired and unknown sinks, with the client's own calls,
// subscriptions and unsubscriptions in between. Every event call that waits for an answer must get
// one, and a call to a sink that was gone when it was sent (unsubscribed, its Advise failed, its
// peer retired) must never be answered with success: that would count an incoming message as
// taken that nobody showed.
#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <sys/prctl.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "BusFuzzInput.h"
#include "BusValues.h"
#include "ClientBus.h"
#include "GatewayProxy.h"
#include "Peer.h"
#include "Sendsms_TLB.h"
#include "SinkRouter.h"
#include "automation/EventErrorReporter.h"
#include "sdbus/Contract.h"
#include "sdbus/Pump.h"

namespace sdbus = remote::sdbus;
using automation::HRESULT;
using automation::OleVariant;
using remote::detail::GatewayProxy;
using remote::detail::Peer;
using remote::detail::SinkRouter;

namespace {

// --- values of any D-Bus type ------------------------------------------------------------------

using busvalues::append;
using busvalues::check;
using busvalues::refused;

// Event arguments: mostly the sink's "iav" with values of any type, now and then anything.
void appendEvent(BusFuzzInput& in, sd_bus_message* m) {
  if (in.byte() % 8 == 0) {
    for (int n = in.byte() % 3; n > 0; --n) append(in, m, in.anyType(2), 2);
    return;
  }
  const std::int32_t dispId = static_cast<std::int8_t>(in.byte()) % 10;
  check(sd_bus_message_append_basic(m, 'i', &dispId));
  check(sd_bus_message_open_container(m, 'a', "v"));
  for (int n = in.byte() % 5; n > 0; --n) append(in, m, "v", 3);
  check(sd_bus_message_close_container(m));
}

const char* pick(BusFuzzInput& in, std::initializer_list<const char*> names) {
  return names.begin()[in.byte() % names.size()];
}

// --- the world: a bus, the scripted gateway and a stranger on it, the client's connection -------

// The input of the run in progress, which the scripted gateway answers the client's calls from.
BusFuzzInput* current = nullptr;
// The path of the sink subscribed now (empty when none), as the gateway saw its Advise.
std::string liveSink;
std::string advisedPath;
// Every sink path the client has asked the gateway to subscribe (in this run and the ones
// before, up to a bound): one that is not the live sink belongs to a sink that is gone.
std::set<std::string> handedOut;

// Answers the client's calls to the gateway: a plain answer, one of the shapes it expects, or a
// failure of any form, named as ours or not.
int onGatewayCall(sd_bus_message* call, void*, sd_bus_error*) {
  const char* member = sd_bus_message_get_member(call);
  if (!member || sd_bus_message_get_expect_reply(call) <= 0) return 1;
  const std::string name = member;
  if (name == "Advise") {
    const char* path = nullptr;
    if (sd_bus_message_read_basic(call, 'o', &path) > 0 && path) {
      advisedPath = path;
      if (handedOut.size() >= 4096) handedOut.clear();
      handedOut.insert(advisedPath);
    }
  }
  sdbus::Message reply;
  refused = false;
  const int shape = current ? current->byte() % 4 : 0;
  if (shape == 3 && current) {
    BusFuzzInput& in = *current;
    const char* errorName = pick(
        in, {"org.telvra.Pelnax1.Error.InvalidArgument", "org.telvra.Pelnax1.Error.Failed",
             "org.telvra.Pelnax1.Error.NoSubscription", "org.telvra.Pelnax1.Error.Busy",
             "org.telvra.Pelnax1.Error.Exception", "org.telvra.Pelnax1.Error.Unavailable",
             "org.freedesktop.DBus.Error.LimitsExceeded", "org.freedesktop.DBus.Error.NoReply", "org.example.Other"});
    const std::string text = in.text();
    const bool withText = in.byte() % 4 != 0;
    const sd_bus_error error = {errorName, withText ? text.c_str() : nullptr, 0};
    check(sd_bus_message_new_method_error(call, reply.out(), &error));
    // The long form (s text, i status, s source, s description, s helpFile, u context, b has),
    // or arguments of any kind after the text.
    if (refused) {
      // Answered plainly below.
    } else if (in.byte() % 2 == 0) {
      const std::int32_t status = in.value<std::int32_t>();
      const std::string source = in.text(), description = in.text(), helpFile = in.text();
      const std::uint32_t context = in.value<std::uint32_t>();
      const int has = in.byte() % 2;
      check(sd_bus_message_append(reply.get(), "isssub", status, source.c_str(), description.c_str(), helpFile.c_str(),
                                  context, has));
    } else {
      for (int n = in.byte() % 3; n > 0; --n) append(in, reply.get(), in.anyType(2), 2);
    }
  } else {
    if (sd_bus_message_new_method_return(call, reply.out()) < 0) return 1;
    if (shape != 2 || !current) {
      // What the member answers: a cookie for Advise, a value for SendSms.
      if (name == "Advise") {
        const std::uint32_t cookie = current ? 1 + current->byte() : 1;
        check(sd_bus_message_append_basic(reply.get(), 'u', &cookie));
      } else if (name == "SendSms" && current) {
        append(*current, reply.get(), "v", 2);
      }
    } else {
      for (int n = current->byte() % 3; n > 0; --n) append(*current, reply.get(), current->anyType(2), 2);
    }
  }
  if (refused) {
    reply = sdbus::Message();
    if (sd_bus_message_new_method_return(call, reply.out()) < 0) return 1;
  }
  sd_bus_send(nullptr, reply.get(), nullptr);
  return 1;
}

struct World {
  World() {
    static int argc = 1;
    static char name[] = "fuzz_client_events";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QCoreApplication>(argc, argv);
    busDaemon.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    busDaemon.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!busDaemon.waitForStarted(10000) || !busDaemon.waitForReadyRead(10000)) {
      std::fprintf(stderr, "dbus-daemon did not start\n");
      std::abort();
    }
    address = busDaemon.readLine().trimmed().toStdString();
    gatewayEnd = sdbus::Bus::connect(address);
    stranger = sdbus::Bus::connect(address);
    gatewayPump = std::make_unique<sdbus::Pump>(gatewayEnd);
    strangerPump = std::make_unique<sdbus::Pump>(stranger);
    if (sd_bus_add_fallback(gatewayEnd.get(), gatewayObject.out(), "/", &onGatewayCall, nullptr) < 0) std::abort();
    gatewayName = gatewayEnd.uniqueName();
    client = remote::ClientBus::at(QString::fromStdString(address));
    router = std::make_shared<SinkRouter>(client);
    automation::setEventErrorReporter([](std::exception_ptr) {});
  }
  std::unique_ptr<QCoreApplication> app;
  QProcess busDaemon;
  std::string address;
  sdbus::Bus gatewayEnd;
  sdbus::Bus stranger;
  std::unique_ptr<sdbus::Pump> gatewayPump;
  std::unique_ptr<sdbus::Pump> strangerPump;
  sdbus::Slot gatewayObject;
  std::string gatewayName;
  std::shared_ptr<remote::ClientBus> client;
  std::shared_ptr<SinkRouter> router;
};

int unanswered = 0;
QEventLoop* waiting = nullptr;

// Whether a call may be answered as taken: it went from the gateway to the sink subscribed then,
// or to a path the client had not handed out yet (a sink is in place before its Advise is
// answered, and its handler may show the event).
struct Sent {
  bool mayBeTaken = false;
};

int answered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  std::unique_ptr<Sent> sent(static_cast<Sent*>(userdata));
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  if (error && error->name && std::strcmp(error->name, SD_BUS_ERROR_NO_REPLY) == 0) {
    std::fprintf(stderr, "the client left an event call unanswered\n");
    std::abort();
  }
  std::int32_t status = -1;
  if (!error && !sent->mayBeTaken && sd_bus_message_has_signature(reply, "i") > 0 &&
      sd_bus_message_read_basic(reply, 'i', &status) > 0 && status >= 0) {
    std::fprintf(stderr, "an event call that reached no subscribed sink was answered as taken\n");
    std::abort();
  }
  if (--unanswered == 0 && waiting) waiting->quit();
  return 0;
}

// A path an event call may go to: the live sink, one this client had, or one it never had.
std::string sinkPathFor(BusFuzzInput& in, const std::string& known) {
  const std::string base = known.substr(0, known.rfind('/'));
  switch (in.byte() % 6) {
    case 0:
      return base + "/sink" + std::to_string(in.byte() % 8);
    case 1:
      return base.substr(0, base.rfind('/')) + "/peer" + std::to_string(in.byte() % 8) + "/sink1";
    case 2:
      return in.path();
    default:
      return known;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  BusFuzzInput in(data, size, BusFuzzInput::Shape{24, true, 'a', 8, true});
  current = &in;
  liveSink.clear();
  advisedPath.clear();

  remote::BusOptions options;
  options.callTimeout = std::chrono::seconds(5);
  auto peer = std::make_shared<Peer>(world.client, world.gatewayName, options, world.router);
  peer->watch();
  automation::ComPtr<GatewayProxy> proxy = GatewayProxy::create(peer);
  std::size_t shown = 0;
  auto client = framework::TComponent::createUnowned<TPelnax>();
  client->OnMessageReceived = [&](TObject*, OleVariant& from, OleVariant& text) {
    shown += (from + OleVariant(u" ") + text).toText().size();
  };
  client->OnError = [&](TObject*, std::int32_t, OleVariant& message, std::int32_t) {
    shown += message.toText().size();
  };
  client->OnServerStarted = [&](TObject*) { ++shown; };
  client->OnServerStopped = [&](TObject*) { ++shown; };
  client->OnMessageSent = [&](TObject*, OleVariant& id) { shown += static_cast<std::size_t>(id.toInt32()); };
  auto* sink = static_cast<automation::IDispatch*>(&client->EventDispatch());

  std::uint32_t cookie = 0;
  const auto subscribe = [&] {
    if (automation::succeeded(peer->advise(sink, &cookie))) liveSink = advisedPath;
  };
  subscribe();
  std::string known = advisedPath.empty() ? std::string("/org/telvra/PelnaxClient/gateway1/peer1/sink1") : advisedPath;

  for (int actions = 1 + in.byte() % 8; actions > 0 && !in.done(); --actions) {
    const int action = in.byte() % 10;
    if (action < 5) {
      // An event call, mostly from the gateway.
      const bool fromStranger = in.byte() % 8 == 0;
      sd_bus* from = fromStranger ? world.stranger.get() : world.gatewayEnd.get();
      const std::string path = sinkPathFor(in, known);
      const std::string someMember = in.name();
      const char* interface = pick(in, {"org.telvra.Pelnax1.EventSink", "org.telvra.Pelnax1.EventSink", nullptr,
                                        "org.freedesktop.DBus.Introspectable", "org.example.Other"});
      const char* member = pick(in, {"Invoke", "Invoke", "Invoke", "Introspect", someMember.c_str()});
      sdbus::Message call;
      if (sd_bus_message_new_method_call(from, call.out(), world.client->uniqueName().toUtf8().constData(),
                                         path.c_str(), interface, member) < 0)
        continue;
      refused = false;
      appendEvent(in, call.get());
      if (refused) continue;
      if (in.byte() % 8 == 0) {
        sd_bus_message_set_expect_reply(call.get(), 0);
        sd_bus_send(from, call.get(), nullptr);
        continue;
      }
      auto sent = std::make_unique<Sent>();
      sent->mayBeTaken = !fromStranger && (path == liveSink || !handedOut.count(path));
      if (sd_bus_call_async(from, nullptr, call.get(), &answered, sent.get(), 5 * 1000 * 1000) >= 0) {
        sent.release();
        ++unanswered;
      }
    } else if (action < 7) {
      // The Event signal, from the gateway or a stranger.
      sd_bus* from = in.byte() % 8 == 0 ? world.stranger.get() : world.gatewayEnd.get();
      sdbus::Message signal;
      if (sd_bus_message_new_signal(from, signal.out(), sdbus::kObjectPath, sdbus::kGatewayInterface,
                                    sdbus::kEventSignal) < 0)
        continue;
      refused = false;
      appendEvent(in, signal.get());
      if (!refused) sd_bus_send(from, signal.get(), nullptr);
    } else if (action < 9) {
      // One of the client's own calls; the gateway answers it from the input.
      switch (in.byte() % 3) {
        case 0:
          proxy->StartServer();
          break;
        case 1:
          proxy->StopServer();
          break;
        default: {
          OleVariant recipient(std::u16string(u"+1555")), text(std::u16string(in.byte() % 2 ? u"hi" : u"")), result;
          proxy->SendSms(&recipient, &text, &result);
        }
      }
    } else if (!liveSink.empty()) {
      peer->unadvise(cookie);
      liveSink.clear();
    } else {
      subscribe();
      if (!advisedPath.empty()) known = advisedPath;
    }
  }
  // Serves both ends until every event call has its answer (the calls' timeout catches a client
  // that leaves one unanswered).
  if (unanswered > 0) {
    QEventLoop loop;
    waiting = &loop;
    loop.exec();
    waiting = nullptr;
  }
  current = nullptr;
  liveSink.clear();
  // The scripted gateway itself must stay on the bus, or the inputs after this one test nothing.
  if (sd_bus_is_open(world.gatewayEnd.get()) <= 0 || sd_bus_is_open(world.stranger.get()) <= 0) {
    std::fprintf(stderr, "the scripted gateway lost its connection\n");
    std::abort();
  }
  return 0;
}
